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

// One rigid contact, in the order the forward computes it.
struct BodyContact {
  int32_t c = 0, s0 = 0, s1 = 0, a = -1, b = -1;
  vec3 sv;
  float m0 = 0, m1 = 0;
  Materials mat;
  vec3 n, point0, point1, p0w, p1w, r0, r1;
  transform x0 = transform::identity(), x1 = transform::identity();
  vec3 com0, com1;
  float d = 0;
  vec3 arm0, arm1;
  spatial_vector v0, v1;
  vec3 vel0, vel1;
  float n_sv = 0;
  vec3 u;
  float vn = 0, sw = 0, damp = 0, lambda = 0;
  vec3 ut;
  float bound = 0;
  bool friction = false;
  float speed_sq = 0, limit = 0;
  bool sliding = false;
  vec3 ft, f;
};

// Reads the slot's surface velocity (before the count test, in every slot) and tests the slot
// against the count, before any contact state is built: launches run over the buffer's capacity.
bool contact_slot_in_use(Tid t, const vec3a& rigid_contact_surface_velocity,
                         const i32a& rigid_contact_count, vec3& sv) {
  sv =
      has_data(rigid_contact_surface_velocity) ? at(rigid_contact_surface_velocity, t.i()) : vec3();
  return t.i() < at(rigid_contact_count, 0);
}

// Normal stiffness with damping on approach while penetrating, and regularised Coulomb friction
// (sticking: kf * tangential speed; sliding: mu * |λ|) of the contact in slot t, whose surface
// velocity is sv. With world_frame the twists refer to the world origin, otherwise to the centres
// of mass. False for a shape against itself, or apart by the adhesion distance or more.
bool evaluate_body_contact(Tid t, const vec3& sv, const xforma& body_q, const spva& body_qd,
                           const vec3a& body_com, const f32a& shape_material_ke,
                           const f32a& shape_material_kd, const f32a& shape_material_kf,
                           const f32a& shape_material_ka, const f32a& shape_material_mu,
                           const i32a& shape_body, const vec3a& rigid_contact_point0,
                           const vec3a& rigid_contact_point1, const vec3a& rigid_contact_normal,
                           const i32a& rigid_contact_shape0, const i32a& rigid_contact_shape1,
                           const f32a& rigid_contact_margin0, const f32a& rigid_contact_margin1,
                           const f32a& rigid_contact_stiffness, const f32a& rigid_contact_damping,
                           const f32a& rigid_contact_friction, bool world_frame, BodyContact& e) {
  e.c = t.i();
  e.sv = sv;
  e.m0 = at(rigid_contact_margin0, e.c), e.m1 = at(rigid_contact_margin1, e.c);
  e.s0 = at(rigid_contact_shape0, e.c), e.s1 = at(rigid_contact_shape1, e.c);
  if (e.s0 == e.s1) return false;
  e.a = e.s0 >= 0 ? at(shape_body, e.s0) : -1;
  e.b = e.s1 >= 0 ? at(shape_body, e.s1) : -1;
  e.mat = contact_materials(e.c, e.s0, e.s1, shape_material_ke, shape_material_kd,
                            shape_material_kf, shape_material_ka, shape_material_mu,
                            rigid_contact_stiffness, rigid_contact_damping, rigid_contact_friction);
  e.n = at(rigid_contact_normal, e.c);
  e.point0 = at(rigid_contact_point0, e.c), e.point1 = at(rigid_contact_point1, e.c);
  e.p0w = e.point0, e.p1w = e.point1;
  if (e.a >= 0) {
    e.x0 = at(body_q, e.a);
    e.com0 = at(body_com, e.a);
    e.p0w = rz::transform_point(e.x0, e.point0) + e.n * e.m0;
    e.r0 = e.p0w - rz::transform_point(e.x0, e.com0);
  }
  if (e.b >= 0) {
    e.x1 = at(body_q, e.b);
    e.com1 = at(body_com, e.b);
    e.p1w = rz::transform_point(e.x1, e.point1) - e.n * e.m1;
    e.r1 = e.p1w - rz::transform_point(e.x1, e.com1);
  }
  e.d = rz::dot(e.n, e.p1w - e.p0w);
  if (e.d >= e.mat.ka) return false;
  e.arm0 = world_frame ? e.p0w : e.r0, e.arm1 = world_frame ? e.p1w : e.r1;
  if (e.a >= 0) {
    e.v0 = at(body_qd, e.a);
    e.vel0 = top(e.v0) + rz::cross(bottom(e.v0), e.arm0);
  }
  if (e.b >= 0) {
    e.v1 = at(body_qd, e.b);
    e.vel1 = top(e.v1) + rz::cross(bottom(e.v1), e.arm1);
  }
  e.n_sv = rz::dot(e.n, e.sv);
  e.u = (e.vel0 - e.vel1) - (e.sv - e.n * e.n_sv);
  e.vn = -rz::dot(e.n, e.u);
  e.sw = e.d < 0.0f ? 1.0f : 0.0f;
  e.damp = min_nan(e.vn, 0.0f);
  e.lambda = e.mat.ke * e.d + e.sw * (e.mat.kd * e.damp);
  e.ut = e.u + e.n * e.vn;
  e.bound = (0.0f - e.mat.mu) * e.lambda;
  e.friction = e.d < 0.0f && e.bound > 0.0f && e.mat.kf > 0.0f;
  e.speed_sq = rz::dot(e.ut, e.ut);
  e.limit = e.bound / e.mat.kf;
  e.sliding = e.friction && e.speed_sq > e.limit * e.limit;
  e.ft = !e.friction ? vec3()
         : e.sliding ? e.ut * (e.bound / std::sqrt(e.speed_sq))
                     : e.ut * e.mat.kf;
  e.f = e.ft - e.n * e.lambda;
  return true;
}

