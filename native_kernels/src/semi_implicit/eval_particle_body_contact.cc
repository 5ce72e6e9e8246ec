// Penalty forces of the soft contacts between particles and rigid shapes.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// One soft contact, in the order the forward computes it.
struct ParticleBodyContact {
  // The forward stores each intermediate here so the adjoint can replay the contact and read the
  // same values instead of deriving them again. A negative b marks a shape with no body, and the
  // pose, twist and centre of mass then keep these defaults.
  int32_t tid = 0, shape = 0, b = 0, p = 0;
  vec3 px, pv;
  transform x = transform::identity();
  vec3 com, v, w, body_pos, bx, cw, r, n;
  // c is the signed gap along n, negative in penetration; the four gains are averages of a contact
  // scalar and a shape material.
  float c = 0, ke = 0, kd = 0, kf = 0, mu = 0;
  vec3 body_vel, arm, bv, vrel;
  float vn = 0;
  vec3 vt;
  float damp = 0;
  vec3 dir;
  // bound_arg keeps the sign that bound loses, because the adjoint of the absolute value needs it.
  float len = 0, bound_arg = 0, slip = 0, bound = 0;
  // Held in the sense that is subtracted from the particle, so a penetrating contact has f
  // pointing along -n.
  vec3 f;
};

// False when the thread is past the contact count, its particle inactive or the particle beyond
// the adhesion distance.
bool evaluate_particle_body_contact(
    Tid t, const vec3a& particle_q, const vec3a& particle_qd, const xforma& body_q,
    const spva& body_qd, const f32a& particle_radius, const i32a& particle_flags,
    const vec3a& body_com, const i32a& shape_body, const f32a& shape_material_ke,
    const f32a& shape_material_kd, const f32a& shape_material_kf, const f32a& shape_material_mu,
    float soft_contact_ke, float soft_contact_kd, float soft_contact_kf, float soft_contact_mu,
    float particle_adhesion, const i32a& soft_contact_count, const i32a& soft_contact_particle,
    const i32a& soft_contact_shape, const vec3a& soft_contact_body_pos,
    const vec3a& soft_contact_body_vel, const vec3a& soft_contact_normal, int32_t soft_contact_max,
    bool world_frame, ParticleBodyContact& e) {
  e.tid = t.i();
  // The count is capped by the maximum, so contact records past the end are not read: with a count
  // of 120 and a maximum of 100, threads 0 to 99 go on.
  if (e.tid >= std::min(soft_contact_max, at(soft_contact_count, 0))) return false;
  e.shape = at(soft_contact_shape, e.tid);
  e.b = at(shape_body, e.shape);
  e.p = at(soft_contact_particle, e.tid);
  // From here on a false return leaves e partly filled, so callers must drop it.
  if ((at(particle_flags, e.p) & kParticleActive) == 0) return false;
  e.px = at(particle_q, e.p), e.pv = at(particle_qd, e.p);
  // Without a body the identity pose stays in place, so the contact point and surface velocity are
  // taken as world values, and body_q, body_qd and body_com are not indexed with a negative
  // number.
  if (e.b >= 0) {
    e.x = at(body_q, e.b);
    e.com = at(body_com, e.b);
    const spatial_vector twist = at(body_qd, e.b);
    e.v = top(twist);
    e.w = bottom(twist);
  }
  e.body_pos = at(soft_contact_body_pos, e.tid);
  e.bx = e.x.p + rz::quat_rotate(e.x.q, e.body_pos);
  e.cw = e.x.p + rz::quat_rotate(e.x.q, e.com);
  e.r = e.bx - e.cw;
  e.n = at(soft_contact_normal, e.tid);
  // With n = (0, 1, 0), a particle 0.08 above the contact point and radius 0.1, c = 0.08 - 0.1 =
  // -0.02.
  e.c = rz::dot(e.n, e.px - e.bx) - at(particle_radius, e.p);
  // A gap between zero and the adhesion distance still passes. There c is positive, so the
  // stiffness term changes sign and pulls the particle towards the shape.
  if (e.c > particle_adhesion) return false;
  // Each gain is the plain mean of both sides: 1000 and 3000 give 2000. The adjoint's factors of
  // 0.5 mirror this.
  e.ke = 0.5f * (soft_contact_ke + at(shape_material_ke, e.shape));
  e.kd = 0.5f * (soft_contact_kd + at(shape_material_kd, e.shape));
  e.kf = 0.5f * (soft_contact_kf + at(shape_material_kf, e.shape));
  e.mu = 0.5f * (soft_contact_mu + at(shape_material_mu, e.shape));
  e.body_vel = at(soft_contact_body_vel, e.tid);
  // The lever arm must match the point the twist and wrench refer to: the world origin with
  // world_frame, otherwise the centre of mass. The same arm serves the velocity here and the
  // torque later.
  e.arm = world_frame ? e.bx : e.r;
  // The contact's own surface velocity is stored in the body frame, hence the rotation before it
  // joins the rigid motion.
  e.bv = e.v + rz::cross(e.w, e.arm) + rz::quat_rotate(e.x.q, e.body_vel);
  e.vrel = e.pv - e.bv;
  e.vn = rz::dot(e.n, e.vrel);
  e.vt = e.vrel - e.n * e.vn;
  // Only approach is damped; a separating contact has vn > 0 and gets zero, so damping cannot hold
  // the particle back.
  e.damp = min_nan(e.vn, 0.0f);
  e.dir = normalize_or_zero(e.vt);
  // The friction limit uses the elastic part c * ke alone, without damping. For mu = 0.5, c =
  // -0.02 and ke = 1000, bound_arg is -10 and the bound 10; with kf = 100, a slip speed of 0.05
  // gives friction 5, while 0.3 would give 30 and is held to 10.
  e.len = rz::length(e.vt), e.bound_arg = e.mu * e.c * e.ke;
  e.slip = e.kf * e.len, e.bound = std::abs(e.bound_arg);
  // f = fn + (fd + ft)
  e.f = (e.n * e.c) * e.ke + ((e.n * e.damp) * e.kd + e.dir * min_nan(e.slip, e.bound));
  return true;
}

