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
  if (auto spec = EngineRobotSpec::find(mapped == playgroundNames().end() ? name : mapped->second,
                                        robots)) {
    return EngineRobot{std::move(spec), std::nullopt};
  }
  if (const auto folder = uploadedRobotFolders.find(name); folder != uploadedRobotFolders.end()) {
    return EngineRobot{std::nullopt, folder->second};
  }
  return std::nullopt;
}

}  // namespace yarvel::app::engine_host
