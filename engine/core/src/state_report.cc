/*
 * Builds the JSON that describes the robots and objects of a scene. robot_info gives a robot's
 * layout (index ranges, joint and link names, gripper, policy note), while state_report gives
 * poses, joint values, limits and object bounds from the state arrays. Both follow indices stored
 * in the robot and object records, so records, builder and state arrays must describe the same
 * model. Names, coordinate indices and dof indices are parallel lists that zip pairs by position.
 * prismatic_names serves both reports, which keeps their idea of a sliding joint the same.
 */
#include "core/state_report.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <stdexcept>

#include "common/json_helpers.h"
#include "common/rounding.h"
#include "core/quaternion.h"
#include "scene/robot_entries.h"
#include "scene/shape_bounds.h"
#include "common/python_numbers.h"
#include "common/text.h"

namespace yarvel::engine::core {

using common::is_set;
using common::round_decimals;
using common::truthy;

namespace {

// Returns a copy, so the result can be stored apart from the record; a key that is_set rejects
// gives an empty list, not null.
Json list_or_empty(const Json& obj, const char* key) { return is_set(obj, key) ? obj[key] : Json::array(); }

// Walks two parallel lists pair by pair up to the shorter one.
template <class F>
void zip(const Json& a, const Json& b, F f) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) f(a[k], b[k]);
}

// Duplicates collapse and order is lost, which suits the callers because they only test
// membership.
std::set<long long> index_set(const Json& list) {
  std::set<long long> out;
  for (const Json& v : list) out.insert(common::python_int(v));
  return out;
}

// The passive list holds dof indices, not names, so each index is matched against qd_index and the
// name at the same position is taken. With passive [7], qd_index [6, 7] and dof_names ["a", "b"],
// the result is ["b"].
Json passive_names(const Json& ranges, const Json& qd_index) {
  Json out = Json::array();
  if (!is_set(ranges, "passive")) return out;
  const std::set<long long> passive = index_set(ranges["passive"]);
  zip(ranges.at("dof_names"), qd_index, [&](const Json& name, const Json& d) {
    if (passive.count(common::python_int(d))) out.push_back(name);
  });
  return out;
}

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

Json rounded(std::initializer_list<double> values, int digits) {
  Json out = Json::array();
  for (double v : values) out.push_back(round_decimals(v, digits));
  return out;
}

// "props/cup.usd" gives "cup.usd"; a path without a slash comes back whole, and one ending in a
// slash gives an empty string.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Insists on exactly two values and puts the name passed in what into the error. Callers treat the
// pair as half-open, so {3, 6} covers 3, 4 and 5.
std::pair<int64_t, int64_t> index_range(const Json& range, const char* what) {
  if (!range.is_array() || range.size() != 2)
    throw std::invalid_argument(std::string(what) + " must hold exactly two values");
  return {common::python_int(range[0]), common::python_int(range[1])};
}

// Finds sliding joints by going from a joint's first coordinate to its type, then from the robot's
// q_index entries to names. The result keeps the order of dof_names.
std::vector<std::string> prismatic_names(const Json& robot, const rirura::ModelBuilder& b) {
  const Json& ranges = robot.at("ranges");
  std::map<long long, int> type_at;
  if (ranges.contains("joints")) {
    const auto [j0, j1] = index_range(ranges["joints"], "joints");
    // Keyed by the start coordinate because q_index holds coordinates, not joint numbers. A joint
    // with several coordinates is registered under its first one alone. The at calls throw when
    // the range runs past the builder's joints.
    for (int64_t j = j0; j < j1; ++j) type_at[b.joint_q_start.at(size_t(j))] = b.joint_type.at(size_t(j));
  }
  std::vector<std::string> out;
  zip(ranges.at("dof_names"), robot.at("q_index"), [&](const Json& name, const Json& qi) {
    // A coordinate with no entry, as when the record has no joints range, is left out instead of
    // failing.
    auto t = type_at.find(common::python_int(qi));
    if (t != type_at.end() && rirura::JointType(t->second) == rirura::JointType::PRISMATIC)
      out.push_back(name.get<std::string>());
  });
  return out;
}