// The particle receives -f; the shape's body the reaction, about its centre of mass (added) or,
// with world_frame, about the world origin (subtracted).
void eval_particle_body_contact(
    Tid t, const vec3a& particle_q, const vec3a& particle_qd, const xforma& body_q,
    const spva& body_qd, const f32a& particle_radius, const i32a& particle_flags,
    const vec3a& body_com, const i32a& shape_body, const f32a& shape_material_ke,
    const f32a& shape_material_kd, const f32a& shape_material_kf, const f32a& shape_material_mu,
    const f32a&, float soft_contact_ke, float soft_contact_kd, float soft_contact_kf,
    float soft_contact_mu, float particle_adhesion, const i32a& soft_contact_count,
    const i32a& soft_contact_particle, const i32a& soft_contact_shape,
    const vec3a& soft_contact_body_pos, const vec3a& soft_contact_body_vel,
    const vec3a& soft_contact_normal, int32_t soft_contact_max, bool world_frame,
    const vec3a& particle_f, const spva& body_f) {
  ParticleBodyContact e;
  if (!evaluate_particle_body_contact(
          t, particle_q, particle_qd, body_q, body_qd, particle_radius, particle_flags, body_com,
          shape_body, shape_material_ke, shape_material_kd, shape_material_kf, shape_material_mu,
          soft_contact_ke, soft_contact_kd, soft_contact_kf, soft_contact_mu, particle_adhesion,
          soft_contact_count, soft_contact_particle, soft_contact_shape, soft_contact_body_pos,
          soft_contact_body_vel, soft_contact_normal, soft_contact_max, world_frame, e)) {
    return;
  }
  // A plain read and write, not an atomic one, so it relies on the threads running one after
  // another when contacts share a particle.
  at(particle_f, e.p) = at(particle_f, e.p) - e.f;
  if (e.b < 0) return;
  if (world_frame) {
    at(body_f, e.b) = at(body_f, e.b) - spatial(e.f, rz::cross(e.bx, e.f));
  } else {
    at(body_f, e.b) = at(body_f, e.b) + spatial(e.f, rz::cross(e.r, e.f));
  }
}

