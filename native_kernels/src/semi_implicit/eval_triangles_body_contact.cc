// Penalty forces on cloth triangles from contact points fixed on rigid bodies.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// One thread's contact between a body point and a triangle, in the order the forward computes it.
struct TrianglesBodyContact {
  int32_t c = 0, b = 0, m = 0, i = 0, j = 0, k = 0;
  vec3 point;
  float h = 0, ke = 0, kd = 0, kf = 0, mu = 0;
  vec3 x;
  quat q;
  vec3 w, pos0, r, r_hat, pos, dpdt, xi, xj, xk, vi, vj, vk, bary, diff;
  float d = 0;
  vec3 n;
  float e = 0, sw = 0, fn = 0;
  vec3 vrel;
  float vn = 0;
  vec3 vt;
  float damp = 0, fd = 0, lower = 0, upper = 0;
  vec3 tx, tz;
  float ax = 0, az = 0, hx = 0, hz = 0, ux = 0, uz = 0;
  vec3 ft, force;
};

// The bodies are moving obstacles and receive nothing. Contact starts where the squared distance
// from the triangle falls below 0.05; friction is clamped per (unnormalised) tangent axis.
TrianglesBodyContact evaluate_triangles_body_contact(
    Tid t, int32_t num_contacts, const vec3a& particle_q, const vec3a& particle_qd,
    const i32a& tri_indices, const vec3a& body_x, const quata& body_r, const vec3a& body_v,
    const vec3a& body_w, const i32a& contact_body, const vec3a& contact_point,
    const f32a& contact_dist, const i32a& contact_mat, const f32a& materials) {
  TrianglesBodyContact s;
  const int32_t f = t.i() / num_contacts;
  s.c = t.i() % num_contacts;
  s.b = at(contact_body, s.c);
  s.point = at(contact_point, s.c);
  s.h = at(contact_dist, s.c);
  s.m = at(contact_mat, s.c);
  s.ke = at(materials, 4 * s.m), s.kd = at(materials, 4 * s.m + 1);
  s.kf = at(materials, 4 * s.m + 2), s.mu = at(materials, 4 * s.m + 3);
  s.x = at(body_x, s.b);
  s.q = at(body_r, s.b);
  const vec3 v = at(body_v, s.b);
  s.w = at(body_w, s.b);
  s.pos0 = s.x + rz::quat_rotate(s.q, s.point);
  s.r = s.pos0 - s.x;
  s.r_hat = normalize_or_zero(s.r);
  s.pos = s.pos0 + s.r_hat * s.h;
  s.dpdt = v + rz::cross(s.w, s.r);
  s.i = at(tri_indices, 3 * f), s.j = at(tri_indices, 3 * f + 1);
  s.k = at(tri_indices, 3 * f + 2);
  s.xi = at(particle_q, s.i), s.xj = at(particle_q, s.j), s.xk = at(particle_q, s.k);
  s.vi = at(particle_qd, s.i), s.vj = at(particle_qd, s.j), s.vk = at(particle_qd, s.k);
  s.bary = triangle_closest_point_barycentric(s.xi, s.xj, s.xk, s.pos);
  s.diff = s.pos - (s.xi * s.bary[0] + s.xj * s.bary[1] + s.xk * s.bary[2]);
  s.d = rz::dot(s.diff, s.diff);
  s.n = s.d > 0.0f ? s.diff / std::sqrt(s.d) : vec3();
  s.e = min_nan(s.d - 0.05f, 0.0f);
  s.sw = s.e < 0.0f ? 1.0f : 0.0f;
  s.fn = s.ke * s.e;
  s.vrel = (s.vi * s.bary[0] + s.vj * s.bary[1] + s.vk * s.bary[2]) - s.dpdt;
  s.vn = rz::dot(s.n, s.vrel);
  s.vt = s.vrel - s.n * s.vn;
  s.damp = max_nan(s.vn, 0.0f);
  s.fd = s.sw * (s.kd * (0.0f - s.damp));
  s.lower = s.mu * (s.fn + s.fd), s.upper = -s.lower;
  s.tx = rz::cross(s.n, vec3(0, 0, 1)), s.tz = rz::cross(s.n, vec3(1, 0, 0));
  s.ax = rz::dot(s.tx * s.kf, s.vt), s.az = rz::dot(s.tz * s.kf, s.vt);
  s.hx = max_nan(s.lower, s.ax), s.hz = max_nan(s.lower, s.az);
  s.ux = min_nan(s.hx, s.upper), s.uz = min_nan(s.hz, s.upper);
  s.ft = (s.tx * s.ux + s.tz * s.uz) * (0.0f - s.sw);
  s.force = s.n * (s.fn + s.fd) + s.ft;
  return s;
}

