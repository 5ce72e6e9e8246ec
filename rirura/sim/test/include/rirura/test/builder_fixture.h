// Builder fixtures of the tests and benchmarks: append bodies, joints, articulations and shapes
// by filling every per-entity list of a ModelBuilder with defaults and the given values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace rirura::test {

// The message of the E that `call` throws; "" when it throws none.
template <class E = rz::InvalidValue>
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// One new entry, default-constructed, in every builder list of `frequency`.
inline void grow_lists(ModelBuilder& b, AttributeFrequency frequency) {
#define RIRURA_GROW(T, name, freq) \
  if (AttributeFrequency::freq == frequency) b.name.emplace_back();
  RIRURA_BUILDER_LISTS(RIRURA_GROW)
#undef RIRURA_GROW
}

inline rz::mat33f diagonal(float x, float y, float z) {
  rz::mat33f m;
  m(0, 0) = x;
  m(1, 1) = y;
  m(2, 2) = z;
  return m;
}

inline rz::transformf at(float x, float y, float z) {
  return rz::transformf(rz::vec3f(x, y, z), rz::quatf(0.0f, 0.0f, 0.0f, 1.0f));
}

inline int add_body(ModelBuilder& b, const rz::transformf& pose, float mass,
                    const rz::mat33f& inertia, std::string label = "") {
  const int i = b.body_count();
  grow_lists(b, AttributeFrequency::BODY);
  b.body_q.back() = pose;
  b.body_mass.back() = mass;
  b.body_inertia.back() = inertia;
  b.body_label.back() = label.empty() ? "body_" + std::to_string(i) : std::move(label);
  b.body_flags.back() = to_int(BodyFlags::DYNAMIC);
  b.body_world.back() = b.current_world();
  b.body_shapes[i];
  return i;
}

// A joint of `type` from `parent` (-1: the world) to `child`; D6 joints take their axis counts.
inline int add_joint(ModelBuilder& b, JointType type, int parent, int child, std::string label = "",
                     int linear_axes = 0, int angular_axes = 0) {
  const int j = b.joint_count();
  if (type == JointType::PRISMATIC) linear_axes = 1, angular_axes = 0;
  if (type == JointType::REVOLUTE) linear_axes = 0, angular_axes = 1;
  if (type == JointType::BALL) linear_axes = 0, angular_axes = 3;
  if (type == JointType::FREE || type == JointType::DISTANCE) linear_axes = 3, angular_axes = 3;
  if (type == JointType::FIXED) linear_axes = 0, angular_axes = 0;
  const int coords = joint_coord_count(type, linear_axes, angular_axes);
  const int dofs = joint_dof_count(type, linear_axes, angular_axes);
  grow_lists(b, AttributeFrequency::JOINT);
  b.joint_type.back() = to_int(type);
  b.joint_parent.back() = parent;
  b.joint_child.back() = child;
  b.joint_label.back() = label.empty() ? "joint_" + std::to_string(j) : std::move(label);
  b.joint_enabled.back() = true;
  b.joint_q_start.back() = b.joint_coord_count;
  b.joint_qd_start.back() = b.joint_dof_count;
  b.joint_cts_start.back() = b.joint_constraint_count;
  b.joint_dof_dim.back() = rz::vec2i(linear_axes, angular_axes);
  b.joint_world.back() = b.current_world();
  b.joint_articulation.back() = -1;
  b.joint_mimic_joint.back() = -1;
  b.joint_mimic_coeffs.back() = rz::vec2f(0.0f, 1.0f);
  for (int k = 0; k < coords; ++k) grow_lists(b, AttributeFrequency::JOINT_COORD);
  // Free and ball joints start at the identity rotation.
  if (type == JointType::BALL || type == JointType::FREE || type == JointType::DISTANCE) {
    b.joint_q.back() = 1.0f;
  }
  for (int k = 0; k < dofs; ++k) {
    grow_lists(b, AttributeFrequency::JOINT_DOF);
    b.joint_axis.back() = rz::vec3f(k % 3 == 0, k % 3 == 1, k % 3 == 2);
    b.joint_limit_lower.back() = -1e6f;
    b.joint_limit_upper.back() = 1e6f;
  }
  b.joint_coord_count += coords;
  b.joint_dof_count += dofs;
  b.joint_parents[child].emplace_back(parent, j);
  b.joint_children[parent].emplace_back(child, j);
  return j;
}

