/*
 * Turns the current body poses and joint values of a layout world into JSON, with one editable
 * record and one saved layout state for each asset group it keeps. The pose of a group with bodies
 * follows the state. A group without bodies takes the pose of its previous record in `info`, else
 * its saved placement, else what _origin works out. That one pose fills both the record and the
 * stored placement. The old records are therefore read first, and `info` is overwritten only at
 * the end, when `publish` is set.
 */
#include "layout/layout_snapshot.h"

#include <cmath>
#include <map>
#include <numbers>

#include "common/json_helpers.h"
#include "layout/layout_groups.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::layout {

namespace {

// The quaternion follows the position in the order x, y, z, w. The result lies between -pi and pi:
// z = w = 0.7071 gives atan2(1, 0), a quarter turn.
double yaw_of(const Pose& p) {
  const double x = p[3], y = p[4], z = p[5], w = p[6];
  return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

Json list(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// The box around all boxes, or none.
std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> enclosing(
    const std::vector<std::pair<int, scene::Bounds>>& boxes) {
  if (boxes.empty()) return std::nullopt;
  // Starting from the first box, not from zero, keeps the world origin out of the result.
  Eigen::Vector3d lo = boxes[0].second.first, hi = boxes[0].second.second;
  for (const auto& [shape, box] : boxes) {
    lo = lo.cwiseMin(box.first);
    hi = hi.cwiseMax(box.second);
  }
  return std::make_pair(lo, hi);
}

}  // namespace

Json snapshot(const LayoutWorld& world, const LayoutState& state, Json& info, bool publish, bool include_bounds) {
  std::vector<Pose> body_q;
  for (const rz::transformf& x : state.body_q) {
    Pose p;
    for (unsigned i = 0; i < 7; ++i) p[i] = x[i];
    body_q.push_back(p);
  }
  // Keyed by id for the lookup below; when an id occurs twice, the later record wins.
  std::map<std::string, Json> previous;
  if (info.contains("editable_assets"))
    for (const Json& rec : info["editable_assets"])
      if (rec.contains("id") && rec["id"].is_string()) previous[rec["id"].get<std::string>()] = rec;

  Json records = Json::array(), states = Json::object();
  const rirura::ModelBuilder& b = world.builder;
  for (const Json& group : groups(world)) {
    // Such a group gets neither a record nor a layout state.
    if (group["shapes"].empty()) continue;
    const Json& entry = group["entry"];
    const std::string id = group["id"].get<std::string>();
    Pose origin = _origin(world, group, &body_q);
    if (group["bodies"].empty()) {
      const Json saved = entry.contains("layout_state") && entry["layout_state"].is_object() ? entry["layout_state"]
                                                                                          : Json::object();
      if (previous.count(id)) {
        const Json& prev = previous[id];
        const Json& position = prev.at("position");
        // Dividing by 360 gives half the yaw in radians, as a quaternion needs. A yaw of 270
        // becomes z = 0.707, w = -0.707, which yaw_of reads back as -90.
        const double h = prev.at("yaw_deg").get<double>() * std::numbers::pi / 360.0;
        origin = {position.at(0).get<double>(), position.at(1).get<double>(), position.at(2).get<double>(), 0.0, 0.0,
                  std::sin(h), std::cos(h)};
      } else if (saved.contains("placement") && common::truthy(saved["placement"])) {
        for (size_t i = 0; i < 7; ++i) origin[i] = saved["placement"].at(i).get<double>();
      }
    }
    Json record = Json::object();
    for (const auto& item : group.items())
      if (item.key() != "joints" && item.key() != "entry") record[item.key()] = item.value();
    const double scale = asset_scale(entry);
    std::vector<int> shapes;
    for (const Json& s : group["shapes"]) shapes.push_back(s.get<int>());
    if (include_bounds) {
      const auto box = enclosing(scene::_builder_aabbs(b, shapes, body_q));
      // With bounds requested, a group without any box is dropped from both outputs, because this
      // runs before either is filled.
      if (!box) continue;
      const double yaw = yaw_of(origin);
      const Json position = {origin[0], origin[1], origin[2]};
      record["prim"] = "";
      record["position"] = position;
      record["original_position"] = position;
      record["yaw_deg"] = yaw * 180.0 / std::numbers::pi;
      // The original pose equals the current one and the edit offsets are zero, so each snapshot
      // is a new baseline for edits. The edit's scale is the asset's whole scale, not a change to
      // it.
      record["original_yaw_deg"] = record["yaw_deg"];
      record["bounds"] = {{"min", list(box->first)}, {"max", list(box->second)}};
      record["edit"] = {{"dx", 0.0}, {"dy", 0.0}, {"dz", 0.0}, {"yaw_deg", 0.0}, {"scale", scale}};
      record["asset_loaded"] = true;
      record["physics_ready"] = true;
      if (record.contains("can_scale") && common::truthy(record["can_scale"])) {
        Eigen::Matrix3d r;
        // Rotation about z from the group's own axes to the world's. Measured along its own axes,
        // a shelf of 1.0 by 0.4 keeps that size when turned by 90 degrees, while its world bounds
        // swap the two.
        r << std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1;
        const auto local = enclosing(scene::_builder_aabbs(b, shapes, body_q, r));
        Eigen::Vector3d centre = (local->first + local->second) / 2;
        centre.z() = local->first.z();  // the bottom of the box
        // The local frame is only rotated, not shifted, so this product is already a world
        // position.
        record["scale_pivot"] = list(r * centre);
        record["size"] = list(local->second - local->first);
      }
    }
    records.push_back(std::move(record));

    std::vector<int> joints;
    for (const Json& j : group["joints"]) joints.push_back(j.get<int>());
    Json q = Json::array(), qd = Json::array();
    // Coordinates and velocities are indexed separately, since a free joint has seven of the first
    // and six of the second.
    for (const int i : _indices(b, joints)) q.push_back(double(state.joint_q.at(size_t(i))));
    for (const int i : _indices(b, joints, true)) qd.push_back(double(state.joint_qd.at(size_t(i))));
    Json layout_state = {{"placement", Json(std::vector<double>(origin.begin(), origin.end()))},
                         {"joint_q", q},
                         {"joint_qd", qd},
                         {"joint_keys", _keys(world, group)},
                         {"velocity_keys", _keys(world, group, true)}};
    // A missing scale is read as 1, so only other values are stored.
    if (scale != 1.0) layout_state["scale"] = scale;
    states[id] = std::move(layout_state);
  }
  Json out = {{"editable_assets", records}, {"layout_states", states}};
  if (publish) {
    info["editable_assets"] = out["editable_assets"];
    info["layout_states"] = out["layout_states"];
  }
  return out;
}

}  // namespace yarvel::engine::layout