// With world_frame body a receives +f about the world origin; otherwise -f about its centre of
// mass. Body b receives the opposite. Kept out of line so the slot test before it stays small
// enough to run inline in the launch's loop over the capacity.
[[gnu::noinline]] void add_contact_wrenches(
    Tid t, const vec3& sv, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
    const f32a& shape_material_ke, const f32a& shape_material_kd, const f32a& shape_material_kf,
    const f32a& shape_material_ka, const f32a& shape_material_mu, const i32a& shape_body,
    const vec3a& rigid_contact_point0, const vec3a& rigid_contact_point1,
    const vec3a& rigid_contact_normal, const i32a& rigid_contact_shape0,
    const i32a& rigid_contact_shape1, const f32a& rigid_contact_margin0,
    const f32a& rigid_contact_margin1, const f32a& rigid_contact_stiffness,
    const f32a& rigid_contact_damping, const f32a& rigid_contact_friction, bool world_frame,
    const spva& body_f) {
  BodyContact e;
  if (!evaluate_body_contact(t, sv, body_q, body_qd, body_com, shape_material_ke, shape_material_kd,
                             shape_material_kf, shape_material_ka, shape_material_mu, shape_body,
                             rigid_contact_point0, rigid_contact_point1, rigid_contact_normal,
                             rigid_contact_shape0, rigid_contact_shape1, rigid_contact_margin0,
                             rigid_contact_margin1, rigid_contact_stiffness, rigid_contact_damping,
                             rigid_contact_friction, world_frame, e)) {
    return;
  }
  const int32_t a = e.a, b = e.b;
  const vec3& f = e.f;
  if (world_frame) {
    if (a >= 0) at(body_f, a) = at(body_f, a) + spatial(f, rz::cross(e.arm0, f));
    if (b >= 0) at(body_f, b) = at(body_f, b) - spatial(f, rz::cross(e.arm1, f));
  } else {
    if (a >= 0) at(body_f, a) = at(body_f, a) - spatial(f, rz::cross(e.arm0, f));
    if (b >= 0) at(body_f, b) = at(body_f, b) + spatial(f, rz::cross(e.arm1, f));
  }
}

