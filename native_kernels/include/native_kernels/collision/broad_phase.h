// The filters and the box test of the broad phases, shared by the all-pairs, listed-pairs and
// sort-and-sweep kernels so that all of them find the same pairs.
#pragma once

#include <cmath>
#include <cstdint>

#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

using vec2ia = kernel_array<vec2i>;

inline bool same_body_filtered(int32_t a, int32_t b, const i32a& shape_body) {
  if (shape_body.shape[0] == 0 || at(shape_body, a) < 0) return false;
  return at(shape_body, a) == at(shape_body, b);
}

inline bool immovable_filtered(int32_t a, int32_t b, const i32a& shape_body, const i32a& body_flags,
                               bool static_only) {
  if (shape_body.shape[0] == 0) return false;
  const int32_t ba = at(shape_body, a), bb = at(shape_body, b);
  if (static_only || (ba < 0 && bb < 0)) return ba < 0 && bb < 0;
  if (body_flags.shape[0] == 0) return false;
  const bool ia = ba < 0 || (at(body_flags, ba) & 2) != 0;
  const bool ib = bb < 0 || (at(body_flags, bb) & 2) != 0;
  return ia && ib;
}

inline bool static_axis_apart(float la, float ua, float lb, float ub, float g) {
  return la > ub + g || ua < lb - g;
}

inline bool aabb_overlap_moving(int32_t a, int32_t b, const vec3a& lower, const vec3a& upper,
                                float ma, float mb, const vec3a& displacement) {
  const float g = ma + mb;
  const vec3 la = at(lower, a), ua = at(upper, a), lb = at(lower, b), ub = at(upper, b);
  if (displacement.shape[0] == 0) {
    for (unsigned i = 0; i < 3; ++i) {
      if (!(la[i] <= ub[i] + g && ua[i] >= lb[i] - g)) return false;
    }
    return true;
  }
  if (la[0] > ua[0] || lb[0] > ub[0]) return false;
  const vec3 d = at(displacement, a) - at(displacement, b);
  float t_in = 0.0f, t_out = 1.0f;
  for (unsigned i = 0; i < 3; ++i) {
    if (d[i] == 0.0f) {
      if (static_axis_apart(la[i], ua[i], lb[i], ub[i], g)) return false;
      continue;
    }
    const float t0 = (lb[i] - g - ua[i]) / d[i], t1 = (ub[i] + g - la[i]) / d[i];
    const float tmin = t0 > t1 ? t1 : t0, tmax = t0 > t1 ? t0 : t1;
    if (i == 0) {
      t_in = std::isnan(tmin) ? 0.0f : std::max(tmin, 0.0f);
      t_out = (!std::isnan(tmax) && tmax < 1.0f) ? tmax : 1.0f;
    } else {
      if (tmin > t_in && !std::isnan(tmin)) t_in = tmin;
      if (tmax < t_out && !std::isnan(tmax)) t_out = tmax;
    }
    if (t_in > t_out) return false;
  }
  return true;
}

inline bool pair_excluded(const vec2i& pair, const vec2ia& excluded, int32_t count) {
  int32_t lo = 0, hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const vec2i e = at(excluded, mid);
    if (e[0] == pair[0] && e[1] == pair[1]) return true;
    if (pair[0] < e[0] || (pair[0] == e[0] && pair[1] < e[1])) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return false;
}

inline void write_pair(const vec2i& pair, const vec2ia& out, const i32a& count, int32_t capacity) {
  int32_t& counter = at(count, 0);
  const int32_t slot = counter;
  counter = slot + 1;
  if (slot < capacity) at(out, slot) = pair;
}

inline bool body_and_overlap_pass(int32_t a, int32_t b, const vec3a& lower, const vec3a& upper,
                                  const f32a& overlap_margin, const vec3a& displacement,
                                  const i32a& shape_body, const i32a& body_flags,
                                  bool static_only) {
  if (same_body_filtered(a, b, shape_body)) return false;
  if (immovable_filtered(a, b, shape_body, body_flags, static_only)) return false;
  float ma = 0.0f, mb = 0.0f;
  if (overlap_margin.shape[0] >= 1) ma = at(overlap_margin, a), mb = at(overlap_margin, b);
  return aabb_overlap_moving(a, b, lower, upper, ma, mb, displacement);
}

// Collision groups: 0 collides with nothing; a positive group with itself and every negative
// group; a negative group with every group but itself.
inline bool groups_collide(int32_t ga, int32_t gb) {
  if (ga == 0 || gb == 0) return false;
  if (ga > 0) return ga == gb || gb < 0;
  return ga != gb;
}

// The world, group, body, box and exclusion tests of the pair a < b; a pair that passes them
// all is written.
inline void test_and_write_pair(int32_t a, int32_t b, const vec3a& lower, const vec3a& upper,
                                const f32a& overlap_margin, const vec3a& displacement,
                                const i32a& collision_group, const i32a& shape_world,
                                const i32a& shape_body, const i32a& body_flags, bool static_only,
                                const vec2ia& excluded, int32_t excluded_count,
                                const vec2ia& candidate_pair, const i32a& candidate_pair_count,
                                int32_t max_pairs) {
  const int32_t wa = at(shape_world, a), wb = at(shape_world, b);
  if (wa != -1 && wb != -1 && wa != wb) return;
  if (!groups_collide(at(collision_group, a), at(collision_group, b))) return;
  if (!body_and_overlap_pass(a, b, lower, upper, overlap_margin, displacement, shape_body,
                             body_flags, static_only)) {
    return;
  }
  const vec2i pair(a, b);
  if (excluded_count >= 1 && pair_excluded(pair, excluded, excluded_count)) return;
  write_pair(pair, candidate_pair, candidate_pair_count, max_pairs);
}

}  // namespace rirura::native_kernels::collision
