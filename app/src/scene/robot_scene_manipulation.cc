// The running manipulation task: the command gate every manipulation command goes through, and
// placing the task's position target where a tap ray meets the ground.
#include <QJsonDocument>

#include "app/common/haptics.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

bool RobotScene::isManipulation() const {
  return manipulationCheckpoint_.has_value() && manipulation_.has_value();
}

bool RobotScene::manipulationTargetIsPosition() const {
  return manipulation_ && manipulation_->command_type == QStringLiteral("uniform_pose");
}

QJsonObject RobotScene::manipulationControl(const QJsonObject& arguments) {
  if (!isManipulation()) throw RobotError("no manipulation checkpoint is running");
  const QJsonValue reply = engineControl(arguments);
  const QJsonObject manipulation = reply.toObject().value("manipulation").toObject();
  // A record that does not decode keeps the previous one, without a message.
  if (auto info =
          world::ManipulationInfo::fromCommandReply(QJsonObject{{"manipulation", manipulation}})) {
    manipulation_ = std::move(info);
  }
  return manipulation;
}

bool RobotScene::placeManipulationTarget(const Ray& ray) {
  if (!isManipulation() || !manipulationTargetIsPosition()) return false;
  // Into the engine's world frame (Z up) through the root entity's turn.
  const QQuaternion toWorld = rootRotation_.inverted();
  const QVector3D o = toWorld.rotatedVector(ray.origin);
  const QVector3D d = toWorld.rotatedVector(ray.origin + ray.direction) - o;
  if (!(d.z() < -1e-6F)) return false;
  const double t = -static_cast<double>(o.z()) / d.z();
  if (t <= 0) return false;
  const double x = o.x() + d.x() * t;
  const double y = o.y() + d.y() * t;
  manipulationControl(
      QJsonObject{{"op", "set_target"}, {"x", x}, {"y", y}, {"z", 0.0}, {"clamp", true}});
  auto& haptics = common::Haptics::shared();
  if (haptics.enabled) haptics.transient(0.7F, 0.5F, common::Haptics::Impact::medium);
  return true;
}

}  // namespace yarvel::app::scene
