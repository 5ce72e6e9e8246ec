// The last phases of the engine build: the drive arrays and the external-force buffer, the
// simulation wrapper and its period graph, the joint governor, grips, guards and telemetry, the
// load reply, then deformables and the layout snapshot.
//
// Sections: 1. drive arrays  2. simulation wrapper and period graph  3. governor, grips, guards,
// telemetry  4. the load reply  5. deformables and the layout snapshot.
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asset_placement/clear_placement.h"
#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/empty_sim.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/errors.h"
#include "core/mj_sim.h"
#include "core/placement_ops.h"
#include "core/sim.h"
#include "layout/layout_snapshot.h"
#include "rirura/sim/articulation.h"
#include "ruzu/graph.h"
#include "ruzu/runtime.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

using common::is_set;
using common::truthy;

// Turns the finalised model into a running simulation and composes the answer to the load request.
// Drive arrays are gathered first, then one of three wrappers is chosen: an empty one, MuJoCo or
// Featherstone. The governor, grips, guards and telemetry attach to that wrapper and read its
// arrays, so they cannot be made before it exists. The reply collects the results in e.info,
// replacing what was there, which is why the deformables note and the layout snapshot are added
// last. Clock readings taken along the way become the build and capture times in the reply.
double clock_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const rz::Device& dev() { return rz::get_device(DEV); }

template <class T>
rz::array<T> on_dev(const std::vector<T>& values) {
  return rz::from_values<T>(std::span<const T>(values), &dev());
}

// The list under `key` of a dictionary; an empty list when it is missing, null or empty.
const Json& list_or_empty(const Json& obj, const char* key) {
  // The result is a reference, either into the caller's object or to this shared empty list, so
  // the object must outlive its use. Static storage keeps the fallback valid after the return.
  static const Json empty = Json::array();
  // Lets callers pass a null value, such as the scene of a world without a room, with no check of
  // their own.
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? empty : *it;
}

// ---- 1. drive arrays ----

// One entry per driven DOF: the robots' DOFs in robot order, then one per object friction row.
struct DriveArrays {
  rz::array<rz::int32> q_index, qd_index;
  rz::array<float> kp, kd, eff;
};

DriveArrays drive_arrays(const Engine& e, const BuildState& s) {
  // Coordinates and DOFs are numbered separately in the model, so a drive needs an index into
  // each. Entry i of the five arrays describes the same drive.
  std::vector<rz::int32> q(s.q_list.begin(), s.q_list.end()), qd(s.qd_list.begin(), s.qd_list.end());
  const std::vector<float> limits = e.model->joint_effort_limit.numpy();
  std::vector<float> eff;
  for (const int d : s.qd_list) {
    // Checked by hand because vector indexing does not check; a negative index is caught before it
    // is converted to an unsigned size.
    if (d < 0 || size_t(d) >= limits.size()) {
      throw std::out_of_range("index " + std::to_string(d) + " is out of bounds for the " +
                              std::to_string(limits.size()) + " joint DOFs");
    }
    // A limit of 0 or less means unlimited, held at 1000 N m (or N).
    eff.push_back(limits[size_t(d)] > 0.0f ? limits[size_t(d)] : 1000.0f);
  }
  // Copied, so the friction rows appended below do not leak into the build state, whose lists go
  // on describing the robots alone.
  std::vector<float> kp = s.kp, kd = s.kd;
  // Appending after the robots keeps the robot drives at the positions they have in the build
  // state. A row's own limit is taken as it stands, without the 1000 fallback.
  for (const auto& [row_q, row_qd, row_kp, row_kd, row_lim] : e._friction_rows) {
    q.push_back(rz::int32(row_q));
    qd.push_back(rz::int32(row_qd));
    kp.push_back(float(row_kp));
    kd.push_back(float(row_kd));
    eff.push_back(float(row_lim));
  }
  return {on_dev(q), on_dev(qd), on_dev(kp), on_dev(kd), on_dev(eff)};
}

// ---- 2. simulation wrapper and period graph ----

// Records the launches of its scope into a saveable graph; a failing scope still ends the capture.
class ScopedCapture {
 public:
  ScopedCapture() { rz::capture_begin(dev(), true); }
  // Does its work when the scope is left before end() was called, which is the case when the
  // recorded code throws. Otherwise the capture would stay open for whatever runs next.
  ~ScopedCapture() {
    if (!open_) return;
    // Unwinding already carries the period's failure; ending the capture must not replace it.
    try {
      rz::capture_end(dev());
    } catch (...) {
    }
  }
  std::shared_ptr<rz::Graph> end() {
    // Cleared before the call, so if ending the capture throws, the destructor does not try to end
    // it a second time.
    open_ = false;
    return rz::capture_end(dev());
  }

