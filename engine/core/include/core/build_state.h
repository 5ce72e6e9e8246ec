// The working state of one Engine::_build, handed from phase to phase.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/asset_services.h"
#include "rirura/sim/model_builder.h"
#include "scene/scene_content.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

struct BuildState {
  // ---- robots, drives and back end ----
  double t0 = 0.0;  // monotonic seconds at the start of the build
  std::shared_ptr<rirura::ModelBuilder> b;
  Json spec;     // the build's shallow copy of the specification
  Json entries;  // robot entries, in specification order
  bool mj = false;
  std::vector<double> kp_all, kd_all;
  std::vector<int> q_list, qd_list;
  std::set<int> belt_robots;
  std::map<int, double> drive_kd;  // Featherstone drive damping per DOF; empty with MuJoCo
  std::string want;                // the requested physics back end
  bool gpu_try = false;
  std::string build_solver;
  std::vector<float> kp, kd;
  int nd = 0;
  int robot_bodies = 0, robot_shapes = 0, robot_coords = 0, robot_dofs = 0;
  double floor_z = 0.0;

  // ---- room, fixtures, objects, props, conveyors ----
  Json fixtures = Json::array();  // the specification's fixture entries
  // The fixture top under an entry's "on", none without one.
  std::function<std::optional<double>(const Json& entry)> on_top;
  std::set<int> belt_objects;
  std::set<int> fixture_shapes;
  scene::AssetServices assets = build_asset_services();
  std::optional<scene::PlaygroundLayout> playground;  // only while the playground is used
  // Render meshes beside their records until the render tables take them.
  scene::RenderMeshes scene_render;
  std::vector<scene::RenderMeshes> object_render, fixture_render;
  double ground_z = 0.0;  // the support ground plane's height

  // ---- finalised model and simulation ----
  Json restored_all = Json::array();
  Json restored;
  double t1 = 0.0, t2 = 0.0;
};

}  // namespace yarvel::engine::core
