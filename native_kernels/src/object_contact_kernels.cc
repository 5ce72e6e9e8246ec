#include "native_kernels/articulation/object_contact_kernels.h"

#include <algorithm>
#include <cmath>

#include "native_kernels/articulation/articulation_math.h"
#include "object_contact_functions.h"

namespace rirura::native_kernels {
namespace {

// ---- per-step counts ----

void zero_counts(Tid t, const i32a& body_n, const i32a& body_nstat, const i32a& body_fstat,
                 const i32a& body_ref, const i32a& body_nref, const i32a& body_fref,
                 const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn,
                 const vec3a& body_xsum, const vec3a& body_ft, const i32a& root_anchors) {
  const int32_t i = t.i();
  at(body_n, i) = at(body_nstat, i) = at(body_fstat, i) = 0;
  at(body_nref, i) = at(body_fref, i) = at(root_anchors, i) = 0;
  at(body_ref, i) = NO_REF;
  at(body_fmu, i) = 0.0f;
  at(body_nsum, i) = at(body_xsum, i) = at(body_ft, i) = vec3();
  at(body_nn, i) = spatial_vector();
}

void zero_counts_adj(Tid t, const i32a& body_n, const i32a& body_nstat, const i32a& body_fstat,
                     const i32a& body_ref, const i32a& body_nref, const i32a& body_fref,
                     const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn,
                     const vec3a& body_xsum, const vec3a& body_ft, const i32a& root_anchors,
                     const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                     const f32a& adj_fmu, const vec3a& adj_nsum, const spva& adj_nn,
                     const vec3a& adj_xsum, const vec3a& adj_ft, const i32a&) {
  (void)body_n, (void)body_nstat, (void)body_fstat, (void)body_ref, (void)body_nref;
  (void)body_fref, (void)root_anchors;
  const int32_t i = t.i();
  take_store_adjoint(body_ft, adj_ft, i);
  take_store_adjoint(body_xsum, adj_xsum, i);
  take_store_adjoint(body_nn, adj_nn, i);
  take_store_adjoint(body_nsum, adj_nsum, i);
  take_store_adjoint(body_fmu, adj_fmu, i);
}

void count_object_contacts(Tid tid, const i32a& contact_count, const vec3a& contact_point0,
                           const vec3a& contact_point1, const vec3a& contact_normal,
                           const i32a& contact_shape0, const i32a& contact_shape1,
                           const f32a& contact_margin0, const f32a& contact_margin1,
                           const xforma& body_q, const i32a& shape_body,
                           const f32a& shape_material_ka, const i32a& shape_rolling,
                           const i32a& body_object, const i32a& body_root, const i32a& robot_row,
                           const i32a& object_column, float normal_gain_factor, const i32a& body_n,
                           const i32a& body_nstat, const i32a& body_fstat, const i32a& body_ref,
                           const i32a& robot_patch_n) {
  const int32_t t = tid.i();
  ContactSides c;
  if (!contact_sides(t, contact_count, contact_shape0, contact_shape1, shape_body, shape_rolling,
                     body_object, c) ||
      !(c.obj0 || c.obj1)) {
    return;
  }
  // The gap with both margins, also on a static shape.
  const vec3 n = at(contact_normal, t);
  vec3 x0 = at(contact_point0, t), x1 = at(contact_point1, t);
  if (c.s0 >= 0) {
    if (c.b0 >= 0) x0 = rz::transform_point(at(body_q, c.b0), x0);
    x0 = x0 + at(contact_margin0, t) * n;
  }
  if (c.s1 >= 0) {
    if (c.b1 >= 0) x1 = rz::transform_point(at(body_q, c.b1), x1);
    x1 = x1 - at(contact_margin1, t) * n;
  }
  const float d = rz::dot(n, x1 - x0);
  if (!(d < mean_material(shape_material_ka, c))) return;
  if (c.b0 >= 0) ++at(body_n, c.b0);
  if (c.b1 >= 0) ++at(body_n, c.b1);
  if (normal_gain_factor > 1.0f) {
    if (c.obj0 && c.b1 >= 0 && !c.obj1)
      ++at(robot_patch_n, at(robot_row, c.b1), at(object_column, c.b0));
    if (c.obj1 && c.b0 >= 0 && !c.obj0)
      ++at(robot_patch_n, at(robot_row, c.b0), at(object_column, c.b1));
  }
  const bool other_root = c.b0 < 0 || c.b1 < 0 || at(body_root, c.b0) != at(body_root, c.b1);
  auto record = [&](int32_t self, int32_t other) {
    if (other < 0) {
      ++at(body_nstat, self);
      at(body_fstat, self) += c.flat ? 1 : 0;
    } else if (other_root) {
      at(body_ref, self) = std::min(at(body_ref, self), other);
    }
  };
  if (c.obj0) record(c.b0, c.b1);
  if (c.obj1) record(c.b1, c.b0);
}

// Its inputs enter only comparisons: no gradient flows.
void count_object_contacts_adj(Tid, const i32a&, const vec3a&, const vec3a&, const vec3a&,
                               const i32a&, const i32a&, const f32a&, const f32a&, const xforma&,
                               const i32a&, const f32a&, const i32a&, const i32a&, const i32a&,
                               const i32a&, const i32a&, float, const i32a&, const i32a&,
                               const i32a&, const i32a&, const i32a&, const i32a&, const vec3a&,
                               const vec3a&, const vec3a&, const i32a&, const i32a&, const f32a&,
                               const f32a&, const xforma&, const i32a&, const f32a&, const i32a&,
                               const i32a&, const i32a&, const i32a&, const i32a&, float,
                               const i32a&, const i32a&, const i32a&, const i32a&, const i32a&) {}

void eval_contacts(Tid tid, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
                   const f32a& shape_material_ke, const f32a& shape_material_kd,
                   const f32a& shape_material_kf, const f32a& shape_material_ka,
                   const f32a& shape_material_mu, const f32a& shape_material_mu_rolling,
                   const i32a& shape_body, const i32a& shape_rolling, const i32a& contact_count,
                   const vec3a& contact_point0, const vec3a& contact_point1,
                   const vec3a& contact_surface_velocity, const vec3a& contact_normal,
                   const i32a& contact_shape0, const i32a& contact_shape1,
                   const f32a& contact_margin0, const f32a& contact_margin1,
                   const i32a& body_object, const i32a& robot_row, const i32a& object_column,
                   const i32a& robot_patch_n, const vec3a& body_gain, const vec3a& body_inv_eff,
                   const i32a& body_n, const i32a& body_nstat, const i32a& body_fstat,
                   const i32a& body_ref, float dt, float normal_gain_factor, const spva& body_f,
                   const i32a& body_nref, const i32a& body_fref, const f32a& body_fmu,
                   const vec3a& body_nsum, const spva& body_nn, const vec3a& body_xsum,
                   const vec3a& body_ft) {
  // Launches run over the buffer's capacity: slots past the count leave before any state is made.
  if (tid.i() >= at(contact_count, 0)) return;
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
  if (!evaluate_contact(in, t, e)) return;
  const ContactSides& c = e.c;
  const vec3& f = e.f;
  if (c.b0 >= 0) add_wrench(body_f, c.b0, -f, -(e.torque + rz::cross(e.side[0].arm, f)));
  if (c.b1 >= 0) add_wrench(body_f, c.b1, f, e.torque + rz::cross(e.side[1].arm, f));
  if (!(e.d < 0.0f) || !e.object) return;
  const RefCounts counts{body_object, body_nstat, body_fstat, body_ref};
  const vec3& n = e.n;
  const float p = std::max(-e.fn, 0.0f);
  const spatial_vector nn(n[0] * n[0], n[1] * n[1], n[2] * n[2], n[0] * n[1], n[0] * n[2],
                          n[1] * n[2]);
  auto gather = [&](int32_t b, float sign, const vec3& x) {
    ++at(body_nref, b);
    at(body_fref, b) += c.flat ? 1 : 0;
    at(body_fmu, b) += e.mu * p;
    at(body_nsum, b) = at(body_nsum, b) + sign * p * n;
    at(body_nn, b) = at(body_nn, b) + p * nn;
    at(body_xsum, b) = at(body_xsum, b) + p * x;
    at(body_ft, b) = at(body_ft, b) + sign * e.ft;
  };
  if (c.obj0 && candidate_ref(counts, c.b0) == c.b1) gather(c.b0, -1.0f, e.side[0].world);
  if (c.obj1 && candidate_ref(counts, c.b1) == c.b0) gather(c.b1, 1.0f, e.side[1].world);
}

void count_anchors(Tid t, const i32a& body_object, const i32a& body_nstat, const i32a& body_fstat,
                   const i32a& body_ref, const i32a& body_nref, const i32a& body_fref,
                   const f32a& body_fmu, const i32a& body_root, const i32a& root_anchors) {
  const int32_t i = t.i();
  const RefCounts counts{body_object, body_nstat, body_fstat, body_ref};
  if (stick_ref(counts, i, body_nref, body_fref, body_fmu) != kRefNone)
    ++at(root_anchors, at(body_root, i));
}

// The friction limit enters only a comparison: no gradient flows.
void count_anchors_adj(Tid, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                       const i32a&, const f32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                       const i32a&, const i32a&, const i32a&, const i32a&, const f32a&, const i32a&,
                       const i32a&) {}

// ---- stiction ----

void stiction(Tid tid, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
              const i32a& body_object, const i32a& body_nstat, const i32a& body_fstat,
              const i32a& body_ref, const i32a& body_nref, const i32a& body_fref,
              const f32a& body_fmu, const vec3a& body_nsum, const spva& body_nn,
              const vec3a& body_xsum, const vec3a& body_ft, const vec3a& body_inv_eff,
              const i32a& body_root, const i32a& root_anchors, float dt, const vec3a& anchor_b,
              const vec3a& anchor_p, const quata& anchor_q, const i32a& anchor_ref,
              const i32a& anchor_on, const spva& body_f) {
  const int32_t i = tid.i();
  const RefCounts counts{body_object, body_nstat, body_fstat, body_ref};
  const int32_t ref = stick_ref(counts, i, body_nref, body_fref, body_fmu);
  if (ref == kRefNone) {
    at(anchor_on, i) = 0;
    return;
  }
  const transform xi = at(body_q, i);
  const vec3 ci = rz::transform_point(xi, at(body_com, i));
  const vec3 vi = linear(at(body_qd, i)), wi = angular(at(body_qd, i));
  transform xr = transform::identity();
  vec3 cr, vr, wr;
  if (ref >= 0) {
    xr = at(body_q, ref);
    cr = rz::transform_point(xr, at(body_com, ref));
    vr = linear(at(body_qd, ref));
    wr = angular(at(body_qd, ref));
  }
  if (at(anchor_on, i) == 0 || at(anchor_ref, i) != ref) {
    // Seat at the force-weighted contact centroid; the wrench starts next step.
    const spatial_vector& nn = at(body_nn, i);
    const vec3 x = at(body_xsum, i) / std::max(nn[0] + nn[1] + nn[2], 1e-12f);
    at(anchor_b, i) = point_in_frame(xi, x);
    at(anchor_p, i) = point_in_frame(xr, x);
    at(anchor_q, i) = rz::quat_inverse(xr.q) * xi.q;
    at(anchor_ref, i) = ref;
    at(anchor_on, i) = 1;
    return;
  }
  const vec3 n = principal_normal(at(body_nn, i), at(body_nsum, i));
  const vec3 bw = rz::transform_point(xi, at(anchor_b, i));
  const vec3 pw = rz::transform_point(xr, at(anchor_p, i));
  const vec3 stretch = bw - pw;
  const vec3 ri = bw - ci, rr = bw - cr;
  const float k = float(std::max(at(root_anchors, at(body_root, i)), 1));
  float w = inverse_mass_at(at(body_inv_eff, i), rz::length(ri));
  float w_rot = at(body_inv_eff, i)[2];
  if (ref >= 0) {
    w += inverse_mass_at(at(body_inv_eff, ref), rz::length(rr));
    w_rot += at(body_inv_eff, ref)[2];
  }
  const float m_eff = (1.0f / k) / std::max(w, 1e-9f);
  const float i_eff = (1.0f / k) / std::max(w_rot, 1e-9f);
  const float ke = STICK_KE * m_eff / (dt * dt), kd = STICK_KD * m_eff / dt;
  const float kr = STICK_KE * i_eff / (dt * dt), cr_damp = STICK_KD * i_eff / dt;
  const float limit = at(body_fmu, i);
  const float torque_limit = limit * std::sqrt(i_eff / m_eff);
  // Tangential spring; past the friction limit the anchor slides with the object.
  const float dn = rz::dot(n, stretch);
  const vec3 dt_stretch = stretch - n * dn;
  vec3 fs = -ke * dt_stretch;
  vec3 excess;
  if (rz::length(fs) > limit) {
    fs = clamp_length(fs, limit);
    excess = dt_stretch + fs / ke;
  }
  at(anchor_p, i) = at(anchor_p, i) + rz::quat_rotate_inv(xr.q, n * dn + excess);
  // Damped force, keeping contact friction plus stiction within the limit.
  const vec3 u = (vi + rz::cross(wi, ri)) - (vr + rz::cross(wr, rr));
  const vec3 ut = u - n * rz::dot(n, u);
  const vec3 ft = at(body_ft, i);
  const vec3 f = clamp_length(ft + fs - kd * ut, limit) - ft;
  // Twist spring about the normal.
  const quat qt = xr.q * at(anchor_q, i);
  const quat qe = xi.q * rz::quat_inverse(qt);
  const vec3 e(qe.x, qe.y, qe.z);
  float theta = (rz::dot(xi.q, qt) >= 0.0f ? 2.0f : -2.0f) * rz::dot(n, e);
  float tau = -kr * theta;
  if (std::fabs(tau) > torque_limit) {
    tau = tau < 0.0f ? -torque_limit : torque_limit;
    theta = -tau / kr;
  }
  const quat twist = rz::quat_from_axis_angle(n, -theta);
  at(anchor_q, i) = rz::normalize(rz::quat_inverse(xr.q) * twist * xi.q);
  float tau_damped = tau - cr_damp * rz::dot(n, wi - wr);
  if (std::fabs(tau_damped) > torque_limit)
    tau_damped = tau_damped < 0.0f ? -torque_limit : torque_limit;
  add_wrench(body_f, i, f, rz::cross(ri, f) + n * tau_damped);
  if (ref >= 0) add_wrench(body_f, ref, -f, -(rz::cross(rr, f) + n * tau_damped));
}

template <class... Names>
std::vector<std::string> names(Names... n) {
  return {n...};
}

}  // namespace

const ObjectContactKernels& object_contact_kernels() {
  using rz::ArgAccess;
  using rz::register_kernel;
  const char* m = kObjectContactModule;
  static const ObjectContactKernels kernels{
      register_kernel<zero_counts, zero_counts_adj>(
          m, "zero_counts",
          names("body_n", "body_nstat", "body_fstat", "body_ref", "body_nref", "body_fref",
                "body_fmu", "body_nsum", "body_nn", "body_xsum", "body_ft", "root_anchors"),
          {.access = {{"body_n", ArgAccess::WRITE},
                      {"body_nstat", ArgAccess::WRITE},
                      {"body_fstat", ArgAccess::WRITE},
                      {"body_ref", ArgAccess::WRITE},
                      {"body_nref", ArgAccess::WRITE},
                      {"body_fref", ArgAccess::WRITE},
                      {"body_fmu", ArgAccess::WRITE},
                      {"body_nsum", ArgAccess::WRITE},
                      {"body_nn", ArgAccess::WRITE},
                      {"body_xsum", ArgAccess::WRITE},
                      {"body_ft", ArgAccess::WRITE},
                      {"root_anchors", ArgAccess::WRITE}},
           .race_free = true}),
      register_kernel<count_object_contacts, count_object_contacts_adj>(
          m, "count_object_contacts",
          names("contact_count", "contact_point0", "contact_point1", "contact_normal",
                "contact_shape0", "contact_shape1", "contact_margin0", "contact_margin1", "body_q",
                "shape_body", "shape_material_ka", "shape_rolling", "body_object", "body_root",
                "robot_row", "object_column", "normal_gain_factor", "body_n", "body_nstat",
                "body_fstat", "body_ref", "robot_patch_n"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2},
           .access = {{"body_n", ArgAccess::READ_WRITE},
                      {"body_nstat", ArgAccess::READ_WRITE},
                      {"body_fstat", ArgAccess::READ_WRITE},
                      {"body_ref", ArgAccess::READ_WRITE},
                      {"robot_patch_n", ArgAccess::READ_WRITE}}}),
      register_kernel<eval_contacts, eval_contacts_adj>(
          m, "eval_contacts",
          names("body_q", "body_qd", "body_com", "shape_material_ke", "shape_material_kd",
                "shape_material_kf", "shape_material_ka", "shape_material_mu",
                "shape_material_mu_rolling", "shape_body", "shape_rolling", "contact_count",
                "contact_point0", "contact_point1", "contact_surface_velocity", "contact_normal",
                "contact_shape0", "contact_shape1", "contact_margin0", "contact_margin1",
                "body_object", "robot_row", "object_column", "robot_patch_n", "body_gain",
                "body_inv_eff", "body_n", "body_nstat", "body_fstat", "body_ref", "dt",
                "normal_gain_factor", "body_f", "body_nref", "body_fref", "body_fmu", "body_nsum",
                "body_nn", "body_xsum", "body_ft"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                           1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
           .access = {{"body_f", ArgAccess::READ_WRITE},
                      {"body_nref", ArgAccess::READ_WRITE},
                      {"body_fref", ArgAccess::READ_WRITE},
                      {"body_fmu", ArgAccess::READ_WRITE},
                      {"body_nsum", ArgAccess::READ_WRITE},
                      {"body_nn", ArgAccess::READ_WRITE},
                      {"body_xsum", ArgAccess::READ_WRITE},
                      {"body_ft", ArgAccess::READ_WRITE}}}),
      register_kernel<count_anchors, count_anchors_adj>(
          m, "count_anchors",
          names("body_object", "body_nstat", "body_fstat", "body_ref", "body_nref", "body_fref",
                "body_fmu", "body_root", "root_anchors"),
          {.access = {{"root_anchors", ArgAccess::READ_WRITE}}}),
      register_kernel<stiction, stiction_adj>(
          m, "stiction",
          names("body_q", "body_qd", "body_com", "body_object", "body_nstat", "body_fstat",
                "body_ref", "body_nref", "body_fref", "body_fmu", "body_nsum", "body_nn",
                "body_xsum", "body_ft", "body_inv_eff", "body_root", "root_anchors", "dt",
                "anchor_b", "anchor_p", "anchor_q", "anchor_ref", "anchor_on", "body_f"),
          {.access = {{"anchor_b", ArgAccess::READ_WRITE},
                      {"anchor_p", ArgAccess::READ_WRITE},
                      {"anchor_q", ArgAccess::READ_WRITE},
                      {"anchor_ref", ArgAccess::READ_WRITE},
                      {"anchor_on", ArgAccess::READ_WRITE},
                      {"body_f", ArgAccess::READ_WRITE}}}),
  };
  return kernels;
}

}  // namespace rirura::native_kernels
