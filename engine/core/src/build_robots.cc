// The robot phase of the build: entries, solver choice, one record per robot, their drives,
// conveyor robots, the physics back end and the robot summary.
#include <chrono>
#include <filesystem>

#include "assets/builder_setup.h"
#include "assets/robot_colliders.h"
#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "common/text.h"
#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/command_errors.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/errors.h"
#include "core/platform.h"
#include "core/robot_policy.h"
#include "robots/articulated.h"
#include "robots/joints.h"
#include "scene/errors.h"
#include "scene/robot_assembly.h"
#include "scene/robot_entries.h"
#include "scene/solver_choice.h"
#include "scene/solver_settings.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

using common::is_set;
using common::truthy;

namespace {

inline constexpr double CONVEYOR_ROBOT_MU = 0.02;
// In a MuJoCo contact, the geom with the higher priority sets the friction; at equal priority the
// larger value wins. Without this, a load with friction 1.0 would override the 0.02 above.
inline constexpr int CONVEYOR_ROBOT_PRIORITY = 100;

// Imported robot folders are expanded by the import library, which this build lacks.
Json no_imported_robots(const Json&) {
  // Passed to _expand_imported as its expander, so it throws only if an entry really asks for
  // expansion.
  throw scene::SceneError("imported robots cannot be expanded in this engine build");
}

// obj[name], or the missing-key failure for it.
const Json& key(const Json& obj, const char* name) {
  // The check has to come first, because reading a missing key from a const object is undefined in
  // the JSON library. The returned reference points into `obj`, which must outlive it.
  if (!obj.is_object() || !obj.contains(name)) throw MissingKey(name);
  return obj[name];
}

// The entry indices that conveyors name as their "robot".
std::set<int> conveyor_robots(const Json& spec) {
  // Two conveyors naming the same robot give one index. The range isn't checked here, so users of
  // the set must cope with indices that match no entry.
  std::set<int> out;
  if (!is_set(spec, "conveyors")) return out;
  for (const Json& c : spec["conveyors"]) {
    // Tests for null and not for truthiness, so robot 0 is kept as a valid index.
    if (!c.is_object() || !c.contains("robot") || c["robot"].is_null()) continue;
    out.insert(int(common::python_int(c["robot"])));
  }
  return out;
}

// Builds typed copies of the Json records. Changes made to them don't flow back, so a caller that
// alters them must write the values into the records again.
std::vector<robots::RobotEntry> robot_entries_of(const Json& records) {
  std::vector<robots::RobotEntry> out;
  for (const Json& r : records) {
    robots::RobotEntry e;
    e.ranges = r["ranges"];
    for (const Json& k : r["kp"]) e.kp.push_back(k.get<double>());
    for (const Json& d : r["qd_index"]) e.qd_index.push_back(d.get<int>());
    e.attached = r["attached"];
    out.push_back(std::move(e));
  }
  return out;
}

// Adds every entry's robot to the builder and appends its record.
void add_robots(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  const scene::RobotServices services = scene::default_robot_services();
  for (size_t i = 0; i < s.entries.size(); ++i) {
    Json& entry = s.entries[i];
    // Has to be set before _add_robot reads the description below; changing it afterwards wouldn't
    // alter what was already added.
    if (s.belt_robots.count(int(i))) entry["robot"]["floating"] = false;
    std::optional<scene::AttachTarget> att;
    // e.robots holds just the records of earlier entries at this point, so entry 2 can find robots
    // 0 and 1 but neither itself nor a later one.
    if (is_set(entry, "attach")) att = scene::_attach_target(b, e.robots, entry["attach"]);
    Json& robot = entry["robot"];
    const scene::RobotAssembly r = scene::_add_robot(b, robot, att ? &*att : nullptr, s.assets, services);
    // MuJoCo takes these drives from the builder, so they are written now. Featherstone gets its
    // own at the end of robot_drives, and articulated robots keep what the builder already holds.
    if (s.mj && !truthy(r.ranges.value("articulated", Json()))) {
      for (size_t k = 0; k < r.qd_idx.size(); ++k) {
        const size_t d = size_t(r.qd_idx[k]);
        b.joint_target_ke.at(d) = r.kp.at(k);
        b.joint_target_kd.at(d) = r.kd.at(k);
        b.joint_target_mode.at(d) = static_cast<int32_t>(rirura::JointTargetMode::POSITION);
      }
    }
    // The four flat lists grow in robot order, with one gain pair per driven degree of freedom.
    // robot_drives later finds a robot's part by counting the lengths of qd_index, so that order
    // and those lengths must match.
    s.kp_all.insert(s.kp_all.end(), r.kp.begin(), r.kp.end());
    s.kd_all.insert(s.kd_all.end(), r.kd.begin(), r.kd.end());
    s.q_list.insert(s.q_list.end(), r.q_idx.begin(), r.q_idx.end());
    s.qd_list.insert(s.qd_list.end(), r.qd_idx.begin(), r.qd_idx.end());

    Json usd;
    const Json meta = robot.value("imported_meta", Json());
    // For an imported USD robot the path is joined from two fields: folder "/r/arm" and prepared
    // "arm.usd" give "/r/arm/arm.usd". A missing field throws MissingKey. Other robots keep their
    // own "usd" value, or null.
    if (truthy(meta) && key(meta, "format") == "usd")
      usd = (std::filesystem::path(key(robot, "imported_folder").get<std::string>()) /
             key(meta, "prepared").get<std::string>()).string();
    else
      usd = robot.value("usd", Json());
    Json off;
    // `robot` refers into the entry, so erasing here also removes the key from the copy stored
    // under "entry" below. The value survives only as the record's "policy_off".
    if (robot.contains("_policy_off")) {
      off = robot["_policy_off"];
      robot.erase("_policy_off");
    }

    Json record = Json::object();
    // Default names count from 1: the entry at index 0 becomes "robot1".
    record["name"] = is_set(entry, "name") ? entry["name"] : Json("robot" + std::to_string(i + 1));
    record["policy"] = r.policy ? *r.policy : Json();
    record["floating"] = r.floating;
    record["q_index"] = r.q_idx;
    record["qd_index"] = r.qd_idx;
    Json kp = Json::array();
    for (float k : r.kp) kp.push_back(double(k));
    record["kp"] = kp;
    record["ranges"] = r.ranges;
    record["usd"] = usd;
    record["entry"] = entry;
    record["attached"] = att ? Json{{"to", att->to}, {"link", att->link}} : Json();
    // True only for an attached robot whose own description yields a policy; a robot standing by
    // itself gets false here even if it has one.
    record["requested_policy"] = att.has_value() && _robot_policy(robot).has_value();
    record["policy_off"] = off;
    e.robots.push_back(std::move(record));
  }
}

// Carriers regain stiff drives, conveyor robots go passive and slippery, arms get gravity
// compensation, and Featherstone gets its drives.
void robot_drives(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  std::vector<robots::RobotEntry> entries = robot_entries_of(e.robots);
  robots::regain_carriers(b, entries, s.kp_all, s.kd_all);
  for (size_t i = 0; i < entries.size(); ++i) {
    // regain_carriers was given typed copies, so the gains in them are put back into the records,
    // which later steps read.
    Json kp = Json::array();
    for (double k : entries[i].kp) kp.push_back(k);
    e.robots[i]["kp"] = kp;
  }

  const std::set<int> belts = conveyor_robots(s.spec);
  // Start of the current robot's part in the flat gain lists. With robots of 6 and 7 driven
  // degrees of freedom it is 0 and then 6, so it must advance for robots that aren't on a conveyor
  // too.
  size_t off = 0;
  for (size_t i = 0; i < e.robots.size(); ++i) {
    Json& r = e.robots[i];
    const size_t n = r["qd_index"].size();
    if (belts.count(int(i))) {
      // The gains exist in the builder, in the flat lists and in the record. All three are zeroed,
      // since one left behind would still report or apply a stiff drive.
      for (size_t k = 0; k < n; ++k) {
        const size_t d = r["qd_index"][k].get<size_t>();
        b.joint_target_ke.at(d) = 0.0f;
        b.joint_target_kd.at(d) = 0.0f;
        s.kp_all.at(off + k) = 0.0;
        s.kd_all.at(off + k) = 0.0;
      }
      r["kp"] = Json(std::vector<double>(n, 0.0));
    }
    off += n;
  }
  for (int i : belts) {
    // Indices from the spec may match no robot, for example -1 or 5 in a scene of two; they are
    // passed over.
    if (i < 0 || i >= int(e.robots.size())) continue;
    const Json& bodies = e.robots[size_t(i)]["ranges"]["bodies"];
    if (!bodies.is_array() || bodies.size() != 2)
      throw InvalidSpec("the bodies of a conveyor robot must be a (first, end) pair");
    const int b0 = bodies[0].get<int>(), b1 = bodies[1].get<int>();
    for (int si = 0; si < b.shape_count(); ++si) {
      const int body = b.shape_body[size_t(si)];
      // The pair is half-open: (3, 5) covers bodies 3 and 4. Including the end would make the next
      // robot's first body slippery as well.
      if (b0 <= body && body < b1) {
        b.shape_material_mu[size_t(si)] = float(CONVEYOR_ROBOT_MU);
        scene::_set_shape_attr(b, "mujoco:geom_priority", si,
                               rirura::AttributeValue::number(CONVEYOR_ROBOT_PRIORITY, true));
      }
    }
  }

  // The typed entries are built afresh, because those from the top of the function still hold the
  // conveyor robots' gains from before they were zeroed.
  robots::arm_gravity_compensation(b, robot_entries_of(e.robots));
  // Comes last so that the Featherstone drives are derived from the final gains, with the conveyor
  // zeros in them.
  if (!s.mj) s.drive_kd = scene::_featherstone_robot_drives(b, e.robots, s.kp_all, s.kd_all);
}

// The back end: the CPU unless a GPU request passes every check. This build has no Vizoz
// back end, so every GPU request falls back with that reason.
void physics_backend(Engine& e, BuildState& s) {
  e.backend = Json{{"name", "cpu"}};
  // Passes on just the one key the chooser needs, and leaves it out when the spec has none, so
  // that absence stays distinct from a null value.
  nlohmann::json request = nlohmann::json::object();
  if (s.spec.contains("physics_backend")) request["physics_backend"] = nlohmann::json(s.spec["physics_backend"]);
  s.want = assets::physics_backend_requested(request);
  s.gpu_try = false;
  if (s.want != "auto" && s.want != "cpu" && s.want != "mujoco") {
    const std::string why = "this build has no Vizoz-on-Metal backend";
    e.backend = Json{{"name", "cpu"}, {"requested", s.want}, {"fallback", why}};
    engine_log::note("dirud-udezi", "fallback: " + why + " -> CPU " + e.solver_name);
  }
  s.build_solver = s.gpu_try ? "steel" : e.solver_name;
}

void robot_summary(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  s.kp.assign(s.kp_all.begin(), s.kp_all.end());
  s.kd.assign(s.kd_all.begin(), s.kd_all.end());
  s.nd = int(s.q_list.size());
  // The engine-wide policy and floating flag describe the first robot alone; further robots have
  // theirs in their records. Without robots they are null and false.
  if (!e.robots.empty()) {
    e.policy = e.robots[0]["policy"];
    e.floating = truthy(e.robots[0]["floating"]);
  } else {
    e.policy = Json();
    e.floating = false;
  }
  // The builder holds nothing but robots so far, so these counts mark where they end. With 12
  // bodies, indices 0 to 11 belong to robots and whatever is added later starts at 12. Adding
  // anything else before this point would shift the boundary.
  s.robot_bodies = b.body_count();
  s.robot_shapes = b.shape_count();
  s.robot_coords = b.joint_coord_count;
  s.robot_dofs = b.joint_dof_count;
  if (e.solver_name == "featherstone") assets::featherstone_robot_friction(b, scene::index_range(0, s.robot_shapes));
  e.scene = Json();
  e.scene_spawn = Json();
  s.floor_z = 0.0;
}

}  // namespace

