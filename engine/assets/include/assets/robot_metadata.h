#pragma once
// Metadata of robots being imported: floor offset, MJCF keyframes, actuated axes, DOF names.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "usd/stage.h"

namespace yarvel::engine::assets {

// Raise that lifts the default prim's lowest point to z = 0.002.
double floor_offset(const usd::Stage& stage, bool is_mac = false);

// The "qpos" of the first "key" element named `name` (any when none) in the file or the
// scene.xml beside it; none when no keyframe matches.
std::optional<std::vector<double>> mjcf_keyframe(const std::string& path,
                                                 const std::optional<std::string>& name);

struct ActuatedAxes {
  std::vector<int> coords, dofs, joints;
};
// Revolute and prismatic joints give one axis, D6 joints all of theirs, from joint `first_joint`.
ActuatedAxes actuated(const rirura::ModelBuilder& b, int first_joint);

// The last "/" part of each joint's label, with ":k" on joints named more than once.
std::vector<std::string> dof_names(const rirura::ModelBuilder& b, const std::vector<int>& joints);

}  // namespace yarvel::engine::assets
