// The adjoints of the object contact model's force kernels: eval_contacts and stiction. Each
// replays its forward's thread and passes the adjoints of what it added back into the inputs;
// neither writes a forward output. The scalars' adjoints are not written back.
#include <algorithm>
#include <cmath>

#include "object_contact_functions.h"
#include "semi_implicit/contact_functions.h"

namespace rirura::native_kernels {
namespace {

// std::min(a, b) returns b when b < a, else a (a NaN a too); the adjoint follows it.
void adj_std_min(float a, float b, float g, float& adj_a, float& adj_b) {
  if (b < a) {
    adj_b += g;
  } else {
    // Equality ends up here, so a tie gives the whole gradient to the first argument: with a = 0
    // and b = 0, adj_a receives g and adj_b nothing.
    adj_a += g;
  }
}
// std::max(a, b) returns b when a < b, else a.
void adj_std_max(float a, float b, float g, float& adj_a, float& adj_b) {
  if (a < b) {
    adj_b += g;
  } else {
    // Ties and NaN comparisons land here as well, so the order of the arguments matters to callers
    // that pass a constant floor as b: a value exactly on the floor still receives the gradient.
    adj_a += g;
  }
}

// The adjoint of limited(v, k, limit): k v within the limit, else v scaled to length limit.
void adj_limited(const vec3& v, float k, float limit, const vec3& g, vec3& adj_v, float& adj_k,
                 float& adj_limit) {
  // The test k |v| <= limit is made on squares, which spares the root in the linear branch. With k
  // = 100 and limit = 5 the branch changes at |v| = 0.05.
  const float lsq = rz::dot(v, v);
  if (lsq <= (limit / k) * (limit / k)) {
    adj_v += g * k;
    adj_k += rz::dot(v, g);
    return;
  }
  // lsq exceeds a square here, so len is positive and the divisions below are defined for finite
  // input. k receives nothing in this branch, as the result depends only on the direction of v and
  // on limit.
  const float len = std::sqrt(lsq);
  const float g_scale = rz::dot(v, g);
  adj_v += g * (limit / len);
  adj_limit += g_scale / len;
  adj_v += v * (-g_scale * limit / (len * len) / len);
}

// The adjoint of the tangential part v - n (n . v) into v and n.
void adj_tangential(const vec3& n, const vec3& v, const vec3& g, vec3& adj_n, vec3& adj_v) {
  // n is treated as three free components, without assuming unit length. For n = (0, 0, 1), v =
  // (1, 0, 2), g = (1, 0, 3): nv = 2 and g_nv = -3, so adj_v gains (1, 0, 0) and adj_n gains (-5,
  // 0, -12).
  const float nv = rz::dot(n, v), g_nv = -rz::dot(g, n);
  adj_v += g + n * g_nv;
  adj_n += v * g_nv - g * nv;
}

// The adjoint of capped_gain(gain, body_gain) into the running gain or the body's gain.
void adj_capped_gain(float gain, float body_gain, float g, float& adj_gain, float& adj_body) {
  // NaN needs its own test because a comparison with it is false. Without a cap the other operand
  // is the constant kNoCap, and any gradient that reaches it is dropped into unused.
  const bool capped = std::isnan(body_gain) || body_gain >= kNoCap;
  const float cap = capped ? kNoCap : body_gain;
  float unused = 0.0f;
  adj_std_min(gain, cap, g, adj_gain, capped ? unused : adj_body);
}

// The adjoints one contact's evaluation gathers, per side where it has one.
struct ContactAdjoint {
  // Accumulators for one contact, filled against the order of the forward computation. adj_gather
  // and the wrench loop seed the force terms, adj_forces turns them into gradients of gains,
  // velocities and d, and adj_object_gains carries the gains further back. The arrays are indexed
  // by side, 0 or 1.
  vec3 n, f, ft, torque, vrel, u;
  float fn = 0, mu = 0, ke = 0, kd = 0, kf = 0, mu_rolling = 0, kr = 0, d = 0;
  vec3 gains;
  float w = 0, rot = 0, m = 0;
  vec3 world[2], arm[2], lin[2], ang[2];
};

// Back through the friction, rolling resistance and normal force to the velocities and gains.
void adj_forces(const ContactEvaluation& e, ContactAdjoint& g) {
  // f = ft - n fn
  g.ft += g.f;
  // g.f has to be complete by now, which is why eval_contacts_adj handles the wrenches of both
  // sides before it calls this function.
  g.n -= g.f * e.fn;
  g.fn -= rz::dot(g.f, e.n);
  // This block and the friction block both add to g.fn, because their limits are products with fn.
  // They must come before g.fn is spent on d, ke and kd below.
  if (e.rolling) {
    vec3 g_dwt;
    float g_limit = 0.0f;
    const float limit = -e.mu_rolling * e.fn;
    adj_limited(e.dwt, e.kr, limit, g.torque, g_dwt, g.kr, g_limit);
    g.mu_rolling -= g_limit * e.fn;
    g.fn -= g_limit * e.mu_rolling;
    vec3 g_dw;
    // The limited quantity is the part of the relative angular velocity across n. It is side 0
    // minus side 1, hence the opposite signs of the two updates that follow.
    adj_tangential(e.n, e.side[0].ang - e.side[1].ang, g_dwt, g.n, g_dw);
    g.ang[0] += g_dw;
    g.ang[1] -= g_dw;
  }
  if (e.friction) {
    vec3 g_vt;
    float g_limit = 0.0f;
    // The minus sign makes the limit positive for a negative fn: mu = 0.5 and fn = -20 give 10.
    // The product rule then yields -fn * g_limit for mu, here +20 g_limit, and -mu * g_limit for
    // fn, here -0.5 g_limit.
    const float limit = -e.mu * e.fn;
    adj_limited(e.vt, e.kf, limit, g.ft, g_vt, g.kf, g_limit);
    g.mu -= g_limit * e.fn;
    g.fn -= g_limit * e.mu;
    adj_tangential(e.n, e.vrel, g_vt, g.n, g.vrel);
  }
  // fn = d ke + fd, fd = kd min(vn, 0) in contact
  g.d += g.fn * e.ke;
  g.ke += g.fn * e.d;
  float g_vn = 0.0f, unused = 0.0f;
  // Outside contact the damping term is zero and passes nothing back. In contact, vn = -0.3 gives
  // kd a share of -0.3 g.fn and vn a share of kd g.fn; with vn = 0.3 the minimum is the constant 0
  // and neither receives anything.
  if (e.d < 0.0f) {
    g.kd += g.fn * std::min(e.vn, 0.0f);
    adj_std_min(e.vn, 0.0f, g.fn * e.kd, g_vn, unused);
  }
  // vn = -(n . vrel); vrel = vp0 - vp1 - (u - n (n . u))
  g.n -= e.vrel * g_vn;
  g.vrel -= e.n * g_vn;
  // By now g.vrel holds both the friction and the damping share. Only the part of u across n
  // enters vrel, so n receives two terms: one from its role as a factor and one through the dot
  // product nu.
  const float nu = rz::dot(e.n, e.u), g_nu = rz::dot(g.vrel, e.n);
  g.u -= g.vrel;
  g.u += e.n * g_nu;
  g.n += g.vrel * nu + e.u * g_nu;
  const vec3 g_vp[2] = {g.vrel, -g.vrel};
  // The point velocity is lin + ang x arm on both sides. A side without a body gathers values here
  // too; eval_contacts_adj leaves them out when it skips that side.
  for (int k = 0; k < 2; ++k) {
    g.lin[k] += g_vp[k];
    adj_cross(e.side[k].ang, e.side[k].arm, g_vp[k], g.ang[k], g.arm[k]);
  }
}

// Back through the gains of a contact with an object: the caps by the effective mass, the patch
// factor and the per-body gains and inverse masses.
void adj_object_gains(const ContactInputs& in, const ContactEvaluation& e, ContactAdjoint& g,
                      vec3 (&g_body_gain)[2], vec3 (&g_inv_eff)[2]) {
  const float dt = in.dt;
  // kr = 1 / (dt max(rot count, 1e-6))
  const float q = std::max(e.rot * e.count, 1e-6f);
  // kr is one over dt times q, so its derivative by q is -1 / (dt q q). When the floor of 1e-6 is
  // active, the gradient goes to unused and rot gets none.
  float g_rc = 0.0f, unused = 0.0f;
  adj_std_max(e.rot * e.count, 1e-6f, -g.kr / (dt * q * q), g_rc, unused);
  g.rot += g_rc * e.count;
  // the three gains, each capped by the effective mass
  const float ke_cap = KE_CAP / (dt * dt * e.m), kd_cap = KD_CAP / (dt * e.m);
  // g_cap_d serves both kd and kf, which share one cap, so it collects two contributions. g_a is
  // set back to zero between the calls because adj_std_min adds to its outputs.
  float g_cap_e = 0.0f, g_cap_d = 0.0f, g_a = 0.0f;
  adj_std_min(e.normal_share * e.gains[0], ke_cap, g.ke, g_a, g_cap_e);
  g.gains[0] += g_a * e.normal_share;
  g_a = 0.0f;
  adj_std_min(e.share * e.gains[1], kd_cap, g.kd, g_a, g_cap_d);
  g.gains[1] += g_a * e.share;
  g_a = 0.0f;
  adj_std_min(e.share * e.gains[2], kd_cap, g.kf, g_a, g_cap_d);
  g.gains[2] += g_a * e.share;
  // Each cap is a constant divided by m, so its derivative by m is -cap / m. For example, a normal
  // gain of 0.5 * 1000 = 500 against a cap of 300 sends all of g.ke to the cap, and m then
  // receives -300 g.ke / m.
  g.m -= g_cap_e * ke_cap / e.m + g_cap_d * kd_cap / e.m;
  float g_wc = 0.0f;
  adj_std_max(e.w * e.count, 1e-6f, g.m, g_wc, unused);
  g.w += g_wc * e.count;
  // The patch factor multiplied the first gain and its root the second, so the gradients take the
  // same factors. A factor of 4 scales them by 4 and 2, which leaves the ratio of damping to the
  // root of stiffness unchanged; the third gain is untouched.
  if (e.patch) {
    g.gains[0] *= in.normal_gain_factor;
    g.gains[1] *= std::sqrt(in.normal_gain_factor);
  }
  const int32_t bodies[2] = {e.c.b0, e.c.b1};
  // The caps were applied one after the other to a running gain, side 0 before side 1, so they are
  // undone from side 1 back. The other order would hand side 1 a gradient that has already passed
  // through side 0.
  for (int k = 1; k >= 0; --k) {
    const int32_t b = bodies[k];
    if (b < 0) continue;
    const vec3 eff = at(in.body_inv_eff, b);
    const float rho = rz::length(e.side[k].arm);
    // The inverse mass at distance rho is eff[0] + 2 rho eff[1] + rho^2 eff[2], and rot uses
    // eff[2] alone. With rho = 0.1, g.w = 1 and g.rot = 0 the three entries receive 1, 0.2 and
    // 0.01.
    g_inv_eff[k] += vec3(g.w, 2.0f * rho * g.w, rho * rho * g.w + g.rot);
    adj_length_if_positive(e.side[k].arm, g.w * (2.0f * eff[1] + 2.0f * eff[2] * rho), g.arm[k]);
    const vec3 body_gain = at(in.body_gain, b);
    vec3 g_before;
    for (unsigned j = 0; j < 3; ++j) {
      adj_capped_gain(e.side[k].gain_before[j], body_gain[j], g.gains[j], g_before[j],
                      g_body_gain[k][j]);
    }
    // Replaces the gradient instead of adding to it. Where the body's gain was the smaller one,
    // that component has gone to g_body_gain and is zero from here back.
    g.gains = g_before;
  }
}

// The adjoints of the statistics gathered for body b (sign and side as the forward gathered).
void adj_gather(const ContactEvaluation& e, int32_t b, float sign, int k, const f32a& body_fmu,
                const vec3a& body_nsum, const spva& body_nn, const vec3a& body_xsum,
                const vec3a& body_ft, const f32a& adj_fmu, const vec3a& adj_nsum,
                const spva& adj_nn, const vec3a& adj_xsum, const vec3a& adj_ft, ContactAdjoint& g) {
  const vec3& n = e.n;
  const float p = std::max(-e.fn, 0.0f);
  // A sum hands its adjoint unchanged to each addend, so these five values are the gradients of
  // this contact's own contributions.
  const vec3 g_ft = atomic_add_adjoint(body_ft, adj_ft, b);
  const vec3 g_x = atomic_add_adjoint(body_xsum, adj_xsum, b);
  const spatial_vector g_nn = atomic_add_adjoint(body_nn, adj_nn, b);
  const vec3 g_nsum = atomic_add_adjoint(body_nsum, adj_nsum, b);
  const float g_fmu = atomic_add_adjoint(body_fmu, adj_fmu, b);
  g.ft += g_ft * sign;
  g.world[k] += g_x * p;
  // The symmetric product of n with itself is packed as xx, yy, zz, xy, xz, yz;
  // adj_principal_normal unpacks the matrix in the same order.
  const spatial_vector nn(n[0] * n[0], n[1] * n[1], n[2] * n[2], n[0] * n[1], n[0] * n[2],
                          n[1] * n[2]);
  // p weights four of the five sums, so its gradient collects a term from each; the nn part
  // follows in the loop. Only ft is added without the weight.
  float g_p = rz::dot(g_x, e.side[k].world) + sign * rz::dot(g_nsum, n) + g_fmu * e.mu;
  for (unsigned j = 0; j < 6; ++j) g_p += g_nn[j] * nn[j];
  // Each off-diagonal product contains two components of n and feeds both. For n = (0, 0, 1), p =
  // 10 and a gradient of 1 on the xz entry alone, g.n gains (10, 0, 0).
  g.n += vec3(2 * n[0] * g_nn[0] + n[1] * g_nn[3] + n[2] * g_nn[4],
              2 * n[1] * g_nn[1] + n[0] * g_nn[3] + n[2] * g_nn[5],
              2 * n[2] * g_nn[2] + n[0] * g_nn[4] + n[1] * g_nn[5]) *
         p;
  g.n += g_nsum * (sign * p);
  g.mu += g_fmu * p;
  float g_neg_fn = 0.0f, unused = 0.0f;
  adj_std_max(-e.fn, 0.0f, g_p, g_neg_fn, unused);
  g.fn -= g_neg_fn;
}

// The adjoint of clamp_length(v, limit) into v and the limit.
void adj_clamp_length(const vec3& v, float limit, const vec3& g, vec3& adj_v, float& adj_limit) {
  const float len = rz::length(v);
  // Written as a negation so that a NaN length passes g through. A zero vector with a zero limit
  // also goes this way and never reaches the division by len.
  if (!(len > limit)) {
    adj_v += g;
    return;
  }
  // The part of g along v goes to the limit, the part across it is scaled down. For v = (0, 4, 0),
  // limit = 2, g = (1, 1, 0): adj_v gains (0.5, 0.5, 0) + (0, -0.5, 0) = (0.5, 0, 0) and adj_limit
  // gains 1.
  const float g_scale = rz::dot(v, g);
  adj_v += g * (limit / len) + v * (-g_scale * limit / (len * len) / len);
  adj_limit += g_scale / len;
}

// The adjoint of clamping a scalar to [-limit, limit] by its magnitude.
void adj_clamp_scalar(float value, float limit, float g, float& adj_value, float& adj_limit) {
  if (std::fabs(value) > limit) {
    // While clamped, the result is the limit with the sign of value. With value = -7, limit = 5
    // and g = 2, adj_limit gains -2 and adj_value nothing; at exactly 5 the value still receives
    // g.
    adj_limit += value < 0.0f ? -g : g;
  } else {
    adj_value += g;
  }
}

// The adjoint of principal_normal: the power iteration replayed, then its steps reversed into
// the matrix and, when the iteration started from it, the force-weighted normal sum.
void adj_principal_normal(const spatial_vector& m, const vec3& s, const vec3& g,
                          spatial_vector& adj_m, vec3& adj_s) {
  const float trace = m[0] + m[1] + m[2];
  // The iteration starts from s unless opposing normals nearly cancel in it. Two contacts of
  // weight 10 with normals +x and -x give s = 0 and a trace of 20, so 0 >= 0.02 fails and a
  // coordinate axis is used.
  const bool from_s = rz::length(s) >= 0.001f * trace;
  vec3 v[9];
  v[0] = s;
  if (!from_s) {
    // Picks the axis with the largest diagonal entry; ties favour y, then z, so a diagonal of (5,
    // 5, 1) starts from (0, 1, 0). Such a start is a constant and s then receives no gradient.
    if (m[1] >= m[0] && m[1] >= m[2]) {
      v[0] = vec3(0, 1, 0);
    } else if (m[2] >= m[0] && m[2] >= m[1]) {
      v[0] = vec3(0, 0, 1);
    } else {
      v[0] = vec3(1, 0, 0);
    }
  }
  auto times = [&](const vec3& x) {
    return vec3(m[0] * x[0] + m[3] * x[1] + m[4] * x[2], m[3] * x[0] + m[1] * x[1] + m[5] * x[2],
                m[4] * x[0] + m[5] * x[1] + m[2] * x[2]);
  };
  int steps = 0;
  for (; steps < 8; ++steps) {
    const vec3 w = times(v[steps]);
    const float wsq = rz::dot(w, w);
    // Stops before v[steps + 1] is written, so steps counts the completed normalisations and the
    // reverse loop reads only filled entries. If the first product is already zero, steps is 0 and
    // g goes unchanged to s, provided the start was s.
    if (wsq == 0.0f) break;
    v[steps + 1] = w / std::sqrt(wsq);
  }
  vec3 g_v = g;
  for (int k = steps - 1; k >= 0; --k) {
    const vec3 w = times(v[k]);
    vec3 g_w;
    adj_normalize_or_zero(w, g_v, g_w);
    const vec3& x = v[k];
    adj_m[0] += g_w[0] * x[0];
    adj_m[1] += g_w[1] * x[1];
    adj_m[2] += g_w[2] * x[2];
    // An off-diagonal entry stands in two rows of the matrix, so it collects two products.
    adj_m[3] += g_w[0] * x[1] + g_w[1] * x[0];
    adj_m[4] += g_w[0] * x[2] + g_w[2] * x[0];
    adj_m[5] += g_w[1] * x[2] + g_w[2] * x[1];
    // Going back needs the transposed matrix, which equals the matrix itself because it is
    // symmetric.
    g_v = times(g_w);
  }
  if (from_s) adj_s += g_v;
}

// The adjoint of the seating step: the anchors' adjoints back into the contact centroid and the
// two poses.
void adj_seat(const transform& xi, const transform& xr, const spatial_vector& nn, const vec3& xsum,
              const vec3& g_b, const vec3& g_p, const quat& g_q, transform& g_xi, transform& g_xr,
              spatial_vector& g_nn, vec3& g_xsum) {
  // The centroid is the weighted point sum divided by the sum of weights, which the trace gives
  // for unit normals. Weights 10 and 30 at x = 0 and x = 0.4 give 12 / 40 = 0.3. The floor keeps
  // the division defined when nothing was gathered.
  const float trace = nn[0] + nn[1] + nn[2], den = std::max(trace, 1e-12f);
  const vec3 x = xsum / den;
  quat g_conj(0, 0, 0, 0);
  adj_quat_mul(rz::quat_inverse(xr.q), xi.q, g_q, g_conj, g_xi.q);
  // Conjugation only flips the signs of the vector part, so its adjoint is the same flip. That is
  // why the gradient of the conjugate is itself passed through quat_inverse.
  g_xr.q = g_xr.q + rz::quat_inverse(g_conj);
  vec3 g_x, g_rel;
  adj_quat_rotate_inv(xr.q, x - xr.p, g_p, g_xr.q, g_rel);
  g_x += g_rel;
  g_xr.p -= g_rel;
  // Cleared because adj_quat_rotate_inv adds to its outputs; otherwise the first anchor's share
  // would be counted twice.
  g_rel = vec3();
  adj_quat_rotate_inv(xi.q, x - xi.p, g_b, g_xi.q, g_rel);
  g_x += g_rel;
  g_xi.p -= g_rel;
  g_xsum += g_x / den;
  float g_trace = 0.0f, unused = 0.0f;
  adj_std_max(trace, 1e-12f, -rz::dot(g_x, xsum) / (den * den), g_trace, unused);
  // Only the three diagonal entries form the trace, so the off-diagonal ones receive nothing.
  for (unsigned k = 0; k < 3; ++k) g_nn[k] += g_trace;
}

}  // namespace

// The forward arguments come first and their adjoints follow in the same order; an unnamed
// parameter holds the place of an adjoint that is not used. The contact is evaluated again, then
// the gradients run from the statistics and wrenches through forces, gains, points and materials
// to the input arrays.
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
    float dt, float normal_gain_factor, const spva& body_f, const i32a&, const i32a&,
    const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn, const vec3a& body_xsum,
    const vec3a& body_ft, const xforma& adj_body_q, const spva& adj_body_qd,
    const vec3a& adj_body_com, const f32a& adj_ke, const f32a& adj_kd, const f32a& adj_kf,
    const f32a&, const f32a& adj_mu, const f32a& adj_mu_rolling, const i32a&, const i32a&,
    const i32a&, const vec3a& adj_point0, const vec3a& adj_point1, const vec3a& adj_sv,
    const vec3a& adj_normal, const i32a&, const i32a&, const f32a& adj_margin0,
    const f32a& adj_margin1, const i32a&, const i32a&, const i32a&, const i32a&,
    const vec3a& adj_body_gain, const vec3a& adj_inv_eff, const i32a&, const i32a&, const i32a&,
    const i32a&, float, float, const spva& adj_body_f, const i32a&, const i32a&,
    const f32a& adj_fmu, const vec3a& adj_nsum, const spva& adj_nn, const vec3a& adj_xsum,
    const vec3a& adj_ft) {
  // The fields are filled by position, and many neighbours share a type, so two swapped arrays
  // would still compile.
  const ContactInputs in{body_q,
                         body_qd,
                         body_com,
                         shape_material_ke,
                         shape_material_kd,
                         shape_material_kf,
                         shape_material_ka,
                         shape_material_mu,
                         shape_material_mu_rolling,
                         shape_body,
                         shape_rolling,
                         contact_count,
                         contact_point0,
                         contact_point1,
                         contact_surface_velocity,
                         contact_normal,
                         contact_shape0,
                         contact_shape1,
                         contact_margin0,
                         contact_margin1,
                         body_object,
                         robot_row,
                         object_column,
                         robot_patch_n,
                         body_gain,
                         body_inv_eff,
                         body_n,
                         dt,
                         normal_gain_factor};
  ContactEvaluation e;
  const int32_t t = tid.i();
  // A contact that the evaluation rejects contributed nothing to the outputs, so there is nothing
  // to pass back.
  if (!evaluate_contact(in, t, e)) return;
  const ContactSides& c = e.c;
  const int32_t bodies[2] = {c.b0, c.b1};
  ContactAdjoint g;
  // Statistics exist only for touching contacts that involve an object. A body takes part when the
  // other body of this contact is its candidate reference, and both bodies may qualify. The count
  // arrays are read as they stand at this call, so they need to hold the values the forward saw.
  if (e.d < 0.0f && e.object) {
    const RefCounts counts{body_object, body_nstat, body_fstat, body_ref};
    if (c.obj1 && candidate_ref(counts, c.b1) == c.b0) {
      adj_gather(e, c.b1, 1.0f, 1, body_fmu, body_nsum, body_nn, body_xsum, body_ft, adj_fmu,
                 adj_nsum, adj_nn, adj_xsum, adj_ft, g);
    }
    if (c.obj0 && candidate_ref(counts, c.b0) == c.b1) {
      adj_gather(e, c.b0, -1.0f, 0, body_fmu, body_nsum, body_nn, body_xsum, body_ft, adj_fmu,
                 adj_nsum, adj_nn, adj_xsum, adj_ft, g);
    }
  }
  // body 0 takes -(f, torque + r0 x f), body 1 +(f, torque + r1 x f)
  for (int k = 1; k >= 0; --k) {
    // A side without a body received no wrench.
    if (bodies[k] < 0) continue;
    const float sign = k == 0 ? -1.0f : 1.0f;
    const spatial_vector w = atomic_add_adjoint(body_f, adj_body_f, bodies[k]);
    g.torque += bottom(w) * sign;
    adj_wrench(e.side[k].arm, e.f, w, sign, g.arm[k], g.f);
  }
  // f, torque and ft are complete at this point, from the statistics and from both wrenches, and
  // adj_forces relies on that.
  adj_forces(e, g);
  vec3 g_body_gain[2], g_inv_eff[2];
  if (e.object) adj_object_gains(in, e, g, g_body_gain, g_inv_eff);
  // d = n . (x1 - x0)
  g.n += (e.side[1].world - e.side[0].world) * g.d;
  g.world[1] += e.n * g.d;
  g.world[0] -= e.n * g.d;
  vec3 g_point[2], g_com[2];
  transform g_x[2] = {zero_value<transform>(), zero_value<transform>()};
  float g_margin[2] = {0.0f, 0.0f};
  for (int k = 1; k >= 0; --k) {
    const ContactSide& s = e.side[k];
    if (bodies[k] < 0) {
      // Without a body the contact point is used as a world position directly, so its gradient
      // needs no pose, centre of mass or margin.
      g_point[k] = g.world[k];
      continue;
    }
    // side 1 moves against the normal: a margin of -m1
    const float margin = k == 0 ? at(contact_margin0, t) : -at(contact_margin1, t);
    // For side 1 the gradient obtained here belongs to the negated margin; the sign is turned back
    // when it is written to adj_margin1.
    adj_contact_point(s.x, s.point, s.com, e.n, margin, g.world[k], g.arm[k], g_x[k], g_point[k],
                      g_com[k], g.n, g_margin[k]);
  }
  // materials: the mean over the shapes present; ke, kd and kf only without an object
  const int32_t shapes[2] = {c.s0, c.s1};
  // Two shapes share the gradient in halves and a single one takes all of it. With no shape the
  // count is 0, but the loop then skips both sides and never divides.
  const float present = float((c.s0 >= 0 ? 1 : 0) + (c.s1 >= 0 ? 1 : 0));
  for (int k = 1; k >= 0; --k) {
    const int32_t s = shapes[k];
    if (s < 0) continue;
    add_read_adjoint(shape_material_mu, adj_mu, s, g.mu / present);
    // With an object the gains come from body_gain instead, so ke, kd and kf of the shapes had no
    // influence.
    if (!e.object) {
      add_read_adjoint(shape_material_kf, adj_kf, s, g.kf / present);
      add_read_adjoint(shape_material_kd, adj_kd, s, g.kd / present);
      add_read_adjoint(shape_material_ke, adj_ke, s, g.ke / present);
    }
  }
  if (e.object) {
    // mu_rolling = max(s0 >= 0 ? max(mr0, 0) : 0, s1 >= 0 ? mr1 : 0)
    const float a = c.s0 >= 0 ? std::max(at(shape_material_mu_rolling, c.s0), 0.0f) : 0.0f;
    const float b = c.s1 >= 0 ? at(shape_material_mu_rolling, c.s1) : 0.0f;
    float g_a = 0.0f, g_b = 0.0f, g_mr0 = 0.0f, unused = 0.0f;
    // Equal coefficients send the whole gradient to shape 0. A negative one for shape 1 loses
    // against a, which is at least 0; with -1 and -2 the result is the constant 0 and neither
    // shape receives anything.
    adj_std_max(a, b, g.mu_rolling, g_a, g_b);
    if (c.s1 >= 0) add_read_adjoint(shape_material_mu_rolling, adj_mu_rolling, c.s1, g_b);
    if (c.s0 >= 0) {
      adj_std_max(at(shape_material_mu_rolling, c.s0), 0.0f, g_a, g_mr0, unused);
      add_read_adjoint(shape_material_mu_rolling, adj_mu_rolling, c.s0, g_mr0);
    }
  }
  add_read_adjoint(contact_normal, adj_normal, t, g.n);
  // The surface velocity is optional; without data there is no array to add to.
  if (has_data(contact_surface_velocity))
    add_read_adjoint(contact_surface_velocity, adj_sv, t, g.u);
  add_read_adjoint(contact_point1, adj_point1, t, g_point[1]);
  add_read_adjoint(contact_point0, adj_point0, t, g_point[0]);
  if (c.b1 >= 0) add_read_adjoint(contact_margin1, adj_margin1, t, -g_margin[1]);
  if (c.b0 >= 0) add_read_adjoint(contact_margin0, adj_margin0, t, g_margin[0]);
  for (int k = 1; k >= 0; --k) {
    const int32_t b = bodies[k];
    if (b < 0) continue;
    if (e.object) {
      add_read_adjoint(body_inv_eff, adj_inv_eff, b, g_inv_eff[k]);
      add_read_adjoint(body_gain, adj_body_gain, b, g_body_gain[k]);
    }
    add_read_adjoint(body_qd, adj_body_qd, b, spatial(g.lin[k], g.ang[k]));
    add_read_adjoint(body_com, adj_body_com, b, g_com[k]);
    add_read_adjoint(body_q, adj_body_q, b, g_x[k]);
  }
}

