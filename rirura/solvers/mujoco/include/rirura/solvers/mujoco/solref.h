// MuJoCo constraint softness ("solref"): a reference time constant and damping ratio, or
// (both negative) a direct stiffness and damping.
#pragma once

#include <array>
#include <vector>

namespace rirura::mujoco {

// MuJoCo's default solref, which joint limits take when their gains do not say otherwise.
inline constexpr std::array<double, 2> DEFAULT_LIMIT_SOLREF = {0.02, 1.0};
// MuJoCo's mjMINVAL: the floor of converted gains.
inline constexpr double MJ_MINVAL = 1e-15;

// The (timeconst, dampratio) pair under which MuJoCo's reference acceleration has stiffness `ke`
// and damping `kd` for an impedance `d_width` at the violation's impedance `d_r`: MuJoCo takes
// b = 2 / (d_width timeconst) and k = d_r / (d_width^2 timeconst^2 dampratio^2). Gains that are
// not both positive give DEFAULT_LIMIT_SOLREF.
std::array<double, 2> convert_solref(double ke, double kd, double d_width, double d_r);

// Per pair of `pairs` (two values each), true where it is not two non-zero values of one sign.
std::vector<bool> solref_invalid_mask(const std::vector<double>& pairs);

}  // namespace rirura::mujoco
