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
  ModelBuilder::LinkOptions options;
  options.xform = pose;
  options.mass = mass;
  options.inertia = inertia;
  if (!label.empty()) options.label = std::move(label);
  return b.add_link(options);
}

// A joint of `type` from `parent` (-1: the world) to `child` through the builder's adders; D6
// joints take their axis counts (axes X, Y, Z in turn).
inline int add_joint(ModelBuilder& b, JointType type, int parent, int child, std::string label = "",
                     int linear_axes = 0, int angular_axes = 0) {
  const std::optional<std::string> name =
      label.empty() ? std::nullopt : std::optional<std::string>(std::move(label));
  switch (type) {
    case JointType::REVOLUTE:
    case JointType::PRISMATIC: {
      ModelBuilder::PrismaticOptions o;
      o.axis = ModelBuilder::AxisSpec(AxisLike(type == JointType::REVOLUTE ? Axis::Z : Axis::X));
      o.label = name;
      return type == JointType::REVOLUTE ? b.add_joint_revolute(parent, child, o)
                                         : b.add_joint_prismatic(parent, child, o);
    }
    case JointType::BALL: {
      ModelBuilder::BallOptions o;
      o.label = name;
      return b.add_joint_ball(parent, child, o);
    }
    case JointType::FREE: {
      ModelBuilder::FreeOptions o;
      o.parent = parent;
      o.label = name;
      return b.add_joint_free(child, o);
    }
    case JointType::FIXED: {
      ModelBuilder::FixedOptions o;
      o.label = name;
      return b.add_joint_fixed(parent, child, o);
    }
    default: {
      ModelBuilder::JointOptions o;
      o.label = name;
      const Axis axes[] = {Axis::X, Axis::Y, Axis::Z};
      for (int k = 0; k < linear_axes; ++k) {
        o.linear_axes.push_back(JointDofConfig::create_unlimited(AxisLike(axes[k % 3])));
      }
      for (int k = 0; k < angular_axes; ++k) {
        o.angular_axes.push_back(JointDofConfig::create_unlimited(AxisLike(axes[k % 3])));
      }
      return b.add_joint(type, parent, child, o);
    }
  }
}

// The joints from `first_joint` to the last one form one articulation.
inline int add_articulation(ModelBuilder& b, int first_joint, std::string label = "") {
  const int a = b.articulation_count();
  std::vector<int> joints;
  for (int j = first_joint; j < b.joint_count(); ++j) joints.push_back(j);
  b.add_articulation(joints, label.empty() ? std::nullopt : std::optional<std::string>(label));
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