// Required record keys are read with at and throw when absent; optional ones fall back to null,
// false or an empty list, so the keys of the result stay the same for every robot.
Json robot_info(const Json& robot, const Json& restored, const rirura::ModelBuilder& b,
                const Json& reference_frames) {
  const Json& ranges = robot.at("ranges");
  // The three ranges are checked before anything is written, so a malformed one stops the report
  // early.
  const auto [c0, c1] = index_range(ranges.at("coords"), "coords");
  const auto [d0, d1] = index_range(ranges.at("dofs"), "dofs");
  const auto [b0, b1] = index_range(ranges.at("bodies"), "bodies");
  Json info;
  info["name"] = robot.at("name");
  info["floating"] = robot.at("floating");
  info["bodies"] = {b0, b1};
  info["coords"] = {c0, c1};
  info["dofs"] = {d0, d1};
  info["actuated"] = robot.at("q_index").size();
  info["q_index"] = robot.at("q_index");
  info["qd_index"] = robot.at("qd_index");
  info["joint_names"] = ranges.at("dof_names");
  info["links"] = scene::_body_names(b, int(b0), int(b1));
  info["wheels"] = list_or_empty(ranges, "wheels");
  info["articulated"] = ranges.contains("articulated") && truthy(ranges["articulated"]);
  info["prismatic"] = prismatic_names(robot, b);
  info["reference_frames"] = reference_frames;
  info["gripper"] = ranges.value("gripper", Json());
  info["hand"] = ranges.value("hand", Json());
  info["grasp_bodies"] = list_or_empty(ranges, "pad_bodies");
  info["passive_joints"] = passive_names(ranges, robot.at("qd_index"));
  info["policy"] = robot.at("policy");
  info["attached"] = robot.at("attached");
  // A requested policy takes priority: the fixed-base note wins even when policy_off is also set.
  // With neither, the note is an explicit null.
  if (truthy(robot.at("requested_policy")))
    info["note"] = "attached robots have a fixed base: their walking policy is off";
  else if (is_set(robot, "policy_off"))
    info["note"] = "walking policy off: " + common::text_of(robot["policy_off"]);
  else
    info["note"] = nullptr;
  // Stays null unless the robot was restored and its entry holds a previous action, so a saved
  // action is not reported for a robot that did not resume from it.
  Json prev_action;
  if (truthy(restored)) {
    const Json& entry = robot.at("entry");
    if (is_set(entry, "state") && is_set(entry["state"], "prev_action")) prev_action = entry["state"]["prev_action"];
  }
  info["robot_state"] = {{"restored", restored}, {"prev_action", prev_action}};
  return info;
}

// Scans the builder's shapes and keeps those that sit on one of the object's bodies and also have
// the collide flag. Shapes without that flag do not widen the bounds, and the result is in
// ascending shape order.
std::vector<int> object_shapes(const rirura::ModelBuilder& b, const Json& object) {
  const std::set<long long> bodies = index_set(object.at("bodies"));
  std::vector<int> out;
  for (int s = 0; s < b.shape_count(); ++s)
    if (bodies.count(b.shape_body[size_t(s)]) &&
        (b.shape_flags[size_t(s)] & int32_t(rirura::ShapeFlags::COLLIDE_SHAPES)))
      out.push_back(s);
  return out;
}

