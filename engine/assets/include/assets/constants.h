#pragma once
// Module constants of asset preparation, read by name by the engine's Python callers. The hull
// limits shared with scene population are in "scene/hulls.h", the frame timing in
// "core/engine_constants.h".

namespace yarvel::engine::assets {

inline constexpr double ROBOT_BODY_MASS_MIN = 0.001;   // kg
inline constexpr double ROBOT_BODY_INERTIA_MIN = 1e-7; // kg m^2, smallest inertia eigenvalue
inline constexpr double ROBOT_HULL_COVERAGE = 0.5;
inline constexpr double ROBOT_HULL_CLEARANCE = 0.04;   // m
inline constexpr double ROBOT_HULL_MIN_SIZE = 0.03;    // m
inline constexpr int ROBOT_HULL_DIRS = 48;
inline constexpr double ARTIC_BIG_LINK_M = 0.5;
inline constexpr int ARTIC_BIG_LINK_HULLS = 64;
inline constexpr double BIG_COLLIDER_M = 4.0;
inline constexpr int BIG_COLLIDER_HULLS = 256;
inline constexpr double FS_ROBOT_KF = 300.0;
inline constexpr bool GRIPPER_CALIBRATION = true;

}  // namespace yarvel::engine::assets
