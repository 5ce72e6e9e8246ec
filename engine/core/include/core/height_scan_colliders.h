// The boxes that height scans sample: every scene shape added after the robots, as an
// axis-aligned box with its body at the origin, leaving out ground planes and anything wider than
// the scan's largest footprint.
#pragma once

#include <nlohmann/json.hpp>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

// Largest footprint (x or y extent, metres) of a shape that becomes a height-scan box.
inline constexpr double SCAN_MAX_EXTENT = 4.0;

// {"shape", "body", "lo", "hi"} per shape from `robot_shapes` on, in shape order. Corners are in
// the carrying body's frame (world frame for world-attached shapes).
nlohmann::ordered_json height_scan_colliders(const rirura::ModelBuilder& b, int robot_shapes,
                                             double max_extent = SCAN_MAX_EXTENT);

}  // namespace yarvel::engine::core
