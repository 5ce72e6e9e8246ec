// Dragging movable links of articulated objects from the 3D view: which bodies a drag may hold,
// the validated view ray, and the pick commands.
//
// The physics library has no spring picker yet, so a world has no picking object: the pick
// commands answer that no drag is active.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::picking {

using Json = nlohmann::ordered_json;

// A ray that cannot be used (ValueError).
struct RayError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A command without "op" (KeyError; the message is the key).
struct MissingKey : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// The candidates, ascending and once each, from which a walk towards the root through the
// joints meets a revolute, prismatic, ball or D6 joint before it leaves the jointed bodies or
// runs into a loop.
std::vector<int> movable_links(const rirura::ModelBuilder& builder, const std::vector<int64_t>& candidates);

// The command's "origin" and its "direction" scaled to unit length. RayError "Picking needs a
// finite origin and direction" unless both are three finite numbers; "Picking ray is outside
// the supported range" for a direction shorter than 1e-8 or an origin coordinate beyond 10000.
std::pair<rz::vec3f, rz::vec3f> ray(const Json& arg);

// The reply to "pick_begin", "pick_update" or "pick_end" in a world without a picking object:
// {"active": false}. MissingKey without "op".
Json control(const Json& arg);

}  // namespace yarvel::engine::picking
