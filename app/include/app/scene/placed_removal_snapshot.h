#pragma once
// What a removal of placed items took away, kept so the removal can be undone.

#include <vector>

#include "app/scene/scene_items.h"
#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct PlacedRemovalSnapshot {
  std::vector<EngineObject> objects;
  std::vector<PlaygroundProp> props;
  std::vector<world::EngineSpec::Conveyor> conveyors;
};

}  // namespace yarvel::app::scene