void eval_body_contact(Tid t, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
                       const f32a& shape_material_ke, const f32a& shape_material_kd,
                       const f32a& shape_material_kf, const f32a& shape_material_ka,
                       const f32a& shape_material_mu, const i32a& shape_body,
                       const i32a& rigid_contact_count, const vec3a& rigid_contact_point0,
                       const vec3a& rigid_contact_point1,
                       const vec3a& rigid_contact_surface_velocity,
                       const vec3a& rigid_contact_normal, const i32a& rigid_contact_shape0,
                       const i32a& rigid_contact_shape1, const f32a& rigid_contact_margin0,
                       const f32a& rigid_contact_margin1, const f32a& rigid_contact_stiffness,
                       const f32a& rigid_contact_damping, const f32a& rigid_contact_friction,
                       bool world_frame, const spva& body_f) {
  vec3 sv;
  if (!contact_slot_in_use(t, rigid_contact_surface_velocity, rigid_contact_count, sv)) return;
  add_contact_wrenches(t, sv, body_q, body_qd, body_com, shape_material_ke, shape_material_kd,
                       shape_material_kf, shape_material_ka, shape_material_mu, shape_body,
                       rigid_contact_point0, rigid_contact_point1, rigid_contact_normal,
                       rigid_contact_shape0, rigid_contact_shape1, rigid_contact_margin0,
                       rigid_contact_margin1, rigid_contact_stiffness, rigid_contact_damping,
                       rigid_contact_friction, world_frame, body_f);
}

// The materials' adjoints back through the per-contact overrides into the override arrays and the
// shapes' shares of the mean. ka enters only a comparison and has none.
void adj_contact_materials(int32_t c, int32_t s0, int32_t s1, const f32a& ke, const f32a& kd,
                           const f32a& kf, const f32a& mu, const f32a& contact_stiffness,
                           const f32a& contact_damping, const f32a& contact_friction,
                           const f32a& adj_ke, const f32a& adj_kd, const f32a& adj_kf,
                           const f32a& adj_mu, const f32a& adj_stiffness, const f32a& adj_damping,
                           const f32a& adj_friction, Materials g) {
  if (has_data(contact_stiffness)) {
    const float stiffness = at(contact_stiffness, c);
    const float damping = at(contact_damping, c);
    const float friction = at(contact_friction, c);
    if (friction > 0.0f) {
      float mixed = 0.0f, count = 0.0f;
      for (const int32_t s : {s0, s1}) {
        if (s < 0) continue;
        mixed += at(mu, s);
        count += 1.0f;
      }
      if (count > 0.0f) mixed /= count;
      add_read_adjoint(contact_friction, adj_friction, c, g.mu * mixed);
      g.mu *= friction;
    }
    if (damping > 0.0f) {
      add_read_adjoint(contact_damping, adj_damping, c, g.kd);
      g.kd = 0.0f;
    }
    if (stiffness > 0.0f) {
      add_read_adjoint(contact_stiffness, adj_stiffness, c, g.ke);
      g.ke = 0.0f;
    }
  }
  const float n = static_cast<float>((s0 >= 0 ? 1 : 0) + (s1 >= 0 ? 1 : 0));
  for (const int32_t s : {s1, s0}) {
    if (s < 0) continue;
    add_read_adjoint(mu, adj_mu, s, g.mu / n);
    add_read_adjoint(kf, adj_kf, s, g.kf / n);
    add_read_adjoint(kd, adj_kd, s, g.kd / n);
    add_read_adjoint(ke, adj_ke, s, g.ke / n);
  }
}

