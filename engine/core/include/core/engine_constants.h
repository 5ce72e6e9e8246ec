// Constants of the engine module that several engine areas share.
#pragma once

namespace yarvel::engine::core {

// One engine period and the Featherstone substeps within it.
inline constexpr double FRAME_DT = 0.005;
inline constexpr int SUB = 4;
inline constexpr double FS_DT = FRAME_DT / SUB;
// The MuJoCo step, ordinary and with grasp physics.
inline constexpr double MJ_DT = 0.005;
inline constexpr double GRASP_MJ_DT = 0.0025;
// How the engine holds a robot joint whose policy and description give no gain.
inline constexpr double HOLD_KP = 40.0;
inline constexpr double HOLD_KD = 1.0;

}  // namespace yarvel::engine::core
