#include "app/scene/engine_batch.h"

#include <algorithm>

namespace yarvel::app::scene {
namespace {

// Simulated seconds after a reset before a motion run may start.
constexpr double kMotionStart = 1.0;
// How fast a run's commands move the wheels: units per simulated second.
constexpr double kWheelSlewRate = 0.5;

}  // namespace

std::array<float, 3> slewTowards(const std::array<float, 3>& current,
                                 const std::array<float, 3>& target, float step) {
  std::array<float, 3> moved = current;
  for (size_t k = 0; k < 3; ++k) moved[k] += std::clamp(target[k] - current[k], -step, step);
  return moved;
}

EngineBatch::Result EngineBatch::run() const {
  Result result;
  if (clock) result.startedAt = clock();
  WheelCommands carried = carriedWheels;
  // The run's robots as the last period left them: read once a step, for its commands and its
  // observation alike.
  policy::NativeMotionRun::Poses poses;
  if (motionRun) poses = engine->physicsRobotPoses(motionRun->robotIndices());
  for (;;) {
    if (result.periods >= periods) {
      if (!creditAllows(result.periods)) break;
      engine->recordPeriod();
    }
    if (watchdog) watchdog->markPeriod(result.periods);
    const policy::NativeMotionRun::Commands commanded = motionCommands(result.periods, poses);
    driveRobots(manualTargets ? manualTargets->value() : ManualTargets{}, result.periods, commanded,
                carried, result);
    try {
      engine->step(1);
    } catch (const std::exception& error) {
      result.failure = QString::fromUtf8(error.what());
      if (motionRun) motionRun->interrupt(QStringLiteral("unavailable"), uptime());
      break;
    }
    if (motionRun) {
      poses = engine->physicsRobotPoses(motionRun->robotIndices());
      motionRun->observe(poses, engine->periodsStepped(), uptime());
    }
    result.work += engine->lastStepMicros;
    ++result.periods;
    if (result.periods < periods) engine->recordPeriod();
  }
  result.extra = std::max(result.periods - periods, 0);
  engine->takeSnapshot();
  if (watchdog) watchdog->markBatchEnd();
  if (clock) result.doneAt = clock();
  return result;
}

bool EngineBatch::creditAllows(int stepped) const {
  if (stepped >= periods + extra || !clock) return false;
  const double credit = std::min(creditCap, accumulatorAfter + timeScale * (clock() - enqueuedAt));
  return credit - period * (stepped - periods + 1) >= 0;
}

policy::NativeMotionRun::Commands EngineBatch::motionCommands(
    int index, const policy::NativeMotionRun::Poses& poses) const {
  if (!motionRun) return {};
  policy::NativeMotionRun::Commands commands =
      motionRun->commands(poses, engine->periodsStepped(), dispatch,
                          simClock + period * index >= kMotionStart, uptime());
  for (const auto& [robot, controller] : policies) {
    if (const auto given = commands.find(robot); given != commands.end()) {
      controller->command = given->second;
    } else if (const auto before = commandsAtStart.find(robot); before != commandsAtStart.end()) {
      controller->command = before->second;
    } else {
      controller->command = {0, 0, 0};
    }
  }
  return commands;
}

void EngineBatch::driveRobots(const ManualTargets& targets, int index,
                              const policy::NativeMotionRun::Commands& commanded,
                              WheelCommands& carried, Result& result) const {
  const auto held = [&](int robot) {
    const auto found = targets.find(robot);
    return found != targets.end() && !found->second.empty();
  };
  // A robot held by hand or driven by a remote client is not walked by its own policy.
  for (const auto& [robot, controller] : policies) {
    if (!held(robot) && !jointDrives.count(robot)) controller->act(*engine);
  }
  for (const auto& [robot, joints] : targets) {
    std::vector<int64_t> indices;
    std::vector<float> values;
    for (const auto& [joint, value] : joints) {
      indices.push_back(joint);
      values.push_back(value);
    }
    engine->setTargets(indices, values);
  }
  const double at = simTime + period * (index + 1);
  for (const auto& [robot, remote] : jointDrives) {
    if (const auto given = remote->jointTargets(at)) {
      engine->setTargets(std::vector<int64_t>(given->indices.begin(), given->indices.end()),
                         given->values);
    }
  }
  for (const auto& [robot, command] : wheels) {
    std::array<float, 3> value = command;
    if (const auto given = commanded.find(robot); given != commanded.end()) {
      value =
          slewTowards(carried[robot], given->second, static_cast<float>(kWheelSlewRate * period));
      carried[robot] = value;
      result.appliedWheels[robot] = value;
    }
    engine->driveWheels(robot, value);
  }
}

}  // namespace yarvel::app::scene
