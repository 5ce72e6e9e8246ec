#pragma once
// The playground's props and its primitive copies, kept across launches in the user defaults:
// "YarvelPlaygroundProps" holds the props' names in order, "YarvelPlaygroundPropCopies" the JSON
// list of the placed objects that carry a primitive. During a benchmark run nothing is written
// to the studio's own defaults. Main thread.

#include <vector>

#include "app/evaluation/bench_config.h"
#include "app/scene/instance_policies.h"
#include "app/scene/scene_items.h"

namespace yarvel::app::shell {
class UserDefaults;
}

namespace yarvel::app::scene {

struct PlaygroundProps {
  // The props the playground can hold: "wooden cube", "metal ball", "orange ball".
  static const QStringList& names();

  static void save(const std::vector<PlaygroundProp>& props, shell::UserDefaults& defaults,
                   bool benchmarkRun = evaluation::BenchConfig::current().has_value());
  // Stores {title, x, y, yaw, primitive} of each object with a primitive, in list order; a list
  // that cannot be encoded removes the stored one.
  // The stored props in order, each with a new id; those the playground cannot hold are dropped.
  // Nothing readable stored gives every prop once.
  static std::vector<PlaygroundProp> saved(const shell::UserDefaults& defaults);
  static void saveCopies(const std::vector<EngineObject>& objects, shell::UserDefaults& defaults,
                         bool benchmarkRun = evaluation::BenchConfig::current().has_value());
  // The stored copies as objects with new ids, item id "primitive:" and the primitive's name, and
  // no asset; empty when nothing readable is stored.
  static std::vector<EngineObject> savedCopies(const shell::UserDefaults& defaults);
};

}  // namespace yarvel::app::scene
