// How the scene drives its robots by hand: drive commands, the wheel commands that follow them,
// manual joint targets and auto-walk.
#include <algorithm>

#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {

void RobotScene::setCommand(const std::array<float, 3>& command, int robot, bool resume) {
  robotCommands_[robot] = command;
  if (robot == selectedRobot_) drivingCommand_ = command;
  if (resume) setPlaying(true);
}

void RobotScene::setDrivingCommand(const std::array<float, 3>& command) {
  setCommand(command, selectedRobot_, false);
}

void RobotScene::autoWalk() {
  if (defaults().flag(QStringLiteral("YarvelAutoWalk")))
    setCommand({1, 0, 0}, selectedRobot_, true);
}

void RobotScene::setManualTargets(ManualTargets targets) {
  manualTargets_ = std::move(targets);
  liveManualTargets_->setValue(manualTargets_);
}

std::map<int, std::array<float, 3>> RobotScene::slewWheelCommands(int periods, double period) {
  std::map<int, std::array<float, 3>> batch;
  const float step = static_cast<float>(0.5 * periods * period);
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  for (size_t i = 0; i < robots.size(); ++i) {
    if (!robots[i].wheels || robots[i].wheels->empty()) continue;
    const int robot = static_cast<int>(i);
    std::array<float, 3> target{0, 0, 0};
    // Wheeled robots stand still for the first simulated second after a reset.
    if (const auto given = robotCommands_.find(robot);
        simClock_ >= 1 && given != robotCommands_.end()) {
      target = given->second;
    }
    std::array<float, 3>& current = wheelCommand_[robot];
    current = slewTowards(current, target, step);
    batch[robot] = current;
  }
  return batch;
}

void RobotScene::clearDriveState() {
  robotCommands_.clear();
  wheelCommand_.clear();
  goals_.clear();
}

}  // namespace yarvel::app::scene
