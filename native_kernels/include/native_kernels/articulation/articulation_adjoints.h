// Reverse-mode adjoints of the spatial algebra and joint functions that the adjoint entries of
// the articulated-body kernels share. Each adds the derivative of its forward, as evaluated, into
// the adjoints it is given and never overwrites them; the adjoint of a result is only read.
//
// Sections: values and array adjoints; rotations; D6 rotational axes; twists, cross products and
// spatial inertia; joint transforms and velocities.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "native_kernels/articulation/articulation_math.h"

namespace rirura::native_kernels {

// ---- values and array adjoints ----

// The zero of an element type (a default transform is the identity, not zero).
template <class T>
T zero_value() {
  if constexpr (std::is_same_v<T, transform>) {
    return transform(vec3(), quat(0, 0, 0, 0));
  } else {
    return T{};
  }
}

// The adjoint of an atomic add into element i: read from the adjoint array (else the array's
// gradient), never cleared.
template <class T>
T atomic_add_adjoint(const kernel_array<T>& array, const kernel_array<T>& adjoint, int32_t i) {
  if (has_data(adjoint)) return at(adjoint, i);
  if (array.grad != nullptr) return at(array.grad_view(), i);
  return T{};
}

// A transform adjoint carrying only a position part.
inline transform position_adjoint(const vec3& p) {
  transform t = zero_value<transform>();
  t.p = p;
  return t;
}

// c = a x b: adj_a += b x g, adj_b += g x a.
inline void adj_cross(const vec3& a, const vec3& b, const vec3& g, vec3& adj_a, vec3& adj_b) {
  adj_a += rz::cross(b, g);
  adj_b += rz::cross(g, a);
}

// ---- rotations ----

// rotate_inv(q, v) = rotate(conj(q), v).
inline void adj_quat_rotate_inv(const quat& q, const vec3& v, const vec3& g, quat& adj_q,
                                vec3& adj_v) {
  quat adj_conj(0, 0, 0, 0);
  adj_quat_rotate(rz::quat_inverse(q), v, g, adj_conj, adj_v);
  adj_q = adj_q + rz::quat_inverse(adj_conj);
}

// axis_angle(a, t) = (a sin(t/2), cos(t/2)).
inline void adj_axis_angle(const vec3& a, float t, const quat& g, vec3& adj_a, float& adj_t) {
  const float s = std::sin(t * 0.5f), c = std::cos(t * 0.5f);
  const vec3 gv(g.x, g.y, g.z);
  adj_a += gv * s;
  adj_t += (rz::dot(gv, a) * c - g.w * s) * 0.5f;
}

// The columns of quat_to_matrix(q) are rotate(q, e_j).
inline void adj_quat_to_matrix(const quat& q, const mat33& g, quat& adj_q) {
  for (unsigned j = 0; j < 3; ++j) {
    vec3 e, unused;
    e[j] = 1.0f;
    adj_quat_rotate(q, e, vec3(g(0, j), g(1, j), g(2, j)), adj_q, unused);
  }
}

// The adjoint of quat_from_matrix along the branch its tests take: the normalisation first, then
// the branch's four formulas with the square root and its reciprocal as functions of the
// diagonal (a zero or NaN length passes g = 0, which still carries NaN partial derivatives).
inline void adj_quat_from_matrix(const mat33& m, mat33& adj_m, const quat& adj_r) {
  struct Bracket {
    unsigned component;
    unsigned r0, c0, r1, c1;
    float sign1;  // the first element enters with +1, the second with sign1
  };
  struct Branch {
    unsigned diagonal_component;
    float sigma[3];
    Bracket brackets[3];
  };
  static constexpr Branch kTrace{
      3, {1, 1, 1}, {{0, 2, 1, 1, 2, -1}, {1, 0, 2, 2, 0, -1}, {2, 1, 0, 0, 1, -1}}};
  static constexpr Branch kFirst{
      0, {1, -1, -1}, {{1, 0, 1, 1, 0, 1}, {2, 2, 0, 0, 2, 1}, {3, 2, 1, 1, 2, -1}}};
  static constexpr Branch kSecond{
      1, {-1, 1, -1}, {{0, 0, 1, 1, 0, 1}, {2, 1, 2, 2, 1, 1}, {3, 0, 2, 2, 0, -1}}};
  static constexpr Branch kThird{
      2, {-1, -1, 1}, {{0, 2, 0, 0, 2, 1}, {1, 1, 2, 2, 1, 1}, {3, 1, 0, 0, 1, -1}}};
  const float tr = (m(0, 0) + m(1, 1)) + m(2, 2);
  const Branch* branch = &kTrace;
  float radicand = tr + 1.0f;
  if (!(tr >= 0.0f)) {
    unsigned i = 0;
    if (m(1, 1) > m(0, 0)) i = 1;
    if (m(2, 2) > m(i, i)) i = 2;
    const Branch* branches[3] = {&kFirst, &kSecond, &kThird};
    branch = branches[i];
    const unsigned o1 = (i + 1) % 3, o2 = (i + 2) % 3;
    radicand = m(i, i) -
               (m(std::min(o1, o2), std::min(o1, o2)) + m(std::max(o1, o2), std::max(o1, o2))) +
               1.0f;
  }
  const float s = std::sqrt(radicand), h = 0.5f / s;
  quat q(0, 0, 0, 0);
  q[branch->diagonal_component] = 0.5f * s;
  float bracket[3];
  for (unsigned b = 0; b < 3; ++b) {
    const Bracket& k = branch->brackets[b];
    bracket[b] = m(k.r0, k.c0) + k.sign1 * m(k.r1, k.c1);
    q[k.component] = h * bracket[b];
  }
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  quat g(0, 0, 0, 0);
  if (n > 0.0f) {
    const float k = 1.0f / std::sqrt(n);
    const float qg = q.x * adj_r.x + q.y * adj_r.y + q.z * adj_r.z + q.w * adj_r.w;
    g = adj_r * k - q * (k * k * k * qg);
  }
  for (unsigned i = 0; i < 3; ++i) {
    const float sigma = branch->sigma[i];
    float d = sigma * 0.5f * h * g[branch->diagonal_component];
    for (unsigned b = 0; b < 3; ++b) {
      d += -sigma * 2.0f * h * h * h * bracket[b] * g[branch->brackets[b].component];
    }
    adj_m(i, i) += d;
  }
  for (const Bracket& k : branch->brackets) {
    adj_m(k.r0, k.c0) += h * g[k.component];
    adj_m(k.r1, k.c1) += k.sign1 * h * g[k.component];
  }
}

// ---- D6 rotational axes ----

inline void adj_transform_2d_rotational_axes(const vec3& axis_0, const vec3& axis_1, float q0,
                                             const vec3& adj_out_0, const vec3& adj_out_1,
                                             vec3& adj_axis_0, vec3& adj_axis_1, float& adj_q0) {
  const vec3 c = rz::cross(axis_0, axis_1);
  mat33 m;
  for (unsigned i = 0; i < 3; ++i) {
    m(i, 0) = axis_0[i];
    m(i, 1) = axis_1[i];
    m(i, 2) = c[i];
  }
  const quat r_off = rz::quat_from_matrix(m);
  const vec3 ex(1, 0, 0), ey(0, 1, 0);
  const vec3 out_0 = rz::quat_rotate(r_off, ex);
  const vec3 u = rz::quat_rotate(r_off, ey);
  const quat turn = axis_angle(out_0, q0);
  quat adj_turn(0, 0, 0, 0), adj_off(0, 0, 0, 0);
  vec3 adj_u, adj_o0 = adj_out_0, unused;
  adj_quat_rotate(turn, u, adj_out_1, adj_turn, adj_u);
  adj_axis_angle(out_0, q0, adj_turn, adj_o0, adj_q0);
  adj_quat_rotate(r_off, ey, adj_u, adj_off, unused);
  adj_quat_rotate(r_off, ex, adj_o0, adj_off, unused);
  mat33 adj_m;
  adj_quat_from_matrix(m, adj_m, adj_off);
  const vec3 adj_c(adj_m(0, 2), adj_m(1, 2), adj_m(2, 2));
  adj_axis_0 += vec3(adj_m(0, 0), adj_m(1, 0), adj_m(2, 0));
  adj_axis_1 += vec3(adj_m(0, 1), adj_m(1, 1), adj_m(2, 1));
  adj_cross(axis_0, axis_1, adj_c, adj_axis_0, adj_axis_1);
}

inline void adj_transform_3d_rotational_axes(const vec3& axis_0, const vec3& axis_1,
                                             const vec3& axis_2, float q0, float q1,
                                             const vec3& adj_out_0, const vec3& adj_out_1,
                                             const vec3& adj_out_2, vec3& adj_axis_0,
                                             vec3& adj_axis_1, vec3& adj_axis_2, float& adj_q0,
                                             float& adj_q1) {
  const quat r0 = axis_angle(axis_0, q0);
  const vec3 out_1 = rz::quat_rotate(r0, axis_1);
  const quat r1 = axis_angle(out_1, q1);
  const quat r10 = rz::mul(r1, r0);
  quat adj_r10(0, 0, 0, 0), adj_r1(0, 0, 0, 0), adj_r0(0, 0, 0, 0);
  adj_quat_rotate(r10, axis_2, adj_out_2, adj_r10, adj_axis_2);
  adj_quat_mul(r1, r0, adj_r10, adj_r1, adj_r0);
  vec3 adj_o1 = adj_out_1;
  adj_axis_angle(out_1, q1, adj_r1, adj_o1, adj_q1);
  adj_quat_rotate(r0, axis_1, adj_o1, adj_r0, adj_axis_1);
  adj_axis_0 += adj_out_0;
  adj_axis_angle(axis_0, q0, adj_r0, adj_axis_0, adj_q0);
}

// The adjoint of d6_rotation (rotation and angular velocity of a D6 joint's angular axes) into
// the axes, angles and, when joint_qd is given, the rates.
inline void adj_d6_rotation(const kernel_array<vec3>& joint_axis,
                            const kernel_array<float>& joint_q, const kernel_array<float>* joint_qd,
                            int32_t axis_start, int32_t q_start, int32_t lin, int32_t ang,
                            const quat& adj_rotation, const vec3& adj_omega,
                            const kernel_array<vec3>& adj_axis, const kernel_array<float>& adj_q,
                            const kernel_array<float>* adj_qd) {
  if (ang < 1 || ang > 3) return;
  const int32_t a0 = axis_start + lin, c0 = q_start + lin;
  vec3 b[3], axes[3], adj_axes[3], adj_b[3];
  float s[3] = {0, 0, 0}, rates[3] = {0, 0, 0}, adj_s[3] = {0, 0, 0};
  for (int32_t k = 0; k < ang; ++k) {
    b[k] = at(joint_axis, a0 + k);
    s[k] = at(joint_q, c0 + k);
    if (joint_qd) rates[k] = at(*joint_qd, a0 + k);
  }
  if (ang == 1) {
    axes[0] = b[0];
  } else if (ang == 2) {
    transform_2d_rotational_axes(b[0], b[1], s[0], axes[0], axes[1]);
  } else {
    transform_3d_rotational_axes(b[0], b[1], b[2], s[0], s[1], axes[0], axes[1], axes[2]);
  }
  // omega = sum of axes[k] rates[k]
  for (int32_t k = ang - 1; k >= 0; --k) {
    adj_axes[k] = adj_omega * rates[k];
    if (joint_qd) add_read_adjoint(*joint_qd, *adj_qd, a0 + k, rz::dot(adj_omega, axes[k]));
  }
  // rotation = aa(axes[ang-1]) x ... x aa(axes[0]), the product formed from the left
  quat factors[3], prefix[3];
  for (int32_t k = 0; k < ang; ++k) factors[k] = axis_angle(axes[k], s[k]);
  prefix[ang - 1] = factors[ang - 1];
  for (int32_t k = ang - 2; k >= 0; --k) prefix[k] = rz::mul(prefix[k + 1], factors[k]);
  quat adj_prefix = adj_rotation;
  for (int32_t k = 0; k < ang; ++k) {
    quat adj_factor = adj_prefix;
    if (k < ang - 1) {
      quat adj_left(0, 0, 0, 0);
      adj_factor = quat(0, 0, 0, 0);
      adj_quat_mul(prefix[k + 1], factors[k], adj_prefix, adj_left, adj_factor);
      adj_prefix = adj_left;
    }
    adj_axis_angle(axes[k], s[k], adj_factor, adj_axes[k], adj_s[k]);
  }
  if (ang == 1) {
    adj_b[0] = adj_axes[0];
  } else if (ang == 2) {
    adj_transform_2d_rotational_axes(b[0], b[1], s[0], adj_axes[0], adj_axes[1], adj_b[0], adj_b[1],
                                     adj_s[0]);
  } else {
    adj_transform_3d_rotational_axes(b[0], b[1], b[2], s[0], s[1], adj_axes[0], adj_axes[1],
                                     adj_axes[2], adj_b[0], adj_b[1], adj_b[2], adj_s[0], adj_s[1]);
  }
  for (int32_t k = ang - 1; k >= 0; --k) {
    add_read_adjoint(joint_axis, adj_axis, a0 + k, adj_b[k]);
    add_read_adjoint(joint_q, adj_q, c0 + k, adj_s[k]);
  }
}

// ---- twists, cross products and spatial inertia ----

// transform_twist(x, s) = (R l + p x R w, R w) for s = (l, w).
inline void adj_transform_twist(const transform& x, const spatial_vector& s,
                                const spatial_vector& g, transform& adj_x, spatial_vector& adj_s) {
  const vec3 w = rz::quat_rotate(x.q, bottom(s));
  const vec3 g_l = top(g);
  const vec3 g_w = bottom(g) + rz::cross(g_l, x.p);
  adj_x.p += rz::cross(w, g_l);
  vec3 adj_l = top(adj_s), adj_w = bottom(adj_s);
  adj_quat_rotate(x.q, top(s), g_l, adj_x.q, adj_l);
  adj_quat_rotate(x.q, bottom(s), g_w, adj_x.q, adj_w);
  adj_s = spatial(adj_l, adj_w);
}

// v x_m u = (v_w x u_l + v_l x u_w, v_w x u_w).
inline void adj_cross_motion(const spatial_vector& v, const spatial_vector& u,
                             const spatial_vector& g, spatial_vector& adj_v,
                             spatial_vector& adj_u) {
  vec3 vl = top(adj_v), vw = bottom(adj_v), ul = top(adj_u), uw = bottom(adj_u);
  adj_cross(bottom(v), top(u), top(g), vw, ul);
  adj_cross(top(v), bottom(u), top(g), vl, uw);
  adj_cross(bottom(v), bottom(u), bottom(g), vw, uw);
  adj_v = spatial(vl, vw);
  adj_u = spatial(ul, uw);
}

// v x_f f = (v_w x f_l, v_w x f_w + v_l x f_l).
inline void adj_cross_force(const spatial_vector& v, const spatial_vector& f,
                            const spatial_vector& g, spatial_vector& adj_v, spatial_vector& adj_f) {
  vec3 vl = top(adj_v), vw = bottom(adj_v), fl = top(adj_f), fw = bottom(adj_f);
  adj_cross(bottom(v), top(f), top(g), vw, fl);
  adj_cross(bottom(v), bottom(f), bottom(g), vw, fw);
  adj_cross(top(v), top(f), bottom(g), vl, fl);
  adj_v = spatial(vl, vw);
  adj_f = spatial(fl, fw);
}

// y = A x: adj_A += g x^T, adj_x += A^T g.
inline void adj_mul(const spatial_matrix& a, const spatial_vector& x, const spatial_vector& g,
                    spatial_matrix& adj_a, spatial_vector& adj_x) {
  adj_a = adj_a + rz::outer(g, x);
  adj_x += g * a;
}

// The vector whose cross-product matrix has the adjoint g.
inline vec3 adj_skew(const mat33& g) {
  return vec3(g(2, 1) - g(1, 2), g(0, 2) - g(2, 0), g(1, 0) - g(0, 1));
}

// The adjoint of transform_spatial_inertia along the form its test took (the closed body form or
// the general product T^T I T).
inline void adj_transform_spatial_inertia(const transform& t, const spatial_matrix& inertia,
                                          const spatial_matrix& g, transform& adj_t,
                                          spatial_matrix& adj_inertia) {
  const mat33 rot = rz::quat_to_matrix(t.q);
  const mat33 a = block3(inertia, 0, 0), b = block3(inertia, 0, 3), c = block3(inertia, 3, 0);
  const mat33 d = block3(inertia, 3, 3);
  const float m = a(0, 0);
  const bool body_form = is_body_form(a, b, c);
  const mat33 g00 = block3(g, 0, 0), g01 = block3(g, 0, 3), g10 = block3(g, 3, 0);
  const mat33 g11 = block3(g, 3, 3);
  mat33 adj_rot;
  if (body_form) {
    // [[m 1, -m cx], [m cx, R D R^T - m cx cx]] with cx = skew(t.p)
    const mat33 cx = rz::skew(t.p), cxt = rz::transpose(cx);
    float adj_m = 0.0f;
    for (unsigned i = 0; i < 3; ++i) {
      adj_m += g00(i, i);
      for (unsigned j = 0; j < 3; ++j) {
        adj_m += (g10(i, j) - g01(i, j)) * cx(i, j);
        adj_m -= g11(i, j) * (cx * cx)(i, j);
      }
    }
    const mat33 adj_cx = (g10 - g01) * m - (g11 * cxt + cxt * g11) * m;
    adj_t.p += adj_skew(adj_cx);
    adj_rot = g11 * rot * rz::transpose(d) + rz::transpose(g11) * rot * d;
    const mat33 adj_d = rz::transpose(rot) * g11 * rot;
    adj_inertia(0, 0) += adj_m;
    set_block3(adj_inertia, 3, 3, block3(adj_inertia, 3, 3) + adj_d);
  } else {
    // T^T I T with T = [[R', S], [0, R']], R' = R^T, S = skew(p') R', p' = -rotate_inv(q, t.p)
    const mat33 rt = rz::transpose(rot);
    const vec3 p = -rz::quat_rotate_inv(t.q, t.p);
    const mat33 k = rz::skew(p), s = k * rt;
    spatial_matrix big;
    set_block3(big, 0, 0, rt);
    set_block3(big, 0, 3, s);
    set_block3(big, 3, 3, rt);
    const spatial_matrix big_t = rz::transpose(big);
    adj_inertia = adj_inertia + big * g * big_t;
    const spatial_matrix adj_big =
        inertia * big * rz::transpose(g) + rz::transpose(inertia) * big * g;
    const mat33 adj_s = block3(adj_big, 0, 3);
    const mat33 adj_rt = block3(adj_big, 0, 0) + block3(adj_big, 3, 3) + rz::transpose(k) * adj_s;
    const vec3 adj_p = adj_skew(adj_s * rz::transpose(rt));
    adj_quat_rotate_inv(t.q, t.p, -adj_p, adj_t.q, adj_t.p);
    adj_rot = rz::transpose(adj_rt);
  }
  adj_quat_to_matrix(t.q, adj_rot, adj_t.q);
}

// ---- joint transforms and velocities ----

// The adjoint of jcalc_transform into the joint's axes and coordinates.
inline void adj_jcalc_transform(int32_t type, const kernel_array<vec3>& joint_axis,
                                int32_t axis_start, int32_t lin, int32_t ang,
                                const kernel_array<float>& joint_q, int32_t q_start,
                                const transform& g, const kernel_array<vec3>& adj_axis,
                                const kernel_array<float>& adj_q) {
  auto add_q = [&](int32_t i, float v) { add_read_adjoint(joint_q, adj_q, i, v); };
  auto add_axis = [&](int32_t i, const vec3& v) { add_read_adjoint(joint_axis, adj_axis, i, v); };
  auto translation = [&](int32_t k) {
    add_axis(axis_start + k, g.p * at(joint_q, q_start + k));
    add_q(q_start + k, rz::dot(g.p, at(joint_axis, axis_start + k)));
  };
  switch (type) {
    case kPrismatic:
      translation(0);
      return;
    case kRevolute: {
      vec3 adj_a;
      float adj_t = 0.0f;
      adj_axis_angle(at(joint_axis, axis_start), at(joint_q, q_start), g.q, adj_a, adj_t);
      add_axis(axis_start, adj_a);
      add_q(q_start, adj_t);
      return;
    }
    case kBall:
      for (int32_t k = 3; k >= 0; --k) add_q(q_start + k, g.q[static_cast<unsigned>(k)]);
      return;
    case kFree:
    case kDistance:
      for (int32_t k = 3; k >= 0; --k) add_q(q_start + 3 + k, g.q[static_cast<unsigned>(k)]);
      for (int32_t k = 2; k >= 0; --k) add_q(q_start + k, g.p[static_cast<unsigned>(k)]);
      return;
    case kD6:
      adj_d6_rotation(joint_axis, joint_q, nullptr, axis_start, q_start, lin, ang, g.q, vec3(),
                      adj_axis, adj_q, nullptr);
      for (int32_t k = std::min(lin, 3) - 1; k >= 0; --k) translation(k);
      return;
    default:
      return;
  }
}

// The adjoint of joint_velocity into the joint's axes, angles and rates.
inline void adj_joint_velocity(int32_t type, const kernel_array<vec3>& joint_axis,
                               const kernel_array<float>& joint_q,
                               const kernel_array<float>& joint_qd, int32_t q_start,
                               int32_t qd_start, int32_t lin, int32_t ang, const vec3& adj_lin,
                               const vec3& adj_ang, const kernel_array<vec3>& adj_axis,
                               const kernel_array<float>& adj_q,
                               const kernel_array<float>& adj_qd) {
  auto scaled_axis = [&](int32_t d, const vec3& g) {
    add_read_adjoint(joint_qd, adj_qd, d, rz::dot(g, at(joint_axis, d)));
    add_read_adjoint(joint_axis, adj_axis, d, g * at(joint_qd, d));
  };
  switch (type) {
    case kPrismatic:
      scaled_axis(qd_start, adj_lin);
      return;
    case kRevolute:
      scaled_axis(qd_start, adj_ang);
      return;
    case kBall:
      for (int32_t k = 2; k >= 0; --k)
        add_read_adjoint(joint_qd, adj_qd, qd_start + k, adj_ang[static_cast<unsigned>(k)]);
      return;
    case kFree:
    case kDistance:
      for (int32_t k = 2; k >= 0; --k) {
        add_read_adjoint(joint_qd, adj_qd, qd_start + 3 + k, adj_ang[static_cast<unsigned>(k)]);
      }
      for (int32_t k = 2; k >= 0; --k)
        add_read_adjoint(joint_qd, adj_qd, qd_start + k, adj_lin[static_cast<unsigned>(k)]);
      return;
    case kD6:
      adj_d6_rotation(joint_axis, joint_q, &joint_qd, qd_start, q_start, lin, ang, quat(0, 0, 0, 0),
                      adj_ang, adj_axis, adj_q, &adj_qd);
      for (int32_t k = std::min(lin, 3) - 1; k >= 0; --k) scaled_axis(qd_start + k, adj_lin);
      return;
    default:
      return;
  }
}

}  // namespace rirura::native_kernels
