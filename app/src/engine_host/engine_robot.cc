#include "app/engine_host/engine_robot.h"

namespace yarvel::app::engine_host {

const std::map<QString, QString>& EngineRobot::playgroundNames() {
  static const std::map<QString, QString> names{
      {QStringLiteral("Go2"), QStringLiteral("go2")},
      {QStringLiteral("G1 humanoid"), QStringLiteral("g1_29dof")},
      {QStringLiteral("Go1"), QStringLiteral("go1")},
  };
  return names;
}

std::optional<EngineRobot> EngineRobot::forRobot(
    const QString& name, const std::vector<EngineRobotSpec>& robots,
    const std::map<QString, QString>& uploadedRobotFolders) {
  const auto mapped = playgroundNames().find(name);
  const QString catalogued = mapped == playgroundNames().end() ? name : mapped->second;
  std::optional<EngineRobotSpec> entry = EngineRobotSpec::find(catalogued, robots);
  if (!entry) {
    if (const auto folder = uploadedRobotFolders.find(name); folder != uploadedRobotFolders.end()) {
      // An uploaded robot describes itself: its record carries nothing.
      return EngineRobot{std::nullopt, std::nullopt, folder->second,
                         [](const CatalogFolder&, const std::filesystem::path&) {
                           return world::EngineSpec::Robot{};
                         },
                         0};
    }
    return std::nullopt;
  }
  const EngineRobotSpec found = *entry;
  return EngineRobot{found.assets, found, std::nullopt,
                     [found](const CatalogFolder& catalog, const std::filesystem::path& library) {
                       return found.robot(found.folder(catalog, library).value_or(library),
                                          std::nullopt);
                     },
                     found.spawnYaw()};
}

}  // namespace yarvel::app::engine_host