// The joints from `first_joint` to the last one form one articulation.
inline int add_articulation(ModelBuilder& b, int first_joint, std::string label = "") {
  const int a = b.articulation_count();
  grow_lists(b, AttributeFrequency::ARTICULATION);
  b.articulation_start.back() = first_joint;
  b.articulation_end.back() = b.joint_count();
  b.articulation_label.back() = label.empty() ? "articulation_" + std::to_string(a) : label;
  b.articulation_world.back() = b.current_world();
  for (int j = first_joint; j < b.joint_count(); ++j) b.joint_articulation[size_t(j)] = a;
  return a;
}

// A massless shape through the builder's own add_shape, with the default configuration's
// materials and the given flags and collision group.
inline int add_shape(ModelBuilder& b, GeoType type, int body, const rz::vec3f& scale,
                     std::shared_ptr<GeometrySource> source = nullptr,
                     int32_t flags = to_int(ShapeFlags::VISIBLE) |
                                     to_int(ShapeFlags::COLLIDE_SHAPES),
                     int32_t collision_group = 1) {
  ShapeOptions options;
  options.cfg = b.default_shape_cfg;
  options.cfg->set_flags(flags);
  options.cfg->collision_group = collision_group;
  options.cfg->density = 0.0f;  // bodies keep the mass they were given
  return b.add_shape(body, type, options, scale, std::move(source));
}

// A closed unit cube (half extent 0.5), twelve triangles.
inline std::shared_ptr<Mesh> cube_mesh() {
  std::vector<rz::vec3f> v;
  for (int i = 0; i < 8; ++i) {
    v.emplace_back((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f);
  }
  return std::make_shared<Mesh>(
      v, std::vector<int32_t>{0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                              2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
}

// A twelve-joint branched robot on a free base: a torso with two arms of four revolute joints,
// a neck ball joint and a two-joint tail (prismatic, D6), boxes and capsules on every link and
// `mesh` on the torso. Returns the first joint.
inline int add_robot(ModelBuilder& b, const std::shared_ptr<Mesh>& mesh, float x = 0.0f) {
  const int first = b.joint_count();
  const rz::mat33f inertia = diagonal(0.1f, 0.1f, 0.1f);
  const int torso = add_body(b, at(x, 0.0f, 1.0f), 5.0f, diagonal(0.5f, 0.5f, 0.5f));
  add_joint(b, JointType::FREE, -1, torso);
  add_shape(b, GeoType::BOX, torso, rz::vec3f(0.2f, 0.15f, 0.3f));
  add_shape(b, GeoType::MESH, torso, rz::vec3f(0.3f, 0.3f, 0.3f), mesh);
  for (int side = 0; side < 2; ++side) {
    int parent = torso;
    for (int link = 0; link < 4; ++link) {
      const int body = add_body(b, at(x, side ? 0.3f : -0.3f, 1.0f - 0.2f * link), 1.0f, inertia);
      add_joint(b, JointType::REVOLUTE, parent, body);
      add_shape(b, GeoType::CAPSULE, body, rz::vec3f(0.04f, 0.1f, 0.0f));
      parent = body;
    }
  }
  const int head = add_body(b, at(x, 0.0f, 1.4f), 1.0f, inertia);
  add_joint(b, JointType::BALL, torso, head);
  add_shape(b, GeoType::SPHERE, head, rz::vec3f(0.1f, 0.0f, 0.0f));
  const int tail = add_body(b, at(x, -0.2f, 0.7f), 0.5f, inertia);
  add_joint(b, JointType::PRISMATIC, torso, tail);
  add_shape(b, GeoType::BOX, tail, rz::vec3f(0.05f, 0.05f, 0.1f));
  const int tip = add_body(b, at(x, -0.4f, 0.7f), 0.5f, inertia);
  add_joint(b, JointType::D6, tail, tip, "", 1, 2);
  add_shape(b, GeoType::CAPSULE, tip, rz::vec3f(0.03f, 0.05f, 0.0f));
  add_articulation(b, first);
  return first;
}

}  // namespace rirura::test