// The robot loop fills poses, joints, limits and stops; the object loop fills poses, mass and
// bounds. Nothing in the inputs is changed: nested JSON is copied before notes are added to it.
Json state_report(const Json& robots, const Json& all_objects, const rirura::ModelBuilder& b,
                  const StateArrays& st, const std::vector<ContactGuard>& guards) {
  Json report = {{"robots", Json::array()}, {"objects", Json::array()}};
  for (size_t i = 0; i < robots.size(); ++i) {
    const Json& r = robots[i];
    const Json& ranges = r.at("ranges");
    // The first body of the range stands for the whole robot, so position and yaw are those of
    // that body.
    const rz::transformf& base = st.body_q[ranges.at("bodies").at(0).get<size_t>()];
    const double x = base.q.x, y = base.q.y, z = base.q.z, w = base.q.w;
    const size_t d0 = ranges.at("dofs").at(0).get<size_t>();
    Json e;
    e["index"] = i;
    e["name"] = r.at("name");
    e["position"] = rounded({base.p[0], base.p[1], base.p[2]}, 3);
    // Yaw is the heading about the world z axis. For q = (0, 0, 0.7071, 0.7071) this is atan2(1,
    // 0), which gives 90 degrees.
    e["yaw_deg"] = round_decimals(degrees(std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))), 1);
    // A floating base has its linear velocity in its first three dofs. With a fixed base those
    // dofs would belong to ordinary joints, so zeros are reported instead.
    e["velocity"] = truthy(r.at("floating"))
                        ? rounded({st.joint_qd[d0], st.joint_qd[d0 + 1], st.joint_qd[d0 + 2]}, 3)
                        : Json{0.0, 0.0, 0.0};
    Json joints = Json::object(), targets = Json::object();
    // Coordinates index joint_q and joint_target_q, while the limits further down are indexed by
    // dof. The two numberings can differ, as a free joint has seven coordinates but six dofs.
    zip(ranges.at("dof_names"), r.at("q_index"), [&](const Json& name, const Json& qi) {
      const size_t k = size_t(common::python_int(qi));
      joints[name.get<std::string>()] = round_decimals(st.joint_q[k], 3);
      targets[name.get<std::string>()] = round_decimals(st.joint_target_q[k], 3);
    });
    e["joints"] = joints;
    e["targets"] = targets;
    e["attached"] = r.at("attached");
    const std::vector<std::string> prismatic_list = prismatic_names(r, b);
    // The set makes the unit lookup below cheap, and it is also what the report stores, so this
    // list is sorted by name unlike the one in robot_info.
    const std::set<std::string> prismatic(prismatic_list.begin(), prismatic_list.end());
    e["prismatic"] = prismatic;
    Json limits = Json::object();
    zip(ranges.at("dof_names"), r.at("qd_index"), [&](const Json& name, const Json& di) {
      const size_t j = size_t(common::python_int(di));
      const double lo = b.joint_limit_lower.at(j), hi = b.joint_limit_upper.at(j);
      // Limits closer together than 1e-5 count as locked, since the joint then has practically no
      // travel. The unit is metres for sliding joints and radians otherwise.
      limits[name.get<std::string>()] = {{"lower", lo},
                                         {"upper", hi},
                                         {"unit", prismatic.count(name.get<std::string>()) ? "m" : "rad"},
                                         {"locked", std::fabs(hi - lo) < 1e-5}};
    });
    e["joint_limits"] = limits;
    // Only the first tripped guard of this robot is reported; robots are matched by their position
    // in the list.
    for (const ContactGuard& g : guards)
      if (g.robot == (long long)i && truthy(g.tripped)) {
        Json stop = g.tripped;
        stop["note"] = "the arm pushed its gripper into something with more than the limit and stopped "
                       "where it is; a new joint target moves it again";
        e["protective_stop"] = stop;
        break;
      }
    if (is_set(ranges, "gripper")) {
      // A copy, so the passive joint names and the note do not end up in the robot's own record.
      Json gripper = ranges["gripper"];
      if (is_set(ranges, "passive")) {
        gripper["passive_joints"] = passive_names(ranges, r.at("qd_index"));
        gripper["note"] = "passive joints follow the actuated joint through the linkage (no motor; targets "
                          "on them do nothing)";
      }
      e["gripper"] = gripper;
    }
    if (is_set(ranges, "hand")) e["hand"] = ranges["hand"];
    report["robots"].push_back(std::move(e));
  }

  // World poses are converted on first need and then reused for later objects; a scene whose
  // objects have no collision shapes skips the work.
  std::optional<std::vector<scene::Pose>> poses;
  for (size_t k = 0; k < all_objects.size(); ++k) {
    const Json& o = all_objects[k];
    const Json& bodies = o.at("bodies");
    // Skipped objects keep their place in the numbering: if object 1 has no bodies, the report
    // lists indices 0 and 2.
    if (bodies.empty()) continue;
    const rz::transformf& p = st.body_q[bodies.at(0).get<size_t>()];
    const auto [roll, pitch, yaw] = _qrpy({double(p.q.x), double(p.q.y), double(p.q.z), double(p.q.w)});
    Json e;
    e["index"] = k;
    e["usd"] = last_component(common::text_of(o.at("usd")));
    if (is_set(o, "prop")) e["prop"] = o["prop"];
    // Sums the builder's masses over all bodies of the object, whereas the mass field for scene
    // objects below comes from the record.
    double mass = 0.0;
    for (const Json& body : bodies) mass += b.body_mass.at(body.get<size_t>());
    e["mass_kg"] = round_decimals(mass, 5);
    e["position"] = rounded({p.p[0], p.p[1], p.p[2]}, 3);
    e["roll_deg"] = round_decimals(degrees(roll), 1);
    e["pitch_deg"] = round_decimals(degrees(pitch), 1);
    e["yaw_deg"] = round_decimals(degrees(yaw), 1);
    // Without a starting yaw the current yaw is its own reference, so the turn is zero.
    const double yaw0 = o.contains("yaw0") && !o["yaw0"].is_null() ? common::python_float(o["yaw0"]) : yaw;
    e["turned_deg"] = round_decimals(degrees(_wrap(yaw - yaw0)), 1);
    const std::vector<int> shapes = object_shapes(b, o);
    if (!shapes.empty()) {
      if (!poses) {
        poses.emplace();
        for (const rz::transformf& t : st.body_q) poses->push_back(scene::pose_of(t));
      }
      const auto boxes = scene::_builder_aabbs(b, shapes, poses);
      if (!boxes.empty()) {
        // Starts from the first box and grows it to enclose the others; starting from zero would
        // wrongly pull the world origin into the bounds.
        scene::Vec3 lo = boxes.front().second.first, hi = boxes.front().second.second;
        for (const auto& [s, box] : boxes) lo = lo.cwiseMin(box.first), hi = hi.cwiseMax(box.second);
        const scene::Vec3 size = hi - lo;
        e["collision_bounds_m"] = {{"frame", "world"},
                                   {"min", rounded({lo.x(), lo.y(), lo.z()}, 4)},
                                   {"max", rounded({hi.x(), hi.y(), hi.z()}, 4)},
                                   {"size", rounded({size.x(), size.y(), size.z()}, 4)}};
      }
    }
    if (o.contains("from_scene") && truthy(o["from_scene"])) {
      e["title"] = o.at("title");
      e["from_scene"] = true;
      e["prim"] = o.at("prim");
      e["mass"] = round_decimals(common::python_float(o.at("mass")), 4);
    }
    report["objects"].push_back(std::move(e));
  }
  return report;
}

}  // namespace yarvel::engine::core
