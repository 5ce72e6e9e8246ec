// One robot of the specification into the builder: articulated, imported or from the
// catalogue, free-standing or mounted, with its policy binding and hold gains.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/articulated.h"
#include "scene/assets_interface.h"
#include "scene/robot_entries.h"

namespace yarvel::engine::scene {

// The articulated assembly's record with the policy binding; `ranges` holds joints, bodies,
// shapes, coords and dofs as (start, end) pairs, then dof_names.
struct RobotAssembly : robots::AssemblyResult {
  std::optional<Json> policy;
};

using ActuatedDofs = robots::DofTables;

// What robot assembly asks of the asset preparation, the robot assembly of articulated robots
// and the command interface's policy configuration, joint layouts and observation layouts.
struct RobotServices {
  std::function<RobotAssembly(rirura::ModelBuilder&, const Json& robot, const AttachTarget*)>
      add_articulated;
  // Returns at least q_index, qd_index, joints and floating; may write `_policy_off`.
  std::function<Json(rirura::ModelBuilder&, Json& robot, const AttachTarget*)> import_imported;
  std::function<std::string(const usd::Stage&)> robot_root;
  std::function<std::optional<std::vector<double>>(const std::string& path, const Json& name)>
      mjcf_keyframe;
  std::function<void(rirura::ModelBuilder&, int s0)> hull_robot_colliders;
  std::function<std::vector<int>(rirura::ModelBuilder&, int b0, int s0)> robot_object_colliders;
  std::function<void(rirura::ModelBuilder&, int b0, const std::vector<int>& shapes)>
      light_robot_contacts;
  std::function<ActuatedDofs(const rirura::ModelBuilder&, int j0)> actuated;
  std::function<std::vector<std::string>(const rirura::ModelBuilder&,
                                         const std::vector<int>& joints)>
      dof_names;
  std::function<Json(const std::string& path)> load_config;
  std::function<std::string(const Json& cfg, const Json& onnx, const std::string& convention)>
      policy_convention;
  std::function<Json(const Json& cfg, const std::string& convention,
                     const std::vector<std::string>& names, const Json& overrides)>
      policy_layout;
  std::function<Json(const Json& cfg, int num_dofs, const rirura::ModelBuilder&, int b0)>
      policy_obs;
};
// The engine's own: the asset preparation's and the robot assembly area's operations.
RobotServices default_robot_services();
// The asset preparation's opening, bounds and floor offset over the plain defaults.
AssetServices engine_asset_services();

// Policy record or none and the hold gains; writes the robot's initial coordinates and, with a
// policy, its armature and effort limits. A policy that does not fit sets `_policy_off`.
struct PolicyBinding {
  std::vector<float> kp, kd;
  std::optional<Json> policy;
};
PolicyBinding _bind_policy(rirura::ModelBuilder& b, Json& robot, const Json& meta,
                           const ActuatedDofs& dofs, bool floating, int b0, int c0, int d0,
                           const RobotServices& services);

// `robot` may gain `_policy_off`.
RobotAssembly _add_robot(rirura::ModelBuilder& b, Json& robot, const AttachTarget* attach,
                         const AssetServices& assets, const RobotServices& services);

}  // namespace yarvel::engine::scene
