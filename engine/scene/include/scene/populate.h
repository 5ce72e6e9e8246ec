// The scene population of one engine build, in the order the engine's scene build runs it:
// robot entries, solver choice, robots, Featherstone drives, fixture tops, the scene file,
// objects, fixtures, playground, conveyors, object joint friction and the per-solver joint limits.
// The caller creates the builder (with the MuJoCo attributes registered) and finalises it.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "scene/assets_interface.h"
#include "scene/robot_assembly.h"
#include "scene/scene_content.h"
#include "scene/solver_choice.h"
#include "scene/solver_settings.h"

namespace yarvel::engine::scene {

struct SceneServices {
  SolverServices solver = default_solver_services();
  AssetServices assets = engine_asset_services();
  RobotServices robots = default_robot_services();
  RobotSpecLookup robot_spec;  // none: imported robots cannot be expanded
  std::function<PlaygroundLayout()> playground;  // none: a scene asking for it fails
};

struct PopulatedScene {
  Json solver;
  Json robots = Json::array();   // placement records
  Json objects = Json::array();  // object records, then the scene file's own objects
  Json fixtures = Json::array();
  Json conveyors = Json::array();
  Json scene;  // the scene loader's record, or null
  Json playground_pieces;
  std::vector<double> kp_all, kd_all;
  std::map<int, double> drive_kd;
  std::vector<FrictionRow> friction;
  RenderMeshes render_meshes;
};

// `phase_seconds`, when given, receives the time each phase took, in order.
PopulatedScene populate_scene(rirura::ModelBuilder& b, const Json& spec, const SceneServices& services,
                              std::vector<std::pair<std::string, double>>* phase_seconds = nullptr);

}  // namespace yarvel::engine::scene
