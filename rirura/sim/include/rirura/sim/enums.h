// The library's enumerations. Values are part of the data model: the compiled collision and
// articulated-body kernels test the integer codes of GeoType and JointType, and BodyFlags'
// KINEMATIC bit is 2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruzu/native/vec.h"

namespace rirura {

// Geometry kinds of shapes (model field shape_type).
enum class GeoType : int32_t {
  NONE = 0,
  PLANE = 1,  // half extents x = y = 0: infinite
  HFIELD = 2,
  SPHERE = 3,
  CAPSULE = 4,
  ELLIPSOID = 5,
  CYLINDER = 6,
  BOX = 7,
  MESH = 8,
  CONE = 9,
  CONVEX_MESH = 10,
  GAUSSIAN = 11,
};

// Joint kinds (model field joint_type).
enum class JointType : int32_t {
  PRISMATIC = 0,
  REVOLUTE = 1,
  BALL = 2,
  FIXED = 3,
  FREE = 4,
  DISTANCE = 5,
  D6 = 6,
  ROD = 7,
};

// Body flags (model field body_flags).
enum class BodyFlags : int32_t {
  DYNAMIC = 1 << 0,
  KINEMATIC = 1 << 1,
  PROXY = 1 << 2,
  ALL = DYNAMIC | KINEMATIC,
};

// Shape flags (model field shape_flags).
enum class ShapeFlags : int32_t {
  VISIBLE = 1 << 0,
  COLLIDE_SHAPES = 1 << 1,
  COLLIDE_PARTICLES = 1 << 2,
  SITE = 1 << 3,
  HYDROELASTIC = 1 << 4,
};

// Properties of a shape's mesh (model field _shape_mesh_properties).
enum class MeshProperties : int32_t {
  WATERTIGHT = 1 << 0,
  SURFACE_VELOCITY = 1 << 1,
};

// Particle flags (model field particle_flags).
enum class ParticleFlags : int32_t {
  ACTIVE = 1 << 0,
  PROXY = 1 << 1,
};

// How a joint DOF's drive uses its targets (model field joint_target_mode).
enum class JointTargetMode : int32_t {
  NONE = 0,
  POSITION = 1,
  VELOCITY = 2,
  POSITION_VELOCITY = 3,
  EFFORT = 4,
};

// What changed in a model, for SolverBase::notify_model_changed.
enum class ModelFlags : uint32_t {
  JOINT_PROPERTIES = 1u << 0,
  JOINT_DOF_PROPERTIES = 1u << 1,
  JOINT_DOF_INERTIAL_PROPERTIES = 1u << 2,
  JOINT_DOF_FORCE_PROPERTIES = 1u << 3,
  JOINT_REFERENCE_POSE_PROPERTIES = 1u << 4,
  BODY_PROPERTIES = 1u << 5,
  BODY_INERTIAL_PROPERTIES = 1u << 6,
  SHAPE_PROPERTIES = 1u << 7,
  SHAPE_TYPE_AND_SOURCE = 1u << 8,
  MODEL_PROPERTIES = 1u << 9,
  CONSTRAINT_PROPERTIES = 1u << 10,
  TENDON_PROPERTIES = 1u << 11,
  ACTUATOR_PROPERTIES = 1u << 12,
  PARTICLE_PROPERTIES = 1u << 13,
  SPRING_PROPERTIES = 1u << 14,
  TRIANGLE_PROPERTIES = 1u << 15,
  EDGE_PROPERTIES = 1u << 16,
  TETRAHEDRON_PROPERTIES = 1u << 17,
  ALL = (1u << 18) - 1,
};

// Which state arrays a caller changed or wants, for solvers and state copies.
enum class StateFlags : uint32_t {
  BODY_Q = 1u << 0,
  BODY_QD = 1u << 1,
  JOINT_Q = 1u << 2,
  JOINT_QD = 1u << 3,
  PARTICLE_Q = 1u << 4,
  PARTICLE_QD = 1u << 5,
  PARTICLE = PARTICLE_Q | PARTICLE_QD,
  ALL = (1u << 6) - 1,
};

// Coordinate axes; an up axis or joint axis given by name ("X", "y", ...) or index.
enum class Axis : int32_t { X = 0, Y = 1, Z = 2 };

// The axis of "X", "Y", "Z" (either case) or 0, 1, 2. Throws rz::InvalidValue otherwise.
Axis axis_from_string(std::string_view name);
Axis axis_from_int(int64_t value);
// The unit vector of `axis`.
rz::vec3f axis_to_vector(Axis axis);
const char* axis_name(Axis axis);

// Names of the members, for messages and the Python enumerations.
const char* geo_type_name(GeoType type);
const char* joint_type_name(JointType type);
const char* joint_target_mode_name(JointTargetMode mode);
// The member of an integer code; none for a code that is no member.
std::optional<GeoType> geo_type_from_int(int64_t value);
std::optional<JointType> joint_type_from_int(int64_t value);

// Position coordinates and velocity DOFs of a joint: (1, 1) prismatic and revolute, (4, 3) ball,
// (0, 0) fixed, (7, 6) free, distance and rod (anchor offset, then rotation), lin + ang each for
// D6.
int joint_coord_count(JointType type, int linear_axes = 0, int angular_axes = 0);
int joint_dof_count(JointType type, int linear_axes = 0, int angular_axes = 0);
// Constraint rows of a joint: the six relative motions less its DOFs (none for free, distance
// and rod joints, whose rows come from limits and materials).
int joint_constraint_count(JointType type, int linear_axes = 0, int angular_axes = 0);

// The drive mode implied by a DOF's gains: none without a drive, position with a stiffness,
// velocity with only a damping, effort with a drive but no gains.
JointTargetMode joint_target_mode_from_gains(float target_ke, float target_kd, bool has_drive);

template <class E>
constexpr auto to_int(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}
template <class E>
constexpr bool has_flag(int64_t bits, E flag) {
  return (bits & static_cast<int64_t>(to_int(flag))) != 0;
}

}  // namespace rirura