// Replays the thread, then takes the particle's and the body's force adjoints back through the
// force terms and the contact point into the particle, the body, the shape's materials and the
// contact record. The reach test and the scalars pass nothing.
void eval_particle_body_contact_adj(
    Tid t, const vec3a& particle_q, const vec3a& particle_qd, const xforma& body_q,
    const spva& body_qd, const f32a& particle_radius, const i32a& particle_flags,
    const vec3a& body_com, const i32a& shape_body, const f32a& shape_material_ke,
    const f32a& shape_material_kd, const f32a& shape_material_kf, const f32a& shape_material_mu,
    const f32a&, float soft_contact_ke, float soft_contact_kd, float soft_contact_kf,
    float soft_contact_mu, float particle_adhesion, const i32a& soft_contact_count,
    const i32a& soft_contact_particle, const i32a& soft_contact_shape,
    const vec3a& soft_contact_body_pos, const vec3a& soft_contact_body_vel,
    const vec3a& soft_contact_normal, int32_t soft_contact_max, bool world_frame,
    const vec3a& particle_f, const spva& body_f, const vec3a& adj_q, const vec3a& adj_qd,
    const xforma& adj_body_q, const spva& adj_body_qd, const f32a& adj_radius, const i32a&,
    const vec3a& adj_com, const i32a&, const f32a& adj_ke, const f32a& adj_kd, const f32a& adj_kf,
    const f32a& adj_mu, const f32a&, float, float, float, float, float, const i32a&, const i32a&,
    const i32a&, const vec3a& adj_body_pos, const vec3a& adj_body_vel, const vec3a& adj_normal,
    int32_t, bool, const vec3a& adj_f, const spva& adj_body_f) {
  ParticleBodyContact e;
  // The replay reads neither particle_f nor body_f, so forces already summed there do not change
  // it. The other inputs must still hold their forward values.
  if (!evaluate_particle_body_contact(
          t, particle_q, particle_qd, body_q, body_qd, particle_radius, particle_flags, body_com,
          shape_body, shape_material_ke, shape_material_kd, shape_material_kf, shape_material_mu,
          soft_contact_ke, soft_contact_kd, soft_contact_kf, soft_contact_mu, particle_adhesion,
          soft_contact_count, soft_contact_particle, soft_contact_shape, soft_contact_body_pos,
          soft_contact_body_vel, soft_contact_normal, soft_contact_max, world_frame, e)) {
    return;
  }
  // The particle got -f, so its adjoint enters with the sign flipped; the body's share is added to
  // it below.
  vec3 g_f = -atomic_add_adjoint(particle_f, adj_f, e.p), g_arm;
  if (e.b >= 0) {
    const spatial_vector g = atomic_add_adjoint(body_f, adj_body_f, e.b);
    // The scale repeats the sign the forward used on the wrench, and g_arm collects the torque's
    // dependence on the lever arm.
    adj_wrench(e.arm, e.f, g, world_frame ? -1.0f : 1.0f, g_arm, g_f);
  }
  // ft = dir * min(kf |vt|, |mu c ke|)
  const vec3 g_dir = g_f * min_nan(e.slip, e.bound);
  // Below the limit friction depends on kf and the slip speed, at the limit on mu, c and ke, so
  // the two shares are kept apart.
  float g_slip = 0, g_bound = 0;
  adj_min_nan(e.slip, e.bound, rz::dot(g_f, e.dir), g_slip, g_bound);
  // Derivative of the absolute value, taken as +1 at zero. The product rule then spreads it over
  // mu, c and ke.
  const float g_bound_arg = (e.bound_arg < 0.0f ? -1.0f : 1.0f) * g_bound;
  float g_mu = g_bound_arg * e.c * e.ke, g_c = g_bound_arg * e.mu * e.ke,
        g_ke = g_bound_arg * e.mu * e.c;
  const float g_kf = g_slip * e.len;
  vec3 g_vt;
  adj_normalize_or_zero(e.vt, g_dir, g_vt);
  adj_length_if_positive(e.vt, g_slip * e.kf, g_vt);
  // fd = (n min(vn, 0)) kd, fn = (n c) ke
  vec3 g_n = g_f * (e.damp * e.kd) + g_f * (e.c * e.ke);
  const float g_kd = rz::dot(g_f, e.n * e.damp);
  // g_zero receives the share of the constant 0 and is dropped.
  float g_vn = 0, g_zero = 0;
  adj_min_nan(e.vn, 0.0f, rz::dot(g_f, e.n) * e.kd, g_vn, g_zero);
  g_c += rz::dot(g_f, e.n) * e.ke;
  g_ke += rz::dot(g_f, e.n * e.c);
  // vt = vrel - n vn, vn = n . vrel, vrel = pv - bv
  vec3 g_vrel = g_vt;
  // Reverse order matters: vt also depends on vn, so g_vn must gather this share on top of the
  // damping share before it is passed on to n and vrel.
  g_n -= g_vt * e.vn;
  g_vn -= rz::dot(g_vt, e.n);
  g_n += e.vrel * g_vn;
  g_vrel += e.n * g_vn;
  const vec3 g_pv = g_vrel, g_bv = -g_vrel;
  // bv = v + w x arm + rotate(q, body_vel)
  vec3 g_w, g_body_vel;
  // Starts from explicit zeros because three rotations, of body_vel, com and body_pos, add into
  // the same quaternion adjoint.
  quat g_rot(0, 0, 0, 0);
  adj_cross(e.w, e.arm, g_bv, g_w, g_arm);
  adj_quat_rotate(e.x.q, e.body_vel, g_bv, g_rot, g_body_vel);
  // c = n . (px - bx) - radius
  g_n += (e.px - e.bx) * g_c;
  const vec3 g_px = e.n * g_c;
  vec3 g_bx = -e.n * g_c;
  // g_arm is complete only after the cross product above. It belongs to r about the centre of
  // mass, but directly to bx in the world frame.
  const vec3 g_r = world_frame ? vec3() : g_arm;
  if (world_frame) g_bx += g_arm;
  // r = bx - cw, cw = t + rotate(q, com), bx = t + rotate(q, body_pos)
  g_bx += g_r;
  vec3 g_com, g_body_pos;
  adj_quat_rotate(e.x.q, e.com, -g_r, g_rot, g_com);
  adj_quat_rotate(e.x.q, e.body_pos, g_bx, g_rot, g_body_pos);
  // bx and cw both contain the translation, so their adjoints g_bx and -g_r add up. About the
  // centre of mass the lever arm's part cancels, since moving the body does not change r.
  const vec3 g_t = g_bx - g_r;
  add_read_adjoint(soft_contact_body_vel, adj_body_vel, e.tid, g_body_vel);
  add_read_adjoint(shape_material_mu, adj_mu, e.shape, 0.5f * g_mu);
  add_read_adjoint(shape_material_kf, adj_kf, e.shape, 0.5f * g_kf);
  add_read_adjoint(shape_material_kd, adj_kd, e.shape, 0.5f * g_kd);
  add_read_adjoint(shape_material_ke, adj_ke, e.shape, 0.5f * g_ke);
  // The radius enters c with a minus sign.
  add_read_adjoint(particle_radius, adj_radius, e.p, -g_c);
  add_read_adjoint(soft_contact_normal, adj_normal, e.tid, g_n);
  add_read_adjoint(soft_contact_body_pos, adj_body_pos, e.tid, g_body_pos);
  // Without a body the pose and twist were constants, so their adjoints have nowhere to go.
  if (e.b >= 0) {
    add_read_adjoint(body_qd, adj_body_qd, e.b, spatial(g_bv, g_w));
    add_read_adjoint(body_com, adj_com, e.b, g_com);
    add_read_adjoint(body_q, adj_body_q, e.b, transform(g_t, g_rot));
  }
  add_read_adjoint(particle_qd, adj_qd, e.p, g_pv);
  add_read_adjoint(particle_q, adj_q, e.p, g_px);
}

}  // namespace

// Several contacts may touch one particle or body: threads run in order.
const rz::Kernel& register_eval_particle_body_contact() {
  // The names follow the kernel's parameter order after the thread id, so shape_material_ka keeps
  // its slot although neither function reads it. The options leave out race_free, which the
  // particle contact kernel sets because its threads add only into their own particle.
  return rz::register_kernel<eval_particle_body_contact, eval_particle_body_contact_adj>(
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
