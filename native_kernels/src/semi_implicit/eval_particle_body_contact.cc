// Penalty forces of the soft contacts between particles and rigid shapes.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// The particle receives -f; the shape's body the reaction, about its centre of mass (added) or,
// with world_frame, about the world origin (subtracted).
void eval_particle_body_contact(Tid t, vec3a particle_q, vec3a particle_qd, xforma body_q,
                                spva body_qd, f32a particle_radius, i32a particle_flags,
                                vec3a body_com, i32a shape_body, f32a shape_material_ke,
                                f32a shape_material_kd, f32a shape_material_kf,
                                f32a shape_material_mu, f32a, float soft_contact_ke,
                                float soft_contact_kd, float soft_contact_kf, float soft_contact_mu,
                                float particle_adhesion, i32a soft_contact_count,
                                i32a soft_contact_particle, i32a soft_contact_shape,
                                vec3a soft_contact_body_pos, vec3a soft_contact_body_vel,
                                vec3a soft_contact_normal, int32_t soft_contact_max,
                                bool world_frame, vec3a particle_f, spva body_f) {
  const int32_t tid = t.i();
  if (tid >= std::min(soft_contact_max, at(soft_contact_count, 0))) return;
  const int32_t s = at(soft_contact_shape, tid);
  const int32_t b = at(shape_body, s);
  const int32_t p = at(soft_contact_particle, tid);
  if ((at(particle_flags, p) & kParticleActive) == 0) return;
  const vec3 px = at(particle_q, p), pv = at(particle_qd, p);
  transform x = transform::identity();
  vec3 com, v, w;
  if (b >= 0) {
    x = at(body_q, b);
    com = at(body_com, b);
    const spatial_vector twist = at(body_qd, b);
    v = top(twist);
    w = bottom(twist);
  }
  const vec3 bx = x.p + rz::quat_rotate(x.q, at(soft_contact_body_pos, tid));
  const vec3 cw = x.p + rz::quat_rotate(x.q, com);
  const vec3 r = bx - cw;
  const vec3 n = at(soft_contact_normal, tid);
  const float c = rz::dot(n, px - bx) - at(particle_radius, p);
  if (c > particle_adhesion) return;
  const float ke = 0.5f * (soft_contact_ke + at(shape_material_ke, s));
  const float kd = 0.5f * (soft_contact_kd + at(shape_material_kd, s));
  const float kf = 0.5f * (soft_contact_kf + at(shape_material_kf, s));
  const float mu = 0.5f * (soft_contact_mu + at(shape_material_mu, s));
  const vec3 bv =
      v + rz::cross(w, world_frame ? bx : r) + rz::quat_rotate(x.q, at(soft_contact_body_vel, tid));
  const vec3 vrel = pv - bv;
  const float vn = rz::dot(n, vrel);
  const vec3 vt = vrel - n * vn;
  const vec3 fn = (n * c) * ke;
  const vec3 fd = (n * min_nan(vn, 0.0f)) * kd;
  const vec3 ft = normalize_or_zero(vt) * min_nan(kf * rz::length(vt), std::abs(mu * c * ke));
  const vec3 f = fn + (fd + ft);
  at(particle_f, p) = at(particle_f, p) - f;
  if (b < 0) return;
  if (world_frame) {
    at(body_f, b) = at(body_f, b) - spatial(f, rz::cross(bx, f));
  } else {
    at(body_f, b) = at(body_f, b) + spatial(f, rz::cross(r, f));
  }
}

}  // namespace

// Several contacts may touch one particle or body: threads run in order.
const rz::Kernel& register_eval_particle_body_contact() {
  return rz::register_kernel<eval_particle_body_contact>(
      kContactModule, "eval_particle_body_contact",
      {"particle_q",
       "particle_qd",
       "body_q",
       "body_qd",
       "particle_radius",
       "particle_flags",
       "body_com",
       "shape_body",
       "shape_material_ke",
       "shape_material_kd",
       "shape_material_kf",
       "shape_material_mu",
       "shape_material_ka",
       "soft_contact_ke",
       "soft_contact_kd",
       "soft_contact_kf",
       "soft_contact_mu",
       "particle_adhesion",
       "soft_contact_count",
       "soft_contact_particle",
       "soft_contact_shape",
       "soft_contact_body_pos",
       "soft_contact_body_vel",
       "soft_contact_normal",
       "soft_contact_max",
       "world_frame",
       "particle_f",
       "body_f"},
      {.access = {{"particle_f", rz::ArgAccess::READ_WRITE},
                  {"body_f", rz::ArgAccess::READ_WRITE}}});
}

}  // namespace rirura::native_kernels
