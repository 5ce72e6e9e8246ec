/*
 * Fills a model builder from a scene spec and returns the records of what was added. The order
 * matters: the solver is chosen before anything is built, robots come first and may be mounted on
 * earlier ones, then the scene file, objects, fixtures, playground and conveyors. Joint friction
 * and limits come last, once the joints they apply to exist. The builder is shared by all steps,
 * so index ranges in the records hold only as positions in that one builder, and the solver name
 * steers several steps along the way.
 */
#include "scene/populate.h"

#include <chrono>

#include "common/json_helpers.h"
#include "scene/errors.h"
#include "scene/objects.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

using common::truthy;

namespace {

// Each mark stores the seconds since the mark before it, or since construction for the first, so a
// phase is named at its end. Without an output list it records nothing.
class PhaseClock {
 public:
  explicit PhaseClock(std::vector<std::pair<std::string, double>>* out) : out_(out) {}
  void mark(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    if (out_) out_->push_back({phase, std::chrono::duration<double>(now - last_).count()});
    last_ = now;
  }

 private:
  std::vector<std::pair<std::string, double>>* out_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A missing key and a falsy value both become an empty list, so the loops that use it need no test
// of their own.
Json list_or_empty(const Json& spec, const char* key) {
  return spec.contains(key) && truthy(spec[key]) ? spec[key] : Json::array();
}

}  // namespace

PopulatedScene populate_scene(rirura::ModelBuilder& b, const Json& spec, const SceneServices& services,
                              std::vector<std::pair<std::string, double>>* phase_seconds) {
  PhaseClock clock(phase_seconds);
  PopulatedScene out;
  Json entries = _robot_entries(spec);
  // Expansion comes before the build loop, because _add_robot reads the expanded record. Without a
  // robot_spec service, the fallback throws if it is called.
  for (Json& entry : entries)
    if (entry.contains("robot"))
      entry["robot"] = _expand_imported(entry["robot"], services.robot_spec ? services.robot_spec : [](const Json&) -> Json {
        throw SceneError("imported robots cannot be expanded in this engine build");
      });
  out.solver = choose_solver(spec, services.solver);
  // A solver that is no string becomes empty here and takes the paths meant for anything but
  // mujoco.
  const std::string solver = out.solver.is_string() ? out.solver.get<std::string>() : std::string();
  clock.mark("solver choice");

  for (Json& entry : entries) {
    Json& robot = entry["robot"];
    // The target is looked up among the robots placed so far, so a mounted robot must come after
    // its carrier in the list.
    std::optional<AttachTarget> target;
    if (entry.contains("attach") && truthy(entry["attach"]))
      target = _attach_target(b, out.robots, entry["attach"]);
    const RobotAssembly r = _add_robot(b, robot, target ? &*target : nullptr, services.assets, services.robots);
    Json placed;
    placed["name"] = entry.value("name", Json("robot"));
    placed["policy"] = r.policy ? *r.policy : Json();
    placed["floating"] = r.floating;
    placed["q_index"] = r.q_idx;
    placed["qd_index"] = r.qd_idx;
    placed["kp"] = r.kp;
    placed["ranges"] = r.ranges;
    placed["usd"] = robot.value("usd", Json());
    placed["attached"] = target ? Json{{"to", target->to}, {"link", target->link}} : Json();
    // _add_robot leaves the reason for a disabled policy in the robot record. It is moved to the
    // placed record before the entry is stored, so the stored entry doesn't carry it.
    if (robot.contains("_policy_off")) {
      placed["policy_off"] = robot["_policy_off"];
      robot.erase("_policy_off");
    }
    placed["entry"] = entry;
    out.robots.push_back(placed);
    // Gains are appended robot by robot, in the order of out.robots, which the drive setup
    // receives along with them.
    out.kp_all.insert(out.kp_all.end(), r.kp.begin(), r.kp.end());
    out.kd_all.insert(out.kd_all.end(), r.kd.begin(), r.kd.end());
  }
  clock.mark("robots");
  // _add_robot hands back the gains apart from the builder, where it sets the drives of the robots
  // it assembles itself to zero, so they are passed on here.
  if (solver != "mujoco") out.drive_kd = _featherstone_robot_drives(b, out.robots, out.kp_all, out.kd_all);
  clock.mark("robot drives");

  const double floor_z = 0.0;
  const Json fixtures = list_or_empty(spec, "fixtures");
  std::vector<double> tops;
  for (const Json& fx : fixtures) tops.push_back(fixture_top(services.assets, fx, floor_z));
  clock.mark("fixture tops");

  const Json scene = spec.value("scene", Json());
  if (truthy(scene)) {
    ObjectResult loaded = _add_scene(b, scene, solver, services.assets);
    out.scene = loaded.record;
    for (auto& m : loaded.render_meshes) out.render_meshes.push_back(std::move(m));
  }
  clock.mark("scene file");

  // A scene file turns off the lift onto the platform, though the layout is still loaded and its
  // pieces are added further down.
  const bool playground = truthy(spec.value("playground", Json())) && !truthy(scene);
  std::optional<PlaygroundLayout> layout;
  if (truthy(spec.value("playground", Json()))) {
    if (!services.playground) throw SceneError("the playground layout is not available in this engine build");
    layout = services.playground();
  }
  for (Json obj : list_or_empty(spec, "objects")) {
    // An explicit z0 is kept. Otherwise the object starts at the floor, or at the platform's
    // height if it is no primitive and its x and y, by default 1.0 and 0.0, lie on the playground.
    if (!obj.contains("z0")) {
      double z0 = floor_z;
      if (playground && !truthy(obj.value("primitive", Json())) &&
          _on_playground(*layout, number_or(obj, "x", 1.0), number_or(obj, "y", 0.0)))
        z0 = number(required(layout->platform, "height"), "height");
      obj["z0"] = z0;
    }
    // Taken before the object is added, so that joints holds a half-open range; an object without
    // joints gets two equal numbers.
    const int j0 = b.joint_count();
    ObjectResult added = _add_object(b, obj, solver, services.assets);
    added.record["joints"] = {j0, b.joint_count()};
    out.objects.push_back(added.record);
    for (auto& m : added.render_meshes) out.render_meshes.push_back(std::move(m));
  }
  clock.mark("objects");
  for (const Json& fx : fixtures) {
    ObjectResult added = _add_fixture(b, fx, floor_z, services.assets);
    out.fixtures.push_back(added.record);
    for (auto& m : added.render_meshes) out.render_meshes.push_back(std::move(m));
  }
  clock.mark("fixtures");
  if (layout) {
    // No playground_props passes no list at all, which stays distinct from an empty list.
    std::optional<std::vector<std::string>> names;
    const Json props = spec.value("playground_props", Json());
    if (!props.is_null()) {
      names.emplace();
      for (const Json& n : props) names->push_back(text_of(n));
    }
    auto [pieces, placed] = _add_playground(b, *layout, solver, names);
    out.playground_pieces = pieces;
    for (const Json& p : placed) out.objects.push_back(p);
  }
  clock.mark("playground");
  out.conveyors = _add_conveyors(b, list_or_empty(spec, "conveyors"), floor_z);
  clock.mark("conveyors");

  // A copy, so that the scene file's objects get their joint friction without showing up among the
  // spec's own objects.
  Json all_objects = out.objects;
  if (out.scene.is_object())
    for (const Json& o : out.scene.value("objects", Json::array())) all_objects.push_back(o);
  out.friction = _object_joint_friction(b, all_objects, solver);
  if (solver == "mujoco") {
    // Collects the dofs that a floating robot's policy drives: those with kp above zero that are
    // no fingers. qd_index and kp run in parallel, so the shorter one ends the loop.
    std::set<int> policy_dofs;
    for (const Json& r : out.robots) {
      if (!truthy(r["floating"]) || !truthy(r["policy"])) continue;
      std::set<int> fingers;
      for (const Json& f : r["ranges"].value("fingers", Json::array())) fingers.insert(f.get<int>());
      for (size_t k = 0; k < r["qd_index"].size() && k < r["kp"].size(); ++k)
        if (r["kp"][k].get<double>() > 0.0 && !fingers.count(r["qd_index"][k].get<int>()))
          policy_dofs.insert(r["qd_index"][k].get<int>());
    }
    _mujoco_joint_limits(b, MJ_DT, policy_dofs);
  } else {
    // Unlike the mujoco path, this takes the fingers of all robots, with or without a policy. It
    // needs drive_kd, which was filled right after the robots were placed.
    std::set<int> fingers;
    for (const Json& r : out.robots)
      for (const Json& f : r["ranges"].value("fingers", Json::array())) fingers.insert(f.get<int>());
    _featherstone_joint_limits(b, fingers, out.drive_kd);
  }
  clock.mark("joint settings");
  return out;
}

}  // namespace yarvel::engine::scene
