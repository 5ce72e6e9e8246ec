// The per-joint functions of the articulated-body (Featherstone) kernels: joint transforms and
// motion subspaces of every joint type, forward kinematics with the velocity conversion, the
// outward and inward passes of inverse dynamics, joint integration, spatial inertia and the
// dense per-articulation block operations.
//
// Conventions: spatial vectors are linear part first (velocity or force in 0-2, angular velocity
// or torque in 3-5), world axes; spatial inertias are row-major 6x6 in the same order. Joint
// type codes: 0 PRISMATIC, 1 REVOLUTE, 2 BALL, 3 FIXED, 4 FREE, 5 DISTANCE, 6 D6; any other code
// has the identity transform, no degrees of freedom and is not integrated. FREE and DISTANCE
// velocities are internal: the linear part is the velocity of the child point at the origin of
// the joint's parent frame, in that frame's axes.
//
// Every array element access goes through at(), which checks the index against the array's
// shape and stops through the runtime's assertion routine on a violation (a negative index counts
// from the end); the per-joint functions also take arrays whose indices were checked beforehand
// (prechecked_array), whose elements they then read directly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "native_kernels/checked_access.h"
#include "native_kernels/kernel_types.h"
#include "ruzu/kernel.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/spatial.h"
#include "ruzu/native/transform.h"

namespace rirura::native_kernels {

enum JointCode : int32_t {
  kPrismatic = 0,
  kRevolute = 1,
  kBall = 2,
  kFixed = 3,
  kFree = 4,
  kDistance = 5,
  kD6 = 6,
};

constexpr int32_t kKinematicBodyFlag = 2;

inline bool is_free_or_distance(int32_t type) { return type == kFree || type == kDistance; }

// ---- spatial math ----

inline vec3 top(const spatial_vector& s) { return vec3(s[0], s[1], s[2]); }
inline vec3 bottom(const spatial_vector& s) { return vec3(s[3], s[4], s[5]); }
inline spatial_vector spatial(const vec3& linear, const vec3& angular) {
  return spatial_vector(linear[0], linear[1], linear[2], angular[0], angular[1], angular[2]);
}

// (a sin(t/2), cos(t/2)) with the axis used as given.
inline quat axis_angle(const vec3& a, float t) {
  const float s = std::sin(t * 0.5f);
  return quat(a[0] * s, a[1] * s, a[2] * s, std::cos(t * 0.5f));
}

inline transform compose(const transform& a, const transform& b) {
  return rz::transform_multiply(a, b);
}

inline transform inverse(const transform& t) { return rz::transform_inverse(t); }

// Linear-first twist (l, w) through X = (p, R): (R l + p x R w, R w).
inline spatial_vector transform_twist(const transform& x, const spatial_vector& s) {
  const vec3 w = rz::quat_rotate(x.q, bottom(s));
  const vec3 l = rz::quat_rotate(x.q, top(s)) + rz::cross(x.p, w);
  return spatial(l, w);
}

// Motion cross product v x_m u = (v_w x u_l + v_l x u_w, v_w x u_w).
inline spatial_vector cross_motion(const spatial_vector& v, const spatial_vector& u) {
  const vec3 vl = top(v), vw = bottom(v), ul = top(u), uw = bottom(u);
  return spatial(rz::cross(vw, ul) + rz::cross(vl, uw), rz::cross(vw, uw));
}

// Force cross product v x_f f = (v_w x f_l, v_w x f_w + v_l x f_l).
inline spatial_vector cross_force(const spatial_vector& v, const spatial_vector& f) {
  const vec3 vl = top(v), vw = bottom(v), fl = top(f), fw = bottom(f);
  return spatial(rz::cross(vw, fl), rz::cross(vw, fw) + rz::cross(vl, fl));
}

// The 3x3 block (r0, c0) of a spatial matrix, and its store.
inline mat33 block3(const spatial_matrix& m, unsigned r0, unsigned c0) {
  mat33 b;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) b(i, j) = m(r0 + i, c0 + j);
  return b;
}
inline void set_block3(spatial_matrix& m, unsigned r0, unsigned c0, const mat33& b) {
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) m(r0 + i, c0 + j) = b(i, j);
}

// Whether a spatial inertia's blocks A, B, C are [[m 1, 0], [0, .]], the body form that
// transform_spatial_inertia and its adjoint take in closed form.
inline bool is_body_form(const mat33& a, const mat33& b, const mat33& c) {
  const float m = a(0, 0);
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      if (b(i, j) != 0.0f || c(i, j) != 0.0f || a(i, j) != (i == j ? m : 0.0f)) return false;
    }
  }
  return true;
}

// The inertia I (given in the frame t places the body in) seen in the outer frame: T^T I T with
// T = [[R', skew(p') R'], [0, R']] for the inverse (p', R') of t, worked in 3x3 blocks. A body
// inertia [[m 1, 0], [0, D]] (the usual case) takes the closed form
// [[m 1, -m [c]x], [m [c]x, R D R^T - m [c]x [c]x]] with c = t.p and R the rotation of t.
inline spatial_matrix transform_spatial_inertia(const transform& t, const spatial_matrix& inertia) {
  const mat33 rot = rz::quat_to_matrix(t.q);  // R = R'^T
  const mat33 a = block3(inertia, 0, 0), b = block3(inertia, 0, 3), c = block3(inertia, 3, 0);
  const mat33 d = block3(inertia, 3, 3);
  const float m = a(0, 0);
  const bool body_form = is_body_form(a, b, c);
  spatial_matrix out;
  if (body_form) {
    const mat33 cx = rz::skew(t.p);
    const mat33 mcx = cx * m;
    const mat33 world = rot * d * rz::transpose(rot);
    for (unsigned i = 0; i < 3; ++i) out(i, i) = m;
    set_block3(out, 0, 3, -mcx);
    set_block3(out, 3, 0, mcx);
    set_block3(out, 3, 3, world - mcx * cx);
    return out;
  }
  // T^T I T = [[R A R', R A S + R B R'], [Z R', Z S + W R']] with S = skew(p') R',
  // Z = S^T A + R C and W = S^T B + R D.
  const mat33 rt = rz::transpose(rot);
  const vec3 p = -rz::quat_rotate_inv(t.q, t.p);
  const mat33 s = rz::skew(p) * rt, st = rz::transpose(s);
  const mat33 x = rot * a, y = rot * b, z = st * a + rot * c, w = st * b + rot * d;
  set_block3(out, 0, 0, x * rt);
  set_block3(out, 0, 3, x * s + y * rt);
  set_block3(out, 3, 0, z * rt);
  set_block3(out, 3, 3, z * s + w * rt);
  return out;
}

// ---- joint transforms ----

// The two axes of a two-angle D6 joint: an orthonormal pair from the axes' frame, the second
// turned about the first by q0.
inline void transform_2d_rotational_axes(const vec3& axis_0, const vec3& axis_1, float q0,
                                         vec3& out_0, vec3& out_1) {
  const vec3 c = rz::cross(axis_0, axis_1);
  mat33 m;
  for (unsigned i = 0; i < 3; ++i) {
    m(i, 0) = axis_0[i];
    m(i, 1) = axis_1[i];
    m(i, 2) = c[i];
  }
  const quat r_off = rz::quat_from_matrix(m);
  out_0 = rz::quat_rotate(r_off, vec3(1.0f, 0.0f, 0.0f));
  out_1 = rz::quat_rotate(axis_angle(out_0, q0), rz::quat_rotate(r_off, vec3(0.0f, 1.0f, 0.0f)));
}

inline void transform_3d_rotational_axes(const vec3& axis_0, const vec3& axis_1, const vec3& axis_2,
                                         float q0, float q1, vec3& out_0, vec3& out_1,
                                         vec3& out_2) {
  const quat r0 = axis_angle(axis_0, q0);
  out_0 = axis_0;
  out_1 = rz::quat_rotate(r0, axis_1);
  const quat r1 = axis_angle(out_1, q1);
  out_2 = rz::quat_rotate(rz::mul(r1, r0), axis_2);
}

inline void compute_2d_rotational_dofs(const vec3& axis_0, const vec3& axis_1, float q0, float q1,
                                       float qd0, float qd1, quat& rotation, vec3& omega) {
  vec3 a0, a1;
  transform_2d_rotational_axes(axis_0, axis_1, q0, a0, a1);
  rotation = rz::mul(axis_angle(a1, q1), axis_angle(a0, q0));
  omega = a0 * qd0 + a1 * qd1;
}