// The order matters: entries are expanded before the solver is chosen, since the choice reads the
// spec, and the solver is known before robots are added, since s.mj decides how their drives are
// written. The summary comes last because it copies the final gains and counts.
void build_robots(Engine& e, BuildState& s) {
  // Seconds on a steady clock, which has no fixed starting date; the value is good only for
  // differences with a later reading of the same clock.
  s.t0 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  s.b = robots::engine_builder();
  s.entries = scene::_robot_entries(s.spec);
  if (!IS_MAC() && s.entries.size() > size_t(MAX_ROBOTS))
    throw InvalidSpec("at most " + std::to_string(MAX_ROBOTS) + " robots in one scene");
  for (Json& entry : s.entries) {
    const Json& robot = key(entry, "robot");
    if (!robot.is_object())
      throw SpecTypeError("a robot description must be a mapping");
    // The expanded description replaces the original in the entry, so later steps see one form.
    // `robot` refers to the old value and must not be used after this.
    entry["robot"] = scene::_expand_imported(robot, no_imported_robots);
  }
  // Mirrors the first expanded robot into the spec before choose_solver gets it; with no entries
  // the key is set to null.
  s.spec["robot"] = s.entries.empty() ? Json() : s.entries[0]["robot"];
  const Json solver = scene::choose_solver(s.spec);
  e.solver_name = solver.is_string() ? solver.get<std::string>() : solver.dump();
  s.mj = e.solver_name == "mujoco";
  e.robots = Json::array();
  // add_robots appends to these lists, so gains or indices left from before would shift the
  // offsets that robot_drives counts.
  s.kp_all.clear();
  s.kd_all.clear();
  s.q_list.clear();
  s.qd_list.clear();
  // Needed before add_robots, which uses it to hold conveyor robots fixed.
  s.belt_robots = conveyor_robots(s.spec);
  add_robots(e, s);
  robot_drives(e, s);
  physics_backend(e, s);
  robot_summary(e, s);
}

}  // namespace yarvel::engine::core
