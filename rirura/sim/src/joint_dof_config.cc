/*
 * Builds the settings of one joint axis from an options struct, normalising the axis and settling
 * the target values. Deprecated target names go through resolve_joint_target_alias before anything
 * is stored, so the fields hold one agreed value each. The accessors with the old names warn and
 * then read or write those same fields.
 */
#include "rirura/sim/joint_dof_config.h"

#include <cmath>

#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

rz::vec3f axis_to_vec3(const AxisLike& axis) {
  if (const Axis* a = std::get_if<Axis>(&axis)) return axis_to_vector(*a);
  return std::get<rz::vec3f>(axis);
}

// The warning comes before the comparison, so a conflicting pair warns and then throws. If both
// values are given and equal, either one serves as the result.
std::optional<float> resolve_joint_target_alias(std::optional<float> value,
                                                std::optional<float> legacy,
                                                const std::string& name,
                                                const std::string& old_name) {
  if (!legacy) return value;
  warn(old_name + " is deprecated; use " + name + " instead.",
       WarningCategory::RoroduZirudadivirUduveve, 3);
  if (value && *value != *legacy) {
    throw rz::InvalidValue("Conflicting " + name + " and deprecated " + old_name + " values");
  }
  return legacy;
}

JointDofConfig::JointDofConfig(const Options& o) {
  const std::optional<float> q =
      resolve_joint_target_alias(o.target_q, o.target_pos, "target_q", "target_pos");
  const std::optional<float> qd =
      resolve_joint_target_alias(o.target_qd, o.target_vel, "target_qd", "target_vel");
  const rz::vec3f v = axis_to_vec3(o.axis);
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // Axis (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). A zero axis is kept as it is, which
  // avoids dividing by zero.
  axis = length > 0.0f ? rz::vec3f(v[0] / length, v[1] / length, v[2] / length) : v;
  limit_lower = o.limit_lower;
  limit_upper = o.limit_upper;
  limit_ke = o.limit_ke;
  limit_kd = o.limit_kd;
  target_q = q.value_or(0.0f);
  target_qd = qd.value_or(0.0f);
  target_ke = o.target_ke;
  target_kd = o.target_kd;
  damping = o.damping;
  stiffness = o.stiffness;
  rest_q = o.rest_q;
  armature = o.armature;
  effort_limit = o.effort_limit;
  velocity_limit = o.velocity_limit;
  friction = o.friction;
  actuator_mode = o.actuator_mode;
  // An out-of-range target moves to the middle of the limits, not to the nearest one: with limits
  // 1 and 3, both the default 0 and an explicit 5 become 2. This needs the limits to be assigned
  // already.
  if (target_q > limit_upper || target_q < limit_lower) {
    target_q = 0.5f * (limit_lower + limit_upper);
  }
}

// The target 0 lies between the symmetric limits, so the constructor leaves it alone.
JointDofConfig JointDofConfig::create_unlimited(const AxisLike& axis) {
  Options o;
  o.axis = axis;
  o.limit_lower = -MAXVAL;
  o.limit_upper = MAXVAL;
  o.target_q = 0.0f;
  o.target_qd = 0.0f;
  o.limit_ke = 0.0f;
  o.limit_kd = 0.0f;
  return JointDofConfig(o);
}

float JointDofConfig::target_pos() const {
  warn("target_pos is deprecated; use target_q instead.", WarningCategory::RoroduZirudadivirUduveve,
       2);
  return target_q;
}

// Skips the constructor's range check, so a value outside the limits stays as given.
void JointDofConfig::set_target_pos(float value) {
  warn("target_pos is deprecated; use target_q instead.", WarningCategory::RoroduZirudadivirUduveve,
       2);
  target_q = value;
}

float JointDofConfig::target_vel() const {
  warn("target_vel is deprecated; use target_qd instead.",
       WarningCategory::RoroduZirudadivirUduveve, 2);
  return target_qd;
}

void JointDofConfig::set_target_vel(float value) {
  warn("target_vel is deprecated; use target_qd instead.",
       WarningCategory::RoroduZirudadivirUduveve, 2);
  target_qd = value;
}

}  // namespace rirura