inline void compute_3d_rotational_dofs(const vec3& axis_0, const vec3& axis_1, const vec3& axis_2,
                                       float q0, float q1, float q2, float qd0, float qd1,
                                       float qd2, quat& rotation, vec3& omega) {
  vec3 a0, a1, a2;
  transform_3d_rotational_axes(axis_0, axis_1, axis_2, q0, q1, a0, a1, a2);
  rotation = rz::mul(rz::mul(axis_angle(a2, q2), axis_angle(a1, q1)), axis_angle(a0, q0));
  omega = a0 * qd0 + a1 * qd1 + a2 * qd2;
}

// The rotation and local angular velocity of a D6 joint's angular axes (identity and zero for a
// count outside 1 to 3). Zero rates give the rotation alone.
inline void d6_rotation(const array_of<vec3> auto& joint_axis, const array_of<float> auto& joint_q,
                        const auto* joint_qd, int32_t axis_start, int32_t q_start, int32_t lin,
                        int32_t ang, quat& rotation, vec3& omega) {
  rotation = quat::identity();
  omega = vec3();
  const int32_t a0 = axis_start + lin, c0 = q_start + lin;
  auto rate = [&](int32_t k) { return joint_qd ? at(*joint_qd, a0 + k) : 0.0f; };
  if (ang == 1) {
    const vec3 axis = at(joint_axis, a0);
    rotation = axis_angle(axis, at(joint_q, c0));
    omega = axis * rate(0);
  } else if (ang == 2) {
    compute_2d_rotational_dofs(at(joint_axis, a0), at(joint_axis, a0 + 1), at(joint_q, c0),
                               at(joint_q, c0 + 1), rate(0), rate(1), rotation, omega);
  } else if (ang == 3) {
    compute_3d_rotational_dofs(at(joint_axis, a0), at(joint_axis, a0 + 1), at(joint_axis, a0 + 2),
                               at(joint_q, c0), at(joint_q, c0 + 1), at(joint_q, c0 + 2), rate(0),
                               rate(1), rate(2), rotation, omega);
  }
}

// X_j, the child-side frame relative to the parent-side frame, from the joint's coordinates.
inline transform jcalc_transform(int32_t type, const array_of<vec3> auto& joint_axis,
                                 int32_t axis_start, int32_t lin, int32_t ang,
                                 const array_of<float> auto& joint_q, int32_t q_start) {
  switch (type) {
    case kPrismatic:
      return transform(at(joint_axis, axis_start) * at(joint_q, q_start), quat::identity());
    case kRevolute:
      return transform(vec3(), axis_angle(at(joint_axis, axis_start), at(joint_q, q_start)));
    case kBall:
      return transform(vec3(), quat(at(joint_q, q_start), at(joint_q, q_start + 1),
                                    at(joint_q, q_start + 2), at(joint_q, q_start + 3)));
    case kFree:
    case kDistance:
      return transform(
          vec3(at(joint_q, q_start), at(joint_q, q_start + 1), at(joint_q, q_start + 2)),
          quat(at(joint_q, q_start + 3), at(joint_q, q_start + 4), at(joint_q, q_start + 5),
               at(joint_q, q_start + 6)));
    case kD6: {
      vec3 p;
      for (int32_t k = 0; k < lin && k < 3; ++k) {
        p = p + at(joint_axis, axis_start + k) * at(joint_q, q_start + k);
      }
      quat r;
      vec3 unused;
      d6_rotation(joint_axis, joint_q, static_cast<decltype(&joint_q)>(nullptr), axis_start,
                  q_start, lin, ang, r, unused);
      return transform(p, r);
    }
    default:
      return transform::identity();
  }
}

// The world pose of joint j's parent-side frame.
inline transform joint_parent_frame(int32_t j, int32_t parent,
                                    const array_of<transform> auto& body_q,
                                    const array_of<transform> auto& joint_X_p) {
  const transform x_p = at(joint_X_p, j);
  return parent >= 0 ? compose(at(body_q, parent), x_p) : x_p;
}

// The child's centre of mass relative to the origin of the joint's world parent frame, in that
// frame's axes, and the frame's rotation.
inline void free_joint_lever(int32_t j, int32_t parent, const vec3& com_world,
                             const array_of<transform> auto& body_q,
                             const array_of<transform> auto& joint_X_p, vec3& r, quat& rotation) {
  const transform x_wpj = joint_parent_frame(j, parent, body_q, joint_X_p);
  r = rz::quat_rotate_inv(x_wpj.q, com_world - x_wpj.p);
  rotation = x_wpj.q;
}

// A FREE or DISTANCE joint's linear velocity between the public form (Sign 1 from internal, -1
// to internal) with angular velocity w and lever r (free_joint_lever).
template <int Sign>
inline vec3 free_joint_linear_velocity(const vec3& v, const vec3& w, const vec3& r) {
  return v + rz::cross(w, r) * static_cast<float>(Sign);
}

// Writes body_q and body_q_com of joint j's child from its parent's pose and the joint's
// coordinates.
inline void compute_link_transform(
    int32_t j, const array_of<int32_t> auto& joint_type, const array_of<int32_t> auto& joint_parent,
    const array_of<int32_t> auto& joint_child, const array_of<int32_t> auto& joint_q_start,
    const array_of<int32_t> auto& joint_qd_start, const array_of<float> auto& joint_q,
    const array_of<transform> auto& joint_X_p, const array_of<transform> auto& joint_X_c,
    const array_of<transform> auto& body_com_transform, const array_of<vec3> auto& joint_axis,
    const array_of<int32_t> auto& joint_dof_dim, const array_of<transform> auto& body_q,
    const array_of<transform> auto& body_q_com) {
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_pw = joint_parent_frame(j, parent, body_q, joint_X_p);
  const transform x_j =
      jcalc_transform(at(joint_type, j), joint_axis, at(joint_qd_start, j), at(joint_dof_dim, j, 0),
                      at(joint_dof_dim, j, 1), joint_q, at(joint_q_start, j));
  const transform x_wc = compose(compose(x_pw, x_j), inverse(at(joint_X_c, j)));
  at(body_q, child) = x_wc;
  at(body_q_com, child) = compose(x_wc, at(body_com_transform, child));
}

// The joint's own velocity (linear, angular) in its parent-side frame.
inline void joint_velocity(int32_t type, const array_of<vec3> auto& joint_axis,
                           const array_of<float> auto& joint_q,
                           const array_of<float> auto& joint_qd, int32_t q_start, int32_t qd_start,
                           int32_t lin, int32_t ang, vec3& v_lin, vec3& v_ang) {
  v_lin = vec3();
  v_ang = vec3();
  switch (type) {
    case kPrismatic:
      v_lin = at(joint_axis, qd_start) * at(joint_qd, qd_start);
      break;
    case kRevolute:
      v_ang = at(joint_axis, qd_start) * at(joint_qd, qd_start);
      break;
    case kBall:
      v_ang = vec3(at(joint_qd, qd_start), at(joint_qd, qd_start + 1), at(joint_qd, qd_start + 2));
      break;
    case kFree:
    case kDistance:
      v_lin = vec3(at(joint_qd, qd_start), at(joint_qd, qd_start + 1), at(joint_qd, qd_start + 2));
      v_ang =
          vec3(at(joint_qd, qd_start + 3), at(joint_qd, qd_start + 4), at(joint_qd, qd_start + 5));
      break;
    case kD6: {
      for (int32_t k = 0; k < lin && k < 3; ++k) {
        v_lin = v_lin + at(joint_axis, qd_start + k) * at(joint_qd, qd_start + k);
      }
      quat unused;
      d6_rotation(joint_axis, joint_q, &joint_qd, qd_start, q_start, lin, ang, unused, v_ang);
      break;
    }
    default:
      break;
  }
}