// Replays the thread. A seated anchor passes its stores' adjoints back into the centroid and the
// poses; a held one passes the wrench's and the moved anchors' adjoints back through the twist
// spring, the damped force, the tangential spring, the effective masses and the principal normal.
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
                  const i32a&, const i32a&, const spva& adj_body_f) {
  const int32_t i = tid.i();
  const RefCounts counts{body_object, body_nstat, body_fstat, body_ref};
  // A body with no reference did not take part in the step. A non-negative ref is a body index;
  // other negative values leave the reference frame at the identity, so the anchor is held in
  // world coordinates.
  const int32_t ref = stick_ref(counts, i, body_nref, body_fref, body_fmu);
  if (ref == kRefNone) return;
  const transform xi = at(body_q, i);
  const vec3 com_i = at(body_com, i);
  const vec3 ci = rz::transform_point(xi, com_i);
  const vec3 vi = linear(at(body_qd, i)), wi = angular(at(body_qd, i));
  transform xr = transform::identity();
  vec3 com_r, cr, vr, wr;
  if (ref >= 0) {
    xr = at(body_q, ref);
    com_r = at(body_com, ref);
    cr = rz::transform_point(xr, com_r);
    vr = linear(at(body_qd, ref));
    wr = angular(at(body_qd, ref));
  }
  transform g_xi = zero_value<transform>(), g_xr = zero_value<transform>();
  // Captures by reference, so it writes whatever g_xi and g_xr hold when it is called. Both paths
  // call it as their last step; without a reference body g_xr is dropped.
  auto add_poses = [&] {
    if (ref >= 0) add_read_adjoint(body_q, adj_body_q, ref, g_xr);
    add_read_adjoint(body_q, adj_body_q, i, g_xi);
  };
  // An anchor that is off, or that belongs to another reference, is seated afresh. Its old values
  // are overwritten unread, so this path adds no gradient to them.
  if (at(anchor_on, i) == 0 || at(anchor_ref, i) != ref) {
    const quat g_q = take_store_adjoint(anchor_q, adj_anchor_q, i);
    const vec3 g_p = take_store_adjoint(anchor_p, adj_anchor_p, i);
    const vec3 g_b = take_store_adjoint(anchor_b, adj_anchor_b, i);
    spatial_vector g_nn;
    vec3 g_xsum;
    adj_seat(xi, xr, at(body_nn, i), at(body_xsum, i), g_b, g_p, g_q, g_xi, g_xr, g_nn, g_xsum);
    add_read_adjoint(body_xsum, adj_xsum, i, g_xsum);
    add_read_adjoint(body_nn, adj_nn, i, g_nn);
    add_poses();
    return;
  }
  // ---- replay of the holding step ----
  const spatial_vector nn = at(body_nn, i);
  const vec3 nsum = at(body_nsum, i);
  const vec3 n = principal_normal(nn, nsum);
  const vec3 ab = at(anchor_b, i), ap = at(anchor_p, i);
  const vec3 bw = rz::transform_point(xi, ab);
  const vec3 pw = rz::transform_point(xr, ap);
  // Seating puts both anchors on one world point, so the stretch is how far they have since moved
  // apart.
  const vec3 stretch = bw - pw;
  // Both arms run to the same point bw. Equal and opposite forces applied there give no net moment
  // on the pair.
  const vec3 ri = bw - ci, rr = bw - cr;
  // The anchors under one root share the effective mass: with four of them each spring is sized
  // for a quarter. The minimum of 1 keeps 1 / k finite.
  const float k = float(std::max(at(root_anchors, at(body_root, i)), 1));
  const vec3 eff_i = at(body_inv_eff, i);
  const vec3 eff_r = ref >= 0 ? at(body_inv_eff, ref) : vec3();
  float w = inverse_mass_at(eff_i, rz::length(ri)), w_rot = eff_i[2];
  if (ref >= 0) {
    w += inverse_mass_at(eff_r, rz::length(rr));
    w_rot += eff_r[2];
  }
  const float w_den = std::max(w, 1e-9f), rot_den = std::max(w_rot, 1e-9f);
  const float m_eff = (1.0f / k) / w_den, i_eff = (1.0f / k) / rot_den;
  // Stiffness and damping follow the mass and the time step: m_eff = 2 and dt = 0.01 give 20000
  // STICK_KE and 200 STICK_KD.
  const float ke = STICK_KE * m_eff / (dt * dt), kd = STICK_KD * m_eff / dt;
  const float kr = STICK_KE * i_eff / (dt * dt), cr_damp = STICK_KD * i_eff / dt;
  const float limit = at(body_fmu, i);
  // The root of inertia over mass is a length that turns a force limit into a torque limit: i_eff
  // = 0.02 and m_eff = 2 give 0.1, so a limit of 10 allows a torque of 1.
  const float ratio = i_eff / m_eff, torque_limit = limit * std::sqrt(ratio);
  const float dn = rz::dot(n, stretch);
  const vec3 dts = stretch - n * dn;
  const vec3 fs0 = -ke * dts;
  const bool slides = rz::length(fs0) > limit;
  const vec3 fs = slides ? clamp_length(fs0, limit) : fs0;
  // The part of the stretch that the capped spring cannot hold. Along one axis, dts = 0.03, ke =
  // 1000 and limit = 20 give fs0 = -30, fs = -20 and an excess of 0.03 - 0.02 = 0.01, by which the
  // anchor is dragged along.
  const vec3 excess = slides ? dts + fs / ke : vec3();
  const vec3 u = (vi + rz::cross(wi, ri)) - (vr + rz::cross(wr, rr));
  const vec3 ut = u - n * rz::dot(n, u);
  const vec3 ft = at(body_ft, i);
  const vec3 h = ft + fs - kd * ut;
  // The limit applies to the contact friction and the spring together, and f is only what is added
  // to ft. With ft = 4, a spring and damper share of 10 and a limit of 12, h = 14 is cut to 12 and
  // f = 8.
  const vec3 f = clamp_length(h, limit) - ft;
  const quat aq = at(anchor_q, i);
  const quat qt = xr.q * aq;
  const quat qe = xi.q * rz::quat_inverse(qt);
  const vec3 e(qe.x, qe.y, qe.z);
  // A quaternion and its negative describe the same rotation; the sign picks the shorter turn. The
  // factor 2 turns the sine of the half angle into nearly the angle: a turn of 0.1 about n gives
  // about 0.09996.
  const float side = rz::dot(xi.q, qt) >= 0.0f ? 2.0f : -2.0f;
  const float theta0 = side * rz::dot(n, e), tau0 = -kr * theta0;
  const bool twist_clamped = std::fabs(tau0) > torque_limit;
  const float tau = twist_clamped ? (tau0 < 0.0f ? -torque_limit : torque_limit) : tau0;
  // Keeps just the twist that the capped spring can hold. With kr = 50, theta0 = 0.2 and a torque
  // limit of 4, tau0 = -10 becomes tau = -4 and theta = 0.08.
  const float theta = twist_clamped ? -tau / kr : theta0;
  const quat twist = rz::quat_from_axis_angle(n, -theta);
  const quat q_left = rz::quat_inverse(xr.q) * twist;
  // Stored as the anchor, this makes the remaining rotation a turn by theta about n alone, so
  // rotation about other axes is not kept.
  const quat q_new = q_left * xi.q;
  const vec3 dw = wi - wr;
  const float tau_d0 = tau - cr_damp * rz::dot(n, dw);
  // A second clamp, now with damping included. The first one decides how the anchor turns, this
  // one bounds the torque that is applied.
  const float tau_d =
      std::fabs(tau_d0) > torque_limit ? (tau_d0 < 0.0f ? -torque_limit : torque_limit) : tau_d0;

  // ---- reverse sweep ----
  vec3 g_f, g_ri, g_rr, g_n;
  float g_tau_d = 0.0f;
  if (ref >= 0) {
    const spatial_vector g = atomic_add_adjoint(body_f, adj_body_f, ref);
    // The reference takes the opposite wrench, so f and tau_d enter with a minus sign here and
    // with a plus sign for body i below.
    adj_wrench(rr, f, g, -1.0f, g_rr, g_f);
    g_n -= bottom(g) * tau_d;
    g_tau_d -= rz::dot(bottom(g), n);
  }
  {
    const spatial_vector g = atomic_add_adjoint(body_f, adj_body_f, i);
    adj_wrench(ri, f, g, 1.0f, g_ri, g_f);
    g_n += bottom(g) * tau_d;
    g_tau_d += rz::dot(bottom(g), n);
  }
  // tau_d = clamp(tau - cr (n . (wi - wr)))
  float g_tau_d0 = 0.0f, g_tl = 0.0f;
  adj_clamp_scalar(tau_d0, torque_limit, g_tau_d, g_tau_d0, g_tl);
  float g_tau = g_tau_d0, g_cr = -g_tau_d0 * rz::dot(n, dw);
  g_n -= dw * (g_tau_d0 * cr_damp);
  const vec3 g_dw = n * (-g_tau_d0 * cr_damp);
  vec3 g_wi = g_dw, g_wr = -g_dw;
  // anchor_q = normalize(conj(qr) twist qi)
  quat g_qnew(0, 0, 0, 0), g_qleft(0, 0, 0, 0), g_twist(0, 0, 0, 0), g_conj(0, 0, 0, 0);
  {
    const quat g = take_store_adjoint(anchor_q, adj_anchor_q, i);
    const float len = rz::length(q_new);
    // Normalising removes the part of the gradient along q_new and divides the rest by its length.
    // A zero quaternion has no direction and passes nothing back.
    if (len > 0.0f) {
      const quat unit = q_new * (1.0f / len);
      g_qnew = (g - unit * rz::dot(unit, g)) * (1.0f / len);
    }
  }
  adj_quat_mul(q_left, xi.q, g_qnew, g_qleft, g_xi.q);
  adj_quat_mul(rz::quat_inverse(xr.q), twist, g_qleft, g_conj, g_twist);
  g_xr.q = g_xr.q + rz::quat_inverse(g_conj);
  float g_neg_theta = 0.0f;
  adj_axis_angle(n, -theta, g_twist, g_n, g_neg_theta);
  float g_theta = -g_neg_theta, g_kr = 0.0f;
  if (twist_clamped) {
    // theta = -tau / kr, tau = +-torque_limit
    g_tau -= g_theta / kr;
    g_kr += g_theta * tau / (kr * kr);
    g_tl += tau0 < 0.0f ? -g_tau : g_tau;
    g_theta = 0.0f;
  } else {
    g_kr -= g_tau * theta0;
    g_theta -= g_tau * kr;
  }
  // theta0 = side (n . e), e the vector part of qi conj(qt), qt = qr aq
  g_n += e * (side * g_theta);
  const vec3 g_e = n * (side * g_theta);
  quat g_conj_qt(0, 0, 0, 0), g_qt(0, 0, 0, 0), g_aq(0, 0, 0, 0);
  // Only the vector part of the product was read, so the scalar part of its gradient is zero.
  adj_quat_mul(xi.q, rz::quat_inverse(qt), quat(g_e[0], g_e[1], g_e[2], 0.0f), g_xi.q, g_conj_qt);
  g_qt = g_qt + rz::quat_inverse(g_conj_qt);
  adj_quat_mul(xr.q, aq, g_qt, g_xr.q, g_aq);
  // f = clamp_length(ft + fs - kd ut, limit) - ft
  vec3 g_h, g_ft = -g_f, g_fs, g_ut, g_u;
  float g_limit = 0.0f;
  adj_clamp_length(h, limit, g_f, g_h, g_limit);
  // ft occurs in h and is subtracted again. While h stays within the limit, g_h equals g_f and the
  // two shares cancel, so ft has no effect on f.
  g_ft += g_h;
  g_fs += g_h;
  float g_kd = -rz::dot(g_h, ut);
  g_ut -= g_h * kd;
  adj_tangential(n, u, g_ut, g_n, g_u);
  vec3 g_vi = g_u, g_vr = -g_u;
  adj_cross(wi, ri, g_u, g_wi, g_ri);
  adj_cross(wr, rr, -g_u, g_wr, g_rr);
  // anchor_p += rotate_inv(qr, n dn + excess)
  vec3 g_ap = take_store_adjoint(anchor_p, adj_anchor_p, i), g_shift;
  // The stored anchor is the old one plus a shift, so g_ap passes whole to the old value and also
  // feeds the shift. The shift removes the stretch along n, leaving the spring with tangential
  // pull only.
  adj_quat_rotate_inv(xr.q, n * dn + excess, g_ap, g_xr.q, g_shift);
  g_n += g_shift * dn;
  float g_dn = rz::dot(g_shift, n), g_ke = 0.0f;
  vec3 g_dts, g_fs0;
  if (slides) {
    // excess = dts + fs / ke, fs = clamp_length(fs0, limit)
    g_dts += g_shift;
    g_fs += g_shift / ke;
    g_ke -= rz::dot(g_shift, fs) / (ke * ke);
    // g_fs must hold its shares from both h and the excess before it goes back through the clamp.
    adj_clamp_length(fs0, limit, g_fs, g_fs0, g_limit);
  } else {
    g_fs0 = g_fs;
  }
  // fs0 = -ke dts, dts = stretch - n dn, dn = n . stretch
  g_ke -= rz::dot(g_fs0, dts);
  g_dts -= g_fs0 * ke;
  vec3 g_stretch = g_dts;
  g_n -= g_dts * dn;
  g_dn -= rz::dot(g_dts, n);
  // g_dn now combines the anchor shift and the tangential split, so the gradient of the dot
  // product can be handed on to n and stretch.
  g_n += stretch * g_dn;
  g_stretch += n * g_dn;
  // torque_limit = limit sqrt(i_eff / m_eff); the gains
  g_limit += g_tl * std::sqrt(ratio);
  const float g_ratio = g_tl * limit * 0.5f / std::sqrt(ratio);
  // The rotational gains are linear in i_eff, so they contribute their constant factors; the
  // torque limit adds its share through the ratio.
  float g_ieff = g_ratio / m_eff + g_kr * STICK_KE / (dt * dt) + g_cr * STICK_KD / dt;
  float g_meff =
      -g_ratio * i_eff / (m_eff * m_eff) + g_ke * STICK_KE / (dt * dt) + g_kd * STICK_KD / dt;
  // m_eff = (1 / k) / max(w, 1e-9), i_eff likewise with w_rot
  float g_w = 0.0f, g_wrot = 0.0f, unused = 0.0f;
  // m_eff is a constant divided by w_den, hence the factor -m_eff / w_den. On the floor of 1e-9
  // the inverse masses receive nothing.
  adj_std_max(w, 1e-9f, -g_meff * m_eff / w_den, g_w, unused);
  adj_std_max(w_rot, 1e-9f, -g_ieff * i_eff / rot_den, g_wrot, unused);
  auto adj_inverse_mass = [&](const vec3& eff, const vec3& r, vec3& g_r) {
    const float rho = rz::length(r);
    adj_length_if_positive(r, g_w * (2.0f * eff[1] + 2.0f * eff[2] * rho), g_r);
    return vec3(g_w, 2.0f * rho * g_w, rho * rho * g_w + g_wrot);
  };
  vec3 g_eff_r;
  // These calls add to g_rr and g_ri, so they must come before g_bw is formed from them.
  if (ref >= 0) g_eff_r = adj_inverse_mass(eff_r, rr, g_rr);
  const vec3 g_eff_i = adj_inverse_mass(eff_i, ri, g_ri);
  // ri = bw - ci, rr = bw - cr, stretch = bw - pw
  const vec3 g_bw = g_ri + g_rr + g_stretch, g_pw = -g_stretch;
  vec3 g_ab, g_com_i, g_com_r;
  g_xi.p += g_bw;
  adj_quat_rotate(xi.q, ab, g_bw, g_xi.q, g_ab);
  g_xr.p += g_pw;
  adj_quat_rotate(xr.q, ap, g_pw, g_xr.q, g_ap);
  // bw and ci both move with the body, so the share of ri cancels in the position: shifting the
  // body leaves its arm unchanged. Only the rotation and the centre of mass keep a share from it.
  g_xi.p -= g_ri;
  adj_quat_rotate(xi.q, com_i, -g_ri, g_xi.q, g_com_i);
  if (ref >= 0) {
    g_xr.p -= g_rr;
    adj_quat_rotate(xr.q, com_r, -g_rr, g_xr.q, g_com_r);
  }
  spatial_vector g_nn;
  vec3 g_nsum;
  // n was computed before the quantities that use it, so its gradient is complete only now.
  adj_principal_normal(nn, nsum, g_n, g_nn, g_nsum);
  add_read_adjoint(anchor_q, adj_anchor_q, i, g_aq);
  add_read_adjoint(body_ft, adj_ft, i, g_ft);
  add_read_adjoint(body_fmu, adj_fmu, i, g_limit);
  if (ref >= 0) add_read_adjoint(body_inv_eff, adj_inv_eff, ref, g_eff_r);
  add_read_adjoint(body_inv_eff, adj_inv_eff, i, g_eff_i);
  // anchor_p is both read and overwritten in this step. The adjoint of the new value was taken
  // earlier, and this adds the one for the old value; the reverse order would mix the two. The
  // same holds for anchor_q.
  add_read_adjoint(anchor_p, adj_anchor_p, i, g_ap);
  add_read_adjoint(anchor_b, adj_anchor_b, i, g_ab);
  add_read_adjoint(body_nsum, adj_nsum, i, g_nsum);
  add_read_adjoint(body_nn, adj_nn, i, g_nn);
  if (ref >= 0) {
    add_read_adjoint(body_qd, adj_body_qd, ref, spatial(g_vr, g_wr));
    add_read_adjoint(body_com, adj_body_com, ref, g_com_r);
  }
  add_read_adjoint(body_qd, adj_body_qd, i, spatial(g_vi, g_wi));
  add_read_adjoint(body_com, adj_body_com, i, g_com_i);
  add_poses();
}

}  // namespace rirura::native_kernels
