/*
 * Measures a robot's size, finds a spot for it among a scene's static boxes, and reads or changes
 * its base pose in the builder. The spot search takes an authored pose first, then the origin,
 * then the free floor spot nearest the origin, and falls back to the origin unchecked. A floating
 * robot's pose lives in its joint coordinates, a fixed one's in the parent transform of its first
 * joint.
 */
#include "core/spawn_placement.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "common/text.h"
#include "core/quaternion.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::core {

using common::truthy;

namespace {

// Spacing of the floor spots tried when the origin is taken.
constexpr double SPOT_STEP = 0.25;
// Boxes reaching less than this above the floor do not block a spot (rugs, thresholds).
constexpr double STEP_OVER = 0.05;

struct Box {
  double lo[3], hi[3];
};

Box box_of(const Json& corners) {
  Box out{};
  for (int k = 0; k < 3; ++k) {
    out.lo[k] = common::python_float(corners.at(0).at(k));
    out.hi[k] = common::python_float(corners.at(1).at(k));
  }
  return out;
}

// Edges count as inside, and height plays no part.
bool holds(const Box& box, double x, double y) {
  return box.lo[0] <= x && x <= box.hi[0] && box.lo[1] <= y && y <= box.hi[1];
}

std::vector<std::string> floor_keys(const Json& scene) {
  std::vector<std::string> keys;
  if (scene.contains("floors") && scene["floors"].is_array())
    for (const Json& f : scene["floors"]) keys.push_back(common::text_of(f));
  return keys;
}

}  // namespace

std::pair<double, double> _robot_extent(const rirura::ModelBuilder& b, int b0, int s0) {
  std::vector<int> colliders;
  // Shapes from s0 to the builder's end are measured, so the robot must be the last thing added.
  for (int s = s0; s < b.shape_count(); ++s)
    if (b.shape_flags[size_t(s)] & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES)) colliders.push_back(s);
  const auto boxes = scene::_builder_aabbs(b, colliders);
  double ox = 0.0, oy = 0.0;
  // With b0 out of range, reach is measured from the world origin.
  if (b0 >= 0 && b0 < b.body_count()) {
    ox = b.body_q[size_t(b0)].p[0];
    oy = b.body_q[size_t(b0)].p[1];
  }
  double reach = 0.0, zlo = 0.0, zhi = 0.0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto& [lo, hi] = boxes[i].second;
    reach = std::max({reach, std::abs(lo[0] - ox), std::abs(hi[0] - ox), std::abs(lo[1] - oy),
                      std::abs(hi[1] - oy)});
    // The first box sets both limits, so the starting zeros do not stretch the height: a robot
    // from 1 to 2 is 1 high, not 2.
    zlo = i == 0 ? lo[2] : std::min(zlo, lo[2]);
    zhi = i == 0 ? hi[2] : std::max(zhi, hi[2]);
  }
  // A margin of 0.05 is added before clamping; a robot without colliders gets radius 0.15 and
  // height 0.
  return {std::clamp(reach + 0.05, 0.15, 3.0), zhi - zlo};
}

double _floor_under(const Json& scene, double x, double y) {
  std::optional<double> top;
  for (const std::string& key : floor_keys(scene)) {
    const Box box = box_of(scene.at("boxes").at(key));
    // The highest floor at the point wins. Starting from the box's own top lets a floor at -1
    // return -1, not 0.
    if (holds(box, x, y)) top = std::max(top.value_or(box.hi[2]), box.hi[2]);
  }
  return top.value_or(0.0);
}