// Forward kinematics of joints [start, end) writing body_q and the public body velocity body_qd
// (centre-of-mass linear velocity, then angular velocity, world). With PublicJointQd the FREE and
// DISTANCE velocities in joint_qd are public ones, turned internal as each child is placed (the
// values convert_free_distance_joint_qd_public_to_internal gives).
template <bool PublicJointQd = false>
inline void eval_single_articulation_fk_with_velocity_conversion(
    int32_t start, int32_t end, const array_of<float> auto& joint_q,
    const array_of<float> auto& joint_qd, const array_of<int32_t> auto& joint_q_start,
    const array_of<int32_t> auto& joint_qd_start, const array_of<int32_t> auto& joint_type,
    const array_of<int32_t> auto& joint_parent, const array_of<int32_t> auto& joint_child,
    const array_of<transform> auto& joint_X_p, const array_of<transform> auto& joint_X_c,
    const array_of<vec3> auto& joint_axis, const array_of<int32_t> auto& joint_dof_dim,
    const array_of<vec3> auto& body_com, const array_of<transform> auto& body_q,
    const array_of<spatial_vector> auto& body_qd) {
  for (int32_t j = start; j < end; ++j) {
    const int32_t type = at(joint_type, j), parent = at(joint_parent, j),
                  child = at(joint_child, j);
    const int32_t q_start = at(joint_q_start, j), qd_start = at(joint_qd_start, j);
    const int32_t lin = at(joint_dof_dim, j, 0), ang = at(joint_dof_dim, j, 1);
    const transform x_j = jcalc_transform(type, joint_axis, qd_start, lin, ang, joint_q, q_start);
    vec3 v_lin, v_ang;
    joint_velocity(type, joint_axis, joint_q, joint_qd, q_start, qd_start, lin, ang, v_lin, v_ang);

    const transform x_pw = joint_parent_frame(j, parent, body_q, joint_X_p);
    const transform x_jw = compose(x_pw, x_j);
    const transform x_c = compose(x_jw, inverse(at(joint_X_c, j)));
    at(body_q, child) = x_c;
    const vec3 o = x_c.p;
    if constexpr (PublicJointQd) {
      if (is_free_or_distance(type)) {
        const vec3 com = x_c.p + rz::quat_rotate(x_c.q, at(body_com, child));
        vec3 r;
        quat unused;
        free_joint_lever(j, parent, com, body_q, joint_X_p, r, unused);
        v_lin = free_joint_linear_velocity<-1>(v_lin, v_ang, r);
      }
    }

    vec3 v, w;
    if (parent >= 0) {
      const spatial_vector parent_qd = at(body_qd, parent);
      const transform parent_q = at(body_q, parent);
      const vec3 c_p = parent_q.p + rz::quat_rotate(parent_q.q, at(body_com, parent));
      w = bottom(parent_qd);
      v = top(parent_qd) + rz::cross(w, o - c_p);
    }
    vec3 v_j, w_j;
    if (is_free_or_distance(type)) {
      w_j = rz::quat_rotate(x_pw.q, v_ang);
      v_j = rz::quat_rotate(x_pw.q, v_lin) + rz::cross(x_pw.p, w_j);
      v_j = v_j + rz::cross(w_j, o);
    } else {
      w_j = rz::quat_rotate(x_pw.q, v_ang);
      v_j = rz::quat_rotate(x_pw.q, v_lin) + rz::cross(w_j, o - x_jw.p);
    }
    const vec3 w_c = w + w_j;
    const vec3 v_com = v + v_j + rz::cross(w_c, rz::quat_rotate(x_c.q, at(body_com, child)));
    at(body_qd, child) = spatial(v_com, w_c);
  }
}

// ---- motion subspace and inverse dynamics ----

// Writes the joint's motion-subspace columns in X (the world parent-side frame with the
// reference point subtracted) and returns its velocity twist v_j and bias acceleration c_j.
inline void jcalc_motion(int32_t type, const array_of<vec3> auto& joint_axis,
                         const array_of<float> auto& joint_q, int32_t lin, int32_t ang,
                         const transform& x, const array_of<float> auto& joint_qd, int32_t q_start,
                         int32_t qd_start, const array_of<spatial_vector> auto& joint_S_s,
                         spatial_vector& v_j, spatial_vector& c_j) {
  v_j = spatial_vector();
  c_j = spatial_vector();
  auto angular_column = [](const transform& f, const vec3& axis) {
    const vec3 w = rz::quat_rotate(f.q, axis);
    return spatial(rz::cross(f.p, w), w);
  };
  switch (type) {
    case kPrismatic: {
      const spatial_vector s = spatial(rz::quat_rotate(x.q, at(joint_axis, qd_start)), vec3());
      at(joint_S_s, qd_start) = s;
      v_j = s * at(joint_qd, qd_start);
      return;
    }
    case kRevolute: {
      const spatial_vector s = angular_column(x, at(joint_axis, qd_start));
      at(joint_S_s, qd_start) = s;
      v_j = s * at(joint_qd, qd_start);
      return;
    }
    case kBall:
      for (int32_t k = 0; k < 3; ++k) {
        vec3 e;
        e[static_cast<unsigned>(k)] = 1.0f;
        const spatial_vector s = angular_column(x, e);
        at(joint_S_s, qd_start + k) = s;
        v_j = v_j + s * at(joint_qd, qd_start + k);
      }
      return;
    case kFixed:
      return;
    case kFree:
    case kDistance: {
      spatial_vector local;
      for (int32_t k = 0; k < 6; ++k) local[static_cast<unsigned>(k)] = at(joint_qd, qd_start + k);
      v_j = transform_twist(x, local);
      for (int32_t k = 0; k < 6; ++k) {
        spatial_vector e;
        e[static_cast<unsigned>(k)] = 1.0f;
        at(joint_S_s, qd_start + k) = transform_twist(x, e);
      }
      return;
    }
    case kD6: {
      vec3 d, u;
      for (int32_t k = 0; k < lin && k < 3; ++k) {
        const vec3 a = at(joint_axis, qd_start + k);
        const spatial_vector s = spatial(rz::quat_rotate(x.q, a), vec3());
        at(joint_S_s, qd_start + k) = s;
        const float qd = at(joint_qd, qd_start + k);
        v_j = v_j + s * qd;
        d = d + a * at(joint_q, q_start + k);
        u = u + a * qd;
      }
      const transform xa(x.p + rz::quat_rotate(x.q, d), x.q);
      const int32_t j0 = qd_start + lin, c0 = q_start + lin;
      vec3 axes[3];
      int32_t count = 0;
      if (ang == 1) {
        axes[0] = at(joint_axis, j0);
        count = 1;
      } else if (ang == 2) {
        transform_2d_rotational_axes(at(joint_axis, j0), at(joint_axis, j0 + 1), at(joint_q, c0),
                                     axes[0], axes[1]);
        count = 2;
      } else if (ang == 3) {
        transform_3d_rotational_axes(at(joint_axis, j0), at(joint_axis, j0 + 1),
                                     at(joint_axis, j0 + 2), at(joint_q, c0), at(joint_q, c0 + 1),
                                     axes[0], axes[1], axes[2]);
        count = 3;
      }
      vec3 omega, bias_ang;
      float rates[3] = {0.0f, 0.0f, 0.0f};
      for (int32_t m = 0; m < count; ++m) {
        const spatial_vector s = angular_column(xa, axes[m]);
        at(joint_S_s, j0 + m) = s;
        rates[m] = at(joint_qd, j0 + m);
        v_j = v_j + s * rates[m];
        omega = omega + axes[m] * rates[m];
      }
      for (int32_t m = 0; m < count; ++m) {
        for (int32_t n = m + 1; n < count; ++n) {
          bias_ang = bias_ang + rz::cross(axes[m], axes[n]) * (rates[m] * rates[n]);
        }
      }
      c_j = transform_twist(xa, spatial(rz::cross(u, omega), bias_ang));
      return;
    }
    default:
      std::printf("jcalc_motion not implemented for joint type %d\n", type);
      return;
  }
}

