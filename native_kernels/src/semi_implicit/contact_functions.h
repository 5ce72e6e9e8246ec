// What the contact kernels share: the kernel functions two of them call, and each kernel's
// registration (one kernel per file beside this one).
#pragma once

#include <cmath>

#include "native_kernels/articulation/articulation_math.h"
#include "ruzu/kernel.h"

namespace rirura::native_kernels {

// Bit 0 of a particle's flags: the particle takes part in contacts.
inline constexpr int32_t kParticleActive = 1;

// v / |v|, or the zero vector when |v|² is not positive (NaN included).
inline vec3 normalize_or_zero(const vec3& v) {
  const float len_sq = rz::dot(v, v);
  return len_sq > 0.0f ? v / std::sqrt(len_sq) : vec3();
}

// Barycentric weights of the point of triangle (a, b, c) closest to p, by the vertex, edge and
// face region tests in order (a point on a region boundary goes to the earlier region; a NaN
// falls through to the face formula).
inline vec3 triangle_closest_point_barycentric(const vec3& a, const vec3& b, const vec3& c,
                                               const vec3& p) {
  auto dot = [](const vec3& u, const vec3& v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; };
  const vec3 ab = b - a, ac = c - a;
  const vec3 ap = p - a;
  const float d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return vec3(1, 0, 0);
  const vec3 bp = p - b;
  const float d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return vec3(0, 1, 0);
  const float vc = d1 * d4 - d3 * d2;
  if (d3 <= 0.0f && d1 >= 0.0f && vc <= 0.0f) {
    const float v = d1 / (d1 - d3);
    return vec3(1.0f - v, v, 0.0f);
  }
  const vec3 cp = p - c;
  const float d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return vec3(0, 0, 1);
  const float vb = d5 * d2 - d1 * d6;
  if (d6 <= 0.0f && vb <= 0.0f && d2 >= 0.0f) {
    const float w = d2 / (d2 - d6);
    return vec3(1.0f - w, 0.0f, w);
  }
  const float va = d3 * d6 - d5 * d4;
  if ((d5 - d6) >= 0.0f && va <= 0.0f && (d4 - d3) >= 0.0f) {
    const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return vec3(0.0f, 1.0f - w, w);
  }
  const float inv = 1.0f / (vc + (va + vb));
  const float v = vb * inv, w = vc * inv;
  return vec3(1.0f - v - w, v, w);
}

const rz::Kernel& register_eval_particle_contact();
const rz::Kernel& register_eval_particle_body_contact();
const rz::Kernel& register_eval_triangles_body_contact();
const rz::Kernel& register_eval_triangle_contact();
const rz::Kernel& register_eval_body_contact();

}  // namespace rirura::native_kernels
