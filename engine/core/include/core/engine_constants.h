// Constants of the engine module that several engine areas share.
#pragma once

#include <array>
#include <string_view>
#include <utility>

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

inline constexpr const char* DEV = "cpu";
inline constexpr int PERIOD_FRAMES = 4;
inline constexpr double PERIOD_DT = PERIOD_FRAMES * FRAME_DT;

// Switches of grasp physics and of the calibration tables.
inline constexpr bool GRASP_PHYSICS = true;
inline constexpr bool GRIPPER_CALIBRATION = true;

// Drives.
inline constexpr double ART_STABLE_WDT = 0.7;
inline constexpr double ART_KE_PER_KG = 250.0;
inline constexpr double ART_KE_MIN = 150.0;
inline constexpr double ART_KE_MAX = 40000.0;
inline constexpr double ART_KD_RATIO = 0.02;
inline constexpr double WHEEL_KD_PER_KG = 0.1;
inline constexpr double PASSIVE_EFFORT = 1e-06;

// Grippers and hands.
inline constexpr double GRIPPER_FORCE = 70.0;
inline constexpr double GRIPPER_FORCE_MAX = 140.0;
inline constexpr double GRIPPER_KD_RATIO = 0.05;
inline constexpr double GRIPPER_KE = 2000.0;
inline constexpr double GRIPPER_SPEED = 0.05;
inline constexpr double GRIPPER_ACCEL = 1.0;
inline constexpr double HAND_SPEED = 2.0;
inline constexpr double HAND_ACCEL = 20.0;
inline constexpr int FINGER_PAD_CONDIM = 4;
inline constexpr double FINGER_PAD_LENGTH = 0.02;
inline constexpr double FINGER_PAD_THICKNESS = 0.003;
inline constexpr double FINGER_PAD_TORSION = 0.01;
inline constexpr double FINGER_STOP_KE = 100000.0;

// The joint governor.
inline constexpr double ARM_SPEED = 2.0;
inline constexpr double ARM_ACCEL = 3.0;
inline constexpr double LINEAR_SPEED = 0.5;
inline constexpr double LINEAR_ACCEL = 2.0;
inline constexpr std::pair<double, double> GOV_RESYNC{0.5, 0.05};

// Role classification.
inline constexpr int ARM_MIN_JOINTS = 4;
inline constexpr double EE_MAX_SIZE = 0.35;
inline constexpr std::array<std::string_view, 12> EE_WORDS{
    "hand",     "gripper", "finger",  "end_effector", "end effector", "endeffector",
    "effector", "tool",    "suction", "vacuum",       "2f",           "3f"};

}  // namespace yarvel::engine::core