void eval_triangles_body_contact(Tid t, int32_t num_contacts, const vec3a& particle_q,
                                 const vec3a& particle_qd, const i32a& tri_indices,
                                 const vec3a& body_x, const quata& body_r, const vec3a& body_v,
                                 const vec3a& body_w, const i32a& contact_body,
                                 const vec3a& contact_point, const f32a& contact_dist,
                                 const i32a& contact_mat, const f32a& materials,
                                 const vec3a& particle_f) {
  const TrianglesBodyContact s = evaluate_triangles_body_contact(
      t, num_contacts, particle_q, particle_qd, tri_indices, body_x, body_r, body_v, body_w,
      contact_body, contact_point, contact_dist, contact_mat, materials);
  at(particle_f, s.i) = at(particle_f, s.i) + s.force * s.bary[0];
  at(particle_f, s.j) = at(particle_f, s.j) + s.force * s.bary[1];
  at(particle_f, s.k) = at(particle_f, s.k) + s.force * s.bary[2];
}

// Replays the thread, then takes the three vertex forces' adjoints back through the force terms,
// the closest point and the pushed-out body point into the cloth, the body state, the material
// and the contact point. The contact switch passes nothing.
void eval_triangles_body_contact_adj(
    Tid t, int32_t num_contacts, const vec3a& particle_q, const vec3a& particle_qd,
    const i32a& tri_indices, const vec3a& body_x, const quata& body_r, const vec3a& body_v,
    const vec3a& body_w, const i32a& contact_body, const vec3a& contact_point,
    const f32a& contact_dist, const i32a& contact_mat, const f32a& materials,
    const vec3a& particle_f, int32_t, const vec3a& adj_q, const vec3a& adj_qd, const i32a&,
    const vec3a& adj_body_x, const quata& adj_body_r, const vec3a& adj_body_v,
    const vec3a& adj_body_w, const i32a&, const vec3a& adj_point, const f32a& adj_dist, const i32a&,
    const f32a& adj_materials, const vec3a& adj_f) {
  const TrianglesBodyContact s = evaluate_triangles_body_contact(
      t, num_contacts, particle_q, particle_qd, tri_indices, body_x, body_r, body_v, body_w,
      contact_body, contact_point, contact_dist, contact_mat, materials);
  const vec3 g_k = atomic_add_adjoint(particle_f, adj_f, s.k);
  const vec3 g_j = atomic_add_adjoint(particle_f, adj_f, s.j);
  const vec3 g_i = atomic_add_adjoint(particle_f, adj_f, s.i);
  const vec3 g_force = g_i * s.bary[0] + g_j * s.bary[1] + g_k * s.bary[2];
  vec3 g_w(rz::dot(g_i, s.force), rz::dot(g_j, s.force), rz::dot(g_k, s.force));
  // force = n (fn + fd) + ft, ft = (tx ux + tz uz)(-sw)
  vec3 g_n = g_force * (s.fn + s.fd);
  float g_normal = rz::dot(g_force, s.n);
  const vec3 g_sum = g_force * (0.0f - s.sw);
  vec3 g_tx = g_sum * s.ux, g_tz = g_sum * s.uz;
  float g_ux = rz::dot(g_sum, s.tx), g_uz = rz::dot(g_sum, s.tz);
  // u = min(max(lower, a), upper)
  float g_hx = 0, g_hz = 0, g_upper = 0, g_lower = 0, g_ax = 0, g_az = 0;
  adj_min_nan(s.hx, s.upper, g_ux, g_hx, g_upper);
  adj_min_nan(s.hz, s.upper, g_uz, g_hz, g_upper);
  adj_max_nan(s.lower, s.ax, g_hx, g_lower, g_ax);
  adj_max_nan(s.lower, s.az, g_hz, g_lower, g_az);
  vec3 g_vt = s.tx * s.kf * g_ax + s.tz * s.kf * g_az;
  g_tx += s.vt * s.kf * g_ax;
  g_tz += s.vt * s.kf * g_az;
  float g_kf = rz::dot(s.tx, s.vt) * g_ax + rz::dot(s.tz, s.vt) * g_az;
  g_n += rz::cross(vec3(0, 0, 1), g_tx) + rz::cross(vec3(1, 0, 0), g_tz);
  g_lower -= g_upper;
  const float g_mu = g_lower * (s.fn + s.fd);
  g_normal += g_lower * s.mu;
  // fn = ke e, fd = sw kd (0 - max(vn, 0))
  const float g_ke = g_normal * s.e, g_kd = g_normal * s.sw * (0.0f - s.damp);
  float g_unused = 0, g_vn = 0, g_e_arg = 0;
  adj_max_nan(s.vn, 0.0f, -g_normal * s.sw * s.kd, g_vn, g_unused);
  adj_min_nan(s.d - 0.05f, 0.0f, g_normal * s.ke, g_e_arg, g_unused);
  // vt = vrel - n vn, vn = n . vrel
  vec3 g_vrel = g_vt;
  g_n -= g_vt * s.vn;
  g_vn -= rz::dot(g_vt, s.n);
  g_n += s.vrel * g_vn;
  g_vrel += s.n * g_vn;
  const vec3 g_vi = g_vrel * s.bary[0], g_vj = g_vrel * s.bary[1], g_vk = g_vrel * s.bary[2];
  g_w += vec3(rz::dot(g_vrel, s.vi), rz::dot(g_vrel, s.vj), rz::dot(g_vrel, s.vk));
  const vec3 g_dpdt = -g_vrel;
  // n = diff / |diff|, d = diff . diff
  vec3 g_diff = s.diff * (2.0f * g_e_arg);
  adj_normalize_or_zero(s.diff, g_n, g_diff);
  vec3 g_pos = g_diff, g_xi = -g_diff * s.bary[0], g_xj = -g_diff * s.bary[1],
       g_xk = -g_diff * s.bary[2];
  g_w -= vec3(rz::dot(g_diff, s.xi), rz::dot(g_diff, s.xj), rz::dot(g_diff, s.xk));
  adj_triangle_closest_point_barycentric(s.xi, s.xj, s.xk, s.pos, g_xi, g_xj, g_xk, g_pos, g_w);
  // dpdt = v + w x r; pos = pos0 + r_hat h, r = pos0 - x, pos0 = x + rotate(q, point)
  vec3 g_r, g_body_w;
  adj_cross(s.w, s.r, g_dpdt, g_body_w, g_r);
  vec3 g_r_hat = g_pos * s.h;
  const float g_h = rz::dot(g_pos, s.r_hat);
  adj_normalize_or_zero(s.r, g_r_hat, g_r);
  const vec3 g_pos0 = g_pos + g_r;
  const vec3 g_x = g_pos0 - g_r;
  quat g_q(0, 0, 0, 0);
  vec3 g_point;
  adj_quat_rotate(s.q, s.point, g_pos0, g_q, g_point);
  add_read_adjoint(particle_qd, adj_qd, s.k, g_vk);
  add_read_adjoint(particle_qd, adj_qd, s.j, g_vj);
  add_read_adjoint(particle_qd, adj_qd, s.i, g_vi);
  add_read_adjoint(particle_q, adj_q, s.k, g_xk);
  add_read_adjoint(particle_q, adj_q, s.j, g_xj);
  add_read_adjoint(particle_q, adj_q, s.i, g_xi);
  add_read_adjoint(body_w, adj_body_w, s.b, g_body_w);
  add_read_adjoint(body_v, adj_body_v, s.b, g_dpdt);
  add_read_adjoint(body_r, adj_body_r, s.b, g_q);
  add_read_adjoint(body_x, adj_body_x, s.b, g_x);
  add_read_adjoint(materials, adj_materials, 4 * s.m + 3, g_mu);
  add_read_adjoint(materials, adj_materials, 4 * s.m + 2, g_kf);
  add_read_adjoint(materials, adj_materials, 4 * s.m + 1, g_kd);
  add_read_adjoint(materials, adj_materials, 4 * s.m, g_ke);
  add_read_adjoint(contact_dist, adj_dist, s.c, g_h);
  add_read_adjoint(contact_point, adj_point, s.c, g_point);
}

}  // namespace

// Threads of one triangle add into the same vertices: they run in order.
const rz::Kernel& register_eval_triangles_body_contact() {
  return rz::register_kernel<eval_triangles_body_contact, eval_triangles_body_contact_adj>(
      kContactModule, "eval_triangles_body_contact",
      {"num_contacts", "particle_q", "particle_qd", "tri_indices", "body_x", "body_r", "body_v",
       "body_w", "contact_body", "contact_point", "contact_dist", "contact_mat", "materials",
       "particle_f"},
      {.access = {{"particle_f", rz::ArgAccess::READ_WRITE}}});
}

}  // namespace rirura::native_kernels