// One step of the outward pass for joint i about the reference point `origin`: the child's
// motion-subspace columns, spatial velocity and acceleration, world inertia, net force (inertial
// and velocity-product terms minus gravity) and public velocity.
inline void compute_link_velocity(
    int32_t i, const vec3& origin, const array_of<int32_t> auto& joint_type,
    const array_of<int32_t> auto& joint_parent, const array_of<int32_t> auto& joint_child,
    const array_of<int32_t> auto& joint_q_start, const array_of<int32_t> auto& joint_qd_start,
    const array_of<float> auto& joint_q, const array_of<float> auto& joint_qd,
    const array_of<float> auto& joint_qdd, const array_of<vec3> auto& joint_axis,
    const array_of<int32_t> auto& joint_dof_dim, const array_of<spatial_matrix> auto& body_I_m,
    const array_of<transform> auto& body_q, const array_of<transform> auto& body_q_com,
    const array_of<transform> auto& joint_X_p, const array_of<int32_t> auto& body_world,
    const array_of<vec3> auto& gravity, const array_of<spatial_vector> auto& body_qd,
    const array_of<spatial_vector> auto& joint_S_s,
    const array_of<vec3> auto& body_articulation_origin,
    const array_of<spatial_matrix> auto& body_I_s, const array_of<spatial_vector> auto& body_v_s,
    const array_of<spatial_vector> auto& body_f_s, const array_of<spatial_vector> auto& body_a_s) {
  const int32_t type = at(joint_type, i), c = at(joint_child, i), parent = at(joint_parent, i);
  const int32_t q_start = at(joint_q_start, i), qd_start = at(joint_qd_start, i);
  transform x = joint_parent_frame(i, parent, body_q, joint_X_p);
  const int32_t lin = at(joint_dof_dim, i, 0), ang = at(joint_dof_dim, i, 1);
  x.p = x.p - origin;
  spatial_vector v_j, c_j;
  jcalc_motion(type, joint_axis, joint_q, lin, ang, x, joint_qd, q_start, qd_start, joint_S_s, v_j,
               c_j);
  spatial_vector v_p, a_p;
  if (parent >= 0) {
    v_p = at(body_v_s, parent);
    a_p = at(body_a_s, parent);
  }
  const spatial_vector v = v_p + v_j;
  spatial_vector a = a_p + cross_motion(v, v_j) + c_j;
  if (has_data(joint_qdd)) {
    const int32_t end = at(joint_qd_start, i + 1);
    for (int32_t d = qd_start; d < end; ++d) a = a + at(joint_S_s, d) * at(joint_qdd, d);
  }
  at(body_articulation_origin, c) = origin;
  const transform q_com = at(body_q_com, c);
  const vec3 r = q_com.p - origin;
  const spatial_matrix inertia_m = at(body_I_m, c);
  const spatial_matrix inertia = transform_spatial_inertia(transform(r, q_com.q), inertia_m);
  const float m = inertia_m(0, 0);
  const vec3 mg = at(gravity, at(body_world, c)) * m;
  const spatial_vector f_g = spatial(mg, rz::cross(r, mg));
  const spatial_vector f = inertia * a + cross_force(v, inertia * v) - f_g;
  at(body_qd, c) = spatial(top(v) + rz::cross(bottom(v), r), bottom(v));
  at(body_v_s, c) = v;
  at(body_a_s, c) = a;
  at(body_f_s, c) = f;
  at(body_I_s, c) = inertia;
}

// Generalized forces of one joint from the spatial force f_s it transmits, with drive, limit,
// spring, damping and applied forces.
inline void jcalc_tau(
    int32_t type, const array_of<float> auto& joint_target_ke,
    const array_of<float> auto& joint_target_kd, const array_of<float> auto& joint_limit_ke,
    const array_of<float> auto& joint_limit_kd, const array_of<float> auto& joint_damping,
    const array_of<float> auto& joint_stiffness, const array_of<float> auto& joint_rest_q,
    const array_of<spatial_vector> auto& joint_S_s, const array_of<float> auto& joint_q,
    const array_of<float> auto& joint_qd, const array_of<float> auto& joint_f,
    const array_of<float> auto& joint_target_q, const array_of<float> auto& joint_target_qd,
    const array_of<float> auto& joint_limit_lower, const array_of<float> auto& joint_limit_upper,
    int32_t q_start, int32_t qd_start, int32_t target_q_start, int32_t lin, int32_t ang,
    const spatial_vector& f_s, const array_of<float> auto& tau) {
  switch (type) {
    case kBall:
      for (int32_t k = 0; k < 3; ++k) {
        const int32_t d = qd_start + k;
        at(tau, d) = -at(joint_damping, d) * at(joint_qd, d) - rz::dot(at(joint_S_s, d), f_s) +
                     at(joint_f, d);
      }
      return;
    case kFree:
    case kDistance:
      for (int32_t k = 0; k < 6; ++k) {
        const int32_t d = qd_start + k;
        at(tau, d) = -rz::dot(at(joint_S_s, d), f_s) + at(joint_f, d);
      }
      return;
    case kPrismatic:
    case kRevolute:
    case kD6:
      for (int32_t i = 0; i < lin + ang; ++i) {
        const int32_t d = qd_start + i, c = q_start + i;
        const float q = at(joint_q, c), qd = at(joint_qd, d);
        const float lo = at(joint_limit_lower, d), up = at(joint_limit_upper, d);
        float drive = 0.0f, limit = 0.0f;
        if (lo <= q && q <= up) {
          drive = at(joint_target_ke, d) * (at(joint_target_q, target_q_start + i) - q) +
                  at(joint_target_kd, d) * (at(joint_target_qd, d) - qd);
        } else if (lo <= q) {
          limit = at(joint_limit_ke, d) * (up - q) - at(joint_limit_kd, d) * qd;
        } else {
          limit = at(joint_limit_ke, d) * (lo - q) - at(joint_limit_kd, d) * qd;
        }
        at(tau, d) = -at(joint_damping, d) * qd + drive + limit +
                     at(joint_stiffness, d) * (at(joint_rest_q, c) - q) -
                     rz::dot(at(joint_S_s, d), f_s) + at(joint_f, d);
      }
      return;
    default:
      return;
  }
}

// ---- reverse-mode adjoints of the transform algebra and of the link transform ----

// g is the adjoint of rotate(q, v); the adjoints of q and v are accumulated.
inline void adj_quat_rotate(const quat& q, const vec3& v, const vec3& g, quat& adj_q, vec3& adj_v) {
  const vec3 u(q.x, q.y, q.z);
  const float w = q.w;
  adj_v = adj_v + rz::quat_rotate_inv(q, g);
  const vec3 du = rz::cross(v, g) * (2.0f * w) + (g * rz::dot(u, v) + v * rz::dot(u, g)) * 2.0f;
  adj_q.x += du[0];
  adj_q.y += du[1];
  adj_q.z += du[2];
  adj_q.w += rz::dot(g, v * (4.0f * w) + rz::cross(u, v) * 2.0f);
}

// c = a (x) b: adj_a += g (x) conj(b), adj_b += conj(a) (x) g.
inline void adj_quat_mul(const quat& a, const quat& b, const quat& g, quat& adj_a, quat& adj_b) {
  adj_a = adj_a + rz::mul(g, rz::quat_inverse(b));
  adj_b = adj_b + rz::mul(rz::quat_inverse(a), g);
}

inline void adj_compose(const transform& a, const transform& b, const transform& g,
                        transform& adj_a, transform& adj_b) {
  adj_a.p = adj_a.p + g.p;
  adj_quat_rotate(a.q, b.p, g.p, adj_a.q, adj_b.p);
  adj_quat_mul(a.q, b.q, g.q, adj_a.q, adj_b.q);
}

// inverse(t) = (-rotate(conj(q), p), conj(q)).
inline void adj_inverse(const transform& t, const transform& g, transform& adj_t) {
  const quat qi = rz::quat_inverse(t.q);
  quat adj_qi = g.q;
  vec3 adj_p;
  adj_quat_rotate(qi, t.p, -g.p, adj_qi, adj_p);
  adj_t.p = adj_t.p + adj_p;
  adj_t.q = adj_t.q + rz::quat_inverse(adj_qi);
}

// ---- joint integration ----

// r + (dt/2) (w, 0) x r, normalised ((0, 0, 0, 1) when its length is zero).
inline quat integrate_rotation(const quat& r, const vec3& w, float dt) {
  const quat dq = rz::mul(quat(w[0], w[1], w[2], 0.0f), r);
  quat out = r + dq * (dt * 0.5f);
  const float len_sq = out.x * out.x + out.y * out.y + out.z * out.z + out.w * out.w;
  if (len_sq > 0.0f) {
    const float inv = 1.0f / std::sqrt(len_sq);
    out = out * inv;
  } else {
    out = quat::identity();
  }
  return out;
}

