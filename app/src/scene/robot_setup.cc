#include "app/scene/robot_setup.h"

#include <QFileInfo>
#include <QStringList>

namespace yarvel::app::scene {

RobotSetup RobotSetup::menagerie(QString title, QString name, QString keyframe) {
  RobotSetup setup;
  setup.kind = Kind::menagerie;
  setup.title = std::move(title);
  setup.name = std::move(name);
  setup.keyframe = std::move(keyframe);
  return setup;
}

RobotSetup RobotSetup::mujocoFile(const QString& file, QString keyframe) {
  const QFileInfo info(file);
  RobotSetup setup = menagerie(info.completeBaseName(), QString(), std::move(keyframe));
  setup.modelFile = info.absoluteFilePath();
  return setup;
}

RobotSetup RobotSetup::engine(QString title) {
  RobotSetup setup;
  setup.kind = Kind::engine;
  setup.title = std::move(title);
  return setup;
}

RobotSetup RobotSetup::riruraPolicy(QString title, QString scene, QString robotFolder,
                                     std::optional<QString> policy) {
  RobotSetup setup;
  setup.kind = Kind::riruraPolicy;
  setup.title = std::move(title);
  setup.scene = std::move(scene);
  setup.robotFolder = std::move(robotFolder);
  setup.policy = std::move(policy);
  return setup;
}

QString RobotSetup::robotName() const {
  if (kind != Kind::riruraNative) return title;
  const QStringList pieces = title.split(QStringLiteral("·"), Qt::SkipEmptyParts);
  return (pieces.isEmpty() ? title : pieces.first()).trimmed();
}

QString RobotSetup::physicsReason() const {
  switch (kind) {
    case Kind::riruraPolicy:
      return policy ? QStringLiteral(
                          "Rirura · MuJoCo solver · auto: matches the policy's training solver")
                    : QStringLiteral("Rirura · MuJoCo solver") +
                          QStringLiteral(" · auto: Rirura-imported model, supports objects");
    case Kind::menagerie:
      return QStringLiteral("MuJoCo · auto: robot model ships for MuJoCo");
    case Kind::riruraNative:
      return QStringLiteral("Rirura · Featherstone on device · auto: walks the policy on Rirura");
    case Kind::engine:
      break;
  }
  return QStringLiteral("Rirura on device · auto: Featherstone alone, MuJoCo with objects");
}

QString RobotSetup::label() const {
  switch (kind) {
    case Kind::riruraPolicy:
      return QStringLiteral("Rirura · MuJoCo solver");
    case Kind::menagerie:
      return QStringLiteral("MuJoCo");
    case Kind::riruraNative:
      return QStringLiteral("Rirura · Featherstone");
    case Kind::engine:
      break;
  }
  return QStringLiteral("Rirura (on device)");
}

RobotSetup RobotSetup::defaultScene() {
  return menagerie(QStringLiteral("Yarvel Arm"), QStringLiteral("yarvel_arm"),
                   QStringLiteral("home"));
}

RobotSetup RobotSetup::fromLaunchArgument(const std::optional<QString>& sceneFile) {
  if (!sceneFile) return defaultScene();
  return mujocoFile(*sceneFile, QStringLiteral("home"));
}

}  // namespace yarvel::app::scene
