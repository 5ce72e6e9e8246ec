// The engine's built-in robot descriptions and the resolution of a robot name to a robot the
// engine can build.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <vector>

namespace yarvel::app::engine_host {

struct EngineRobotSpec {
  QString id;
  QString name;
  std::optional<QString> assets;

  // The built-in robots, in a fixed order. This build's engine host has none.
  static const std::vector<EngineRobotSpec>& all();
  // The first description whose id, name or asset folder equals `name` exactly.
  static std::optional<EngineRobotSpec> find(const QString& name,
                                             const std::vector<EngineRobotSpec>& specs);
};

struct EngineRobot {
  std::optional<EngineRobotSpec> spec;
  // Present for a robot resolved from the library's uploaded robot folders.
  std::optional<QString> uploadedFolder;

  // Display name of a built-in playground robot → its engine robot identifier.
  static const std::map<QString, QString>& playgroundNames();
  // `uploadedRobotFolders`: the library's uploaded robot folders by robot name.
  static std::optional<EngineRobot> forRobot(
      const QString& name, const std::vector<EngineRobotSpec>& robots,
      const std::map<QString, QString>& uploadedRobotFolders);
};

}  // namespace yarvel::app::engine_host
