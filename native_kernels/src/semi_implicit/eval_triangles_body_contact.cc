// Penalty forces on cloth triangles from contact points fixed on rigid bodies.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// The bodies are moving obstacles and receive nothing. Contact starts where the squared distance
// from the triangle falls below 0.05; friction is clamped per (unnormalised) tangent axis.
void eval_triangles_body_contact(Tid t, int32_t num_contacts, vec3a particle_q, vec3a particle_qd,
                                 i32a tri_indices, vec3a body_x, quata body_r, vec3a body_v,
                                 vec3a body_w, i32a contact_body, vec3a contact_point,
                                 f32a contact_dist, i32a contact_mat, f32a materials,
                                 vec3a particle_f) {
  const int32_t f = t.i() / num_contacts, c = t.i() % num_contacts;
  const int32_t b = at(contact_body, c);
  const vec3 point = at(contact_point, c);
  const float h = at(contact_dist, c);
  const int32_t m = at(contact_mat, c);
  const float ke = at(materials, 4 * m), kd = at(materials, 4 * m + 1);
  const float kf = at(materials, 4 * m + 2), mu = at(materials, 4 * m + 3);
  const vec3 x = at(body_x, b);
  const quat q = at(body_r, b);
  const vec3 v = at(body_v, b), w = at(body_w, b);
  vec3 pos = x + rz::quat_rotate(q, point);
  const vec3 r = pos - x;
  pos = pos + normalize_or_zero(r) * h;
  const vec3 dpdt = v + rz::cross(w, r);
  const int32_t i = at(tri_indices, 3 * f), j = at(tri_indices, 3 * f + 1);
  const int32_t k = at(tri_indices, 3 * f + 2);
  const vec3 xi = at(particle_q, i), xj = at(particle_q, j), xk = at(particle_q, k);
  const vec3 vi = at(particle_qd, i), vj = at(particle_qd, j), vk = at(particle_qd, k);
  const vec3 bary = triangle_closest_point_barycentric(xi, xj, xk, pos);
  const vec3 diff = pos - (xi * bary[0] + xj * bary[1] + xk * bary[2]);
  const float d = rz::dot(diff, diff);
  const vec3 n = d > 0.0f ? diff / std::sqrt(d) : vec3();
  const float e = min_nan(d - 0.05f, 0.0f);
  const float sw = e < 0.0f ? 1.0f : 0.0f;
  const float fn = ke * e;
  const vec3 vrel = (vi * bary[0] + vj * bary[1] + vk * bary[2]) - dpdt;
  const float vn = rz::dot(n, vrel);
  const vec3 vt = vrel - n * vn;
  const float fd = sw * (kd * (0.0f - max_nan(vn, 0.0f)));
  const float lower = mu * (fn + fd), upper = -lower;
  const vec3 tx = rz::cross(n, vec3(0, 0, 1)), tz = rz::cross(n, vec3(1, 0, 0));
  auto clamp = [&](float value) { return min_nan(max_nan(lower, value), upper); };
  const float ux = clamp(rz::dot(tx * kf, vt)), uz = clamp(rz::dot(tz * kf, vt));
  const vec3 ft = (tx * ux + tz * uz) * (0.0f - sw);
  const vec3 force = n * (fn + fd) + ft;
  at(particle_f, i) = at(particle_f, i) + force * bary[0];
  at(particle_f, j) = at(particle_f, j) + force * bary[1];
  at(particle_f, k) = at(particle_f, k) + force * bary[2];
}

}  // namespace

// Threads of one triangle add into the same vertices: they run in order.
const rz::Kernel& register_eval_triangles_body_contact() {
  return rz::register_kernel<eval_triangles_body_contact>(
      kContactModule, "eval_triangles_body_contact",
      {"num_contacts", "particle_q", "particle_qd", "tri_indices", "body_x", "body_r", "body_v",
       "body_w", "contact_body", "contact_point", "contact_dist", "contact_mat", "materials",
       "particle_f"},
      {.access = {{"particle_f", rz::ArgAccess::READ_WRITE}}});
}

}  // namespace rirura::native_kernels