 private:
  bool open_ = true;
};

// The body indices of every object that has bodies, placed objects first.
std::vector<std::vector<int32_t>> object_bodies(const Json& all_objects) {
  std::vector<std::vector<int32_t>> groups;
  for (const Json& o : all_objects) {
    std::vector<int32_t> bodies;
    for (const Json& b : list_or_empty(o, "bodies")) bodies.push_back(int32_t(common::python_int(b)));
    // Objects without bodies are left out, so a group's position in the result is not the object's
    // position in the list.
    if (!bodies.empty()) groups.push_back(std::move(bodies));
  }
  return groups;
}

// A state moved at build time: the wrapper's current and spare states and the model's initial
// coordinates all take it, body poses by forward kinematics.
void write_start_state(rirura::Model& model, SolverSim& sim, const std::vector<float>& q,
                       const std::vector<float>& qd) {
  // The model's initial coordinates change along with the live states, so anything that later
  // starts from the model sees the moved pose.
  model.joint_q.assign(std::span<const float>(q));
  model.joint_qd.assign(std::span<const float>(qd));
  // Both states are written because the simulation keeps two; updating one would leave the old
  // pose in the other. Forward kinematics then brings the body poses into line with the new joint
  // coordinates.
  for (rirura::State* state : {&sim.s0(), &sim.s1()}) {
    state->joint_q.assign(std::span<const float>(q));
    state->joint_qd.assign(std::span<const float>(qd));
    rirura::eval_fk(model, state->joint_q, state->joint_qd, *state);
  }
}

// Lends the placement code the engine's lists and the wrapper's solver and state, plus a callback
// for writing a moved state. The callback captures references to the engine and the wrapper, so it
// must not be kept beyond their lifetime.
void clear_new_assets(Engine& e, MjSim& sim) {
  asset_placement::PlacementWorld world{
      .has_scene = truthy(e.scene),
      .objects = e.objects,
      .builder = *e.builder,
      .scene_spawn = e.scene_spawn,
      .spawn_q = e.spawn_q,
      .solver = &sim.solver(),
      .engine_contacts = sim.contacts() != nullptr,
      .s0 = sim.s0(),
      .write_state = [&](const std::vector<float>& q, const std::vector<float>& qd) {
        write_start_state(*e.model, sim, q, qd);
      }};
  asset_placement::clear_new_assets(world);
}

void mujoco_simulation(Engine& e, const BuildState& s) {
  const bool grasp = GRASP_PHYSICS && fingers_test(e.robots);
  // Cloth or soft bodies in the specification change how the wrapper is set up, so the list is
  // tested before it is constructed.
  const bool vbd = cloth_or_soft_test(list_or_empty(s.spec, "deformables"));
  auto sim = std::make_unique<MjSim>(*e.model, int(e.all_objects().size()), e.spawn_q, grasp, vbd);
  e._ext_f = make_ext_f(*e.model, want_deformables(s.spec));
  sim->ext_f = e._ext_f;
  // The physics library has no spring picker, so the world's picking interaction is none.
  sim->picking = nullptr;
  // Targets are taken from the fresh wrapper, before overlaps are separated and new assets
  // cleared.
  e.initial_targets = sim->ctl().joint_target_q.numpy();
  // Moving the unique_ptr hands over ownership without moving the object, so this reference stays
  // good after the next line.
  MjSim& probed = *sim;
  e.sim = std::move(sim);
  // Needs the wrapper to be owned by the engine already, since it is given no simulation of its
  // own. The probe comes last and so runs on the start state these two steps leave behind.
  e._separate_overlaps();
  clear_new_assets(e, probed);
  _mj_probe(probed);
}

