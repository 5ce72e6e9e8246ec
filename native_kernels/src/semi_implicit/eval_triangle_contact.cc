// Penalty forces between particles and the triangles they do not belong to.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// One thread's particle against one triangle, in the order the forward computes it.
struct TriangleContact {
  int32_t p = 0, i = 0, j = 0, k = 0;
  vec3 pos, xi, xj, xk, bary;
  float radius = 0;
  vec3 diff;
  float dist = 0;
  vec3 n;
  float push = 0;
  vec3 fn;
};

// A particle closer to a triangle than its radius is pushed off it; false when the particle is
// one of the triangle's vertices or not in contact.
bool evaluate_triangle_contact(Tid t, int32_t num_particles, const vec3a& particle_q,
                               const i32a& tri_indices, const f32a& particle_radius,
                               float contact_stiffness, TriangleContact& s) {
  const int32_t f = t.i() / num_particles;
  s.p = t.i() % num_particles;
  s.pos = at(particle_q, s.p);
  s.i = at(tri_indices, f, 0), s.j = at(tri_indices, f, 1), s.k = at(tri_indices, f, 2);
  if (s.i == s.p || s.j == s.p || s.k == s.p) return false;
  s.xi = at(particle_q, s.i), s.xj = at(particle_q, s.j), s.xk = at(particle_q, s.k);
  s.bary = triangle_closest_point_barycentric(s.xi, s.xj, s.xk, s.pos);
  s.radius = at(particle_radius, s.p);
  s.diff = s.pos - (s.xi * s.bary[0] + s.xj * s.bary[1] + s.xk * s.bary[2]);
  s.dist = std::sqrt((s.diff[0] * s.diff[0] + s.diff[1] * s.diff[1]) + s.diff[2] * s.diff[2]);
  // Two comparisons, so a NaN distance or radius does not end the thread.
  if (s.dist < 1e-6f || s.dist >= s.radius) return false;
  s.n = s.diff / s.dist;
  s.push = contact_stiffness * (s.radius - s.dist);
  s.fn = s.n * s.push;
  return true;
}

// The vertices take the opposite force by the closest point's weights, so the four forces sum
// to zero.
void eval_triangle_contact(Tid t, int32_t num_particles, const vec3a& particle_q, const vec3a&,
                           const i32a& tri_indices, const vec3a&, const f32a& particle_radius,
                           float contact_stiffness, const vec3a& particle_f) {
  TriangleContact s;
  if (!evaluate_triangle_contact(t, num_particles, particle_q, tri_indices, particle_radius,
                                 contact_stiffness, s)) {
    return;
  }
  at(particle_f, s.p) = at(particle_f, s.p) + s.fn;
  at(particle_f, s.i) = at(particle_f, s.i) - s.fn * s.bary[0];
  at(particle_f, s.j) = at(particle_f, s.j) - s.fn * s.bary[1];
  at(particle_f, s.k) = at(particle_f, s.k) - s.fn * s.bary[2];
}

// Replays the thread up to the force, then takes the four added forces' adjoints back through the
// push and the closest point into the radius and the four positions.
void eval_triangle_contact_adj(Tid t, int32_t num_particles, const vec3a& particle_q, const vec3a&,
                               const i32a& tri_indices, const vec3a&, const f32a& particle_radius,
                               float contact_stiffness, const vec3a& particle_f, int32_t,
                               const vec3a& adj_q, const vec3a&, const i32a&, const vec3a&,
                               const f32a& adj_radius, float, const vec3a& adj_f) {
  TriangleContact s;
  if (!evaluate_triangle_contact(t, num_particles, particle_q, tri_indices, particle_radius,
                                 contact_stiffness, s)) {
    return;
  }
  // f[p] += fn, f[v] -= fn * w_v
  const vec3 g_k = atomic_add_adjoint(particle_f, adj_f, s.k);
  const vec3 g_j = atomic_add_adjoint(particle_f, adj_f, s.j);
  const vec3 g_i = atomic_add_adjoint(particle_f, adj_f, s.i);
  const vec3 g_p = atomic_add_adjoint(particle_f, adj_f, s.p);
  const vec3 g_fn = g_p - g_i * s.bary[0] - g_j * s.bary[1] - g_k * s.bary[2];
  const vec3 g_bary(-rz::dot(g_i, s.fn), -rz::dot(g_j, s.fn), -rz::dot(g_k, s.fn));
  const float g_push = rz::dot(g_fn, s.n);
  const vec3 g_n = g_fn * s.push;
  const float g_radius = contact_stiffness * g_push;
  float g_dist = -contact_stiffness * g_push - rz::dot(g_n, s.diff) / (s.dist * s.dist);
  vec3 g_diff = g_n / s.dist;
  adj_length_if_positive(s.diff, g_dist, g_diff);
  // diff = pos - (xi wi + xj wj + xk wk)
  vec3 g_pos = g_diff, g_xi = -g_diff * s.bary[0], g_xj = -g_diff * s.bary[1],
       g_xk = -g_diff * s.bary[2];
  const vec3 g_w =
      g_bary - vec3(rz::dot(g_diff, s.xi), rz::dot(g_diff, s.xj), rz::dot(g_diff, s.xk));
  adj_triangle_closest_point_barycentric(s.xi, s.xj, s.xk, s.pos, g_xi, g_xj, g_xk, g_pos, g_w);
  add_read_adjoint(particle_radius, adj_radius, s.p, g_radius);
  add_read_adjoint(particle_q, adj_q, s.k, g_xk);
  add_read_adjoint(particle_q, adj_q, s.j, g_xj);
  add_read_adjoint(particle_q, adj_q, s.i, g_xi);
  add_read_adjoint(particle_q, adj_q, s.p, g_pos);
}

}  // namespace

// Threads of one triangle or one particle add into the same elements: they run in order.
const rz::Kernel& register_eval_triangle_contact() {
  return rz::register_kernel<eval_triangle_contact, eval_triangle_contact_adj>(
      kContactModule, "eval_triangle_contact",
      {"num_particles", "particle_q", "spare_array_1", "tri_indices", "spare_array_2",
       "particle_radius", "contact_stiffness", "particle_f"},
      {.array_ndims = {1, 1, 2, 1, 1, 1}, .access = {{"particle_f", rz::ArgAccess::READ_WRITE}}});
}

}  // namespace rirura::native_kernels
