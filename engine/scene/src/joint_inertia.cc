/*
 * Computes the inertia that one joint degree of freedom has to move: its armature, the bodies
 * hanging below the joint, and any joints that mimic it. _dof_inertia is the entry point and hands
 * a parent-to-children map to own_inertia, which recurses through mimic joints. Body poses are
 * read from the builder, so the result holds for the configuration stored there.
 */
#include "scene/joint_inertia.h"

#include <Eigen/Geometry>
#include <cmath>
#include <set>

namespace yarvel::engine::scene {

namespace {

Eigen::Quaterniond rotation(const rz::quatf& q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }
Eigen::Vector3d vec(const rz::vec3f& v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

std::vector<int> subtree(const JointKids& kids, int child) {
  std::vector<int> out{child};
  std::set<int> seen{child};
  // The list grows while it is walked, hence the index loop. The seen set stops loops in the joint
  // graph from running forever and counts a body once.
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = kids.find(out[i]);
    if (it == kids.end()) continue;
    for (int k : it->second)
      if (seen.insert(k).second) out.push_back(k);
  }
  return out;
}

double own_inertia(const rirura::ModelBuilder& b, int j, int d, const JointKids& kids,
                   std::set<int>& visiting) {
  double inertia = double(b.joint_armature.at(size_t(d)));
  const int child = b.joint_child.at(size_t(j));
  const std::vector<int> bodies = child >= 0 ? subtree(kids, child) : std::vector<int>{};
  const auto type = static_cast<rirura::JointType>(b.joint_type.at(size_t(j)));
  if (type == rirura::JointType::PRISMATIC) {
    for (int body : bodies) inertia += b.body_mass.at(size_t(body));
  } else if (child >= 0) {
    const auto& cq = b.body_q.at(size_t(child));
    const auto& xc = b.joint_X_c.at(size_t(j));
    const Eigen::Quaterniond frame = rotation(cq.q) * rotation(xc.q);
    // Joint origin and axis are brought into world space through the child body, matching the
    // world-space centers of mass below.
    const Eigen::Vector3d origin = rotation(cq.q) * vec(xc.p) + vec(cq.p);
    Eigen::Vector3d axis = frame * vec(b.joint_axis.at(size_t(d)));
    if (axis.norm() > 0.0) axis.normalize();
    for (int body : bodies) {
      const auto& q = b.body_q.at(size_t(body));
      const Eigen::Matrix3d rot = rotation(q.q).toRotationMatrix();
      Eigen::Matrix3d ib;
      const auto& m = b.body_inertia.at(size_t(body));
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ib(r, c) = m.data[r][c];
      const double mass = b.body_mass.at(size_t(body));
      const Eigen::Vector3d com = rotation(q.q) * vec(b.body_com.at(size_t(body))) + vec(q.p);
      // Parallel axis theorem: with mass 2, r = (3, 4, 0) and the axis along x, the added term is
      // 2 * (25 - 9) = 32.
      const Eigen::Vector3d r = com - origin;
      inertia += axis.dot(rot * ib * rot.transpose() * axis) +
                 mass * (r.squaredNorm() - std::pow(r.dot(axis), 2));
    }
  }
  // Marks the joints on the current recursion path, so joints that mimic each other in a circle
  // end the recursion.
  visiting.insert(j);
  for (size_t k = 0; k < b.joint_mimic_joint.size(); ++k) {
    if (b.joint_mimic_joint[k] != j || visiting.count(int(k))) continue;
    const double coeff = k < b.joint_mimic_coeffs.size() ? b.joint_mimic_coeffs[k][1] : 1.0;
    // A follower's inertia counts with the square of its coefficient: 0.5 at coefficient 2 adds
    // 2.0.
    inertia += coeff * coeff * own_inertia(b, int(k), b.joint_qd_start.at(k), kids, visiting);
  }
  visiting.erase(j);
  return inertia;
}

}  // namespace

JointKids _joint_kids(const rirura::ModelBuilder& b) {
  JointKids out;
  for (size_t j = 0; j < b.joint_parent.size(); ++j)
    out[b.joint_parent[j]].push_back(b.joint_child[j]);
  return out;
}

// Pass kids when querying many joints. Without it the map is rebuilt on each call.
double _dof_inertia(const rirura::ModelBuilder& b, int j, int d,
                    const std::optional<JointKids>& kids) {
  JointKids computed;
  if (!kids) computed = _joint_kids(b);
  std::set<int> visiting;
  return own_inertia(b, j, d, kids ? *kids : computed, visiting);
}

}  // namespace yarvel::engine::scene