// Semi-implicit Euler of one joint: velocities first, positions from the new velocities.
inline void jcalc_integrate(int32_t parent, const transform& x_c, const vec3& com, int32_t type,
                            const array_of<float> auto& joint_q,
                            const array_of<float> auto& joint_qd,
                            const array_of<float> auto& joint_qdd, int32_t c, int32_t d,
                            int32_t lin, int32_t ang, float dt,
                            const array_of<float> auto& joint_q_new,
                            const array_of<float> auto& joint_qd_new) {
  auto vec_at = [](const auto& a, int32_t s) { return vec3(at(a, s), at(a, s + 1), at(a, s + 2)); };
  auto store_vec = [](const auto& a, int32_t s, const vec3& v) {
    for (int32_t k = 0; k < 3; ++k) at(a, s + k) = v[static_cast<unsigned>(k)];
  };
  auto store_quat = [](const auto& a, int32_t s, const quat& q) {
    for (int32_t k = 0; k < 4; ++k) at(a, s + k) = q[static_cast<unsigned>(k)];
  };
  switch (type) {
    case kPrismatic:
    case kRevolute: {
      const float qd = at(joint_qd, d) + dt * at(joint_qdd, d);
      at(joint_qd_new, d) = qd;
      at(joint_q_new, c) = at(joint_q, c) + dt * qd;
      return;
    }
    case kBall: {
      const vec3 w = vec_at(joint_qd, d) + vec_at(joint_qdd, d) * dt;
      const quat r(at(joint_q, c), at(joint_q, c + 1), at(joint_q, c + 2), at(joint_q, c + 3));
      store_quat(joint_q_new, c, integrate_rotation(r, w, dt));
      store_vec(joint_qd_new, d, w);
      return;
    }
    case kFree:
    case kDistance: {
      const vec3 v = vec_at(joint_qd, d), w = vec_at(joint_qd, d + 3);
      const vec3 a = vec_at(joint_qdd, d), alpha = vec_at(joint_qdd, d + 3);
      const vec3 p = vec_at(joint_q, c);
      const quat r(at(joint_q, c + 3), at(joint_q, c + 4), at(joint_q, c + 5), at(joint_q, c + 6));
      if (parent >= 0) {
        const vec3 v1 = v + a * dt, w1 = w + alpha * dt;
        store_vec(joint_q_new, c, p + (v1 + rz::cross(w1, p)) * dt);
        store_quat(joint_q_new, c + 3, integrate_rotation(r, w1, dt));
        store_vec(joint_qd_new, d, v1);
        store_vec(joint_qd_new, d + 3, w1);
        return;
      }
      const vec3 x = rz::quat_rotate_inv(x_c.q, com - x_c.p);
      const vec3 c0 = p + rz::quat_rotate(r, x);
      const vec3 v_c = v + rz::cross(w, c0);
      const vec3 v_c1 = v_c + (a + rz::cross(alpha, c0) + rz::cross(w, v_c)) * dt;
      const vec3 w1 = w + alpha * dt;
      const vec3 c1 = c0 + v_c1 * dt;
      const quat r1 = integrate_rotation(r, w1, dt);
      store_vec(joint_q_new, c, c1 - rz::quat_rotate(r1, x));
      store_quat(joint_q_new, c + 3, r1);
      store_vec(joint_qd_new, d, v_c1 - rz::cross(w1, c1));
      store_vec(joint_qd_new, d + 3, w1);
      return;
    }
    case kD6:
      for (int32_t k = 0; k < lin + ang; ++k) {
        const float qd = at(joint_qd, d + k) + dt * at(joint_qdd, d + k);
        at(joint_qd_new, d + k) = qd;
        at(joint_q_new, c + k) = at(joint_q, c + k) + dt * qd;
      }
      return;
    default:
      return;
  }
}

// The adjoint of integrate_rotation: g is the adjoint of the result.
inline void adj_integrate_rotation(const quat& r, const vec3& w, float dt, const quat& g,
                                   quat& adj_r, vec3& adj_w, float& adj_dt) {
  const quat wq(w[0], w[1], w[2], 0.0f);
  const quat dq = rz::mul(wq, r);
  const quat y = r + dq * (dt * 0.5f);
  const float len_sq = y.x * y.x + y.y * y.y + y.z * y.z + y.w * y.w;
  if (!(len_sq > 0.0f)) return;
  const float len = std::sqrt(len_sq);
  const quat n = y * (1.0f / len);
  const float ng = n.x * g.x + n.y * g.y + n.z * g.z + n.w * g.w;
  const quat adj_y = (g - n * ng) * (1.0f / len);
  adj_r = adj_r + adj_y + rz::mul(rz::quat_inverse(wq), adj_y) * (dt * 0.5f);
  const quat adj_wq = rz::mul(adj_y, rz::quat_inverse(r)) * (dt * 0.5f);
  adj_w = adj_w + vec3(adj_wq.x, adj_wq.y, adj_wq.z);
  adj_dt += 0.5f * (dq.x * adj_y.x + dq.y * adj_y.y + dq.z * adj_y.z + dq.w * adj_y.w);
}

// The adjoint of jcalc_integrate: reads the adjoints of the written entries of q_new and
// qd_new and accumulates into those of q, qd, qdd, X_c, the centre of mass and dt.
inline void adj_jcalc_integrate(int32_t parent, const transform& x_c, const vec3& com, int32_t type,
                                const kernel_array<float>& joint_q,
                                const kernel_array<float>& joint_qd,
                                const kernel_array<float>& joint_qdd, int32_t c, int32_t d,
                                int32_t lin, int32_t ang, float dt,
                                const kernel_array<float>& adj_q, const kernel_array<float>& adj_qd,
                                const kernel_array<float>& adj_qdd, transform& adj_x_c,
                                vec3& adj_com, float& adj_dt,
                                const std::function<float(bool, int32_t)>& taken) {
  auto vec_at = [](const auto& a, int32_t s) { return vec3(at(a, s), at(a, s + 1), at(a, s + 2)); };
  auto add = [](const kernel_array<float>& a, int32_t i, float v) {
    if (has_data(a)) at(a, i) += v;
  };
  auto add_vec = [&](const kernel_array<float>& a, int32_t s, const vec3& v) {
    for (int32_t k = 0; k < 3; ++k) add(a, s + k, v[static_cast<unsigned>(k)]);
  };
  auto add_quat = [&](const kernel_array<float>& a, int32_t s, const quat& q) {
    for (int32_t k = 0; k < 4; ++k) add(a, s + k, q[static_cast<unsigned>(k)]);
  };
  // Adjoints of the stored entries (taken, in reverse order of the stores).
  auto g_qd = [&](int32_t i) { return taken(false, i); };
  auto g_q = [&](int32_t i) { return taken(true, i); };
  auto g_vec = [&](bool pos, int32_t s) {
    vec3 v;
    for (int32_t k = 2; k >= 0; --k) v[static_cast<unsigned>(k)] = taken(pos, s + k);
    return v;
  };
  auto g_quat = [&](int32_t s) {
    quat q;
    for (int32_t k = 3; k >= 0; --k) q[static_cast<unsigned>(k)] = taken(true, s + k);
    return q;
  };
  auto scalar = [&](int32_t qi, int32_t di) {
    const float qd1 = at(joint_qd, di) + dt * at(joint_qdd, di);
    const float gq = g_q(qi);
    const float gv = g_qd(di) + dt * gq;
    add(adj_q, qi, gq);
    add(adj_qd, di, gv);
    add(adj_qdd, di, dt * gv);
    adj_dt += qd1 * gq + at(joint_qdd, di) * gv;
  };
  switch (type) {
    case kPrismatic:
    case kRevolute:
      scalar(c, d);
      return;
    case kD6:
      for (int32_t k = lin + ang - 1; k >= 0; --k) scalar(c + k, d + k);
      return;
    case kBall: {
      const vec3 alpha = vec_at(joint_qdd, d);
      const vec3 w1 = vec_at(joint_qd, d) + alpha * dt;
      const quat r(at(joint_q, c), at(joint_q, c + 1), at(joint_q, c + 2), at(joint_q, c + 3));
      vec3 gw = g_vec(false, d);
      quat adj_r;
      adj_integrate_rotation(r, w1, dt, g_quat(c), adj_r, gw, adj_dt);
      add_quat(adj_q, c, adj_r);
      add_vec(adj_qd, d, gw);
      add_vec(adj_qdd, d, gw * dt);
      adj_dt += rz::dot(alpha, gw);
      return;
    }
    case kFree:
    case kDistance: {
      const vec3 v = vec_at(joint_qd, d), w = vec_at(joint_qd, d + 3);
      const vec3 a = vec_at(joint_qdd, d), alpha = vec_at(joint_qdd, d + 3);
      const vec3 p = vec_at(joint_q, c);
      const quat r(at(joint_q, c + 3), at(joint_q, c + 4), at(joint_q, c + 5), at(joint_q, c + 6));
      const vec3 w1 = w + alpha * dt;
      if (parent >= 0) {
        const vec3 v1 = v + a * dt;
        vec3 gw1 = g_vec(false, d + 3), gv1 = g_vec(false, d);
        quat adj_r;
        adj_integrate_rotation(r, w1, dt, g_quat(c + 3), adj_r, gw1, adj_dt);
        const vec3 gp = g_vec(true, c);
        add_vec(adj_q, c, gp + rz::cross(gp, w1) * dt);
        gv1 = gv1 + gp * dt;
        gw1 = gw1 + rz::cross(p, gp) * dt;
        adj_dt += rz::dot(v1 + rz::cross(w1, p), gp);
        add_quat(adj_q, c + 3, adj_r);
        add_vec(adj_qd, d, gv1);
        add_vec(adj_qdd, d, gv1 * dt);
        add_vec(adj_qd, d + 3, gw1);
        add_vec(adj_qdd, d + 3, gw1 * dt);
        adj_dt += rz::dot(a, gv1) + rz::dot(alpha, gw1);
        return;
      }
      // Forward values.
      const vec3 x = rz::quat_rotate_inv(x_c.q, com - x_c.p);
      const vec3 c0 = p + rz::quat_rotate(r, x);
      const vec3 v_c = v + rz::cross(w, c0);
      const vec3 acc = a + rz::cross(alpha, c0) + rz::cross(w, v_c);
      const vec3 v_c1 = v_c + acc * dt;
      const vec3 c1 = c0 + v_c1 * dt;
      const quat r1 = integrate_rotation(r, w1, dt);
      // Stores: p' = c1 - R(r1) x, r1, v' = v_c1 - w1 x c1, w1.
      vec3 gw1 = g_vec(false, d + 3);
      const vec3 gv = g_vec(false, d);
      vec3 gv_c1 = gv, gc1 = rz::cross(w1, gv);
      gw1 = gw1 - rz::cross(c1, gv);
      quat g_r1 = g_quat(c + 3);
      const vec3 gp = g_vec(true, c);
      gc1 = gc1 + gp;
      vec3 gx;
      adj_quat_rotate(r1, x, -gp, g_r1, gx);
      quat adj_r;
      adj_integrate_rotation(r, w1, dt, g_r1, adj_r, gw1, adj_dt);
      // c1 = c0 + dt v_c1
      vec3 gc0 = gc1;
      gv_c1 = gv_c1 + gc1 * dt;
      adj_dt += rz::dot(v_c1, gc1);
      // v_c1 = v_c + dt (a + alpha x c0 + w x v_c)
      vec3 gv_c = gv_c1 + rz::cross(gv_c1 * dt, w);  // d(w x v_c)/dv_c^T g = g x w
      const vec3 ga = gv_c1 * dt;
      vec3 galpha = rz::cross(c0, ga);
      gc0 = gc0 + rz::cross(ga, alpha);
      vec3 gw = rz::cross(v_c, ga);
      adj_dt += rz::dot(acc, gv_c1);
      // w1 = w + dt alpha
      gw = gw + gw1;
      galpha = galpha + gw1 * dt;
      adj_dt += rz::dot(alpha, gw1);
      // v_c = v + w x c0
      const vec3 gvv = gv_c;
      gw = gw + rz::cross(c0, gv_c);
      gc0 = gc0 + rz::cross(gv_c, w);
      // c0 = p + R(r) x
      add_vec(adj_q, c, gc0);
      rz::quatf g_r0 = adj_r;
      adj_quat_rotate(r, x, gc0, g_r0, gx);
      add_quat(adj_q, c + 3, g_r0);
      add_vec(adj_qd, d, gvv);
      add_vec(adj_qdd, d, ga);
      add_vec(adj_qd, d + 3, gw);
      add_vec(adj_qdd, d + 3, galpha);
      // x = R(q_c)^-1 (com - p_c)
      const vec3 g_rel = rz::quat_rotate(x_c.q, gx);
      adj_com = adj_com + g_rel;
      adj_x_c.p = adj_x_c.p - g_rel;
      quat adj_qi;
      vec3 unused;
      adj_quat_rotate(rz::quat_inverse(x_c.q), com - x_c.p, gx, adj_qi, unused);
      adj_x_c.q = adj_x_c.q + rz::quat_inverse(adj_qi);
      return;
    }
    default:
      return;
  }
}

