// A model filled array by array for the articulated-body tests: joint j moves body j, joints in
// topological order, one world with gravity along -z.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "rirura/sim/contacts.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"

namespace rirura::test {

struct BodySpec {
  float mass = 1.0f;
  rz::vec3f com;
  rz::mat33f inertia = rz::mat33f(0.1f, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.1f);
  int32_t flags = 0;
};

struct JointSpec {
  JointType type = JointType::REVOLUTE;
  int32_t parent = -1;
  rz::transformf X_p;
  rz::transformf X_c;
  std::vector<rz::vec3f> axes;  // one per DOF (D6: linear then angular)
  int32_t lin = 0, ang = 0;     // D6 axis counts
  std::vector<float> q;         // coordinates (empty: zeros, unit quaternions)
  std::vector<float> qd;        // velocities (empty: zeros)
  float armature = 0.0f;
  float damping = 0.0f;
  int32_t mimic = -1;  // leader joint
  float mimic_gain = 1.0f;

  JointSpec& child_of(int32_t p) { return parent = p, *this; }
  JointSpec& at(const rz::transformf& x) { return X_p = x, *this; }
  JointSpec& child_frame(const rz::transformf& x) { return X_c = x, *this; }
  JointSpec& along(std::vector<rz::vec3f> a) { return axes = std::move(a), *this; }
  JointSpec& d6(int32_t linear, int32_t angular) { return lin = linear, ang = angular, *this; }
  JointSpec& coords(std::vector<float> v) { return q = std::move(v), *this; }
  JointSpec& rates(std::vector<float> v) { return qd = std::move(v), *this; }
  JointSpec& mimics(int32_t leader, float gain) { return mimic = leader, mimic_gain = gain, *this; }
};

inline JointSpec joint(JointType type) {
  JointSpec j;
  j.type = type;
  return j;
}

inline rz::transformf translate(float x, float y, float z) {
  return rz::transformf(rz::vec3f(x, y, z), rz::quatf::identity());
}

inline rz::mat33f diag3(float x, float y, float z) {
  return rz::mat33f(x, 0.0f, 0.0f, 0.0f, y, 0.0f, 0.0f, 0.0f, z);
}

inline rz::vec3f joint_counts(const JointSpec& j) {  // (coords, dofs, unused)
  switch (j.type) {
    case JointType::PRISMATIC:
    case JointType::REVOLUTE:
      return {1.0f, 1.0f, 0.0f};
    case JointType::BALL:
      return {4.0f, 3.0f, 0.0f};
    case JointType::FREE:
    case JointType::DISTANCE:
      return {7.0f, 6.0f, 0.0f};
    case JointType::D6:
      return {float(j.lin + j.ang), float(j.lin + j.ang), 0.0f};
    default:
      return {0.0f, 0.0f, 0.0f};
  }
}

template <class T>
rz::array<T> values(const std::vector<T>& v) {
  return rz::from_values<T>(std::span<const T>(v));
}

// `articulations`: first joint of each articulation (default: one articulation of every joint).
inline Model make_model(const std::vector<BodySpec>& bodies, const std::vector<JointSpec>& joints,
                        std::vector<int32_t> articulations = {0},
                        rz::vec3f gravity = rz::vec3f(0.0f, 0.0f, -9.81f)) {
  Model m;
  const int32_t nb = int32_t(bodies.size()), nj = int32_t(joints.size());
  m.world_count = 1;
  m.body_count = nb;
  m.joint_count = nj;
  std::vector<rz::transformf> body_q{size_t(nb)};
  std::vector<rz::spatial_vectorf> body_qd{size_t(nb)};
  std::vector<rz::vec3f> com;
  std::vector<rz::mat33f> inertia, inv_inertia;
  std::vector<float> mass, inv_mass;
  std::vector<int32_t> flags, world(size_t(nb), 0);
  for (const BodySpec& b : bodies) {
    com.push_back(b.com);
    inertia.push_back(b.inertia);
    inv_inertia.push_back(rz::inverse(b.inertia));
    mass.push_back(b.mass);
    inv_mass.push_back(b.mass > 0 ? 1.0f / b.mass : 0.0f);
    flags.push_back(b.flags);
  }
  std::vector<int32_t> type, parent, child, ancestor, art_of, q_start{0}, qd_start{0}, dof_dim;
  std::vector<rz::transformf> x_p, x_c;
  std::vector<int32_t> mimic;
  std::vector<rz::vec2f> mimic_coeffs;
  std::vector<rz::vec3f> axis;
  std::vector<float> q, qd, armature, damping;
  for (int32_t j = 0; j < nj; ++j) {
    const JointSpec& s = joints[size_t(j)];
    type.push_back(int32_t(s.type));
    parent.push_back(s.parent);
    child.push_back(j);
    mimic.push_back(s.mimic);
    mimic_coeffs.push_back(rz::vec2f(0.0f, s.mimic_gain));
    ancestor.push_back(s.parent);
    x_p.push_back(s.X_p);
    x_c.push_back(s.X_c);
    const rz::vec3f counts = joint_counts(s);
    const int32_t nc = int32_t(counts[0]), nd = int32_t(counts[1]);
    int32_t lin = s.lin, ang = s.ang;
    if (s.type == JointType::PRISMATIC) lin = 1, ang = 0;
    if (s.type == JointType::REVOLUTE) lin = 0, ang = 1;
    if (s.type == JointType::BALL) lin = 0, ang = 3;
    if (s.type == JointType::FREE || s.type == JointType::DISTANCE) lin = 3, ang = 3;
    if (s.type == JointType::FIXED) lin = 0, ang = 0;
    dof_dim.push_back(lin);
    dof_dim.push_back(ang);
    std::vector<float> jq = s.q;
    if (jq.empty()) {
      jq.assign(size_t(nc), 0.0f);
      if (s.type == JointType::BALL) jq[3] = 1.0f;
      if (s.type == JointType::FREE || s.type == JointType::DISTANCE) jq[6] = 1.0f;
    }
    q.insert(q.end(), jq.begin(), jq.end());
    std::vector<float> jqd = s.qd;
    if (jqd.empty()) jqd.assign(size_t(nd), 0.0f);
    qd.insert(qd.end(), jqd.begin(), jqd.end());
    for (int32_t d = 0; d < nd; ++d) {
      axis.push_back(d < int32_t(s.axes.size()) ? s.axes[size_t(d)] : rz::vec3f());
      armature.push_back(s.armature);
      damping.push_back(s.damping);
    }
    q_start.push_back(q_start.back() + nc);
    qd_start.push_back(qd_start.back() + nd);
  }
  const int32_t coords = q_start.back(), dofs = qd_start.back();
  m.joint_coord_count = coords;
  m.joint_dof_count = dofs;
  std::vector<int32_t> art_start = articulations, art_end;
  for (size_t a = 0; a < articulations.size(); ++a) {
    art_end.push_back(a + 1 < articulations.size() ? articulations[a + 1] : nj);
  }
  for (int32_t j = 0; j < nj; ++j) {
    int32_t a = 0;
    while (a + 1 < int32_t(art_start.size()) && art_start[size_t(a + 1)] <= j) ++a;
    art_of.push_back(a);
  }
  art_start.push_back(nj);
  m.articulation_count = int32_t(articulations.size());

  m.body_q = values(body_q);
  m.body_qd = values(body_qd);
  m.body_com = values(com);
  m.body_inertia = values(inertia);
  m.body_inv_inertia = values(inv_inertia);
  m.body_mass = values(mass);
  m.body_inv_mass = values(inv_mass);
  m.body_flags = values(flags);
  m.body_world = values(world);
  m.joint_type = values(type);
  m.joint_parent = values(parent);
  m.joint_child = values(child);
  m.joint_ancestor = values(ancestor);
  m.joint_mimic_joint = values(mimic);
  m.joint_mimic_coeffs = values(mimic_coeffs);
  m.joint_articulation = values(art_of);
  m.joint_X_p = values(x_p);
  m.joint_X_c = values(x_c);
  m.joint_dof_dim = rz::array<int32_t>(values(dof_dim).reshape({nj, 2}));
  m.joint_q_start = values(q_start);
  m.joint_qd_start = values(qd_start);
  m.articulation_start = values(art_start);
  m.articulation_end = values(art_end);
  m.gravity = values(std::vector<rz::vec3f>{gravity});
  if (coords > 0) {
    m.joint_q = values(q);
    m.joint_rest_q = rz::zeros<float>({coords});
    m.joint_target_q = rz::zeros<float>({coords});
  }
  if (dofs > 0) {
    m.joint_axis = values(axis);
    m.joint_qd = values(qd);
    m.joint_armature = values(armature);
    m.joint_damping = values(damping);
    for (rz::array<float>* a :
         {&m.joint_target_ke, &m.joint_target_kd, &m.joint_stiffness, &m.joint_target_qd,
          &m.joint_f, &m.joint_limit_ke, &m.joint_limit_kd, &m.joint_act}) {
      *a = rz::zeros<float>({dofs});
    }
    m.joint_limit_lower = rz::full<float>({dofs}, -1e6f);
    m.joint_limit_upper = rz::full<float>({dofs}, 1e6f);
  }
  return m;
}

// Corner contacts of a box on the plane z = 0, written as the collision pipeline writes them:
// shape 0 is the box on body 0, shape 1 the ground; normals point from the box to the ground.
inline void write_box_ground_contacts(const State& state, const rz::vec3f& half,
                                      Contacts& contacts) {
  const rz::transformf pose = state.body_q.numpy()[0];
  std::vector<rz::vec3f> p0, p1, normal;
  for (int i = 0; i < 8; ++i) {
    const rz::vec3f corner((i & 1 ? 1 : -1) * half[0], (i & 2 ? 1 : -1) * half[1],
                           (i & 4 ? 1 : -1) * half[2]);
    const rz::vec3f w = rz::transform_point(pose, corner);
    if (w[2] > 0.01f) continue;
    p0.push_back(corner);
    p1.push_back(rz::vec3f(w[0], w[1], 0.0f));
    normal.push_back(rz::vec3f(0, 0, -1));
  }
  const int n = int(p0.size());
  contacts.rigid_contact_count.assign(std::span<const int32_t>(std::vector<int32_t>{n}));
  auto put = [n](auto& array, const auto& values) {
    auto all = array.numpy();
    std::copy(values.begin(), values.begin() + n, all.begin());
    array.assign(std::span<const typename std::decay_t<decltype(all)>::value_type>(all));
  };
  put(contacts.rigid_contact_point0, p0);
  put(contacts.rigid_contact_point1, p1);
  put(contacts.rigid_contact_normal, normal);
  put(contacts.rigid_contact_shape0, std::vector<int32_t>(8, 0));
  put(contacts.rigid_contact_shape1, std::vector<int32_t>(8, 1));
}

// A box of the given half extents on a FREE joint resting on the plane z = 0 (shape 0 the box,
// shape 1 the ground), friction coefficient mu.
inline Model box_on_plane(const rz::vec3f& half, float mass, float mu = 0.8f) {
  BodySpec box{.mass = mass,
               .com = {},
               .inertia = diag3(mass / 3 * (half[1] * half[1] + half[2] * half[2]),
                                mass / 3 * (half[0] * half[0] + half[2] * half[2]),
                                mass / 3 * (half[0] * half[0] + half[1] * half[1]))};
  Model model =
      make_model({box}, {joint(JointType::FREE).coords({0.3f, -0.2f, half[2], 0, 0, 0, 1})});
  model.shape_count = 2;
  model.shape_body = values<int32_t>({0, -1});
  model.shape_material_ke = values<float>({2e4f, 2e4f});
  model.shape_material_kd = values<float>({50.0f, 50.0f});
  model.shape_material_kf = values<float>({100.0f, 100.0f});
  model.shape_material_ka = values<float>({0.0f, 0.0f});
  model.shape_material_mu = values<float>({mu, mu});
  return model;
}

}  // namespace rirura::test
