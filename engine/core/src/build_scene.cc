// The scene half of Engine::_build, after the robots and the back end are settled:
//   1. room scene, spawn point and fixture tops
//   2. robot spawn placement
//   3. objects and fixtures
//   4. playground props and the render tables
//   5. room objects, conveyors, support ground, locked ranges and object joint friction
//   6. joint limits, shape budget, gravity, layout, pick bodies and the finalised model
//   7. height scan, start placement and saved robot states
#include <cmath>
#include <numbers>
#include <set>

#include "asset_cache/append.h"
#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "common/text.h"
#include "core/build_admission.h"
#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/height_scan_colliders.h"
#include "core/placement_ops.h"
#include "core/quaternion.h"
#include "core/spawn_placement.h"
#include "layout/layout_restore.h"
#include "picking/picking.h"
#include "playground/playground.h"
#include "robots/joints.h"
#include "ruzu/device.h"
#include "scene/errors.h"
#include "scene/objects.h"
#include "scene/scene_content.h"
#include "scene/solver_settings.h"

namespace yarvel::engine::core {

using common::is_set;
using common::truthy;

namespace {

// Fills one model builder with the room, robots, objects, fixtures, props and conveyors, finalises
// it into the model, then works out where things start. BuildState carries values between the
// phases, such as the floor height, fixture tops, belt object numbers and render meshes waiting to
// be merged, while Engine receives what outlives the build. The room comes first because its spawn
// point sets the floor height on which robots, objects, fixtures and conveyors are placed. Body,
// shape and joint numbers come from the builder as things are appended, so reordering the phases
// changes those numbers and breaks the ranges recorded from them.
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kRad = 180.0 / std::numbers::pi;
// Belt surfaces: nearly frictionless, and their contact parameters win in MuJoCo.
constexpr double BELT_MU = 0.02;
constexpr int BELT_GEOM_PRIORITY = 100;
// When two geoms touch, MuJoCo takes the contact parameters of the one with the higher priority
// and mixes them only on a tie. At 1 the ground wins over geoms left at the default 0 but still
// loses to a belt at 100.
constexpr int GROUND_GEOM_PRIORITY = 1;

// Loaders as the asset store calls them.
asset_cache::Metadata as_metadata(scene::ObjectResult loaded) {
  return {std::move(loaded.record), std::move(loaded.render_meshes)};
}

// The specification's list under `key`; empty when absent, null or empty.
Json list_or_empty(const Json& spec, const char* key) {
  // The type is not checked: a value that is truthy without being a list comes back as it is. The
  // result is a copy, so callers may edit it without touching the specification.
  return spec.contains(key) && truthy(spec[key]) ? spec[key] : Json::array();
}

// float() of the entry's value under `key`, `fallback` when absent or null.
double float_or(const Json& entry, const char* key, double fallback) {
  return entry.contains(key) && !entry[key].is_null() ? common::python_float(entry[key]) : fallback;
}

// The record's render meshes (they travel beside it, the record holds their key only), taken out
// of it and merged into the table.
void take_render_meshes(std::map<int, scene::RenderParts>& table, Json& record, scene::RenderMeshes& meshes) {
  // The key is required even when there are no meshes. Because it is erased on the way out, taking
  // the meshes from the same record twice throws as well.
  if (!record.contains("render_meshes")) throw scene::MissingKey("'render_meshes'");
  record.erase("render_meshes");
  // Shape numbers index the builder, so the table can hold objects, fixtures and the room side by
  // side. A number already present would be overwritten.
  for (auto& [shape, parts] : meshes) table[shape] = std::move(parts);
  meshes.clear();
}

// The record's "texture_maps", taken out of it and merged into the table.
void take_texture_maps(Json& table, Json& record) {
  if (!record.contains("texture_maps")) throw scene::MissingKey("'texture_maps'");
  // Copied before the erase, since a reference into the record would dangle once the key is gone.
  const Json maps = record["texture_maps"];
  record.erase("texture_maps");
  // Labels are shared across the records, so for a repeated label the record merged last wins.
  for (const auto& [label, value] : maps.items()) table[label] = value;
}

// The playground platform's top height.
double platform_height(const BuildState& s) { return common::python_float(s.playground->platform.at("height")); }

// ---- 1. room scene, spawn point and fixture tops ----
void room_and_fixtures(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  const Json room = s.spec.value("scene", Json());
  // Cleared first, so that a build without a room leaves null here; the later phases test e.scene
  // for exactly that.
  e.scene = nullptr;
  e.scene_spawn = nullptr;
  s.floor_z = 0.0;
  if (truthy(room)) {
    // Measured before the room is appended. The radius and height are used further down, when the
    // specification names no spawn and a place big enough for the robot has to be found.
    const auto [rad, height] = _robot_extent(b, 0, 0);
    // The asset store keeps the last room it loaded and hands it to a later build while its
    // files are unchanged, so the engine being replaced is not asked for it; its identifier is
    // still refused when it is no integer.
    const Json reuse = s.spec.value("reuse_engine_id", Json());
    if (truthy(reuse)) common::python_int(reuse);
    const asset_cache::Loader loader = [&s](rirura::ModelBuilder& into, const Json& entry, const std::string& solver) {
      return as_metadata(scene::_add_scene(into, entry, solver, s.assets));
    };
    asset_cache::Metadata loaded = asset_cache::append(b, room, s.build_solver, "scene", loader, s.assets);
    // The record goes to the engine now, but its meshes wait in the build state until phase 5,
    // because phase 4 clears the render table first.
    e.scene = std::move(loaded.row);
    s.scene_render = std::move(loaded.render_meshes);

    const Json given = room.value("spawn", Json());
    if (truthy(given)) {
      const double x = common::python_float(given.at(0)), y = common::python_float(given.at(1));
      const Json saved = room.value("spawn_height", Json());
      // A saved height wins over searching for the floor under the point. The finite check that
      // follows covers both sources, so no NaN or infinity can reach floor_z.
      const double spawn_z = saved.is_null() ? _floor_under(e.scene, x, y) : common::python_float(saved);
      if (!std::isfinite(spawn_z)) throw scene::InvalidValue("Scene spawn height must be finite");
      // The optional third value is stored unconverted and phase 2 passes it straight to cos and
      // sin, so it is in radians, unlike the yaw in a robot's pose, which is in degrees.
      e.scene_spawn = Json{{"x", x}, {"y", y}, {"z", spawn_z},
                           {"yaw", given.size() >= 3 ? common::python_float(given[2]) : 0.0},
                           {"source", "spec"}};
    } else {
      e.scene_spawn = _scene_spawn(e.scene, rad, height);
    }
    // From here on the floor means the height of the spawn point, which need not be zero.
    s.floor_z = e.scene_spawn.at("z").get<double>();
  }
  // A loaded room rules out the playground, even when the specification asks for both.
  e.playground = truthy(s.spec.value("playground", Json())) && !truthy(e.scene);
  if (e.playground) s.playground = playground::playground_layout();
  s.fixtures = list_or_empty(s.spec, "fixtures");
  std::vector<double> tops;
  // Fixture tops are worked out long before the fixtures themselves are added in phase 3, since
  // robots and objects may stand on them and need the height first.
  for (const Json& f : s.fixtures) tops.push_back(scene::fixture_top(s.assets, f, s.floor_z));
  s.on_top = FixtureTops(std::move(tops));
}

// ---- 2. robot spawn placement ----
void spawn_robots(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  double sx = 0.0, sy = 0.0;
  // Left empty without a scene spawn, which differs from a yaw of 0: when empty, a robot keeps its
  // own heading; at 0 it is turned to face 0.
  std::optional<double> syaw;
  if (truthy(e.scene_spawn)) {
    sx = e.scene_spawn.at("x").get<double>();
    sy = e.scene_spawn.at("y").get<double>();
    syaw = e.scene_spawn.value("yaw", 0.0);
  }
  int free_k = 0;
  for (Json& r : e.robots) {
    // An attached robot is not placed by itself and does not use up a default slot.
    if (!r.at("attached").is_null()) continue;
    const Json& entry = r.at("entry");
    const int j0 = r.at("ranges").at("joints").at(0).get<int>();
    const bool floating = truthy(r.at("floating"));
    Json pose = entry.value("pose", Json());
    // Robots without a pose line up along negative y, 1.2 apart: 0, -1.2, -2.4. Robots with a pose
    // count too, so a second robot without one goes to -1.2 even if the first was placed
    // explicitly.
    if (pose.is_null()) pose = Json{0.0, -1.2 * free_k, 0.0};
    ++free_k;
    const double px = common::python_float(pose.at(0)), py = common::python_float(pose.at(1));
    const double yaw = pose.size() >= 3 ? common::python_float(pose[2]) * kDeg : 0.0;
    // With a scene spawn the pose is relative to it: the offset is rotated by the spawn yaw and
    // the final heading is spawn yaw plus pose yaw. For a spawn at (2, 1) with yaw 90 degrees and
    // pose [1, 0, 90], dx is 2, dy is 2 and the robot ends up facing 180 degrees. Without a spawn,
    // base cancels out in turn, so the pose yaw is added to the robot's present heading and the
    // offset is not rotated.
    const double base = syaw ? *syaw : _robot_heading(b, j0, floating);
    const double angle = syaw ? base : 0.0;
    const double c = std::cos(angle), s_ = std::sin(angle);
    const double dx = sx + c * px - s_ * py, dy = sy + s_ * px + c * py;
    const double turn = base + yaw - _robot_heading(b, j0, floating);
    double lift = 0.0;
    if (truthy(e.scene))
      lift = s.floor_z;
    else if (e.playground && scene::_on_playground(*s.playground, dx, dy))
      lift = platform_height(s);
    // A fixture under the robot has the last word, replacing the room floor or platform height
    // instead of adding to it.
    if (const auto top = s.on_top(entry)) lift = *top;
    r["spawn_surface"] = lift;
    // Keeps the pose as specified, with yaw back in degrees and before the scene spawn is applied,
    // so it is not the robot's world position.
    r["spawn_pose"] = Json{px, py, yaw * kRad};
    if (dx != 0.0 || dy != 0.0 || turn != 0.0 || lift != 0.0)
      _shift_robot(b, j0, floating, {dx, dy, lift}, turn);
  }
  e.objects = Json::array();
  s.belt_objects.clear();
  // Conveyors may name a placed object as their belt. The numbers are positions in the
  // specification's object list and must be known before phase 3 appends those objects.
  for (const Json& c : list_or_empty(s.spec, "conveyors"))
    if (c.contains("object") && !c["object"].is_null())
      s.belt_objects.insert(int(common::python_int(c["object"])));
}

// ---- 3. objects and fixtures ----
void objects_and_fixtures(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  const asset_cache::Loader loader = [&s](rirura::ModelBuilder& into, const Json& entry, const std::string& solver) {
    return as_metadata(scene::_add_object(into, entry, solver, s.assets));
  };
  const Json objects = list_or_empty(s.spec, "objects");
  for (size_t oi = 0; oi < objects.size(); ++oi) {
    Json o = objects[oi];
    // An object serving as a belt must not move, so it is fixed whatever its entry says. The
    // change is made in the copy that is later kept as the object's entry.
    if (s.belt_objects.count(int(oi))) o["fixed"] = true;
    const int j0 = b.joint_count();
    const std::optional<double> top = s.on_top(o);
    // Support height is chosen in order: the fixture top, then the platform for a primitive inside
    // the playground, then the floor. A primitive without coordinates is tested at (1, 0).
    double z0 = top ? *top : s.floor_z;
    if (!top && e.playground && is_set(o, "primitive") &&
        scene::_on_playground(*s.playground, float_or(o, "x", 1.0), float_or(o, "y", 0.0)))
      z0 = platform_height(s);
    Json placed = o;
    // The height goes into a separate copy, so the entry stored with the object stays free of this
    // derived value.
    placed["z0"] = z0;
    asset_cache::Metadata ob = asset_cache::append(b, placed, s.build_solver, "object", loader, s.assets);
    // Belt treatment applies to any fixed object, whether a conveyor named it or its own entry
    // asked for it.
    if (is_set(o, "fixed")) {
      ob.row["belt"] = true;
      std::set<int> bodies;
      for (const Json& body : ob.row.at("bodies")) bodies.insert(body.get<int>());
      for (int sh = 0; sh < b.shape_count(); ++sh)
        if (bodies.count(b.shape_body[size_t(sh)])) {
          b.shape_material_mu[size_t(sh)] = float(BELT_MU);
          scene::_set_shape_attr(b, "mujoco:geom_priority", sh, rirura::AttributeValue::number(BELT_GEOM_PRIORITY, true));
        }
    }
    // A half-open range: the first joint this object added and one past its last. Both numbers are
    // equal when it added none.
    ob.row["joints"] = Json{j0, b.joint_count()};
    ob.row["entry"] = o;
    const Json& bodies = ob.row.at("bodies");
    double yaw0 = 0.0;
    // The heading is read from the first body after appending, so it includes any rotation applied
    // while loading; an object without bodies keeps 0.
    if (!bodies.empty()) {
      const rz::transformf& x = b.body_q.at(size_t(bodies[0].get<int>()));
      yaw0 = _qyaw({x.q.x, x.q.y, x.q.z, x.q.w});
    }
    ob.row["yaw0"] = yaw0;
    e.objects.push_back(std::move(ob.row));
    // This list must stay in step with e.objects, because phase 4 pairs the two by position.
    s.object_render.push_back(std::move(ob.render_meshes));
  }
  e.fixtures = Json::array();
  for (const Json& f : s.fixtures) {
    scene::ObjectResult fx = scene::_add_fixture(b, f, s.floor_z, s.assets);
    e.fixtures.push_back(std::move(fx.record));
    s.fixture_render.push_back(std::move(fx.render_meshes));
  }
  s.fixture_shapes.clear();
  for (const Json& f : e.fixtures)
    for (const Json& sh : f.at("shapes")) s.fixture_shapes.insert(sh.get<int>());
}

// ---- 4. playground props and the render tables ----
void props_and_render_tables(Engine& e, BuildState& s) {
  e._playground_shapes.clear();
  e.playground_props = Json::array();
  if (e.playground) {
    // Three cases are told apart: no list given leaves this unset, an empty list sets it with no
    // names, and otherwise it holds the wanted names.
    std::optional<std::vector<std::string>> names;
    const Json wanted = s.spec.value("playground_props", Json());
    if (!wanted.is_null()) {
      names.emplace();
      for (const Json& n : wanted) names->push_back(common::text_of(n));
    }
    auto [parts, props] = scene::_add_playground(*s.b, *s.playground, s.build_solver, names);
    e._playground_parts = std::move(parts);
    const Json layout = s.spec.value("playground_layout", Json());
    const Json saved = truthy(layout) ? layout : Json::object();
    for (Json& prop : props) {
      // Saved states are looked up by prop name and stored in the prop's entry; a prop with no
      // saved state, or an empty one, is left alone.
      const Json state = saved.value(common::text_of(prop.at("prop")), Json());
      if (truthy(state)) prop.at("entry")["layout_state"] = state;
    }
    for (Json& prop : props) {
      e.playground_props.push_back(prop.at("prop"));
      for (const Json& sh : prop.at("shapes")) e._playground_shapes.insert(sh.get<int>());
      e.objects.push_back(std::move(prop));
      s.object_render.emplace_back();  // primitives carry no render meshes
    }
  }
  e._material_shapes.clear();
  // Runs after the props have joined e.objects, so their materials are recorded too.
  for (const Json& o : e.objects)
    if (is_set(o, "material"))
      for (const Json& sh : o.value("shapes", Json::array())) e._material_shapes[sh.get<int>()] = o["material"];
  e._render_meshes.clear();
  e._texture_maps = Json::object();
  // The checked access throws if the render list is shorter than the object list.
  for (size_t k = 0; k < e.objects.size(); ++k) {
    take_render_meshes(e._render_meshes, e.objects[k], s.object_render.at(k));
  }
  for (Json& o : e.objects) take_texture_maps(e._texture_maps, o);
  for (size_t k = 0; k < e.fixtures.size(); ++k) {
    take_render_meshes(e._render_meshes, e.fixtures[k], s.fixture_render.at(k));
    take_texture_maps(e._texture_maps, e.fixtures[k]);
  }
  e._robot_shapes = s.robot_shapes;
}

// ---- 5. room objects, conveyors, support ground, locked ranges, object joint friction ----
void room_objects_and_ground(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  e.scene_objects = Json::array();
  // Creates an empty set even without a room, so the fixture shapes below have somewhere to go.
  e._scene_shapes.emplace();
  if (truthy(e.scene)) {
    take_texture_maps(e._texture_maps, e.scene);
    take_render_meshes(e._render_meshes, e.scene, s.scene_render);
    for (const Json& sh : e.scene.at("shapes")) e._scene_shapes->insert(sh.get<int>());
    // The room's loose objects move to a list of their own, apart from the placed ones, and are
    // dropped from the room record to avoid holding them twice.
    e.scene_objects = e.scene.at("objects");
    e.scene.erase("objects");
  }
  e._scene_shapes->insert(s.fixture_shapes.begin(), s.fixture_shapes.end());
  e.conveyors = scene::_add_conveyors(b, list_or_empty(s.spec, "conveyors"), s.floor_z);
  const double ground_z = support_ground_height(e.scene);
  s.ground_z = ground_z;
  const int ground = b.add_ground_plane(float(ground_z), std::nullopt, rirura::ModelBuilder::_DEFAULT_GROUND_PLANE_COLOR,
                                        std::nullopt, std::string("yarvel.support_ground"));
  if (s.mj) scene::_set_shape_attr(b, "mujoco:geom_priority", ground, rirura::AttributeValue::number(GROUND_GEOM_PRIORITY, true));
  robots::preserve_locked_ranges(b, 0);
  // A joined copy for the friction step, placed objects first; e.objects itself does not gain the
  // room's objects. The resulting rows become extra drives when the simulation is built.
  Json everything = e.objects;
  for (const Json& o : e.scene_objects) everything.push_back(o);
  e._friction_rows = scene::_object_joint_friction(b, everything, e.solver_name);
}

// ---- 6. joint limits, shape budget, gravity, layout, pick bodies and the finalised model ----
void finalise_model(Engine& e, BuildState& s) {
  rirura::ModelBuilder& b = *s.b;
  if (!s.mj) {
    std::set<int> fingers;
    for (const Json& r : e.robots) fingers.merge(finger_dofs(r));
    scene::_featherstone_joint_limits(b, fingers, s.drive_kd);
  } else {
    // The grasping time step needs both switches and a robot that passes the finger test; the
    // joint limits are then prepared for that step instead of MJ_DT.
    const bool grasp_dt = GRASP_PHYSICS && GRIPPER_CALIBRATION && fingers_test(e.robots);
    std::set<int> policy_dofs;
    for (const Json& r : e.robots) {
      // Collects the driven DOFs of floating robots that run a policy, leaving out fingers and
      // DOFs with no positive gain. The loop stops at the shorter of the two lists.
      if (!truthy(r.at("floating")) || !truthy(r.at("policy"))) continue;
      const std::set<int> fingers = finger_dofs(r);
      const Json& qd = r.at("qd_index");
      const Json& kp = r.at("kp");
      for (size_t k = 0; k < qd.size() && k < kp.size(); ++k) {
        const int d = int(common::python_int(qd[k]));
        if (common::python_float(kp[k]) > 0.0 && !fingers.count(d)) policy_dofs.insert(d);
      }
    }
    scene::_mujoco_joint_limits(b, grasp_dt ? GRASP_MJ_DT : MJ_DT, policy_dofs);
  }
  // Checked once the shapes are in and before the finalising work is spent on them.
  _check_shape_budget(b);
  b.set_gravity({0.0f, 0.0f, -9.81f});
  e.builder = s.b;
  layout::LayoutWorld world{b, e.robots, e.objects, e.fixtures, e.scene_spawn};
  // Has to come before finalize, since the model is made from the builder.
  layout::restore(world);
  // The set sorts the body numbers and drops repeats, so a body listed by two objects is passed on
  // once.
  std::set<int64_t> candidates;
  for (const Json* list : {&e.objects, &e.scene_objects})
    for (const Json& o : *list)
      if (o.contains("bodies")) {
        if (!o["bodies"].is_array()) throw scene::WrongType("an object's 'bodies' is not a list");
        for (const Json& body : o["bodies"]) candidates.insert(int(common::python_int(body)));
      }
  e.pick_bodies = picking::movable_links(b, std::vector<int64_t>(candidates.begin(), candidates.end()));
  // The Vizoz back end is not part of this build, so the back-end choice never leaves a GPU
  // attempt pending: the model is always made on the CPU.
  e.model = std::make_unique<rirura::Model>(b.finalize(&rz::get_device(DEV)));
}

// ---- 7. height scan, start placement and saved robot states ----
void start_configuration(Engine& e, BuildState& s) {
  e.robot_coords = s.robot_coords;
  e.robot_dofs = s.robot_dofs;
  // The robots' shapes come first in the builder, so their count is also the number of the first
  // shape that does not belong to a robot.
  e._height_scan_shape_start = s.robot_shapes;
  e.height_scan_colliders = height_scan_colliders(*s.b, s.robot_shapes);
  const double scan_floor = truthy(e.scene) ? s.floor_z : 0.0;
  for (Json& r : e.robots) {
    Json& policy = r.at("policy");
    if (!truthy(policy)) continue;
    if (!policy.contains("obs")) continue;
    Json& obs = policy["obs"];
    if (!obs.is_object()) throw scene::WrongType("the policy's 'obs' is not a dictionary");
    if (obs.contains("height_scan") && !obs["height_scan"].is_null()) obs["height_scan"]["floor_z"] = scan_floor;
  }
  // Notes under "robots" are keyed by the robot's position written as text, which the simulation
  // phase turns back into a number.
  e.start_overlaps = Json{{"props", Json::object()}, {"robots", Json::object()}};
  rirura::Model& model = *e.model;
  e._spread_props_at_build(model);
  e._settle_spawn_heights(model);
  // Read after the props are spread and the heights settled, so it includes what those steps wrote
  // to the coordinates. Saved robot states are applied afterwards.
  e.spawn_q = model.joint_q.numpy();
  s.restored_all = Json::array();
  // Adds an entry for a robot without a saved state as well, keeping this list aligned with
  // e.robots for the lookups by position that follow.
  for (const Json& r : e.robots)
    s.restored_all.push_back(e._restore_robot_state(r.at("entry").value("state", Json()), r));
  s.restored = s.restored_all.empty() ? Json() : s.restored_all[0];
  e._clear_robots_at_build(model, s.restored_all);
}

}  // namespace

// The order is fixed: each phase reads builder contents or BuildState fields that an earlier one
// produced. Errors are not caught here, so a throw ends the build at that phase.
void build_scene(Engine& e, BuildState& s) {
  room_and_fixtures(e, s);
  spawn_robots(e, s);
  objects_and_fixtures(e, s);
  props_and_render_tables(e, s);
  room_objects_and_ground(e, s);
  finalise_model(e, s);
  start_configuration(e, s);
}

}  // namespace yarvel::engine::core
