// Lays a trained policy's joints onto a robot's joints.
#pragma once

#include <string>
#include <vector>

#include "scene/policy_config.h"

namespace yarvel::engine::scene {

// The policy's joints on the robot's: names, num_dofs, joint_map, missing, extra, and pose, kp,
// kd, armature, effort in robot order, then action_scale. `overrides` may be null.
Json policy_layout(const Json& cfg, const std::string& convention,
                   const std::vector<std::string>& robot_names, const Json& overrides = Json());

}  // namespace yarvel::engine::scene
