// The built simulation world of one engine specification: its builder, model, simulation and
// load reply. Construction runs the build under a memory guard and rebuilds a scene that the
// MuJoCo solver rejects with Featherstone where that is allowed.
//
// Thread safety: an Engine is built and used on the engine thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/contact_guards.h"
#include "core/motion_log.h"
#include "core/physical_changes.h"
#include "core/render_mesh_blob.h"
#include "core/sim.h"
#include "core/telemetry.h"
#include "core/visuals.h"
#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
#include "robots/governor.h"
#include "ruzu/graph.h"
#include "scene/hulls.h"
#include "scene/solver_settings.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

class Engine {
 public:
  // Builds the world of `spec` (the engine specification dictionary). Fails with
  // ResourceLimitError, SceneLoadError or the build's own failure.
  explicit Engine(const Json& spec);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Builds everything into this object; a second call replaces what the first stored.
  void _build(const Json& spec);

  // ---- construction ----
  std::optional<std::string> solver_fallback;
  Json info = Json::object();  // the load reply

  // ---- robots, drives and back end ----
  std::string solver_name;
  Json robots = Json::array();        // robot records, in entry order
  Json backend = Json::object();      // {"name": "cpu"}, with "requested" and "fallback" after a refusal
  Json policy;                        // the first robot's policy, or null
  bool floating = false;              // the first robot's floating base

  // ---- room, fixtures, objects, props, conveyors ----
  Json scene;                         // the room record, or null
  Json scene_spawn;                   // the spawn record, or null
  bool playground = false;
  Json objects = Json::array();       // object records, then the playground props
  Json fixtures = Json::array();      // fixture records
  Json scene_objects = Json::array(); // the room's own objects
  Json conveyors = Json::array();
  std::set<int> _playground_shapes;
  Json playground_props = Json::array();
  Json _playground_parts;
  std::map<int, Json> _material_shapes;
  std::map<int, scene::RenderParts> _render_meshes;
  Json _texture_maps = Json::object();
  int _robot_shapes = 0;
  std::optional<std::set<int>> _scene_shapes;
  std::vector<scene::FrictionRow> _friction_rows;

  // ---- finalised model and simulation ----
  std::shared_ptr<rirura::ModelBuilder> builder;
  std::unique_ptr<rirura::Model> model;
  std::vector<int> pick_bodies;
  int robot_coords = 0;
  int robot_dofs = 0;
  int _height_scan_shape_start = 0;
  Json height_scan_colliders = Json::array();
  Json start_overlaps = Json::object();
  std::vector<float> spawn_q;
  std::unique_ptr<SimBase> sim;

  // Placement passes on the freshly finalised model; each reports its own failure on the
  // engine log and lets the build go on.
  void _spread_props_at_build(rirura::Model& model);
  void _settle_spawn_heights(rirura::Model& model);
  void _clear_robots_at_build(rirura::Model& model, const Json& restored_all);

  std::vector<float> initial_targets;

  // ---- governor, guards, telemetry ----
  Json grips = Json::array();
  std::unique_ptr<robots::JointGovernor> governor;  // null: no governed joints
  std::shared_ptr<rz::Graph> graph;                 // the recorded period; null: the wrapper's period
  std::vector<ContactGuard> guards;  // `_contact_guards` of the build; empty without guards
  CalibratedParams calibrated;       // `_calibrated_params` at the end of the build
  Json deformables;  // null: deformable sidecars come with their own subsystem

  // ---- command interface ----
  std::unique_ptr<Telemetry> telemetry;  // the telemetry rows; null for a world without bodies
  std::unique_ptr<MotionLog> _motion;    // made by the first period while MOTION_LOG is on
  Json project_spec;                     // the specification load_spec built it from
  // Closes the engine's live furniture-overlap session; empty when none is open.
  std::function<void()> _furniture_overlap;
  Json _wall_prepared_preview;  // [room source version, preview reply] of the last applying preview

  // ---- stepping, reset and reports of the built engine ----
  // Runs `periods` periods (PERIOD_DT each); returns `periods`. A failing solver period raises
  // CommandError "MuJoCo stopped (...): too many contacts at once ...".
  int64_t step(int64_t periods = 1);
  void _motion_tick(std::span<const rz::transformf> body_q);
  // All robots (or robot `robot`) back to their spawn pose, zero velocity and initial targets;
  // the placement report of `_unblock_robots`, or none without robots.
  std::optional<Json> reset(std::optional<int64_t> robot = std::nullopt);
  // Writes a handed-over robot state into the model's initial coordinates during the build:
  // "full", "base" or null (nothing changed). `r` null or empty: the first robot.
  Json _restore_robot_state(const Json& rs, const Json& r = nullptr);
  // The current state takes `q` and `qd` (whole model); body poses follow by forward kinematics.
  void _write_state(std::span<const float> q, std::span<const float> qd);
  Json _unblock_robots(const std::vector<int64_t>& robot_indices);
  Json all_objects() const;
  std::vector<int> _object_shapes(int64_t i) const;
  Json state() const;
  Json _robot_info(const Json& r, const Json& restored) const;
  std::vector<std::string> _prismatic_names(const Json& r) const;
  // The render mesh blob of mesh `i` (negative counts from the end); std::out_of_range outside.
  std::string mesh(int64_t i) const;
  Json _visuals();
  bool _has_visual_meshes(int body);
  Json _mesh_material(const std::string& label, const rirura::Mesh& m) const;
  void _robot_texture_maps();
  static Json _height_scan_colliders(const rirura::ModelBuilder& b, int robot_shapes);
  static std::set<int> _world_anchored_bodies(const rirura::ModelBuilder& b);
  std::vector<ContactGuard> _contact_guards() const;
  void _contact_guard();
  CalibratedParams _calibrated_params() const;
  std::vector<std::string> physical_changes() const;
  Json set_grip(const Json& a);

  RenderMeshes _meshes;             // the render meshes the visual records name
  std::vector<MeshNeeds> _mesh_needs;  // in step with `_meshes`
  std::optional<std::set<int>> _visual_bodies;

  // ---- overlap separation ----
  // Pushes free objects out of one another in the current state of a CPU MuJoCo world, found
  // with MuJoCo's contact search; only `movers` move when given (the others only push). Moved
  // objects lose their free-joint velocities. Returns how many objects moved; 0 for any other
  // wrapper.
  int _separate_overlaps(const std::optional<std::vector<int64_t>>& movers = std::nullopt);

  // ---- external forces ----
  // One spatial force per body that deformables and conveyors write, or none (no device).
  rz::array<rz::spatial_vectorf> _ext_f;
};

}  // namespace yarvel::engine::core