// ---- the stages of a step, joint by joint and articulation by articulation ----
// The kernels run them over their launch index; the solver's single-pass step runs them in turn
// for one articulation.

// Forward kinematics of joints [start, end): body_q and body_q_com of each child.
inline void rigid_fk_articulation(
    int32_t start, int32_t end, const array_of<int32_t> auto& joint_type,
    const array_of<int32_t> auto& joint_parent, const array_of<int32_t> auto& joint_child,
    const array_of<int32_t> auto& joint_q_start, const array_of<int32_t> auto& joint_qd_start,
    const array_of<float> auto& joint_q, const array_of<transform> auto& joint_X_p,
    const array_of<transform> auto& joint_X_c, const array_of<transform> auto& body_com_transform,
    const array_of<vec3> auto& joint_axis, const array_of<int32_t> auto& joint_dof_dim,
    const array_of<transform> auto& body_q, const array_of<transform> auto& body_q_com) {
  for (int32_t j = start; j < end; ++j) {
    compute_link_transform(j, joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                           joint_q, joint_X_p, joint_X_c, body_com_transform, joint_axis,
                           joint_dof_dim, body_q, body_q_com);
  }
}

// The outward pass of inverse dynamics over joints [start, end), about the centre of mass of a
// FREE or DISTANCE root's child (else the world origin).
inline void rigid_id_articulation(
    int32_t start, int32_t end, const array_of<int32_t> auto& joint_type,
    const array_of<int32_t> auto& joint_parent, const array_of<int32_t> auto& joint_child,
    const array_of<int32_t> auto& joint_q_start, const array_of<int32_t> auto& joint_qd_start,
    const array_of<float> auto& joint_q, const array_of<float> auto& joint_qd,
    const array_of<float> auto& joint_qdd, const array_of<vec3> auto& joint_axis,
    const array_of<int32_t> auto& joint_dof_dim,
    const array_of<spatial_matrix> auto& body_spatial_inertia,
    const array_of<transform> auto& body_q, const array_of<transform> auto& body_q_com,
    const array_of<transform> auto& joint_X_p, const array_of<int32_t> auto& body_world,
    const array_of<vec3> auto& gravity, const array_of<spatial_vector> auto& body_velocity_com,
    const array_of<spatial_vector> auto& joint_motion_subspace,
    const array_of<vec3> auto& body_reference_point,
    const array_of<spatial_matrix> auto& body_spatial_inertia_world,
    const array_of<spatial_vector> auto& body_velocity,
    const array_of<spatial_vector> auto& body_bias_force,
    const array_of<spatial_vector> auto& body_acceleration) {
  vec3 origin;
  if (start < end && is_free_or_distance(at(joint_type, start))) {
    origin = at(body_q_com, at(joint_child, start)).p;
  }
  for (int32_t j = start; j < end; ++j) {
    compute_link_velocity(j, origin, joint_type, joint_parent, joint_child, joint_q_start,
                          joint_qd_start, joint_q, joint_qd, joint_qdd, joint_axis, joint_dof_dim,
                          body_spatial_inertia, body_q, body_q_com, joint_X_p, body_world, gravity,
                          body_velocity_com, joint_motion_subspace, body_reference_point,
                          body_spatial_inertia_world, body_velocity, body_bias_force,
                          body_acceleration);
  }
}

