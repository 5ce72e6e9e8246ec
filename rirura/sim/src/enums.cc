/*
 * Converts the simulation enums to and from strings and integers, and derives joint sizes from a
 * joint type. The name lookups index constant tables with the enum's integer value, so table order
 * and enum order must stay in step. The integer parsers check the range before casting, which
 * keeps those lookups inside their tables. Constraint counts are built on the degree-of-freedom
 * counts.
 */
#include "rirura/sim/enums.h"

#include <algorithm>

#include "ruzu/errors.h"

namespace rirura {

Axis axis_from_string(std::string_view name) {
  if (name == "X" || name == "x") return Axis::X;
  if (name == "Y" || name == "y") return Axis::Y;
  if (name == "Z" || name == "z") return Axis::Z;
  throw rz::InvalidValue("Invalid axis string: " + std::string(name));
}

Axis axis_from_int(int64_t value) {
  if (value < 0 || value > 2) {
    throw rz::InvalidValue("Invalid axis value: " + std::to_string(value));
  }
  return static_cast<Axis>(value);
}

rz::vec3f axis_to_vector(Axis axis) {
  // Only one component is written, so the result is a unit vector because a default-constructed
  // vec3f is zero.
  rz::vec3f v;
  v[static_cast<unsigned>(axis)] = 1.0f;
  return v;
}

const char* axis_name(Axis axis) {
  static constexpr const char* kNames[] = {"X", "Y", "Z"};
  return kNames[to_int(axis)];
}

namespace {
// The length of this table is also the upper bound in geo_type_from_int: an enum value added
// without a name here is rejected there and read past the end by geo_type_name.
constexpr const char* kGeoNames[] = {"NONE",    "PLANE",     "HFIELD",      "SPHERE",
                                     "CAPSULE", "ELLIPSOID", "CYLINDER",    "BOX",
                                     "MESH",    "CONE",      "CONVEX_MESH", "GAUSSIAN"};
constexpr const char* kJointNames[] = {"PRISMATIC", "REVOLUTE", "BALL", "FIXED",
                                       "FREE",      "DISTANCE", "D6",   "ROD"};
}  // namespace

const char* geo_type_name(GeoType type) { return kGeoNames[to_int(type)]; }
const char* joint_type_name(JointType type) { return kJointNames[to_int(type)]; }

const char* joint_target_mode_name(JointTargetMode mode) {
  static constexpr const char* kNames[] = {"NONE", "POSITION", "VELOCITY", "POSITION_VELOCITY",
                                           "EFFORT"};
  return kNames[to_int(mode)];
}

std::optional<GeoType> geo_type_from_int(int64_t value) {
  if (value < 0 || value >= int64_t(std::size(kGeoNames))) return std::nullopt;
  return static_cast<GeoType>(value);
}

std::optional<JointType> joint_type_from_int(int64_t value) {
  if (value < 0 || value >= int64_t(std::size(kJointNames))) return std::nullopt;
  return static_cast<JointType>(value);
}

// Rotations are stored as quaternions, so a ball joint has 4 coordinates but 3 degrees of freedom,
// and a free joint has 3 + 4 = 7 against 6. The axis counts matter for D6 only.
int joint_coord_count(JointType type, int linear_axes, int angular_axes) {
  switch (type) {
    case JointType::PRISMATIC:
    case JointType::REVOLUTE:
      return 1;
    case JointType::BALL:
      return 4;
    case JointType::FIXED:
      return 0;
    case JointType::FREE:
    case JointType::DISTANCE:
    case JointType::ROD:
      return 7;
    case JointType::D6:
      return linear_axes + angular_axes;
  }
  return 0;
}

int joint_dof_count(JointType type, int linear_axes, int angular_axes) {
  switch (type) {
    case JointType::PRISMATIC:
    case JointType::REVOLUTE:
      return 1;
    case JointType::BALL:
      return 3;
    case JointType::FIXED:
      return 0;
    case JointType::FREE:
    case JointType::DISTANCE:
    case JointType::ROD:
      return 6;
    case JointType::D6:
      return linear_axes + angular_axes;
  }
  return 0;
}

int joint_constraint_count(JointType type, int linear_axes, int angular_axes) {
  switch (type) {
    case JointType::FREE:
    case JointType::DISTANCE:
    case JointType::ROD:
      return 0;
    default:
      // A revolute joint leaves 6 - 1 = 5 constraints and a fixed one 6. The clamp keeps a D6 with
      // more than six axes from going negative.
      return std::max(0, 6 - joint_dof_count(type, linear_axes, angular_axes));
  }
}

// Order decides here: a non-zero target_ke gives POSITION even when target_kd is set too, and a
// drive with both gains zero gives EFFORT.
JointTargetMode joint_target_mode_from_gains(float target_ke, float target_kd, bool has_drive) {
  if (!has_drive) return JointTargetMode::NONE;
  if (target_ke != 0.0f) return JointTargetMode::POSITION;
  if (target_kd != 0.0f) return JointTargetMode::VELOCITY;
  return JointTargetMode::EFFORT;
}

}  // namespace rirura
