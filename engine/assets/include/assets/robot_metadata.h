#pragma once
// Metadata of robots being imported: floor offset and MJCF keyframes.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "usd/stage.h"

namespace yarvel::engine::assets {

// Raise that lifts the default prim's lowest point to z = 0.002.
double floor_offset(const usd::Stage& stage, bool is_mac = false);

// The "qpos" of the first "key" element named `name` (any when none) in the file or the
// scene.xml beside it; none when no keyframe matches.
std::optional<std::vector<double>> mjcf_keyframe(const std::string& path,
                                                 const std::optional<std::string>& name);

// Actuated axes and their names are robot assembly's actuated() and dof_names()
// ("robots/articulated.h").

}  // namespace yarvel::engine::assets
