// The resolution of a robot name to a robot the engine can build: a catalogue robot or an
// uploaded robot folder.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "app/engine_host/engine_robot_spec.h"

namespace yarvel::app::engine_host {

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
