/*
 * Quaternion helpers in x, y, z, w order with angles in radians. The conversions assume unit
 * quaternions and do not normalise.
 */
#include "core/quaternion.h"

#include <cmath>

#include "core/command_errors.h"

namespace yarvel::engine::core {

namespace {

// The interpreter's sin and cos refuse an infinite angle.
double finite_angle(double a) {
  if (std::isinf(a)) throw InvalidRequest("math domain error");
  return a;
}

}  // namespace

// Hamilton product: the result turns by b first, then by a.
Quat _qmul(const Quat& a, const Quat& b) {
  const auto [ax, ay, az, aw] = a;
  const auto [bx, by, bz, bw] = b;
  return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
          aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz};
}

// Equals the inverse only for a unit quaternion.
Quat _qconj(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

double _qyaw(const Quat& q) {
  const auto [x, y, z, w] = q;
  return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

Quat _qz(double angle) {
  const double h = finite_angle(angle) / 2;
  return {0.0, 0.0, std::sin(h), std::cos(h)};
}

// Wraps into -pi..pi: 3pi/2 becomes -pi/2.
double _wrap(double a) { return std::atan2(std::sin(finite_angle(a)), std::cos(a)); }

Rpy _qrpy(const Quat& q) {
  const auto [x, y, z, w] = q;
  const double roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  // Rounding can push s just past 1, where asin would give NaN, so it is clamped on both sides.
  const double s = 2 * (w * y - z * x);
  const double s1 = s < 1.0 ? s : 1.0;  // a NaN fails the test and becomes 1
  const double s2 = s1 > -1.0 ? s1 : -1.0;
  return {roll, std::asin(s2), _qyaw(q)};
}

// Applies roll about x, then pitch about y, then yaw about z, the convention _qrpy reads back.
Quat _rpy_to_quat(double roll, double pitch, double yaw) {
  finite_angle(roll), finite_angle(pitch), finite_angle(yaw);
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

}  // namespace yarvel::engine::core