// Replays the contact, then takes both bodies' wrench adjoints back through the friction and
// normal force, the point velocities and the separation into the poses, twists, centres of mass,
// materials and the contact record. The wrenches are not added again: a backward pass leaves
// body_f as it found it.
void eval_body_contact_adj(
    Tid t, const xforma& body_q, const spva& body_qd, const vec3a& body_com,
    const f32a& shape_material_ke, const f32a& shape_material_kd, const f32a& shape_material_kf,
    const f32a& shape_material_ka, const f32a& shape_material_mu, const i32a& shape_body,
    const i32a& rigid_contact_count, const vec3a& rigid_contact_point0,
    const vec3a& rigid_contact_point1, const vec3a& rigid_contact_surface_velocity,
    const vec3a& rigid_contact_normal, const i32a& rigid_contact_shape0,
    const i32a& rigid_contact_shape1, const f32a& rigid_contact_margin0,
    const f32a& rigid_contact_margin1, const f32a& rigid_contact_stiffness,
    const f32a& rigid_contact_damping, const f32a& rigid_contact_friction, bool world_frame,
    const spva& body_f, const xforma& adj_body_q, const spva& adj_body_qd, const vec3a& adj_com,
    const f32a& adj_ke, const f32a& adj_kd, const f32a& adj_kf, const f32a&, const f32a& adj_mu,
    const i32a&, const i32a&, const vec3a& adj_point0, const vec3a& adj_point1, const vec3a& adj_sv,
    const vec3a& adj_normal, const i32a&, const i32a&, const f32a& adj_margin0,
    const f32a& adj_margin1, const f32a& adj_stiffness, const f32a& adj_damping,
    const f32a& adj_friction, bool, const spva& adj_body_f) {
  vec3 sv;
  if (!contact_slot_in_use(t, rigid_contact_surface_velocity, rigid_contact_count, sv)) return;
  BodyContact e;
  if (!evaluate_body_contact(t, sv, body_q, body_qd, body_com, shape_material_ke, shape_material_kd,
                             shape_material_kf, shape_material_ka, shape_material_mu, shape_body,
                             rigid_contact_point0, rigid_contact_point1, rigid_contact_normal,
                             rigid_contact_shape0, rigid_contact_shape1, rigid_contact_margin0,
                             rigid_contact_margin1, rigid_contact_stiffness, rigid_contact_damping,
                             rigid_contact_friction, world_frame, e)) {
    return;
  }
  // body a takes +f in the world frame and -f about its centre of mass; body b the opposite
  vec3 g_f, g_arm0, g_arm1;
  if (e.a >= 0) {
    adj_wrench(e.arm0, e.f, atomic_add_adjoint(body_f, adj_body_f, e.a), world_frame ? 1.0f : -1.0f,
               g_arm0, g_f);
  }
  if (e.b >= 0) {
    adj_wrench(e.arm1, e.f, atomic_add_adjoint(body_f, adj_body_f, e.b), world_frame ? -1.0f : 1.0f,
               g_arm1, g_f);
  }
  // f = ft - n lambda
  vec3 g_n = -g_f * e.lambda;
  float g_lambda = -rz::dot(g_f, e.n);
  Materials g_mat;
  vec3 g_ut;
  if (e.sliding) {
    const float speed = std::sqrt(e.speed_sq), scale = e.bound / speed;
    g_ut += g_f * scale;
    const float g_scale = rz::dot(g_f, e.ut);
    const float g_bound = g_scale / speed;
    const float g_speed = -g_scale * e.bound / (speed * speed);
    g_ut += e.ut * (g_speed / speed);
    g_mat.mu -= g_bound * e.lambda;
    g_lambda -= g_bound * e.mat.mu;
  } else if (e.friction) {
    g_ut += g_f * e.mat.kf;
    g_mat.kf += rz::dot(g_f, e.ut);
  }
  // ut = u + n vn, lambda = ke d + sw kd min(vn, 0), vn = -(n . u)
  vec3 g_u = g_ut;
  g_n += g_ut * e.vn;
  float g_vn = rz::dot(g_ut, e.n), g_zero = 0;
  g_mat.ke += g_lambda * e.d;
  float g_d = g_lambda * e.mat.ke;
  g_mat.kd += g_lambda * e.sw * e.damp;
  adj_min_nan(e.vn, 0.0f, g_lambda * e.sw * e.mat.kd, g_vn, g_zero);
  g_n -= e.u * g_vn;
  g_u -= e.n * g_vn;
  // u = (vel0 - vel1) - (sv - n (n . sv))
  const vec3 g_vel0 = g_u, g_vel1 = -g_u;
  vec3 g_sv = -g_u;
  g_n += g_u * e.n_sv;
  const float g_n_sv = rz::dot(g_u, e.n);
  g_n += e.sv * g_n_sv;
  g_sv += e.n * g_n_sv;
  spatial_vector g_v0, g_v1;
  if (e.a >= 0) {
    vec3 g_w;
    adj_cross(bottom(e.v0), e.arm0, g_vel0, g_w, g_arm0);
    g_v0 = spatial(g_vel0, g_w);
  }
  if (e.b >= 0) {
    vec3 g_w;
    adj_cross(bottom(e.v1), e.arm1, g_vel1, g_w, g_arm1);
    g_v1 = spatial(g_vel1, g_w);
  }
  // d = n . (p1w - p0w)
  g_n += (e.p1w - e.p0w) * g_d;
  vec3 g_p0w = world_frame ? g_arm0 : vec3(), g_p1w = world_frame ? g_arm1 : vec3();
  g_p0w -= e.n * g_d;
  g_p1w += e.n * g_d;
  const vec3 g_r0 = world_frame ? vec3() : g_arm0, g_r1 = world_frame ? vec3() : g_arm1;
  vec3 g_point0, g_point1, g_com0, g_com1;
  transform g_x0 = zero_value<transform>(), g_x1 = zero_value<transform>();
  float g_m0 = 0, g_m1 = 0;
  if (e.a >= 0) {
    adj_contact_point(e.x0, e.point0, e.com0, e.n, e.m0, g_p0w, g_r0, g_x0, g_point0, g_com0, g_n,
                      g_m0);
  } else {
    g_point0 = g_p0w;
  }
  if (e.b >= 0) {
    // p1w moves against the normal: a margin of -m1
    float g_neg_m1 = 0;
    adj_contact_point(e.x1, e.point1, e.com1, e.n, -e.m1, g_p1w, g_r1, g_x1, g_point1, g_com1, g_n,
                      g_neg_m1);
    g_m1 = -g_neg_m1;
  } else {
    g_point1 = g_p1w;
  }
  adj_contact_materials(e.c, e.s0, e.s1, shape_material_ke, shape_material_kd, shape_material_kf,
                        shape_material_mu, rigid_contact_stiffness, rigid_contact_damping,
                        rigid_contact_friction, adj_ke, adj_kd, adj_kf, adj_mu, adj_stiffness,
                        adj_damping, adj_friction, g_mat);
  add_read_adjoint(rigid_contact_normal, adj_normal, e.c, g_n);
  add_read_adjoint(rigid_contact_point1, adj_point1, e.c, g_point1);
  add_read_adjoint(rigid_contact_point0, adj_point0, e.c, g_point0);
  add_read_adjoint(rigid_contact_margin1, adj_margin1, e.c, g_m1);
  add_read_adjoint(rigid_contact_margin0, adj_margin0, e.c, g_m0);
  if (e.b >= 0) {
    add_read_adjoint(body_qd, adj_body_qd, e.b, g_v1);
    add_read_adjoint(body_com, adj_com, e.b, g_com1);
    add_read_adjoint(body_q, adj_body_q, e.b, g_x1);
  }
  if (e.a >= 0) {
    add_read_adjoint(body_qd, adj_body_qd, e.a, g_v0);
    add_read_adjoint(body_com, adj_com, e.a, g_com0);
    add_read_adjoint(body_q, adj_body_q, e.a, g_x0);
  }
  if (has_data(rigid_contact_surface_velocity)) {
    add_read_adjoint(rigid_contact_surface_velocity, adj_sv, e.c, g_sv);
  }
}

}  // namespace

// Several contacts may touch one body: threads run in order, so not race free.
const rz::Kernel& register_eval_body_contact() {
  return rz::register_kernel<eval_body_contact, eval_body_contact_adj>(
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