void featherstone_simulation(Engine& e, const BuildState& s, const DriveArrays& drives) {
  SimOptions options;
  options.object_bodies = object_bodies(e.all_objects());
  // Finger DOFs are gathered over the robots and handed to the wrapper as controlled by force.
  for (const Json& r : e.robots) options.force_controlled_dofs.merge(finger_dofs(r));
  // Finer substeps and the changed normal gain are used when four things hold together: some
  // object has bodies, both grasp switches are on and a robot passes the calibrated gripper test.
  // Failing one of them, the multiplier is 1 and the gain factor 1.0.
  const bool grasp_contacts = !options.object_bodies.empty() && GRASP_PHYSICS &&
                              GRIPPER_CALIBRATION && calibrated_gripper_test(e.robots);
  options.substep_multiplier = grasp_contacts ? FS_GRASP_SUBSTEP_MULTIPLIER : 1;
  options.normal_gain_factor = grasp_contacts ? FS_GRASP_NORMAL_GAIN : 1.0;
  // One recipe for both wrappers, so the one used for warming up is built from the same arguments
  // as the one that is recorded.
  auto make = [&] {
    return std::make_unique<Sim>(*e.model, e.spawn_q, drives.q_index, drives.qd_index, drives.kp,
                                 drives.kd, drives.eff, options);
  };
  // A first wrapper advanced one frame and dropped warms the kernels and the solver up before
  // the engine's own wrapper is recorded.
  make()->frame();
  std::unique_ptr<Sim> sim = make();
  sim->picking = nullptr;  // no spring picker in the physics library
  e._ext_f = make_ext_f(*e.model, want_deformables(s.spec));
  sim->ext_f = e._ext_f;
  e.initial_targets = sim->ctl().joint_target_q.numpy();
  Sim& recorded = *sim;
  e.sim = std::move(sim);
  // One period is recorded into the graph. The scope object stands before the call so that a
  // failing period still closes the capture.
  ScopedCapture cap;
  recorded.period();
  e.graph = cap.end();
}

void simulation(Engine& e, BuildState& s, const DriveArrays& drives) {
  const rirura::Model& model = *e.model;
  // Both counts must be zero. A model with bodies but no joint coordinates still gets a real
  // solver.
  if (model.joint_coord_count == 0 && model.body_count == 0) {
    e.sim = std::make_unique<EmptySim>();
    e.initial_targets.clear();
  } else if (s.mj) {
    // The Vizoz GPU back end is not part of this build: the model is always on the CPU and
    // the GPU step is never tried.
    mujoco_simulation(e, s);
  } else {
    featherstone_simulation(e, s, drives);
  }
  // Taken after whichever wrapper was built, so the reported capture time also covers the drive
  // arrays, the warm-up frame and the MuJoCo placement steps.
  s.t2 = clock_now();
}

// ---- 3. governor, grips, guards, telemetry ----

bool is_empty_world(const Engine& e) { return dynamic_cast<const EmptySim*>(e.sim.get()) != nullptr; }

// A host view of a CPU array the simulation steps: the governor sees its writes without a copy.
std::span<const float> host_view(const rz::array<float>& a) {
  // The span owns nothing: it is valid as long as the simulation keeps this array, and it makes
  // sense for host memory only.
  return {a.data(), size_t(a.size())};
}

