#include "app/scene/engine_batch.h"

#include <algorithm>

namespace yarvel::app::scene {

EngineBatch::Result EngineBatch::run() const {
  Result result;
  if (clock) result.startedAt = clock();
  for (;;) {
    if (result.periods >= periods) {
      if (!creditAllows(result.periods)) break;
      engine->recordPeriod();
    }
    driveRobots(manualTargets ? manualTargets->value() : ManualTargets{}, result.periods);
    try {
      engine->step(1);
    } catch (const std::exception& error) {
      result.failure = QString::fromUtf8(error.what());
      break;
    }
    result.work += engine->lastStepMicros;
    ++result.periods;
    if (result.periods < periods) engine->recordPeriod();
  }
  result.extra = std::max(result.periods - periods, 0);
  engine->takeSnapshot();
  if (clock) result.doneAt = clock();
  return result;
}

bool EngineBatch::creditAllows(int stepped) const {
  if (stepped >= periods + extra || !clock) return false;
  const double credit = std::min(creditCap, accumulatorAfter + timeScale * (clock() - enqueuedAt));
  return credit - period * (stepped - periods + 1) >= 0;
}

void EngineBatch::driveRobots(const ManualTargets& targets, int index) const {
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
  for (const auto& [robot, command] : wheels) engine->driveWheels(robot, command);
}

}  // namespace yarvel::app::scene