Json _scene_spawn(const Json& scene, double rad, double height) {
  // An authored pose is returned as it stands, with no test against floors or obstacles.
  const Json prim = scene.value("spawn_prim", Json());
  if (truthy(prim))
    return Json{{"x", common::python_float(prim.at(0))}, {"y", common::python_float(prim.at(1))},
                {"z", common::python_float(prim.at(2))}, {"yaw", common::python_float(prim.at(3))},
                {"source", "authored"}};

  const std::vector<std::string> keys = floor_keys(scene);
  std::vector<Box> floors, obstacles;
  for (const std::string& key : keys) floors.push_back(box_of(scene.at("boxes").at(key)));
  // Floors are in the same table as the other boxes and must be left out, or they could block
  // their own spots.
  if (scene.contains("boxes") && scene["boxes"].is_object())
    for (const auto& [key, corners] : scene["boxes"].items())
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) obstacles.push_back(box_of(corners));

  // A spot is free when it lies on a floor (or the room has none) and no other static box
  // reaches into the robot's upright cylinder above that floor.
  const auto free_at = [&](double x, double y) -> std::optional<double> {
    if (!floors.empty() && std::none_of(floors.begin(), floors.end(), [&](const Box& f) { return holds(f, x, y); }))
      return std::nullopt;
    const double z = _floor_under(scene, x, y);
    for (const Box& o : obstacles) {
      // With z = 0 and height 1.2, a rug up to 0.04 and a beam starting at 1.3 are passed over,
      // while a table up to 0.8 is tested.
      if (o.hi[2] <= z + STEP_OVER || o.lo[2] >= z + std::max(height, STEP_OVER)) continue;
      // Distance to the box along one axis, zero within its span: x = 1 against 1.3 to 2 gives
      // 0.3.
      const double dx = std::max({o.lo[0] - x, 0.0, x - o.hi[0]});
      const double dy = std::max({o.lo[1] - y, 0.0, y - o.hi[1]});
      if (std::hypot(dx, dy) < rad) return std::nullopt;
    }
    return z;
  };
  const auto record = [](double x, double y, double z, const char* source) {
    return Json{{"x", x}, {"y", y}, {"z", z}, {"yaw", 0.0}, {"source", source}};
  };
  if (const auto z = free_at(0.0, 0.0)) return record(0.0, 0.0, *z, "origin");

  std::vector<std::pair<double, double>> spots;
  // The grid is inset by rad to keep the robot's circle on the floor, so a floor narrower than
  // twice rad offers no spot. From -1 to 1 with rad 0.5, x runs from -0.5 to 0.5 in five steps;
  // 1e-9 absorbs rounding.
  for (const Box& f : floors)
    for (double x = f.lo[0] + rad; x <= f.hi[0] - rad + 1e-9; x += SPOT_STEP)
      for (double y = f.lo[1] + rad; y <= f.hi[1] - rad + 1e-9; y += SPOT_STEP) spots.push_back({x, y});
  // Stable sorting keeps the grid order among spots equally far from the origin, so the choice is
  // repeatable.
  std::stable_sort(spots.begin(), spots.end(), [](const auto& a, const auto& b) {
    return std::hypot(a.first, a.second) < std::hypot(b.first, b.second);
  });
  for (const auto& [x, y] : spots)
    if (const auto z = free_at(x, y)) return record(x, y, *z, "free spot");
  return record(0.0, 0.0, 0.0, "fallback");
}

double _robot_heading(const rirura::ModelBuilder& b, int j0, bool floating) {
  if (floating) {
    // A floating joint stores three position values and then the quaternion as x, y, z, w.
    const size_t q0 = size_t(b.joint_q_start.at(size_t(j0)));
    return _qyaw({b.joint_q.at(q0 + 3), b.joint_q.at(q0 + 4), b.joint_q.at(q0 + 5), b.joint_q.at(q0 + 6)});
  }
  const rz::transformf& x = b.joint_X_p.at(size_t(j0));
  return _qyaw({x.q.x, x.q.y, x.q.z, x.q.w});
}

void _shift_robot(rirura::ModelBuilder& b, int j0, bool floating, const std::array<double, 3>& d,
                  double yaw) {
  // The turn multiplies from the left, so it is about the world's vertical axis. It does not swing
  // the position, which changes by d alone.
  const Quat turn = _qz(yaw);
  if (floating) {
    const size_t q0 = size_t(b.joint_q_start.at(size_t(j0)));
    for (size_t k = 0; k < 3; ++k) b.joint_q.at(q0 + k) = float(b.joint_q[q0 + k] + d[k]);
    const Quat q = _qmul(turn, {b.joint_q.at(q0 + 3), b.joint_q.at(q0 + 4), b.joint_q.at(q0 + 5),
                                b.joint_q.at(q0 + 6)});
    for (size_t k = 0; k < 4; ++k) b.joint_q[q0 + 3 + k] = float(q[k]);
    return;
  }
  rz::transformf& x = b.joint_X_p.at(size_t(j0));
  for (unsigned k = 0; k < 3; ++k) x.p[k] = float(x.p[k] + d[k]);
  const Quat q = _qmul(turn, {x.q.x, x.q.y, x.q.z, x.q.w});
  x.q = rz::quatf(q[0], q[1], q[2], q[3]);
}

}  // namespace yarvel::engine::core
