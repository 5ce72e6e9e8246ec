// Where robots start in a scene: the robots' footprint, the room's floor and spawn point, a
// robot's heading, and moving a robot's root in the builder before finalisation.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

// (radius, height) of the collision bounds of the shapes from `s0` on: radius is the largest
// horizontal corner offset from body `b0`'s position (the origin without that body) plus 0.05,
// kept within [0.15, 3.0]; height is the bounds' vertical size (0.0 without colliders).
std::pair<double, double> _robot_extent(const rirura::ModelBuilder& b, int b0, int s0);

// The highest top among the room's floor boxes whose horizontal extent holds (x, y); 0.0 when
// none does.
double _floor_under(const Json& scene, double x, double y);

// The room's spawn record {"x", "y", "z", "yaw", "source"}: the authored spawn prim, else the
// origin or the nearest free floor spot where a robot of that footprint stands clear of the
// room's other static boxes, else the "fallback" of zeros.
Json _scene_spawn(const Json& scene, double rad, double height);

// The heading (radians about +Z) of the robot's root: the free joint's coordinates when
// floating, else the root joint's parent transform.
double _robot_heading(const rirura::ModelBuilder& b, int j0, bool floating);

// Moves the robot's root by `d` and turns it by `yaw` about the vertical axis in place.
void _shift_robot(rirura::ModelBuilder& b, int j0, bool floating, const std::array<double, 3>& d,
                  double yaw = 0.0);

}  // namespace yarvel::engine::core
