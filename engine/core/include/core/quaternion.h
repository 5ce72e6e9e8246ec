// Single orientations: quaternions (x, y, z, w, scalar last) and roll-pitch-yaw angles in
// radians, composed as yaw after pitch after roll. Nothing is normalised; a quaternion of other
// than unit length gives the plain value of the formulas.
#pragma once

#include <array>

namespace yarvel::engine::core {

using Quat = std::array<double, 4>;
using Rpy = std::array<double, 3>;
// A row-major 3x3 rotation matrix that maps body-frame vectors to world vectors.
using Mat3f = std::array<float, 9>;

// The Hamilton product a ⊗ b: rotates by b first, then by a.
Quat _qmul(const Quat& a, const Quat& b);
Quat _qconj(const Quat& q);
// Yaw in [-π, π].
double _qyaw(const Quat& q);
// The rotation by `angle` about z. Throws InvalidRequest ("math domain error") for an
// infinite angle, as do _wrap and _rpy_to_quat.
Quat _qz(double angle);
// atan2(sin a, cos a): π stays π, -π stays -π.
double _wrap(double a);
// (roll, pitch, yaw); the pitch sine is clamped into [-1, 1] first (a NaN becomes 1).
Rpy _qrpy(const Quat& q);
Quat _rpy_to_quat(double roll, double pitch, double yaw);

// The rotation matrix of one quaternion, the products formed in the input's precision and
// stored as float32.
template <class T>
Mat3f _quat_to_mat(T x, T y, T z, T w) {
  const T one(1), two(2);
  return {float(one - two * (y * y + z * z)), float(two * (x * y - z * w)),
          float(two * (x * z + y * w)),       float(two * (x * y + z * w)),
          float(one - two * (x * x + z * z)), float(two * (y * z - x * w)),
          float(two * (x * z - y * w)),       float(two * (y * z + x * w)),
          float(one - two * (x * x + y * y))};
}

}  // namespace yarvel::engine::core
