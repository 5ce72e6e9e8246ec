// What the object contact kernels and their adjoints share: the reference rules, the contact
// set-up, the evaluation of one contact's force (every value its adjoint needs), and the adjoint
// entries, which live in object_contact_adjoints.cc.
#pragma once

#include <algorithm>
#include <cmath>

#include "native_kernels/articulation/articulation_math.h"
#include "native_kernels/articulation/object_contact_kernels.h"

namespace rirura::native_kernels {

using rz::Tid;

inline constexpr float kNoCap = 1e30f;

inline vec3 point_in_frame(const transform& x, const vec3& p) {
  return rz::quat_rotate_inv(x.q, p - x.p);
}

inline vec3 linear(const spatial_vector& v) { return vec3(v[0], v[1], v[2]); }
inline vec3 angular(const spatial_vector& v) { return vec3(v[3], v[4], v[5]); }

inline void add_wrench(const spva& body_f, int32_t b, const vec3& f, const vec3& t) {
  spatial_vector& w = at(body_f, b);
  for (unsigned k = 0; k < 3; ++k) {
    w[k] += f[k];
    w[k + 3] += t[k];
  }
}

// ---- reference rules ----

struct RefCounts {
  const i32a& body_object;
  const i32a& body_nstat;
  const i32a& body_fstat;
  const i32a& body_ref;
};

// What b rests on before the mutual-reference rule: the world, none, or the lowest touched body.
inline int32_t direct_ref(const RefCounts& c, int32_t b) {
  if (at(c.body_nstat, b) >= STICK_MIN_CONTACTS || at(c.body_fstat, b) >= 1) return kRefWorld;
  const int32_t r = at(c.body_ref, b);
  return r >= NO_REF ? kRefNone : r;
}

inline int32_t candidate_ref(const RefCounts& c, int32_t b) {
  const int32_t r = direct_ref(c, b);
  if (r < 0) return r;
  // Of two objects that name each other only the higher index keeps the other.
  if (at(c.body_object, r) != 0 && direct_ref(c, r) == b && b < r) return kRefNone;
  return r;
}

inline int32_t stick_ref(const RefCounts& c, int32_t i, const i32a& body_nref,
                         const i32a& body_fref, const f32a& body_fmu) {
  if (at(c.body_object, i) == 0 || !(at(body_fmu, i) > 0.0f)) return kRefNone;
  const int32_t r = candidate_ref(c, i);
  if (r == kRefNone) return kRefNone;
  if (r >= 0 && at(c.body_object, r) == 0) return at(body_nref, i) >= 1 ? r : kRefNone;
  return (at(body_nref, i) >= STICK_MIN_CONTACTS || at(body_fref, i) >= 1) ? r : kRefNone;
}

struct ContactSides {
  int32_t s0, s1, b0, b1;
  bool obj0, obj1, flat;
};

inline bool contact_sides(int32_t t, const i32a& contact_count, const i32a& shape0,
                          const i32a& shape1, const i32a& shape_body, const i32a& shape_rolling,
                          const i32a& body_object, ContactSides& c) {
  if (t >= at(contact_count, 0)) return false;
  c.s0 = at(shape0, t);
  c.s1 = at(shape1, t);
  if (c.s0 == c.s1) return false;
  c.b0 = c.s0 >= 0 ? at(shape_body, c.s0) : -1;
  c.b1 = c.s1 >= 0 ? at(shape_body, c.s1) : -1;
  c.obj0 = c.b0 >= 0 && at(body_object, c.b0) != 0;
  c.obj1 = c.b1 >= 0 && at(body_object, c.b1) != 0;
  c.flat = c.s0 >= 0 && c.s1 >= 0 && at(shape_rolling, c.s0) == 0 && at(shape_rolling, c.s1) == 0;
  return true;
}

// The mean of a shape material over the contact's existing shapes.
inline float mean_material(const f32a& material, const ContactSides& c) {
  float sum = 0.0f;
  int n = 0;
  if (c.s0 >= 0) sum += at(material, c.s0), ++n;
  if (c.s1 >= 0) sum += at(material, c.s1), ++n;
  return n == 0 ? 0.0f : sum / float(n);
}

inline float capped_gain(float gain, float body_gain) {
  if (std::isnan(body_gain) || body_gain >= kNoCap) body_gain = kNoCap;
  return std::min(gain, body_gain);
}

// Scales v to length at most limit (given kf v for |v| within limit / k).
inline vec3 limited(const vec3& v, float k, float limit) {
  const float lsq = rz::dot(v, v);
  if (lsq <= (limit / k) * (limit / k)) return k * v;
  return v * (limit / std::sqrt(lsq));
}

// The arrays eval_contacts reads.
struct ContactInputs {
  const xforma& body_q;
  const spva& body_qd;
  const vec3a& body_com;
  const f32a &shape_material_ke, &shape_material_kd, &shape_material_kf, &shape_material_ka,
      &shape_material_mu, &shape_material_mu_rolling;
  const i32a &shape_body, &shape_rolling, &contact_count;
  const vec3a &contact_point0, &contact_point1, &contact_surface_velocity, &contact_normal;
  const i32a &contact_shape0, &contact_shape1;
  const f32a &contact_margin0, &contact_margin1;
  const i32a &body_object, &robot_row, &object_column, &robot_patch_n;
  const vec3a &body_gain, &body_inv_eff;
  const i32a& body_n;
  float dt, normal_gain_factor;
};

// One side of a contact: its body's pose and centre of mass, the contact point as given and in
// the world, and the lever arm from the centre of mass.
struct ContactSide {
  transform x = transform::identity();
  vec3 com, point, world, arm, lin, ang;
  vec3 gain_before;  // the gains (normal, damping, friction) before this side capped them
};

// Everything one contact's force is made of, in the order the forward computes it.
struct ContactEvaluation {
  ContactSides c;
  ContactSide side[2];
  vec3 n;
  float d = 0, ka = 0, mu = 0, ke = 0, kd = 0, kf = 0, mu_rolling = 0, kr = 0;
  bool object = false, patch = false;
  vec3 gains;  // after both sides and the patch factor
  float w = 0, rot = 0, count = 1, share = 1, normal_share = 1, m = 0;
  vec3 vrel, u;  // u: the surface velocity (zero when absent)
  float vn = 0, fd = 0, fn = 0;
  bool friction = false, rolling = false;
  vec3 vt, dwt, ft, torque, f;
};

// The evaluation of contact slot t; false when the slot exerts nothing (beyond the count, a
// shape against itself, or apart by the adhesion distance or more).
inline bool evaluate_contact(const ContactInputs& in, int32_t t, ContactEvaluation& e) {
  ContactSides& c = e.c;
  if (!contact_sides(t, in.contact_count, in.contact_shape0, in.contact_shape1, in.shape_body,
                     in.shape_rolling, in.body_object, c)) {
    return false;
  }
  e.ka = mean_material(in.shape_material_ka, c);
  e.mu = mean_material(in.shape_material_mu, c);
  e.ke = mean_material(in.shape_material_ke, c);
  e.kd = mean_material(in.shape_material_kd, c);
  e.kf = mean_material(in.shape_material_kf, c);
  // World contact points, with the margin only on a side that has a body.
  e.n = at(in.contact_normal, t);
  const int32_t bodies[2] = {c.b0, c.b1};
  e.side[0].point = e.side[0].world = at(in.contact_point0, t);
  e.side[1].point = e.side[1].world = at(in.contact_point1, t);
  for (int k = 0; k < 2; ++k) {
    ContactSide& s = e.side[k];
    if (bodies[k] < 0) continue;
    s.x = at(in.body_q, bodies[k]);
    s.world = k == 0 ? rz::transform_point(s.x, s.point) + at(in.contact_margin0, t) * e.n
                     : rz::transform_point(s.x, s.point) - at(in.contact_margin1, t) * e.n;
    s.com = at(in.body_com, bodies[k]);
    s.arm = s.world - rz::transform_point(s.x, s.com);
  }
  e.d = rz::dot(e.n, e.side[1].world - e.side[0].world);
  if (!(e.d < e.ka)) return false;
  e.object = c.obj0 || c.obj1;
  if (e.object) {
    vec3 g(kNoCap, kNoCap, kNoCap);
    for (int k = 0; k < 2; ++k) {
      const int32_t b = bodies[k];
      if (b < 0) continue;
      e.side[k].gain_before = g;
      const vec3 body_gain = at(in.body_gain, b);
      for (unsigned j = 0; j < 3; ++j) g[j] = capped_gain(g[j], body_gain[j]);
      const vec3 eff = at(in.body_inv_eff, b);
      const float rho = rz::length(e.side[k].arm);
      e.w += eff[0] + 2.0f * eff[1] * rho + eff[2] * rho * rho;
      e.rot += eff[2];
      e.count = std::max(e.count, float(at(in.body_n, b)));
    }
    e.share = CONTACTS_REF / std::max(e.count, CONTACTS_REF);
    e.normal_share = e.share;
    e.patch =
        in.normal_gain_factor > 1.0f && (c.obj0 != c.obj1) && (c.obj0 ? c.b1 >= 0 : c.b0 >= 0);
    if (e.patch) {
      g[0] *= in.normal_gain_factor;
      g[1] *= std::sqrt(in.normal_gain_factor);
      const int32_t object = c.obj0 ? c.b0 : c.b1, other = c.obj0 ? c.b1 : c.b0;
      const float p =
          float(at(in.robot_patch_n, at(in.robot_row, other), at(in.object_column, object)));
      e.normal_share = CONTACTS_REF / std::max(p, CONTACTS_REF);
    }
    e.gains = g;
    e.m = std::max(e.w * e.count, 1e-6f);
    e.ke = std::min(e.normal_share * g[0], KE_CAP / (in.dt * in.dt * e.m));
    e.kd = std::min(e.share * g[1], KD_CAP / (in.dt * e.m));
    e.kf = std::min(e.share * g[2], KD_CAP / (in.dt * e.m));
    e.mu_rolling =
        std::max(c.s0 >= 0 ? std::max(at(in.shape_material_mu_rolling, c.s0), 0.0f) : 0.0f,
                 c.s1 >= 0 ? at(in.shape_material_mu_rolling, c.s1) : 0.0f);
    e.kr = 1.0f / (in.dt * std::max(e.rot * e.count, 1e-6f));
  }
  vec3 vp[2];
  for (int k = 0; k < 2; ++k) {
    if (bodies[k] < 0) continue;
    const spatial_vector& v = at(in.body_qd, bodies[k]);
    e.side[k].lin = linear(v);
    e.side[k].ang = angular(v);
    vp[k] = e.side[k].lin + rz::cross(e.side[k].ang, e.side[k].arm);
  }
  e.vrel = vp[0] - vp[1];
  if (has_data(in.contact_surface_velocity)) {
    e.u = at(in.contact_surface_velocity, t);
    e.vrel = e.vrel - (e.u - e.n * rz::dot(e.n, e.u));
  }
  e.vn = -rz::dot(e.n, e.vrel);
  e.fd = e.d < 0.0f ? e.kd * std::min(e.vn, 0.0f) : 0.0f;
  e.fn = e.d * e.ke + e.fd;
  if (e.d < 0.0f) {
    const float limit = -e.mu * e.fn;
    e.friction = limit > 0.0f && e.kf > 0.0f;
    if (e.friction) {
      e.vt = e.vrel - e.n * rz::dot(e.n, e.vrel);
      e.ft = limited(e.vt, e.kf, limit);
    }
    const float rolling_limit = -e.mu_rolling * e.fn;
    e.rolling = rolling_limit > 0.0f && e.kr > 0.0f;
    if (e.rolling) {
      const vec3 dw = e.side[0].ang - e.side[1].ang;
      e.dwt = dw - e.n * rz::dot(e.n, dw);
      e.torque = limited(e.dwt, e.kr, rolling_limit);
    }
  }
  e.f = e.ft - e.n * e.fn;
  return true;
}

// The dominant direction of the symmetric matrix (xx, yy, zz, xy, xz, yz), started from s.
inline vec3 principal_normal(const spatial_vector& m, const vec3& s) {
  const float trace = m[0] + m[1] + m[2];
  vec3 v = s;
  if (!(rz::length(s) >= 0.001f * trace)) {
    if (m[1] >= m[0] && m[1] >= m[2]) {
      v = vec3(0, 1, 0);
    } else if (m[2] >= m[0] && m[2] >= m[1]) {
      v = vec3(0, 0, 1);
    } else {
      v = vec3(1, 0, 0);
    }
  }
  for (int k = 0; k < 8; ++k) {
    const vec3 w(m[0] * v[0] + m[3] * v[1] + m[4] * v[2], m[3] * v[0] + m[1] * v[1] + m[5] * v[2],
                 m[4] * v[0] + m[5] * v[1] + m[2] * v[2]);
    const float wsq = rz::dot(w, w);
    if (wsq == 0.0f) break;
    v = w / std::sqrt(wsq);
  }
  return v;
}

inline float inverse_mass_at(const vec3& e, float r) {
  return e[0] + 2.0f * e[1] * r + e[2] * r * r;
}

inline vec3 clamp_length(const vec3& v, float limit) {
  const float l = rz::length(v);
  return l > limit ? v * (limit / l) : v;
}

// The adjoint entries, each taking its forward's arguments, then one adjoint per argument.
void eval_contacts_adj(
    Tid tid, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
    const f32a& shape_material_ke, const f32a& shape_material_kd, const f32a& shape_material_kf,
    const f32a& shape_material_ka, const f32a& shape_material_mu,
    const f32a& shape_material_mu_rolling, const i32a& shape_body, const i32a& shape_rolling,
    const i32a& contact_count, const vec3a& contact_point0, const vec3a& contact_point1,
    const vec3a& contact_surface_velocity, const vec3a& contact_normal, const i32a& contact_shape0,
    const i32a& contact_shape1, const f32a& contact_margin0, const f32a& contact_margin1,
    const i32a& body_object, const i32a& robot_row, const i32a& object_column,
    const i32a& robot_patch_n, const vec3a& body_gain, const vec3a& body_inv_eff,
    const i32a& body_n, const i32a& body_nstat, const i32a& body_fstat, const i32a& body_ref,
    float dt, float normal_gain_factor, const spva& body_f, const i32a& body_nref,
    const i32a& body_fref, const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn,
    const vec3a& body_xsum, const vec3a& body_ft, const xforma& adj_body_q, const spva& adj_body_qd,
    const vec3a& adj_body_com, const f32a& adj_ke, const f32a& adj_kd, const f32a& adj_kf,
    const f32a&, const f32a& adj_mu, const f32a& adj_mu_rolling, const i32a&, const i32a&,
    const i32a&, const vec3a& adj_point0, const vec3a& adj_point1, const vec3a& adj_sv,
    const vec3a& adj_normal, const i32a&, const i32a&, const f32a& adj_margin0,
    const f32a& adj_margin1, const i32a&, const i32a&, const i32a&, const i32a&,
    const vec3a& adj_body_gain, const vec3a& adj_inv_eff, const i32a&, const i32a&, const i32a&,
    const i32a&, float, float, const spva& adj_body_f, const i32a&, const i32a&,
    const f32a& adj_fmu, const vec3a& adj_nsum, const spva& adj_nn, const vec3a& adj_xsum,
    const vec3a& adj_ft);

void stiction_adj(Tid tid, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
                  const i32a& body_object, const i32a& body_nstat, const i32a& body_fstat,
                  const i32a& body_ref, const i32a& body_nref, const i32a& body_fref,
                  const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn,
                  const vec3a& body_xsum, const vec3a& body_ft, const vec3a& body_inv_eff,
                  const i32a& body_root, const i32a& root_anchors, float dt, const vec3a& anchor_b,
                  const vec3a& anchor_p, const quata& anchor_q, const i32a& anchor_ref,
                  const i32a& anchor_on, const spva& body_f, const xforma& adj_body_q,
                  const spva& adj_body_qd, const vec3a& adj_body_com, const i32a&, const i32a&,
                  const i32a&, const i32a&, const i32a&, const i32a&, const f32a& adj_fmu,
                  const vec3a& adj_nsum, const spva& adj_nn, const vec3a& adj_xsum,
                  const vec3a& adj_ft, const vec3a& adj_inv_eff, const i32a&, const i32a&, float,
                  const vec3a& adj_anchor_b, const vec3a& adj_anchor_p, const quata& adj_anchor_q,
                  const i32a&, const i32a&, const spva& adj_body_f);

}  // namespace rirura::native_kernels
