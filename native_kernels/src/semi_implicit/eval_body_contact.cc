// Penalty wrenches of the rigid contacts found by the collision pipeline.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

struct Materials {
  float ke = 0.0f, kd = 0.0f, kf = 0.0f, ka = 0.0f, mu = 0.0f;
};

// The mean material of the shapes present, then the per-contact overrides (positive values only;
// the friction value scales mu).
Materials contact_materials(int32_t c, int32_t s0, int32_t s1, const f32a& ke, const f32a& kd,
                            const f32a& kf, const f32a& ka, const f32a& mu,
                            const f32a& contact_stiffness, const f32a& contact_damping,
                            const f32a& contact_friction) {
  Materials out;
  int32_t count = 0;
  for (const int32_t s : {s0, s1}) {
    if (s < 0) continue;
    out.ke += at(ke, s);
    out.kd += at(kd, s);
    out.kf += at(kf, s);
    out.ka += at(ka, s);
    out.mu += at(mu, s);
    ++count;
  }
  if (count > 0) {
    const float n = static_cast<float>(count);
    out.ke /= n;
    out.kd /= n;
    out.kf /= n;
    out.ka /= n;
    out.mu /= n;
  }
  if (has_data(contact_stiffness)) {
    const float stiffness = at(contact_stiffness, c);
    const float damping = at(contact_damping, c);
    const float friction = at(contact_friction, c);
    if (stiffness > 0.0f) out.ke = stiffness;
    if (damping > 0.0f) out.kd = damping;
    if (friction > 0.0f) out.mu *= friction;
  }
  return out;
}

// Normal stiffness with damping on approach while penetrating, and regularised Coulomb friction
// (sticking: kf * tangential speed; sliding: mu * |λ|). With world_frame the twists and wrenches
// refer to the world origin and body a receives +f; otherwise to the centres of mass, and body a
// receives -f.
void eval_body_contact(Tid t, xforma body_q, spva body_qd, vec3a body_com, f32a shape_material_ke,
                       f32a shape_material_kd, f32a shape_material_kf, f32a shape_material_ka,
                       f32a shape_material_mu, i32a shape_body, i32a rigid_contact_count,
                       vec3a rigid_contact_point0, vec3a rigid_contact_point1,
                       vec3a rigid_contact_surface_velocity, vec3a rigid_contact_normal,
                       i32a rigid_contact_shape0, i32a rigid_contact_shape1,
                       f32a rigid_contact_margin0, f32a rigid_contact_margin1,
                       f32a rigid_contact_stiffness, f32a rigid_contact_damping,
                       f32a rigid_contact_friction, bool world_frame, spva body_f) {
  const int32_t c = t.i();
  const vec3 sv =
      has_data(rigid_contact_surface_velocity) ? at(rigid_contact_surface_velocity, c) : vec3();
  if (c >= at(rigid_contact_count, 0)) return;
  const float m0 = at(rigid_contact_margin0, c), m1 = at(rigid_contact_margin1, c);
  const int32_t s0 = at(rigid_contact_shape0, c), s1 = at(rigid_contact_shape1, c);
  if (s0 == s1) return;
  const int32_t a = s0 >= 0 ? at(shape_body, s0) : -1;
  const int32_t b = s1 >= 0 ? at(shape_body, s1) : -1;
  const Materials mat = contact_materials(
      c, s0, s1, shape_material_ke, shape_material_kd, shape_material_kf, shape_material_ka,
      shape_material_mu, rigid_contact_stiffness, rigid_contact_damping, rigid_contact_friction);
  const vec3 n = at(rigid_contact_normal, c);
  vec3 p0w = at(rigid_contact_point0, c), p1w = at(rigid_contact_point1, c), r0, r1;
  if (a >= 0) {
    const transform x = at(body_q, a);
    p0w = rz::transform_point(x, p0w) + n * m0;
    r0 = p0w - rz::transform_point(x, at(body_com, a));
  }
  if (b >= 0) {
    const transform x = at(body_q, b);
    p1w = rz::transform_point(x, p1w) - n * m1;
    r1 = p1w - rz::transform_point(x, at(body_com, b));
  }
  const float d = rz::dot(n, p1w - p0w);
  if (d >= mat.ka) return;
  vec3 vel0, vel1;
  if (a >= 0) {
    const spatial_vector v = at(body_qd, a);
    vel0 = top(v) + rz::cross(bottom(v), world_frame ? p0w : r0);
  }
  if (b >= 0) {
    const spatial_vector v = at(body_qd, b);
    vel1 = top(v) + rz::cross(bottom(v), world_frame ? p1w : r1);
  }
  const vec3 u = (vel0 - vel1) - (sv - n * rz::dot(n, sv));
  const float vn = -rz::dot(n, u);
  const float lambda = mat.ke * d + (d < 0.0f ? 1.0f : 0.0f) * (mat.kd * min_nan(vn, 0.0f));
  const vec3 ut = u + n * vn;
  vec3 ft;
  const float bound = (0.0f - mat.mu) * lambda;
  if (d < 0.0f && bound > 0.0f && mat.kf > 0.0f) {
    const float speed_sq = rz::dot(ut, ut);
    const float limit = bound / mat.kf;
    ft = speed_sq > limit * limit ? ut * (bound / std::sqrt(speed_sq)) : ut * mat.kf;
  }
  const vec3 f = ft - n * lambda;
  if (world_frame) {
    if (a >= 0) at(body_f, a) = at(body_f, a) + spatial(f, rz::cross(p0w, f));
    if (b >= 0) at(body_f, b) = at(body_f, b) - spatial(f, rz::cross(p1w, f));
  } else {
    if (a >= 0) at(body_f, a) = at(body_f, a) - spatial(f, rz::cross(r0, f));
    if (b >= 0) at(body_f, b) = at(body_f, b) + spatial(f, rz::cross(r1, f));
  }
}

}  // namespace

// Several contacts may touch one body: threads run in order, so not race free.
const rz::Kernel& register_eval_body_contact() {
  return rz::register_kernel<eval_body_contact>(
      kContactModule, "eval_body_contact",
      {"body_q",
       "body_qd",
       "body_com",
       "shape_material_ke",
       "shape_material_kd",
       "shape_material_kf",
       "shape_material_ka",
       "shape_material_mu",
       "shape_body",
       "rigid_contact_count",
       "rigid_contact_point0",
       "rigid_contact_point1",
       "rigid_contact_surface_velocity",
       "rigid_contact_normal",
       "rigid_contact_shape0",
       "rigid_contact_shape1",
       "rigid_contact_margin0",
       "rigid_contact_margin1",
       "rigid_contact_stiffness",
       "rigid_contact_damping",
       "rigid_contact_friction",
       "world_frame",
       "body_f"},
      {.access = {{"body_f", rz::ArgAccess::READ_WRITE}}});
}

}  // namespace rirura::native_kernels
