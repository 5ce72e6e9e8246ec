#pragma once
// How the play scene is built around one robot: which robot, which physics path and which
// trained policy; the built-in setups, the offered robot names, the automatic choice and the
// setup the launch argument asks for.

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <vector>

#include "app/engine_host/engine_robot.h"

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

struct RobotSetup {
  enum class Kind { riruraPolicy, menagerie, riruraNative, engine };

  // What the setups are chosen from besides the built-in table: the engine's robot descriptions
  // and the library's uploaded robots.
  struct Sources {
    struct LibraryRobot {
      QString name;
      QString title;
    };
    std::vector<engine_host::EngineRobotSpec> specs;
    // The uploaded robots of the library, in library order.
    std::vector<LibraryRobot> libraryRobots;
    // Uploaded robot folder by robot name.
    std::map<QString, QString> uploadedRobotFolders;

    // This build's: the engine host's descriptions; no catalogue of uploaded robots yet.
    static Sources current();
  };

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
  static RobotSetup riruraNative(QString title, QString scene, QString robotFolder,
                                 std::optional<QString> policy);

  QString robotName() const;
  QString physicsReason() const;
  // The engine label of the status line.
  QString label() const;

  // The five built-in setups, in table order.
  static const std::vector<RobotSetup>& library();
  // The robot names offered for a new scene.
  static QStringList robots(const Sources& sources = Sources::current());
  static std::vector<RobotSetup> engines(const QString& robotName);
  static std::optional<RobotSetup> objectSetup(const QString& robotName);
  // Reads the engine preference YarvelEngine.
  static RobotSetup automatic(const QString& robotName, bool wantsObjects,
                              const shell::UserDefaults& defaults);
  static RobotSetup automatic(const QString& robotName, bool wantsObjects);
  // The setup the launch value YarvelRobot asks for.
  static RobotSetup fromLaunchArgument(const shell::UserDefaults& defaults,
                                       const Sources& sources = Sources::current());
  static RobotSetup fromLaunchArgument();

  // The studio's default scene.
  static RobotSetup defaultScene();
  // The setup the window starts with: an MJCF file given with --scene, else the robot of the
  // YarvelRobot launch value when one is given, else the default scene.
  static RobotSetup initial(const std::optional<QString>& sceneFile);
  static RobotSetup initial(const std::optional<QString>& sceneFile,
                            const shell::UserDefaults& defaults);

  bool operator==(const RobotSetup&) const = default;
};

}  // namespace yarvel::app::scene
