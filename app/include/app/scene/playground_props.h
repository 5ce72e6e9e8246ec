#pragma once
// The playground's props and its primitive copies, kept across launches in the user defaults:
// "YarvelPlaygroundProps" holds the props' names in order, "YarvelPlaygroundPropCopies" the JSON
// list of the placed objects that carry a primitive. During a benchmark run nothing is written
// to the studio's own defaults. Main thread.

#include <vector>

#include "app/scene/instance_policies.h"
#include "app/scene/scene_items.h"

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

struct PlaygroundProps {
  static void save(const std::vector<PlaygroundProp>& props, shell::UserDefaults& defaults,
                   bool benchmarkRun = InstancePolicies::benchmarkRun());
  // Stores {title, x, y, yaw, primitive} of each object with a primitive, in list order; a list
  // that cannot be encoded removes the stored one.
  static void saveCopies(const std::vector<EngineObject>& objects, shell::UserDefaults& defaults,
                         bool benchmarkRun = InstancePolicies::benchmarkRun());
};

}  // namespace yarvel::app::scene
