// Assembly of one articulated asset (a robot, or a tool such as a gripper or hand) into the
// world's ModelBuilder: import standing on the ground or mounted on a body, initial pose, wheels,
// the effector (linkage gripper, hand or gripper found from its drives), mass-scaled and
// stability-capped drives, and the robot's governor rows and ranges record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace usd {
class Stage;
}

namespace yarvel::engine::robots {

// The asset-preparation steps the assembly runs. An empty step is skipped (the engine's asset
// preparation fills them; tests may leave them out).
struct AssetSteps {
  // Opens the USD asset prepared for simulation, robot physics switched on.
  std::function<std::shared_ptr<usd::Stage>(const std::string& path)> open_simready;
  // A fresh, configured builder for a standalone asset.
  std::function<std::unique_ptr<rirura::ModelBuilder>()> builder;
  // Chooses the stage's physics variants in its session layer before its physics is read.
  std::function<void(usd::Stage&)> activate_robot_physics;
  // The prim path the robot is imported from.
  std::function<std::string(const usd::Stage&)> robot_root;
  std::function<void(rirura::ModelBuilder&, int s0)> hull_robot_colliders;
  std::function<void(rirura::ModelBuilder&, int b0)> fill_massless;
  std::function<void(rirura::ModelBuilder&, int b0, int s0)> robot_object_colliders;
  std::function<void(rirura::ModelBuilder&, int b0, const std::vector<int>& shapes)>
      light_robot_contacts;
};
AssetSteps& asset_steps();

// A builder as the engine makes them: Z up, the MuJoCo custom attributes registered, joint
// armature 0.1, shapes ke 50000, kd 500, mu 0.75, rigid gap 0.
std::unique_ptr<rirura::ModelBuilder> engine_builder();

// Per actuated DOF from joint j0 on: coordinate index, DOF index, joint index.
struct DofTables {
  IndexList q_idx, qd_idx, js;
};
DofTables actuated(const rirura::ModelBuilder& b, int j0);
// One name per entry of `js`: the joint label's last segment, ":<k>" for a joint's later DOFs.
std::vector<std::string> dof_names(const rirura::ModelBuilder& b, const IndexList& js);

// Where an attached asset is fixed: a body of the builder and the root's transform on it.
struct Attach {
  int body = -1;
  rz::transformf xform;
};

struct AssemblyResult {
  int dof_count = 0;
  std::vector<float> kp, kd;
  IndexList q_idx, qd_idx;
  bool floating = false;
  Json ranges = Json::object();
};

// Adds the asset the robot specification names: "usd" (a USD file); "urdf" or "mjcf" are read by
// the builder's importers the same way. Reads "floating" and "joint_pos". Throws MissingKey
// ("usd") without a file, InvalidValue "the asset has no joints" when no joint remains; a failed
// assembly leaves the builder as it was.
AssemblyResult add_articulated(rirura::ModelBuilder& b, const Json& robot,
                               const std::optional<Attach>& attach = std::nullopt);

}  // namespace yarvel::engine::robots
