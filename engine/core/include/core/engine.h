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
#include <string>
#include <vector>

#include "core/motion_log.h"
#include "core/sim.h"
#include "core/telemetry.h"
#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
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
  std::map<int, Json> _render_meshes;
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
  std::vector<float> initial_targets;

  // ---- governor, guards, telemetry ----
  Json grips = Json::array();
  Json guards = Json::array();
  Json calibrated = Json::object();
  Json deformables;  // null: deformable sidecars come with their own subsystem

  // ---- command interface ----
  std::unique_ptr<Telemetry> telemetry;  // the telemetry rows; null for a world without bodies
  std::unique_ptr<MotionLog> _motion;    // made by the first period while MOTION_LOG is on
  Json project_spec;                     // the specification load_spec built it from
  // Closes the engine's live furniture-overlap session; empty when none is open.
  std::function<void()> _furniture_overlap;
  Json _wall_prepared_preview;  // [room source version, preview reply] of the last applying preview
};

}  // namespace yarvel::engine::core