// The inward pass over joints [start, end): generalized forces tau from the bodies' inverse-
// dynamics forces, the external wrenches (torque about the centre of mass; overwritten with their
// negation about the articulation origin) and the joints' drives, limits, springs and damping.
// body_ft_s must start at zero.
inline void rigid_tau_articulation(
    int32_t start, int32_t end, const array_of<int32_t> auto& joint_type,
    const array_of<int32_t> auto& joint_parent, const array_of<int32_t> auto& joint_child,
    const array_of<int32_t> auto& joint_q_start, const array_of<int32_t> auto& joint_qd_start,
    const array_of<int32_t> auto& joint_target_q_start, const array_of<int32_t> auto& joint_dof_dim,
    const array_of<float> auto& joint_target_q, const array_of<float> auto& joint_target_qd,
    const array_of<float> auto& joint_q, const array_of<float> auto& joint_qd,
    const array_of<float> auto& joint_f, const array_of<float> auto& joint_target_ke,
    const array_of<float> auto& joint_target_kd, const array_of<float> auto& joint_limit_lower,
    const array_of<float> auto& joint_limit_upper, const array_of<float> auto& joint_limit_ke,
    const array_of<float> auto& joint_limit_kd, const array_of<float> auto& joint_damping,
    const array_of<float> auto& joint_stiffness, const array_of<float> auto& joint_rest_q,
    const array_of<spatial_vector> auto& joint_S_s, const array_of<transform> auto& body_q_com,
    const array_of<vec3> auto& body_articulation_origin,
    const array_of<spatial_vector> auto& body_f_s, const array_of<spatial_vector> auto& body_f_ext,
    const array_of<spatial_vector> auto& body_ft_s, const array_of<float> auto& tau) {
  for (int32_t j = end - 1; j >= start; --j) {
    const int32_t type = at(joint_type, j), p = at(joint_parent, j), c = at(joint_child, j);
    const int32_t q_start = at(joint_q_start, j), qd_start = at(joint_qd_start, j);
    const int32_t target_start = at(joint_target_q_start, j);
    const int32_t lin = at(joint_dof_dim, j, 0), ang = at(joint_dof_dim, j, 1);
    const vec3 r = at(body_q_com, c).p - at(body_articulation_origin, c);
    const spatial_vector ext = at(body_f_ext, c);
    const spatial_vector w = spatial(top(ext), bottom(ext) + rz::cross(r, top(ext)));
    at(body_f_ext, c) = -w;
    const spatial_vector f_s = at(body_f_s, c) + at(body_ft_s, c) - w;
    jcalc_tau(type, joint_target_ke, joint_target_kd, joint_limit_ke, joint_limit_kd, joint_damping,
              joint_stiffness, joint_rest_q, joint_S_s, joint_q, joint_qd, joint_f, joint_target_q,
              joint_target_qd, joint_limit_lower, joint_limit_upper, q_start, qd_start,
              target_start, lin, ang, f_s, tau);
    if (p >= 0) at(body_ft_s, p) = at(body_ft_s, p) + f_s;
  }
}

// What the integration of joint j reads besides the coordinate arrays.
struct IntegratedJoint {
  int32_t type, parent, child, c, d, lin, ang;
  transform x_c;
  vec3 com;
};
inline IntegratedJoint integrated_joint(
    int32_t j, const array_of<int32_t> auto& joint_type, const array_of<int32_t> auto& joint_parent,
    const array_of<int32_t> auto& joint_child, const array_of<int32_t> auto& joint_q_start,
    const array_of<int32_t> auto& joint_qd_start, const array_of<int32_t> auto& joint_dof_dim,
    const array_of<transform> auto& joint_X_c, const array_of<vec3> auto& body_com) {
  IntegratedJoint out{at(joint_type, j),       at(joint_parent, j),   at(joint_child, j),
                      at(joint_q_start, j),    at(joint_qd_start, j), at(joint_dof_dim, j, 0),
                      at(joint_dof_dim, j, 1), at(joint_X_c, j),      vec3()};
  out.com = at(body_com, out.child);
  return out;
}

// Semi-implicit Euler of joint j (see jcalc_integrate).
inline void integrate_joint(
    int32_t j, const array_of<int32_t> auto& joint_type, const array_of<int32_t> auto& joint_parent,
    const array_of<int32_t> auto& joint_child, const array_of<int32_t> auto& joint_q_start,
    const array_of<int32_t> auto& joint_qd_start, const array_of<int32_t> auto& joint_dof_dim,
    const array_of<transform> auto& joint_X_c, const array_of<vec3> auto& body_com,
    const array_of<float> auto& joint_q, const array_of<float> auto& joint_qd,
    const array_of<float> auto& joint_qdd, float dt, const array_of<float> auto& joint_q_new,
    const array_of<float> auto& joint_qd_new) {
  const IntegratedJoint g =
      integrated_joint(j, joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                       joint_dof_dim, joint_X_c, body_com);
  jcalc_integrate(g.parent, g.x_c, g.com, g.type, joint_q, joint_qd, joint_qdd, g.c, g.d, g.lin,
                  g.ang, dt, joint_q_new, joint_qd_new);
}

// Joint j's velocity between the public form (Sign 1 from internal, -1 to internal) of FREE and
// DISTANCE joints; other joints copy theirs.
template <int Sign>
inline void convert_joint_qd(
    int32_t j, const array_of<int32_t> auto& joint_type, const array_of<int32_t> auto& joint_parent,
    const array_of<int32_t> auto& joint_child, const array_of<int32_t> auto& joint_qd_start,
    const array_of<transform> auto& joint_X_p, const array_of<transform> auto& body_q,
    const array_of<vec3> auto& body_com, const array_of<float> auto& joint_qd_in,
    const array_of<float> auto& joint_qd_out) {
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  const int32_t type = at(joint_type, j);
  if (!is_free_or_distance(type)) {
    for (int32_t i = start; i < end; ++i) at(joint_qd_out, i) = at(joint_qd_in, i);
    return;
  }
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_child = at(body_q, child);
  const vec3 com = x_child.p + rz::quat_rotate(x_child.q, at(body_com, child));
  vec3 r;
  quat unused;
  free_joint_lever(j, parent, com, body_q, joint_X_p, r, unused);
  const vec3 v(at(joint_qd_in, start), at(joint_qd_in, start + 1), at(joint_qd_in, start + 2));
  const vec3 w(at(joint_qd_in, start + 3), at(joint_qd_in, start + 4), at(joint_qd_in, start + 5));
  const vec3 linear = free_joint_linear_velocity<Sign>(v, w, r);
  for (int32_t k = 0; k < 3; ++k) {
    at(joint_qd_out, start + k) = linear[static_cast<unsigned>(k)];
    at(joint_qd_out, start + 3 + k) = w[static_cast<unsigned>(k)];
  }
}

// FREE and DISTANCE joints take no public force in the internal form; the others keep theirs.
inline void convert_joint_f_public_to_internal(int32_t j, const array_of<int32_t> auto& joint_type,
                                               const array_of<int32_t> auto& joint_qd_start,
                                               const array_of<float> auto& joint_f_in,
                                               const array_of<float> auto& joint_f_out) {
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  const bool zero = is_free_or_distance(at(joint_type, j));
  for (int32_t i = start; i < end; ++i) at(joint_f_out, i) = zero ? 0.0f : at(joint_f_in, i);
}

// The public force of a FREE or DISTANCE joint acts as a body force on its child.
inline void accumulate_joint_f_to_body_force(int32_t j, const array_of<int32_t> auto& joint_type,
                                             const array_of<int32_t> auto& joint_child,
                                             const array_of<int32_t> auto& joint_qd_start,
                                             const array_of<float> auto& joint_f,
                                             const array_of<spatial_vector> auto& body_f) {
  if (!is_free_or_distance(at(joint_type, j))) return;
  const int32_t s = at(joint_qd_start, j), c = at(joint_child, j);
  spatial_vector f;
  for (int32_t k = 0; k < 6; ++k) f[static_cast<unsigned>(k)] = at(joint_f, s + k);
  at(body_f, c) = at(body_f, c) + f;
}

// One first-order step of a body pose from its public (centre-of-mass, world) twist.
inline transform integrate_body_pose_from_com_twist(const transform& x, const vec3& com,
                                                    const spatial_vector& twist, float dt) {
  const vec3 c = x.p + rz::quat_rotate(x.q, com);
  const vec3 w = bottom(twist);
  const quat delta = rz::mul(quat(w[0], w[1], w[2], 0.0f), x.q);
  const quat q1 = x.q + (delta * 0.5f) * dt;
  const float k = q1.x * q1.x + q1.y * q1.y + q1.z * q1.z + q1.w * q1.w;
  const quat q = k > 0.0f ? q1 * (1.0f / std::sqrt(k)) : quat::identity();
  return transform((c + top(twist) * dt) - rz::quat_rotate(q, com), q);
}

// ---- mimic joints ----

// A joint's degrees of freedom and where they land after reduction, with the gain.
struct MimicMap {
  bool follower;
  float gain;
  int32_t own, target, count;
};
inline MimicMap mimic_map(int32_t j, const i32a& joint_qd_start, const i32a& joint_mimic_joint,
                          const vec2a& joint_mimic_coeffs) {
  const int32_t leader = at(joint_mimic_joint, j);
  const bool follower = leader >= 0;
  const int32_t own = at(joint_qd_start, j);
  return {follower, follower ? at(joint_mimic_coeffs, j)[1] : 1.0f, own,
          follower ? at(joint_qd_start, leader) : own, at(joint_qd_start, j + 1) - own};
}

// ---- dense blocks ----

