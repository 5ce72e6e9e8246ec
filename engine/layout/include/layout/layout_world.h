// What the layout functions read of a built engine: its builder and its robot, object and
// fixture records (each record's "entry" is its specification entry), and its spawn point.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::layout {

using Json = nlohmann::ordered_json;

struct LayoutWorld {
  rirura::ModelBuilder& builder;
  const Json& robots;       // records with "entry", "name", "attached", "ranges"
  const Json& objects;      // records with "entry", "from_scene", "prop", "bodies", "shapes", "joints", ...
  const Json& fixtures;     // records with "entry", "shapes", "can_scale"
  const Json& scene_spawn;  // {"x", "y", "z", ...} or null
};

// A saved layout that cannot be applied, or a bad scale (ValueError).
struct LayoutError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A record without a key it needs (KeyError; the message is the key).
struct MissingKey : std::out_of_range {
  using std::out_of_range::out_of_range;
};

}  // namespace yarvel::engine::layout
