// The resolution of a robot name to what the scene controller needs to write the robot into an
// engine specification: a catalogue robot or an uploaded robot folder.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/engine_host/engine_robot_spec.h"
#include "app/world/engine_spec.h"

namespace yarvel::app::engine_host {

struct EngineRobot {
  // The online catalogue's local folder of a catalogue item, if it has one.
  using CatalogFolder = std::function<std::optional<std::filesystem::path>(const QString&)>;
  // Builds the robot record of the specification; runs on the main thread.
  using SpecBuilder = std::function<world::EngineSpec::Robot(const CatalogFolder& catalog,
                                                             const std::filesystem::path& library)>;

  // The robot's item in the online catalogue.
  std::optional<QString> catalogName;
  std::optional<EngineRobotSpec> robotSpec;
  // Present for a robot resolved from the library's uploaded robot folders.
  std::optional<QString> uploadedFolder;
  SpecBuilder spec;
  float spawnYaw = 0;  // radians

  // Display name of a built-in playground robot → its engine robot identifier.
  static const std::map<QString, QString>& playgroundNames();
  // `uploadedRobotFolders`: the library's uploaded robot folders by robot name.
  static std::optional<EngineRobot> forRobot(
      const QString& name, const std::vector<EngineRobotSpec>& robots,
      const std::map<QString, QString>& uploadedRobotFolders);
};

}  // namespace yarvel::app::engine_host
