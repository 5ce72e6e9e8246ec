#pragma once
// The play scene's robots and the policy chosen for each, kept in the user defaults so that
// they survive a restart: YarvelSceneRobots holds the plain robots, YarvelInstancePolicies each
// robot name's policy choice. Main thread only.

#include <optional>
#include <vector>

#include "app/evaluation/bench_config.h"
#include "app/scene/scene_robot.h"

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

struct InstancePolicies {
  // Replaces both keys; writes nothing to the standard defaults during a benchmark run.
  static void save(const std::vector<SceneRobot>& robots, shell::UserDefaults& defaults,
                   bool benchmarkRun = evaluation::BenchConfig::current().has_value());
  // The saved plain robots as new scene robots; absent when nothing usable is stored.
  static std::optional<std::vector<SceneRobot>> savedRobots(const shell::UserDefaults& defaults);
  // The same robots, those without a policy and asset file given their name's saved choice.
  static std::vector<SceneRobot> restore(std::vector<SceneRobot> robots,
                                         const shell::UserDefaults& defaults);
};

}  // namespace yarvel::app::scene
