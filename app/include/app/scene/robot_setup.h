#pragma once
// How the play scene is built around one robot: which robot, which physics path.

#include <QString>
#include <optional>

namespace yarvel::app::scene {

struct RobotSetup {
  enum class Kind { riruraPolicy, menagerie, riruraNative, engine };

  Kind kind = Kind::engine;
  QString title;
  // riruraPolicy, riruraNative: the prepared scene folder, the robot folder and the policy.
  QString scene;
  QString robotFolder;
  std::optional<QString> policy;
  // menagerie: the MuJoCo scene folder in the robot library (its "scene.xml") and the keyframe
  // to start from.
  QString name;
  QString keyframe;
  // menagerie: an MJCF file opened directly, by absolute path, instead of a library robot.
  std::optional<QString> modelFile;

  static RobotSetup menagerie(QString title, QString name, QString keyframe);
  // A MuJoCo scene from an MJCF file outside the robot library.
  static RobotSetup mujocoFile(const QString& file, QString keyframe);
  static RobotSetup engine(QString title);
  // A compiled model ("model.mjb", "init.json") in the library folder `scene`, walking by the
  // policy found in `robotFolder`, or holding its initial pose without one.
  static RobotSetup riruraPolicy(QString title, QString scene, QString robotFolder,
                                 std::optional<QString> policy);

  QString robotName() const;
  QString physicsReason() const;
  // The engine label of the status line.
  QString label() const;

  // The setup the window starts with: the shipped default scene, or an MJCF file given with
  // the --scene option.
  static RobotSetup defaultScene();
  static RobotSetup fromLaunchArgument(const std::optional<QString>& sceneFile);

  bool operator==(const RobotSetup&) const = default;
};

}  // namespace yarvel::app::scene
