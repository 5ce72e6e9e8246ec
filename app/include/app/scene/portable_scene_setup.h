#pragma once
// The floor rules of a scene setup's saved asset states: the floor height a scene definition
// declares, and the states moved from one floor to another (placements and free-joint positions
// moved, velocities at rest). Pure functions; main thread.

#include <QString>
#include <QUuid>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct PortableSceneSetup {
  // By item key: "robot:", "object:" or "fixture:" and the item's UUID text.
  using AssetStates = std::map<QString, world::EngineSpec::AssetState>;

  // The definition's "spawn_height" when it is a JSON object whose "spawn" holds at least two
  // finite numbers and whose height is finite in single precision; else none.
  static std::optional<float> declaredFloorZ(const std::optional<QString>& sceneDefinition);
  // The states moved by toFloor − fromFloor in height; unchanged when a height or the difference
  // is not finite. `provenUnkeyedFreeRoots`: robots whose unkeyed joint coordinates begin with a
  // free root joint.
  static AssetStates rebasedAssetStates(const AssetStates& states, float fromFloor, float toFloor,
                                        const std::set<QUuid>& provenUnkeyedFreeRoots);
  // Every state moved by `offset` (dx, dy, dz), keys unchanged; joint velocities become zero.
  static AssetStates translatedAssetStates(const AssetStates& states,
                                           const std::array<float, 3>& offset,
                                           const std::set<QUuid>& provenUnkeyedFreeRoots);
};

}  // namespace yarvel::app::scene