std::vector<robots::GovernorRow> governor_rows(const Json& robots) {
  std::vector<robots::GovernorRow> rows;
  for (size_t i = 0; i < robots.size(); ++i) {
    for (const Json& row : list_or_empty(robots[i].at("ranges"), "governor")) {
      // Tested before the row is read, so a short one gives an error naming the robot. Values
      // beyond the tenth are ignored.
      if (row.size() < 10) {
        throw std::out_of_range("governor row of robot " + std::to_string(i) + " has " +
                                std::to_string(row.size()) + " values, expected 10");
      }
      robots::GovernorRow r;
      for (size_t k = 0; k < 9; ++k) r.push_back(common::python_float(row[k]));
      // The tenth value acts as a flag here: zero or more is replaced by the robot's position, a
      // negative one by -1. For robot 2, a 0 becomes 2 and a -5 becomes -1.
      r.push_back(common::python_float(row[9]) >= 0.0 ? double(i) : -1.0);
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// Flattens the grips of the robots into one list. Each copy notes which robot it came from and
// carries that robot's gripper calibration, null if there is none, so a grip can be used without
// going back to the robot.
Json grip_records(const Json& robots) {
  Json grips = Json::array();
  for (size_t i = 0; i < robots.size(); ++i) {
    const Json& ranges = robots[i].at("ranges");
    for (const Json& g : list_or_empty(ranges, "grips")) {
      Json grip = g;
      grip["robot"] = i;
      grip["cal"] = ranges.value("gripper_cal", Json());
      grips.push_back(std::move(grip));
    }
  }
  return grips;
}

Json governor_and_telemetry(Engine& e, const BuildState& s) {
  const std::vector<robots::GovernorRow> rows = governor_rows(e.robots);
  // Dropped up front, so a build that does not qualify for a governor ends up without one rather
  // than with the previous one.
  e.governor.reset();
  // Needs at least one row, the grasp switch and a world with something to simulate.
  if (!rows.empty() && GRASP_PHYSICS && !is_empty_world(e)) {
    const ControlView ctl = e.sim->ctl_arrays();
    const StateView s0 = e.sim->s0_arrays();
    e.governor = std::make_unique<robots::JointGovernor>(rows, host_view(ctl.joint_target_q),
                                                         host_view(s0.joint_q));
  }
  e.grips = grip_records(e.robots);
  if (e.governor) e.governor->set_grips(e.grips);
  // Null for the other two wrappers; the code below uses this to leave out what depends on the
  // MuJoCo solver.
  MjSim* mj_sim = dynamic_cast<MjSim*>(e.sim.get());
  e.guards.clear();
  // Guards need both the MuJoCo solver and a governor; with either missing the list stays empty.
  if (mj_sim && e.governor) e.guards = e._contact_guards();
  e.calibrated = calibrated_params(*e.model, mj_sim ? mj_sim->solver().mj_model() : nullptr);
  Json robots_info = Json::array();
  // Pairs robots and restored states by position; the checked access throws if the scene phase
  // left fewer states than robots.
  for (size_t i = 0; i < e.robots.size(); ++i) robots_info.push_back(e._robot_info(e.robots[i], s.restored_all.at(i)));
  for (const auto& [index, note] : list_or_empty(e.start_overlaps, "robots").items()) {
    // The key is the robot's position as text, so a note under "1" lands on the second robot.
    robots_info.at(size_t(std::stoul(index)))["placement"] = note;
  }
  e.telemetry.reset();
  if (!is_empty_world(e)) {
    // Made after the placement notes are merged, because it is given the robot records and should
    // get them complete.
    e.telemetry = std::make_unique<Telemetry>(*e.builder, *e.model, robots_info, e.all_objects(),
                                              e.solver_name, mj_sim ? &mj_sim->solver() : nullptr,
                                              truthy(e.scene) ? s.floor_z : 0.0);
  }
  return robots_info;
}

// ---- 4. the load reply ----

Json floor_bounds(const Json& scene) {
  // Returns the lowest and highest corner around the floor boxes, or null without floors. Boxes
  // [0,0,0]-[2,3,0] and [-1,1,0]-[1,5,0] give [-1,0,0] and [2,5,0].
  const Json& floors = list_or_empty(scene, "floors");
  if (floors.empty()) return nullptr;
  const Json& boxes = scene.at("boxes");
  Json lo, hi;
  for (const Json& f : floors) {
    // The boxes may be a dictionary keyed by the number's text or a plain list: floor 3 is looked
    // up as "3" in the first and as position 3 in the second.
    const Json& box = boxes.is_object() ? boxes.at(f.dump()) : boxes.at(f.get<size_t>());
    const Json& a = box.at(0);
    const Json& b = box.at(1);
    // The first box supplies both starting corners, which avoids invented extreme values and
    // leaves the number of axes to the data.
    if (lo.is_null()) {
      lo = a;
      hi = b;
      continue;
    }
    for (size_t k = 0; k < lo.size(); ++k) {
      if (common::python_float(a.at(k)) < common::python_float(lo[k])) lo[k] = a[k];
      if (common::python_float(b.at(k)) > common::python_float(hi[k])) hi[k] = b[k];
    }
  }
  return Json::array({lo, hi});
}

Json scene_reply(const Engine& e, const BuildState& s) {
  if (!truthy(e.scene)) return nullptr;
  const Json& sc = e.scene;
  const Json& p = e.scene_spawn;
  // The fallback is for a missing key; a key present with null is passed on as null. Fields read
  // with at() below are required, and a room without one of them fails the load.
  auto or_default = [&](const char* key, Json fallback) { return sc.contains(key) ? sc[key] : fallback; };
  return Json{{"usd", sc.at("usd")},
              {"has_floor", sc.at("has_floor")},
              {"floor_z", s.floor_z},
              {"floor_bounds", floor_bounds(sc)},
              {"spawn", Json::array({common::python_float(p.at("x")), common::python_float(p.at("y")),
                                     p.contains("yaw") ? common::python_float(p["yaw"]) : 0.0})},
              {"spawn_source", p.value("source", Json())},
              {"bodies", sc.at("bodies")},
              {"size", sc.at("size")},
              {"hulls", sc.at("hulls")},
              {"props", e.scene_objects.size()},
              {"cones", sc.at("cones").size()},
              {"materials", sc.at("materials").size()},
              {"room_scan_id", or_default("room_scan_id", nullptr)},
              {"source_version", or_default("source_version", nullptr)},
              {"reused_loaded_room", truthy(or_default("_reused_loaded_room", false))},
              {"editable_furniture", or_default("editable_furniture", Json::array())},
              {"editable_walls", or_default("editable_walls", Json::array())},
              {"wall_edits", or_default("wall_edits", Json::object())},
              {"shell_shapes", or_default("shell_shapes", Json::array())},
              {"shell_surfaces", or_default("shell_surfaces", Json::object())},
              {"placement_reviews", or_default("placement_reviews", Json::array())},
              {"unused_edit_ids", or_default("unused_edit_ids", Json::array())}};
}

Json objects_reply(const Json& objects) {
  Json out = Json::array();
  for (const Json& o : objects) {
    Json r{{"usd", o.at("usd")},
           {"bodies", o.at("bodies")},
           {"mass", o.at("mass")},
           {"hulls", o.at("hulls")},
           {"position", o.at("position")}};
    // Optional fields are left out of the reply when unset, so a reader must test for them.
    for (const char* key : {"prop", "title"})
      if (is_set(o, key)) r[key] = o[key];
    out.push_back(std::move(r));
  }
  return out;
}

Json conveyors_reply(const Json& conveyors) {
  Json out = Json::array();
  // Taken by value so that dropping "region" affects the reply while the engine's own record keeps
  // it.
  for (Json c : conveyors) {
    c.erase("region");
    out.push_back(std::move(c));
  }
  return out;
}

Json fixtures_reply(const Json& fixtures) {
  Json out = Json::array();
  for (const Json& f : fixtures)
    out.push_back({{"usd", f.at("usd")}, {"top", f.at("top")}, {"position", f.at("position")},
                   {"hulls", f.at("hulls")}});
  return out;
}

Json playground_reply(const Engine& e, const BuildState& s) {
  if (!e.playground) return nullptr;
  // The checked access throws if the playground flag is set without a layout; the scene phase sets
  // the two together.
  const Json& platform = s.playground.value().platform;
  return Json{{"radius", platform.at("radius")},
              {"height", platform.at("height")},
              {"bevel", platform.at("bevel")},
              {"parts", e._playground_parts},
              {"props", e.playground_props}};
}

Json robot_state_reply(const Engine& e, const BuildState& s) {
  Json prev_action;
  // Describes the first robot alone. The previous action is reported when that robot's state was
  // actually restored, not merely because its entry contains one.
  if (truthy(s.restored) && !e.robots.empty()) {
    // The helper returns whatever type is stored, and a missing state comes back as an empty list,
    // hence the test for a dictionary on the next line.
    const Json state = list_or_empty(e.robots[0].at("entry"), "state");
    prev_action = state.is_object() ? state.value("prev_action", Json()) : Json();
  }
  return Json{{"restored", s.restored}, {"prev_action", prev_action}};
}

// PERIOD_DT over the solver step, ties to even; PERIOD_FRAMES x SUB without a step.
int substeps_per_period(const SimBase& sim) {
  const std::optional<double> dt = sim.dt();
  if (!dt || *dt == 0.0) return PERIOD_FRAMES * SUB;
  // Rounded rather than cut off, since dividing two decimal steps can land just below a whole
  // number. Under the default rounding mode 4.9999 gives 5, while the ties 2.5 and 3.5 give 2 and
  // 4.
  return int(std::nearbyint(PERIOD_DT / *dt));
}

std::string solver_label(const BuildState& s) { return s.mj ? "Rirura MuJoCo" : "Rirura Featherstone"; }

Json arrays_reply(const SimBase& sim) {
  const StateView s0 = sim.s0_arrays();
  const ControlView ctl = sim.ctl_arrays();
  // Sends raw addresses as 64-bit integers. They mean something within this process and stay valid
  // while the simulation keeps these arrays, so a reader must fetch them again after a rebuild.
  auto addr = [](const rz::array_base& a) { return uint64_t(reinterpret_cast<uintptr_t>(a.ptr())); };
  return Json{{"body_q", addr(s0.body_q)},
              {"joint_q", addr(s0.joint_q)},
              {"joint_qd", addr(s0.joint_qd)},
              {"body_qd", addr(s0.body_qd)},
              {"joint_target_q", addr(ctl.joint_target_q)},
              {"joint_target_qd", addr(ctl.joint_target_qd)}};
}

double total_mass(const rirura::Model& model) {
  double sum = 0.0;
  // Added up in double, so rounding does not build up over many small float masses.
  for (const float m : rirura::host_values(model.body_mass)) sum += m;
  return sum;
}

Json load_reply(Engine& e, const BuildState& s, Json robots_info) {
  const rirura::Model& model = *e.model;
  Json q_index = Json::array();
  // Lists the robots' coordinates; the friction rows added to the drive arrays do not appear here.
  for (const int q : s.q_list) q_index.push_back(q);
  // Telemetry is null for an empty world, as are the room and playground parts when there is none.
  // The object list covers placed objects and playground props; the room's own objects appear as a
  // count within the scene part.
  return Json{{"robot_bodies", s.robot_bodies},
              {"robot_shapes", s.robot_shapes},
              {"robot_coords", s.robot_coords},
              {"robot_dofs", s.robot_dofs},
              {"robot_actuated", s.nd},
              {"floating", e.floating},
              {"robot_joint_q_index", q_index},
              {"body_count", model.body_count},
              {"shape_count", model.shape_count},
              {"joint_coord_count", model.joint_coord_count},
              {"joint_dof_count", model.joint_dof_count},
              {"mass", total_mass(model)},
              {"period_dt", PERIOD_DT},
              {"substeps_per_period", substeps_per_period(*e.sim)},
              {"solver", solver_label(s)},
              {"policy", e.policy},
              {"physics_backend", e.backend},
              {"start_overlaps", e.start_overlaps},
              {"robot_state", robot_state_reply(e, s)},
              {"robots", std::move(robots_info)},
              {"pick_bodies", e.pick_bodies},
              {"telemetry", e.telemetry ? e.telemetry->info() : Json()},
              {"height_scan_colliders", e.height_scan_colliders},
              {"objects", objects_reply(e.objects)},
              {"conveyors", conveyors_reply(e.conveyors)},
              {"fixtures", fixtures_reply(e.fixtures)},
              {"playground", playground_reply(e, s)},
                          {"ground_z", s.ground_z},
              {"scene", scene_reply(e, s)},
              {"arrays", arrays_reply(*e.sim)},
              {"visuals", e._visuals()},
              {"visuals_version", 2},
              {"timing", {{"build_s", s.t1 - s.t0}, {"capture_s", s.t2 - s.t1}}}};
}

// ---- 5. deformables and the layout snapshot ----

void deformables_and_layout(Engine& e, const BuildState& s) {
  e.deformables = nullptr;
  // Set even when nothing was asked for, so readers of the reply find a list.
  e.info["deformables"] = Json::array();
  if (is_set(s.spec, "deformables")) {
    // The deformable sidecar module comes with its own subsystem; loading it fails as a
    // missing module does, and the scene loads without deformables.
    const std::string kind = "ModuleNotFoundError", message = "No module named 'yarvel_deformables'";
    e.info["deformables_error"] = kind + ": " + message;
    engine_log::note("deformables", "not built: " + error_repr(kind, message));
  }
  layout::LayoutState state;
  // A wrapper that is not a SolverSim has no state to read, so the snapshot receives empty
  // vectors.
  if (auto* sim = dynamic_cast<SolverSim*>(e.sim.get())) {
    state = {sim->s0().body_q.numpy(), sim->s0().joint_q.numpy(), sim->s0().joint_qd.numpy()};
  }
  const layout::LayoutWorld world{*e.builder, e.robots, e.objects, e.fixtures, e.scene_spawn};
  // Is handed e.info as well, and therefore has to follow the assignment of the reply in
  // build_simulation.
  layout::snapshot(world, state, e.info);
}

}  // namespace

void build_simulation(Engine& e, BuildState& s) {
  // Ends the scene's share of the reported time and starts the simulation's.
  s.t1 = clock_now();
  // Built before the solver is chosen, so a DOF index out of range fails the load under MuJoCo
  // too, although its wrapper is not given these arrays.
  const DriveArrays drives = drive_arrays(e, s);
  // Just the Featherstone path records a new graph, so an old one must be dropped here or it would
  // survive a switch to another wrapper. The force buffer below is emptied because an empty world
  // never makes one.
  e.graph.reset();
  e._ext_f = {};
  simulation(e, s, drives);
  Json robots_info = governor_and_telemetry(e, s);
  e.info = load_reply(e, s, std::move(robots_info));
  deformables_and_layout(e, s);
}

}  // namespace yarvel::engine::core