// The block-diagonal 6n x 6n matrix of the inertias of joints [joint_start, joint_start + n).
inline void spatial_mass(const kernel_array<spatial_matrix>& body_I_s, int32_t joint_start,
                         int32_t num_joints, int32_t m_start, const kernel_array<float>& M) {
  const int32_t n = 6 * num_joints;
  for (int32_t e = 0; e < num_joints; ++e) {
    const spatial_matrix inertia = at(body_I_s, joint_start + e);
    for (int32_t r = 0; r < 6; ++r) {
      for (int32_t c = 0; c < 6; ++c) {
        at(M, m_start + (6 * e + r) * n + 6 * e + c) =
            inertia(static_cast<unsigned>(r), static_cast<unsigned>(c));
      }
    }
  }
}

// Checks that elements [first, first + count) of a one-dimensional array exist, as the element
// accesses of a contiguous block would one by one.
template <class T>
inline void check_block(const kernel_array<T>& a, int32_t first, int32_t count,
                        uint32_t line = __builtin_LINE()) {
  if (count <= 0) return;
  at(a, first, line);
  at(a, first + count - 1, line);
  if (first < 0) _rz_assert("i >= 0 && i < arr.shape[0]", "ruzu/native/array", line);
}

// C = op(A) op(B), m x n with inner dimension p, each block row-major at its start. The blocks
// are checked once; the products then read the elements directly.
inline void dense_gemm(int32_t m, int32_t n, int32_t p, bool transpose_a, bool transpose_b,
                       int32_t a_start, int32_t b_start, int32_t c_start,
                       const kernel_array<float>& a, const kernel_array<float>& b,
                       const kernel_array<float>& c) {
  if (m <= 0 || n <= 0) return;
  check_block(a, a_start, m * p);
  check_block(b, b_start, p * n);
  check_block(c, c_start, m * n);
  constexpr int32_t kDense = sizeof(float);
  const float* ap = a.address(a_start);
  const float* bp = b.address(b_start);
  float* cp = c.address(c_start);
  const auto apart = [cp, cm = int64_t(m) * n](const float* x, int64_t count) {
    return cp + cm <= x || x + count <= cp;
  };
  if (a.strides[0] == kDense && b.strides[0] == kDense && c.strides[0] == kDense &&
      apart(ap, int64_t(m) * p) && apart(bp, int64_t(p) * n)) {
    // Row by row, each element summing its terms in the order of k as below; the zero entries of
    // op(A) (most of a tree's Jacobian) add nothing and are skipped.
    for (int32_t i = 0; i < m; ++i) {
      float* ci = cp + int64_t(i) * n;
      for (int32_t j = 0; j < n; ++j) ci[j] = 0.0f;
      for (int32_t k = 0; k < p; ++k) {
        const float av = transpose_a ? ap[int64_t(k) * m + i] : ap[int64_t(i) * p + k];
        if (av == 0.0f) continue;
        if (transpose_b) {
          for (int32_t j = 0; j < n; ++j) ci[j] = ci[j] + av * bp[int64_t(j) * p + k];
        } else {
          const float* bk = bp + int64_t(k) * n;
          for (int32_t j = 0; j < n; ++j) ci[j] = ci[j] + av * bk[j];
        }
      }
    }
    return;
  }
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (int32_t k = 0; k < p; ++k) {
        const float av = transpose_a ? a[a_start + k * m + i] : a[a_start + i * p + k];
        const float bv = transpose_b ? b[b_start + j * p + k] : b[b_start + k * n + j];
        sum = sum + av * bv;
      }
      c[c_start + i * n + j] = sum;
    }
  }
}

// Whether a one-dimensional array's elements lie next to one another.
template <class T>
inline bool is_contiguous(const kernel_array<T>& a) {
  return a.ndim == 1 && a.strides[0] == sizeof(T);
}

// Left-looking Cholesky of the n x n block with `regularization` added to the diagonal. The
// blocks are checked once where they are contiguous; the loops then read them directly.
inline void dense_cholesky(int32_t n, const kernel_array<float>& a,
                           const kernel_array<float>& regularization, int32_t a_start,
                           int32_t regularization_start, const kernel_array<float>& l) {
  if (n > 0 && is_contiguous(a) && is_contiguous(l) && is_contiguous(regularization)) {
    check_block(a, a_start, n * n);
    check_block(regularization, regularization_start, n);
    check_block(l, a_start, n * n);
    const float* ap = a.address(a_start);
    const float* rp = regularization.address(regularization_start);
    float* lp = l.address(a_start);
    for (int32_t j = 0; j < n; ++j) {
      const float* lj = lp + int64_t(j) * n;
      float s = ap[int64_t(j) * n + j] + rp[j];
      for (int32_t k = 0; k < j; ++k) s = s - lj[k] * lj[k];
      const float d = std::sqrt(s);
      const float r = 1.0f / d;
      lp[int64_t(j) * n + j] = d;
      for (int32_t i = j + 1; i < n; ++i) {
        const float* li = lp + int64_t(i) * n;
        float t = ap[int64_t(i) * n + j];
        for (int32_t k = 0; k < j; ++k) t = t - li[k] * lj[k];
        lp[int64_t(i) * n + j] = r * t;
      }
    }
    return;
  }
  for (int32_t j = 0; j < n; ++j) {
    float s = at(a, a_start + j * n + j) + at(regularization, regularization_start + j);
    for (int32_t k = 0; k < j; ++k) {
      const float v = at(l, a_start + j * n + k);
      s = s - v * v;
    }
    const float d = std::sqrt(s);
    const float r = 1.0f / d;
    at(l, a_start + j * n + j) = d;
    for (int32_t i = j + 1; i < n; ++i) {
      float t = at(a, a_start + i * n + j);
      for (int32_t k = 0; k < j; ++k)
        t = t - at(l, a_start + i * n + k) * at(l, a_start + j * n + k);
      at(l, a_start + i * n + j) = r * t;
    }
  }
}

// Solves L L^T x = b for one block (b and x may be the same array), directly on contiguous
// blocks checked once.
inline void dense_subs(int32_t n, int32_t l_start, int32_t b_start, const kernel_array<float>& l,
                       const kernel_array<float>& b, const kernel_array<float>& x) {
  if (n > 0 && is_contiguous(l) && is_contiguous(b) && is_contiguous(x)) {
    check_block(b, b_start, n);
    check_block(l, l_start, n * n);
    check_block(x, b_start, n);
    const float* lp = l.address(l_start);
    const float* bp = b.address(b_start);
    float* xp = x.address(b_start);
    for (int32_t i = 0; i < n; ++i) {
      const float* li = lp + int64_t(i) * n;
      float s = bp[i];
      for (int32_t j = 0; j < i; ++j) s = s - li[j] * xp[j];
      xp[i] = s / li[i];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
      float s = xp[i];
      for (int32_t j = i + 1; j < n; ++j) s = s - lp[int64_t(j) * n + i] * xp[j];
      xp[i] = s / lp[int64_t(i) * n + i];
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    float s = at(b, b_start + i);
    for (int32_t j = 0; j < i; ++j) s = s - at(l, l_start + i * n + j) * at(x, b_start + j);
    at(x, b_start + i) = s / at(l, l_start + i * n + i);
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    float s = at(x, b_start + i);
    for (int32_t j = i + 1; j < n; ++j) s = s - at(l, l_start + j * n + i) * at(x, b_start + j);
    at(x, b_start + i) = s / at(l, l_start + i * n + i);
  }
}

// The adjoint of the dense solve: g = (L L^T)^-1 adj_x into adj_b, -g x^T into adj_L and adj_H.
inline void adj_dense_solve(int32_t n, int32_t l_start, int32_t b_start,
                            const kernel_array<float>& l, const kernel_array<float>& x,
                            const kernel_array<float>& tmp, const kernel_array<float>& adj_h,
                            const kernel_array<float>& adj_l, const kernel_array<float>& adj_b,
                            const kernel_array<float>& adj_x) {
  if (!has_data(tmp) || !has_data(adj_x) || !has_data(adj_h) || !has_data(adj_l)) return;
  for (int32_t i = 0; i < n; ++i) at(tmp, b_start + i) = 0.0f;
  dense_subs(n, l_start, b_start, l, adj_x, tmp);
  if (has_data(adj_b)) {
    for (int32_t i = 0; i < n; ++i) at(adj_b, b_start + i) += at(tmp, b_start + i);
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      at(adj_l, l_start + i * n + j) += (0.0f - at(tmp, b_start + i)) * at(x, b_start + j);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      at(adj_h, l_start + i * n + j) += (0.0f - at(tmp, b_start + i)) * at(x, b_start + j);
    }
  }
}

// The runtime's min and max on floats: a NaN operand is ignored.
inline float min_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
inline float max_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

}  // namespace rirura::native_kernels
