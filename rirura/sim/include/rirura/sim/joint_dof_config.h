// The settings of one joint degree of freedom: axis, limits and their gains, targets and drive
// gains, passive damping and stiffness, rest position, armature, effort and velocity limits,
// friction and the drive's target mode. Joint-adding operations take one per axis.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "rirura/sim/enums.h"

namespace rirura {

// The library's value of an unbounded limit.
inline constexpr float MAXVAL = 1.0e10f;

// An axis designation or a direction.
using AxisLike = std::variant<Axis, rz::vec3f>;
rz::vec3f axis_to_vec3(const AxisLike& axis);

// The value of a joint target given under its current name or its deprecated one: warns
// "{old_name} is deprecated; use {name} instead." when `legacy` is set, and throws
// rz::InvalidValue "Conflicting {name} and deprecated {old_name} values" when both differ.
std::optional<float> resolve_joint_target_alias(std::optional<float> value,
                                                std::optional<float> legacy,
                                                const std::string& name,
                                                const std::string& old_name);

struct JointDofConfig {
  // The constructor's keyword arguments, with their defaults.
  struct Options {
    AxisLike axis = Axis::X;
    float limit_lower = -MAXVAL;
    float limit_upper = MAXVAL;
    float limit_ke = 1e4f;
    float limit_kd = 10.0f;
    std::optional<float> target_q;
    std::optional<float> target_qd;
    float target_ke = 0.0f;
    float target_kd = 0.0f;
    float damping = 0.0f;
    float stiffness = 0.0f;
    std::optional<float> rest_q;
    float armature = 0.0f;
    float effort_limit = 1e6f;
    float velocity_limit = 1e6f;
    float friction = 0.0f;
    std::optional<JointTargetMode> actuator_mode;
    std::optional<float> target_pos;  // deprecated name of target_q
    std::optional<float> target_vel;  // deprecated name of target_qd
  };

  JointDofConfig() : JointDofConfig(Options{}) {}
  // Resolves the deprecated names, normalises the axis and moves a target outside the limits
  // to their midpoint.
  explicit JointDofConfig(const Options& options);
  // Unlimited: limits ±MAXVAL, every gain, target, damping and armature 0.
  static JointDofConfig create_unlimited(const AxisLike& axis);

  rz::vec3f axis;
  float limit_lower, limit_upper, limit_ke, limit_kd;
  float target_q, target_qd, target_ke, target_kd;
  float damping, stiffness;
  std::optional<float> rest_q;
  float armature, effort_limit, velocity_limit, friction;
  std::optional<JointTargetMode> actuator_mode;

  // The deprecated accessors warn, then read or write target_q and target_qd.
  float target_pos() const;
  void set_target_pos(float value);
  float target_vel() const;
  void set_target_vel(float value);
};

}  // namespace rirura
