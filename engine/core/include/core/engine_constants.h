// Constants of the engine module that several engine areas share.
#pragma once

#include <array>
#include <numbers>
#include <optional>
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
// The MuJoCo world's constraint-solver iterations (MuJoCo's own default; converged steps stop
// early). The world is the engine's: a robot file's count, tuned for its own scene and solver
// (one iteration for a GPU solver with its line search), would leave a world of several robots
// unconverged and blowing up.
inline constexpr int MJ_ITERATIONS = 100;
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

// Sizes of one build and of its telemetry rows.
inline constexpr int MASS_INTERVAL = 16;
static_assert(PERIOD_FRAMES == MASS_INTERVAL / SUB, "a period is one mass-matrix interval");
inline constexpr int MAX_ROBOTS = 64;
inline constexpr int TEL_CONTACTS = 256;
inline constexpr int TEL_ROBOT_W = 16;
inline constexpr int TEL_OBJECT_W = 8;
inline constexpr int TEL_CONTACT_W = 8;
inline constexpr int MIN_FREE_MB = 350;
inline constexpr int GUARD_FREE_MB = 200;
inline constexpr int MAX_SHAPES = 12000;

// The Featherstone path with grasp physics, conveyors and stiffened mimic equalities.
inline constexpr int FS_GRASP_SUBSTEP_MULTIPLIER = 4;
inline constexpr double FS_GRASP_NORMAL_GAIN = 16.0;
inline constexpr double CONVEYOR_TAU = 0.08;
inline constexpr double CONVEYOR_MU = 0.8;
inline constexpr double MIMIC_EQ_TIMECONST = 2.0;

// Spawning, start spots and the separation of overlaps.
inline constexpr double SPAWN_CLEARANCE = 0.002;
inline constexpr double START_ROBOT_DEPTH = 0.005;
inline constexpr double START_SUPPORT_TOL = 0.03;
inline constexpr double START_SUPPORT_SINK = 0.05;
inline constexpr double START_ROBOT_CLEAR = 0.03;
inline constexpr int START_PAIR_BUDGET = 3000;
inline constexpr int START_PAIR_MORE = 48;
inline constexpr double SEP_DEPTH = 0.003;
inline constexpr double SEP_CLEAR = 0.002;
inline constexpr double SEP_STEP_MAX = 0.02;
inline constexpr int SEP_ITERS = 40;
inline constexpr double SEP_CONCENTRIC = 0.01;
inline constexpr double SEP_SETTLE = 0.0005;
// The gap between an item and its copy.
inline constexpr double COPY_GAP = 0.1;

// Carrying a grabbed object.
inline constexpr double CARRY_W0_MAX = 12.0;
inline constexpr double CARRY_VMAX = 1.2;
inline constexpr double CARRY_AMAX = 20.0;
inline constexpr double CARRY_WMAX = 4.0;
inline constexpr double CARRY_ALPHA_MAX = 80.0;
inline constexpr double CARRY_POS_TOL = 0.02;
inline constexpr double CARRY_YAW_TOL = 4.0 * std::numbers::pi / 180.0;
inline constexpr double CARRY_TIMEOUT_S = 10.0;

// Link-name patterns of tool flanges, each with an optional frame rotation (roll, pitch, yaw
// in degrees), tried in this order.
struct FlangeSite {
  std::string_view pattern;
  std::optional<std::array<double, 3>> rpy_deg;
};
inline constexpr std::array<FlangeSite, 8> FLANGE_SITES{{
    {"tool0$", std::nullopt},
    {"(^|_)link8$", std::nullopt},
    {"(^|_)flange$", std::array<double, 3>{90.0, 0.0, 90.0}},
    {"(^|_)ee_link$", std::array<double, 3>{90.0, 0.0, 90.0}},
    {"(^|_)(ee|eef|end_effector|tool_?flange)$", std::nullopt},
    {"flange", std::nullopt},
    {"attach", std::nullopt},
    {"mount", std::nullopt},
}};

// Link-name patterns of the telemetry's link groups and of finger joints, searched anywhere in
// a name without regard to case.
inline constexpr std::array<std::string_view, 3> _FEET_RE{"(?i)foot|toe", "(?i)ankle",
                                                          "(?i)calf"};
inline constexpr std::string_view _HANDS_RE = "(?i)hand|gripper|finger|palm|wrist";
inline constexpr std::string_view _HEAD_RE = "(?i)head|neck";
inline constexpr std::string_view _BASE_RE = "(?i)base|torso|pelvis";
inline constexpr std::string_view _GRIPPER_RE = "(?i)finger|gripper|thumb|index|middle|ring|pinky";

// Robot description keys and the observation layouts of policies.
inline constexpr std::array<std::string_view, 8> _ROBOT_KEYS{
    "spawn_z", "stand_z", "spawn_quat", "hold_kp", "hold_kd", "default_joint_pos", "keyframe",
    "solver_hint"};
inline constexpr std::string_view OBS_LAYOUT = "rirura_locomotion";
inline constexpr std::string_view OBS_LAYOUT_HEIGHTSCAN = "rirura_locomotion_heightscan";
inline constexpr std::string_view OBS_LAYOUT_TERMS = "isaaclab_terms";

// The Featherstone object contact model: stiffness, damping and friction gains per kilogram and
// the mass cap for gains.
inline constexpr double OBJ_KE_PER_KG = 20000.0;
inline constexpr double OBJ_KD_PER_KG = 60.0;
inline constexpr double OBJ_KF_PER_KG = 60.0;
inline constexpr double OBJ_GAIN_MASS_MAX = 100.0;

}  // namespace yarvel::engine::core
