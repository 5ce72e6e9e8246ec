// The solvers of the convex contact search, all in the local frame of the pair's first shape A
// with B placed by orientation_b and position_b: closest distance (GJK) on the Minkowski
// difference A - B, Minkowski portal refinement for overlapping shapes, and the separating-axis
// box solver. Each exists twice, over the full support map and over the lean one (Lean = true).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

// The point of A - B farthest along d (vertex form; the extent of the search is `extend`).
template <bool Lean>
inline Vert certificate_support(const GenericShapeData& a, const GenericShapeData& b, const vec3& d,
                                const quat& orientation_b, const vec3& position_b, float extend,
                                const SupportMapDataProvider& provider) {
  // This is the form the closest-distance search itself queries, so its values can be compared
  // directly with that search's distances. The portal solver uses the other form.
  return minkowski_support<Lean, false>(a, b, d, orientation_b, position_b, extend, provider);
}

// ---- closest distance ----

struct ClosestDistance {
  // When separated is true the normal is a unit vector from A toward B and distance is measured
  // along it. When it is false the shapes overlap or touch, distance stays 0 and the normal is
  // usually zero; exact touch may still set it.
  bool separated = false;
  vec3 witness_a, witness_b;
  vec3 normal;
  float distance = 0.0f;
};

// Storing B's point with the Minkowski point is enough to recover A's, as their sum.
struct Simplex {
  vec3 row[8];  // slot k: row 2k the point on B, row 2k + 1 the Minkowski point
};

// The point v is the one nearest the origin, a combination of the slots whose mask bit is set,
// with weights that sum to 1. Slots outside the mask are free for reuse.
struct SimplexPick {
  vec3 v;
  float weight[4] = {0, 0, 0, 0};
  uint32_t mask = 0;
};

// Applies the weights found in Minkowski space to the points on the shapes. Their difference, A
// minus B, reproduces v.
inline void simplex_get_closest(const Simplex& s, const float* weight, uint32_t mask, vec3& on_a,
                                vec3& on_b) {
  on_a = vec3();
  on_b = vec3();
  for (int k = 0; k < 4; ++k) {
    if (!(mask & (1u << k))) continue;
    on_b += s.row[2 * k] * weight[k];
    on_a += (s.row[2 * k] + s.row[2 * k + 1]) * weight[k];
  }
}

// Projects the origin onto the line and clamps to the ends. For a = (-1, 1, 0) and b = (3, 1, 0),
// t is 4 / 16 = 0.25, the weights are 0.75 and 0.25, and v is (0, 1, 0).
inline SimplexPick closest_segment(const Simplex& s, int i, int j) {
  SimplexPick out;
  const vec3 a = s.row[2 * i + 1], b = s.row[2 * j + 1];
  const vec3 ab = b - a;
  const float l2 = rz::length_sq(ab);
  // Coincident ends would divide by almost zero, so endpoint j, the later of the two, stands for
  // both.
  if (l2 < 1e-16f) {
    out.weight[j] = 1.0f;
    out.mask = 1u << j;
    out.v = b;
    return out;
  }
  const float t = -rz::dot(a, ab) / l2;
  if (1.0f - t < 0.0f) {
    out.weight[j] = 1.0f;
    out.mask = 1u << j;
  } else if (t < 0.0f) {
    out.weight[i] = 1.0f;
    out.mask = 1u << i;
  } else {
    out.weight[i] = 1.0f - t;
    out.weight[j] = t;
    out.mask = (1u << i) | (1u << j);
  }
  out.v = a * out.weight[i] + b * out.weight[j];
  // Applies only between the ends, once v is shorter than about a hundredth of the farther
  // endpoint's distance from the origin.
  if (out.weight[i] > 0.0f && out.weight[j] > 0.0f &&
      rz::length_sq(out.v) <=
          std::max(1e-4f * std::max(rz::length_sq(a), rz::length_sq(b)), 1e-16f)) {
    // Near the origin the weighted sum loses precision; the perpendicular foot keeps it.
    out.v = rz::cross(ab, rz::cross(a, ab)) / l2;
  }
  return out;
}

// Computes the barycentric weights of the origin's projection. A negative weight means the
// projection lies beyond the edge opposite that vertex, so that edge is searched instead; with two
// negative weights the nearer result wins.
inline SimplexPick closest_triangle(const Simplex& s, int i, int j, int k) {
  const vec3 a = s.row[2 * i + 1], b = s.row[2 * j + 1], c = s.row[2 * k + 1];
  const vec3 u = a - b, w = a - c;
  const vec3 n = rz::cross(u, w);
  const float n2 = rz::length_sq(n);
  // The test compares the squared sine of the angle at a with 1e-8, so it does not depend on size.
  // For a sliver the weights mean nothing, 1e8 merely avoids the division, and all three edges are
  // searched.
  const bool degenerate = n2 <= 1e-8f * rz::length_sq(u) * rz::length_sq(w);
  const float inv = degenerate ? 1e8f : 1.0f / n2;
  const float lb = rz::dot(n, rz::cross(a, w)) * inv;
  const float lc = rz::dot(n, rz::cross(u, a)) * inv;
  const float la = 1.0f - lb - lc;
  SimplexPick best;
  float best_len = 1e30f;
  auto edge = [&](bool test, int p, int q) {
    if (!test) return;
    const SimplexPick e = closest_segment(s, p, q);
    const float l = rz::length_sq(e.v);
    if (l < best_len) {
      best_len = l;
      best = e;
    }
  };
  edge(la < 0.0f || degenerate, j, k);
  edge(lb < 0.0f || degenerate, i, k);
  edge(lc < 0.0f || degenerate, i, j);
  // An empty mask means no edge was tried, so the projection falls inside and v is the foot of the
  // perpendicular on the plane.
  if (best.mask == 0) {
    best.weight[i] = la;
    best.weight[j] = lb;
    best.weight[k] = lc;
    best.mask = (1u << i) | (1u << j) | (1u << k);
    best.v = n * (rz::dot(n, a) * inv);
  }
  return best;
}

// Same scheme one dimension up: each weight is a signed volume ratio, and a negative one selects
// the face opposite its vertex. The four slots must all be filled.
inline SimplexPick closest_tetrahedron(const Simplex& s) {
  const vec3 p0 = s.row[1], p1 = s.row[3], p2 = s.row[5], p3 = s.row[7];
  const vec3 e1 = p1 - p0, e2 = p2 - p0, e3 = p3 - p0, o = -p0;
  const float det = rz::dot(e1, rz::cross(e2, e3));
  const bool degenerate = std::fabs(det) < 1e-8f;
  const float inv = degenerate ? 1e8f : 1.0f / det;
  const float b0 = rz::dot(p1, rz::cross(p2, p3)) * inv;
  const float b1 = rz::dot(o, rz::cross(e2, e3)) * inv;
  const float b2 = rz::dot(e1, rz::cross(o, e3)) * inv;
  const float b3 = 1.0f - b0 - b1 - b2;
  SimplexPick best;
  float best_len = 1e30f;
  auto face = [&](bool test, int i, int j, int k) {
    if (!test) return;
    const SimplexPick f = closest_triangle(s, i, j, k);
    const float l = rz::length_sq(f.v);
    if (l < best_len) {
      best_len = l;
      best = f;
    }
  };
  face(b0 < 0.0f || degenerate, 1, 2, 3);
  face(b1 < 0.0f || degenerate, 0, 2, 3);
  face(b2 < 0.0f || degenerate, 0, 1, 3);
  face(b3 < 0.0f || degenerate, 0, 1, 2);
  // With no negative weight the origin is inside. Mask 15 tells the search that the shapes
  // overlap.
  if (best.mask == 0) {
    best.weight[0] = b0;
    best.weight[1] = b1;
    best.weight[2] = b2;
    best.weight[3] = b3;
    best.mask = 15;
    best.v = vec3();
  }
  return best;
}

// `tolerance_sq` is the squared tolerance; a positive `early_bound` stops the search once the
// shapes are provably farther apart than it (the separation search of the contact cascade).
template <bool Lean>
inline ClosestDistance closest_distance_search(const GenericShapeData& a, const GenericShapeData& b,
                                               const quat& q, const vec3& p, float tolerance_sq,
                                               const SupportMapDataProvider& provider,
                                               float early_bound = 0.0f) {
  constexpr float kRelative = 4.7683716e-7f;     // 2^-21
  constexpr float kEarlySlack = 7.6293945e-06f;  // 2^-17
  ClosestDistance out;
  // The centre difference only supplies the first direction. It belongs to no simplex slot, so the
  // stopping tests wait until mask is set.
  vec3 v = shape_center(a, b, q, p).b_to_a;
  Simplex simplex;
  float weight[4] = {0, 0, 0, 0};
  uint32_t mask = 0;
  float scale = 0.0f;
  vec3 last_dir = v3(1, 0, 0);
  auto support = [&](const vec3& d) {
    return minkowski_support<Lean, false>(a, b, d, q, p, 0.0f, provider);
  };
  auto finish_witnesses = [&]() {
    simplex_get_closest(simplex, weight, mask, out.witness_a, out.witness_b);
  };
  auto unit = [](const vec3& x) {
    const float l2 = rz::length_sq(x);
    return l2 > 0.0f ? x / std::sqrt(l2) : vec3();
  };
  for (int step = 0;; ++step) {
    // The tolerance for repeated points follows the largest coordinates seen in earlier steps,
    // with a floor of 1e-8.
    float eps = scale * kRelative;
    if (!(eps > 1e-8f)) eps = 1e-8f;
    const float v2 = rz::length_sq(v);
    if (v2 < tolerance_sq) {
      eps = 1e-8f;
      // The origin is practically on the simplex, where v has no reliable direction. One support
      // query settles it: a negative value proves a gap of that size, zero is touch, and a
      // positive value leaves the result as overlapping.
      if (mask != 0 && v2 <= 1e-16f) {
        const vec3 d = v2 > 0.0f ? -v : last_dir;
        finish_witnesses();
        if (rz::length_sq(d) == 0.0f) return out;  // Z
        const vec3 dn = unit(d);
        const float s = rz::dot(dn, support(dn).b_to_a);
        if (s < 0.0f) {
          out.separated = true;
          out.normal = dn;
          out.distance = -s;
        } else if (s == 0.0f) {
          out.normal = dn;
        }
        return out;
      }
    }
    // The step looks for the point of A - B farthest toward the origin from v.
    const vec3 d = -v;
    last_dir = d;
    const Vert wv = support(d);
    const vec3 w = wv.b_to_a, pb = wv.point_b;
    scale = std::max(scale, std::fabs(pb[0]) + std::fabs(pb[1]) + std::fabs(pb[2]) +
                                std::fabs(w[0]) + std::fabs(w[1]) + std::fabs(w[2]));
    bool done = false;
    if (mask != 0) {
      // Because w is extreme along -v, v·w / |v| is a lower bound on the distance. With |v| = 2
      // and v·w = 0.5 the shapes are at least 0.25 apart, which stops a search bounded at 0.1.
      if (early_bound > 0.0f &&
          rz::dot(v, w) > rz::length(v) * (early_bound + (early_bound + scale) * kEarlySlack)) {
        done = true;
      } else {
        // This is the gap between the current squared distance and its lower bound. Once it is
        // within rounding of zero, a new point cannot bring v noticeably closer.
        const float g = rz::dot(v, v - w);
        if (g <= 0.0f || g < rz::length(v) * scale * kRelative) done = true;
      }
      for (int k = 0; k < 4 && !done; ++k) {
        // A point already held would make the simplex degenerate and the loop repeat itself.
        if ((mask & (1u << k)) && rz::length_sq(simplex.row[2 * k + 1] - w) < eps * eps) {
          done = true;
        }
      }
    }
    if (!done) {
      // Takes the highest free slot. One exists because a full simplex has already returned. The
      // new point goes last in the list, after the kept slots in ascending order.
      int slot = 3;
      while (slot > 0 && (mask & (1u << slot))) --slot;
      int list[4], n = 0;
      for (int k = 0; k < 4; ++k) {
        if (mask & (1u << k)) list[n++] = k;
      }
      list[n++] = slot;
      simplex.row[2 * slot] = pb;
      simplex.row[2 * slot + 1] = w;
      SimplexPick pick;
      if (n == 1) {
        pick.v = w;
        pick.weight[slot] = 1.0f;
        pick.mask = 1u << slot;
      } else if (n == 2) {
        pick = closest_segment(simplex, list[0], list[1]);
      } else if (n == 3) {
        pick = closest_triangle(simplex, list[0], list[1], list[2]);
      } else {
        pick = closest_tetrahedron(simplex);
      }
      for (int k = 0; k < 4; ++k) weight[k] = pick.weight[k];
      // Only the slots that support the nearest point survive; the rest are dropped by leaving
      // their bits clear.
      mask = pick.mask;
      v = pick.v;
      if (mask == 15) {  // the origin lies inside
        finish_witnesses();
        return out;
      }
      // At most 30 steps run. After the last one the current simplex is used as it stands.
      if (step + 1 < 30) continue;
    }
    // Final step: converged, a repeated point, or the steps used up.
    finish_witnesses();
    const float vl2 = rz::length_sq(v);
    const vec3 n = unit(-v);
    // A tiny v alone does not prove overlap. The shapes are reported as overlapping only if the
    // support query also finds no gap along n.
    if (vl2 < tolerance_sq && rz::dot(n, support(n).b_to_a) >= 0.0f) return out;  // O
    out.separated = true;
    out.normal = n;
    // Measured from the witnesses along the normal, so distance, points and normal agree with each
    // other.
    out.distance = rz::dot(n, out.witness_b - out.witness_a);
    return out;
  }
}

// Takes the tolerance as a length and squares it for the search, and sets no early bound, so the
// distance is refined to convergence.
template <bool Lean>
inline ClosestDistance solve_closest_distance_core(const GenericShapeData& a,
                                                   const GenericShapeData& b, const quat& q,
                                                   const vec3& p, float tolerance,
                                                   const SupportMapDataProvider& provider) {
  return closest_distance_search<Lean>(a, b, q, p, tolerance * tolerance, provider);
}

// ---- Minkowski portal refinement ----

struct PortalResult {
  // A nonzero retry_seed is an interior point from which another call may do better; zero means
  // there is none. In a separated result the normal is the raw search direction, not of unit
  // length, and the points come from the first support query.
  bool collided = false;
  vec3 point_a, point_b;
  vec3 normal;
  float depth = 0.0f;
  vec3 retry_seed;
  bool converged = false;
};

// Picks a start point behind the origin, against the normal, so that the next ray leaves through
// the same side. If the call already had a seed, its length is kept and only the direction
// changes.
inline vec3 portal_retry_seed(const MinkowskiCenter& center, const Vert& p1, const Vert& p2,
                              const Vert& p3, const vec3& normal, const vec3& previous) {
  if (rz::length(previous) * 2.0f != 0.0f) return -normal * rz::length(previous);
  // The offset is half the smallest distance from the origin to the portal and to the three planes
  // through the centre and a portal edge, so the seed stays inside that pyramid. A depth of 0.02
  // with farther side planes gives 0.01.
  float delta = std::fabs(rz::dot(normal, p1.b_to_a));
  const vec3 c = center.b_to_a;
  const vec3* pts[3][2] = {
      {&p1.b_to_a, &p2.b_to_a}, {&p2.b_to_a, &p3.b_to_a}, {&p1.b_to_a, &p3.b_to_a}};
  for (const auto& pair : pts) {
    const vec3 m = rz::cross(*pair[0] - c, *pair[1] - c);
    const float m2 = rz::length_sq(m);
    // A degenerate side plane has no usable normal and sets no limit.
    if (m2 == 0.0f) continue;
    const float dist = std::fabs(rz::dot(c, m)) / std::sqrt(m2);
    if (std::isnan(dist)) continue;
    delta = std::min(delta, dist);
  }
  return -normal * (delta * 0.5f);
}

// Casts a ray from an interior point through the origin, finds a triangle of support points (the
// portal) that the ray crosses, then pushes it outward until it lies on the surface of A - B. The
// final triangle gives normal, depth and witness points.
template <bool Lean>
inline PortalResult solve_mpr_portal(const GenericShapeData& a, const GenericShapeData& b,
                                     const quat& q, const vec3& p, float extend,
                                     const SupportMapDataProvider& provider,
                                     const vec3& interior_point, float max_depth) {
  auto support = [&](const vec3& d) {
    return minkowski_support<Lean, true>(a, b, d, q, p, extend, provider);
  };
  PortalResult out;
  const MinkowskiCenter center = shape_center(a, b, q, p);
  vec3 p0 = rz::length_sq(interior_point) > 0.0f ? interior_point : center.b_to_a;
  // An interior point on the origin leaves the ray without a direction, so a tiny offset has to be
  // chosen.
  if (rz::length_sq(p0) < 1e-16f) {
    if (a.shape_type == kTriangle || a.shape_type == kTrianglePrism) {
      const vec3 tb = a.scale, tc = a.auxiliary;
      const vec3 n = rz::cross(tb, tc);
      if (rz::length_sq(n) >= 1e-20f) {
        const vec3 m = n / rz::length(n);
        const vec3 x = closest_point_on_triangle(center.point_b, vec3(), tb, tc);
        // The offset puts the ray on the side of the triangle facing B's centre, so the normal
        // comes out from the triangle toward B.
        vec3 base = rz::dot(m, center.point_b - x) >= 0.0f ? -m : m;
        const vec3 g = (tb + tc) / 3.0f - x;
        const vec3 w = g - m * rz::dot(m, g);
        // A slight tilt toward the centroid, 0.01 of the normal part, keeps the ray from running
        // exactly over an edge or corner.
        if (rz::length_sq(w) > 1e-20f) base += w * (0.01f / rz::length(w));
        if (rz::length_sq(base) > 0.0f) p0 = base * (1e-5f / rz::length(base));
      }
    }
    if (rz::length_sq(p0) < 1e-16f) {
      // For other shapes the offset goes along the coordinate axis with the largest support value;
      // on a tie the earlier axis stays.
      float best = std::max(support(v3(1, 0, 0)).b_to_a[0], -1e30f);
      int axis = 0;
      const float sy = support(v3(0, 1, 0)).b_to_a[1];
      if (sy > best) best = sy, axis = 1;
      const float sz = support(v3(0, 0, 1)).b_to_a[2];
      if (sz > best) axis = 2;
      p0 = vec3();
      p0[unsigned(axis)] = 1e-5f;
    }
  }
  const MinkowskiCenter portal_center{center.point_b, p0};
  auto from_vert = [&](const Vert& v) {
    out.point_a = v.point_b + v.b_to_a;
    out.point_b = v.point_b;
  };
  // All separated exits share this shape: converged is set because the answer needs no retry, and
  // the depth is zero.
  auto separated = [&](const vec3& n, const Vert& first) {
    out.collided = false;
    out.converged = true;
    out.normal = n;
    out.depth = 0.0f;
    out.retry_seed = vec3();
    from_vert(first);
    return out;
  };
  Vert v1 = support(-p0);
  const Vert first = v1;
  // If even the farthest point along the ray does not pass the origin, a plane separates it from A
  // - B.
  if (rz::dot(-p0, v1.b_to_a) <= 0.0f) return separated(-p0, first);
  // The origin on the line through P0 and P1 (relative test: the rounding of rotated supports
  // leaves a cross product far above any absolute floor, and a direction that short reaches
  // the support maps' zero-direction answers).
  const float line = rz::length_sq(rz::cross(v1.b_to_a, p0));
  if (line < 1e-32f || line <= 1e-12f * rz::length_sq(v1.b_to_a) * rz::length_sq(p0)) {
    out.collided = true;
    out.converged = true;
    // The ray meets the surface at v1 itself, so no portal is needed and the ray gives the normal.
    const vec3 e = v1.b_to_a - p0;
    const float l = rz::length(e);
    out.normal = l > 0.0f ? e / l : vec3();
    out.depth = rz::dot(out.normal, v1.b_to_a);
    from_vert(v1);
    return out;
  }
  vec3 n = rz::cross(v1.b_to_a, p0);
  Vert v2 = support(n);
  if (rz::dot(n, v2.b_to_a) <= 0.0f) return separated(n, first);
  n = rz::cross(v1.b_to_a - p0, v2.b_to_a - p0);
  // The plane through p0, v1 and v2 must have the origin on its positive side. Swapping the two
  // points along with the sign keeps the winding that later cross products rely on.
  if (rz::dot(p0, n) > 0.0f) {
    std::swap(v1, v2);
    n = -n;
  }
  Vert v3;
  bool found = false;
  // Each query adds a third point and checks the two side planes it forms with p0. If the origin
  // lies outside one, the point replaces the vertex on the far side and the search turns; if it
  // lies inside both, the portal stands.
  for (int query = 0; query < 31; ++query) {
    v3 = support(n);
    if (rz::dot(n, v3.b_to_a) <= 0.0f) return separated(n, first);
    if (rz::dot(p0, rz::cross(v1.b_to_a, v3.b_to_a)) < 0.0f) {
      v2 = v3;
      n = rz::cross(v1.b_to_a - p0, v3.b_to_a - p0);
    } else if (rz::dot(p0, rz::cross(v3.b_to_a, v2.b_to_a)) < 0.0f) {
      v1 = v3;
      n = rz::cross(v3.b_to_a - p0, v2.b_to_a - p0);
    } else {
      found = true;
      break;
    }
  }
  if (!found) return separated(n, first);
  bool hit = false, tolerance_exit = false;
  int count = 0;
  float previous_depth = 0.0f;
  Vert v4;
  // The loop must keep the ray inside the portal and its winding outward, because the sign tests
  // below depend on both.
  for (;;) {
    n = rz::cross(v2.b_to_a - v1.b_to_a, v3.b_to_a - v1.b_to_a);
    const float n2 = rz::length_sq(n);
    // A portal collapsed to a line has no normal. The result is marked unconverged without a seed,
    // though collided still tells whether the origin had been enclosed.
    if (n2 < 1e-32f) {
      out.converged = false;
      out.retry_seed = vec3();
      out.collided = hit;
      out.normal = n;
      out.depth = previous_depth;
      from_vert(first);
      return out;
    }
    // Once the origin is behind a portal it is inside A - B, and later portals lie farther out, so
    // the flag is not cleared.
    if (!hit) hit = rz::dot(v1.b_to_a, n) >= 0.0f;
    v4 = support(n);
    const float reach = rz::dot(n, v4.b_to_a);
    previous_depth = reach;
    if (reach <= 0.0f) break;
    const float gain = rz::dot(n, v4.b_to_a - v3.b_to_a);
    // Compares squares to avoid a root: the new point lies no more than 1e-5 beyond the portal
    // plane once n's length is divided out.
    if (gain * gain <= 9.9999994e-11f * n2) {
      tolerance_exit = true;
      break;
    }
    if (count >= 30) break;
    // The new point splits the portal into three triangles. The signs against planes through p0
    // and v4 find the one the ray crosses, and one vertex is replaced to match.
    const vec3 t = rz::cross(v4.b_to_a, p0);
    if (rz::dot(v1.b_to_a, t) >= 0.0f) {
      if (rz::dot(v2.b_to_a, t) >= 0.0f) {
        v1 = v4;
      } else {
        v3 = v4;
      }
    } else if (rz::dot(v3.b_to_a, t) >= 0.0f) {
      v2 = v4;
    } else {
      v1 = v4;
    }
    ++count;
  }
  if (!hit) {
    out.collided = false;
    out.converged = true;
    out.normal = n;
    out.depth = rz::dot(n, v4.b_to_a);
    out.retry_seed = vec3();
    from_vert(first);
    return out;
  }
  out.collided = true;
  const float nl = rz::length(n);
  out.normal = n / nl;
  // Depth is taken at the last support point rather than on the portal, so it does not fall short
  // of the extent along this normal.
  out.depth = rz::dot(out.normal, v4.b_to_a);
  const vec3 &m1 = v1.b_to_a, &m2 = v2.b_to_a, &m3 = v3.b_to_a;
  // Barycentric weights of the origin's projection onto the portal. The same weights blend the
  // points on each shape into the witnesses.
  float w2 = rz::dot(out.normal, rz::cross(m3 - m1, m1)) / nl;
  float w3 = rz::dot(out.normal, rz::cross(m1, m2 - m1)) / nl;
  float w1 = 1.0f - w2 - w3;
  auto points = [&](float a1, float a2, float a3, vec3& pa, vec3& pb) {
    pa = (v1.point_b + m1) * a1 + (v2.point_b + m2) * a2 + (v3.point_b + m3) * a3;
    pb = v1.point_b * a1 + v2.point_b * a2 + v3.point_b * a3;
  };
  points(w1, w2, w3, out.point_a, out.point_b);
  // A negative weight puts the projection outside the triangle. Weights 1.1, -0.1, 0 clamp and
  // rescale to 1, 0, 0. If that moves a witness by more than about 1e-5, this face is not the
  // nearest and a seed is offered for another try.
  if (w2 < 0.0f || w1 < 0.0f || !(w3 >= 0.0f)) {
    w1 = std::max(w1, 0.0f), w2 = std::max(w2, 0.0f), w3 = std::max(w3, 0.0f);
    const float sum = w1 + w2 + w3;
    vec3 ca, cb;
    points(w1 / sum, w2 / sum, w3 / sum, ca, cb);
    const float shift = std::max(rz::length_sq(ca - out.point_a), rz::length_sq(cb - out.point_b));
    if (shift > 9.9999994e-11f) {
      out.retry_seed = portal_retry_seed(portal_center, v1, v2, v3, out.normal, interior_point);
      out.converged = false;
      return out;
    }
  }
  // The loop ended on its step limit or on a failed reach, so the face is not confirmed and no
  // seed is given.
  if (!tolerance_exit) {
    out.converged = false;
    out.retry_seed = vec3();
    return out;
  }
  out.converged = true;
  // An answer deeper than the caller allows still counts as converged; the seed is what tells the
  // caller it can continue.
  out.retry_seed = out.depth > max_depth + 1e-5f
                       ? portal_retry_seed(portal_center, v1, v2, v3, out.normal, interior_point)
                       : vec3();
  return out;
}

// ---- separating-axis box solver ----

struct AxisDepth {
  // The depth starts at 1e30 so that the first valid axis replaces it. A negative depth is a gap
  // along that axis.
  vec3 normal = v3(1, 0, 0);
  float depth = 1e30f;
};

// A box at the origin (half extents h, axis-aligned) against the triangle p0 p1 p2 (a segment
// when two points coincide); the normal points from the box toward the triangle. One-sided: the
// triangle is met from its front only.
inline AxisDepth box_triangle_depth(const vec3& h, const vec3& p0, const vec3& p1, const vec3& p2,
                                    bool one_sided) {
  const vec3 raw = rz::cross(p1 - p0, p2 - p0);
  // With f zero both signs pass the side test below. Otherwise an axis counts only in the sense
  // that keeps the box in front of the triangle.
  const vec3 f = one_sided ? raw : vec3();
  AxisDepth best;
  auto test = [&](const vec3& axis) {
    const float l2 = rz::length_sq(axis);
    if (!(l2 > 0.0f)) return;
    const vec3 a = axis / std::sqrt(l2);
    // Here r is the box's half width along the axis. With r = 1 and the triangle spanning 0.8 to
    // 3, pushing it out along a takes 0.2 and along -a takes 4.
    const float r = h[0] * std::fabs(a[0]) + h[1] * std::fabs(a[1]) + h[2] * std::fabs(a[2]);
    const float t0 = rz::dot(a, p0), t1 = rz::dot(a, p1), t2 = rz::dot(a, p2);
    const float lo = std::min(t0, std::min(t1, t2)), hi = std::max(t0, std::max(t1, t2));
    const float af = rz::dot(a, f);
    if (r - lo < best.depth && af <= 0.0f) best = {a, r - lo};
    if (r + hi < best.depth && af >= 0.0f) best = {-a, r + hi};
  };
  const vec3 x = v3(1, 0, 0), y = v3(0, 1, 0), z = v3(0, 0, 1);
  // Face axes come first and replacement needs a strictly smaller depth, so on a tie a face normal
  // wins over an edge pair.
  test(x);
  test(y);
  test(z);
  test(raw);
  const vec3 edges[3] = {p1 - p0, p2 - p1, p0 - p2};
  for (const vec3& e : edges) {
    test(rz::cross(y, e));
    test(rz::cross(z, e));
    test(rz::cross(x, e));
  }
  return best;
}

// Face-axis overlap of two oriented boxes (A's half extents a at the origin, B's b placed by
// q and p).
inline AxisDepth enclosing_box_depth(const vec3& a, const vec3& b, const quat& q, const vec3& p) {
  const vec3 bj[3] = {rotate(q, v3(1, 0, 0)), rotate(q, v3(0, 1, 0)), rotate(q, v3(0, 0, 1))};
  AxisDepth best;
  for (unsigned k = 0; k < 3; ++k) {
    // Overlap along an axis is the sum of both half widths minus the centre offset. Leaving out
    // edge pairs can only make this bound looser, since the overlap along any axis is an upper
    // limit on the depth.
    float d = a[k] - std::fabs(p[k]);
    for (unsigned j = 0; j < 3; ++j) d += b[j] * std::fabs(bj[j][k]);
    if (d < best.depth) {
      vec3 n;
      n[k] = p[k] >= 0.0f ? 1.0f : -1.0f;
      best = {n, d};
    }
    const vec3& axis = bj[k];
    const float along = rz::dot(axis, p);
    float e = b[k] - std::fabs(along);
    for (unsigned i = 0; i < 3; ++i) e += a[i] * std::fabs(axis[i]);
    if (e < best.depth) best = {along >= 0.0f ? axis : -axis, e};
  }
  return best;
}

// With found false, normal and depth are at best a candidate, and the contact cascade ignores
// them.
struct BoxPenetration {
  vec3 normal;
  float depth = 0.0f;
  bool found = false;
};

// Edge records of a convex hull, when the provider carries usable ones for the shape.
inline bool hull_records(const GenericShapeData& hull, const SupportMapDataProvider& provider,
                         int32_t& start, int32_t& count) {
  const int32_t s = hull.shape_index;
  if (s < 0 || s >= provider.vec4_data.shape[0]) return false;
  const vec4 e = at(provider.vec4_data, s);
  int32_t flags;
  // The third and fourth floats hold integers bit for bit: the offset into scalar_data and the
  // flags. Converting them by value would garble them. Note that start is written even when the
  // function returns false.
  std::memcpy(&start, &e[2], sizeof(int32_t));
  std::memcpy(&flags, &e[3], sizeof(int32_t));
  if (flags < 1 || (flags & 0x10000) == 0) return false;
  const int32_t len = provider.scalar_data.shape[0];
  if (start < 0 || start >= len) return false;
  count = at(provider.scalar_data, start);
  // The layout is a count followed by four vertex indices per record. With start = 10 and count =
  // 3 the data ends at 10 + 1 + 12 = 23, which must fit. The 64-bit sum keeps a huge count from
  // wrapping.
  return count >= 0 && int64_t(start) + 1 + 4 * int64_t(count) <= len;
}

// The separating axes of a convex hull (its record faces and silhouette edges) against a box.
inline AxisDepth box_hull_depth(const GenericShapeData& a, const GenericShapeData& b, const quat& q,
                                const vec3& p, const SupportMapDataProvider& provider,
                                int32_t start, int32_t records) {
  // Works in the hull's frame, so hull vertices need only scaling and the box is brought over by
  // its axes and centre.
  const bool hull_is_a = a.shape_type == kConvexMesh;
  const GenericShapeData& hull = hull_is_a ? a : b;
  const vec3 s = hull.scale, h = hull_is_a ? b.scale : a.scale;
  // Rows of m: the box's axes in the hull's frame; o: the negated box centre there.
  vec3 m[3], o;
  if (hull_is_a) {
    for (unsigned k = 0; k < 3; ++k) {
      vec3 e;
      e[k] = 1.0f;
      m[k] = rotate(q, e);
    }
    o = -p;
  } else {
    for (unsigned k = 0; k < 3; ++k) {
      vec3 e;
      e[k] = 1.0f;
      m[k] = rotate_inv(q, e);
    }
    o = rotate_inv(q, p);
  }
  const rz::Mesh& mesh = *mesh_of(unpack_mesh_handle(hull.auxiliary));
  const auto& points = static_cast<const kernel_array<vec3>&>(mesh.points);
  // The hull's extent along each box axis, gathered in one pass over the vertices for the box face
  // tests at the end.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int32_t i = 0; i < mesh_vertex_count(mesh); ++i) {
    const vec3 v = rz::cw_mul(s, points[i]);
    for (unsigned k = 0; k < 3; ++k) {
      const float c = rz::dot(m[k], v);
      lo[k] = std::min(lo[k], c);
      hi[k] = std::max(hi[k], c);
    }
  }
  // A scale with an odd number of negative factors mirrors the hull and reverses its winding; the
  // sign turns the face normals outward again.
  const float mirror = s[0] * s[1] * s[2] >= 0.0f ? 1.0f : -1.0f;
  AxisDepth best;
  auto test = [&](const vec3& axis, const vec3& on_face) {
    const float l2 = rz::length_sq(axis);
    if (!(l2 > 0.0f)) return;
    const vec3 u = axis / std::sqrt(l2);
    // For an outward hull normal u, the overlap is how far the face lies beyond the box centre
    // plus the box's half width along u.
    float d = rz::dot(on_face + o, u);
    for (unsigned k = 0; k < 3; ++k) d += h[k] * std::fabs(rz::dot(m[k], u));
    if (d < best.depth) best = {u, d};
  };
  for (int32_t r = 0; r < records; ++r) {
    vec3 pt[4];
    for (int32_t k = 0; k < 4; ++k) {
      pt[k] = rz::cw_mul(s, at(points, at(provider.scalar_data, start + 1 + 4 * r + k)));
    }
    // The first two indices are the shared edge, the other two the remaining corner of each
    // neighbouring triangle. Swapping the factors in f2 accounts for the opposite winding.
    const vec3 f1 = rz::cross(pt[1] - pt[0], pt[2] - pt[0]) * mirror;
    const vec3 f2 = rz::cross(pt[3] - pt[0], pt[1] - pt[0]) * mirror;
    test(f1, pt[0]);
    test(f2, pt[0]);
    for (unsigned k = 0; k < 3; ++k) {
      const float t1 = rz::dot(m[k], f1), t2 = rz::dot(m[k], f2);
      // A sign change means the edge is on the outline seen along this box axis. The blend is
      // perpendicular to both edges and points outward: t1 = 1 and t2 = -3 give 0.75 f1 + 0.25 f2.
      if (t1 * t2 < 0.0f) test((f1 * t2 - f2 * t1) / (t2 - t1), pt[0]);
    }
  }
  for (unsigned k = 0; k < 3; ++k) {
    const float plus = h[k] + hi[k] + rz::dot(m[k], o);
    if (plus < best.depth) best = {m[k], plus};
    const float minus = h[k] - lo[k] - rz::dot(m[k], o);
    if (minus < best.depth) best = {-m[k], minus};
  }
  const float sign = hull_is_a ? 1.0f : -1.0f;
  // The axes point from the hull toward the box. If the hull is B, the result is rotated into A's
  // frame and reversed to run from A toward B.
  best.normal = (hull_is_a ? best.normal : rotate(q, best.normal)) * sign;
  return best;
}

// Triangles and box pairs are answered directly by testing their axes. A box against a hull first
// tries to prove a cheap candidate and goes through the hull's records only if that fails. Normals
// are returned in A's frame, from A toward B.
template <bool Lean>
inline BoxPenetration solve_box_penetration(const GenericShapeData& a, const GenericShapeData& b,
                                            const quat& q, const vec3& p,
                                            const SupportMapDataProvider& provider,
                                            const vec3& normal_hint) {
  BoxPenetration out;
  if (a.shape_type == kTriangle && b.shape_type == kBox) {
    // The triangle's corners are its origin, scale and auxiliary, carried into the box's frame.
    // The normal found there runs from box to triangle, so it is rotated back and reversed.
    const AxisDepth d = box_triangle_depth(b.scale, rotate_inv(q, -p), rotate_inv(q, a.scale - p),
                                           rotate_inv(q, a.auxiliary - p), true);
    return {-rotate(q, d.normal), d.depth, true};
  }
  if (a.shape_type == kBox && b.shape_type == kTriangle) {
    const AxisDepth d =
        box_triangle_depth(a.scale, p, p + rotate(q, b.scale), p + rotate(q, b.auxiliary), true);
    return {d.normal, d.depth, true};
  }
  if (a.shape_type == kBox && b.shape_type == kBox) {
    const vec3 bj[3] = {rotate(q, v3(1, 0, 0)), rotate(q, v3(0, 1, 0)), rotate(q, v3(0, 0, 1))};
    AxisDepth best;
    // Tests the 15 axes of two boxes: three faces each and nine edge pairs. Parallel edges give a
    // zero cross product, which is skipped.
    auto test = [&](const vec3& axis) {
      const float l2 = rz::length_sq(axis);
      if (!(l2 > 0.0f)) return;
      const vec3 n = axis / std::sqrt(l2);
      float d = -std::fabs(rz::dot(n, p));
      for (unsigned k = 0; k < 3; ++k) {
        d += a.scale[k] * std::fabs(n[k]) + b.scale[k] * std::fabs(rz::dot(n, bj[k]));
      }
      if (d < best.depth) best = {rz::dot(n, p) >= 0.0f ? n : -n, d};
    };
    const vec3 ax[3] = {v3(1, 0, 0), v3(0, 1, 0), v3(0, 0, 1)};
    for (const vec3& e : ax) test(e);
    for (const vec3& e : bj) test(e);
    for (const vec3& e : ax) {
      for (const vec3& f : bj) test(rz::cross(e, f));
    }
    return {best.normal, best.depth, true};
  }
  const bool box_is_a = a.shape_type == kBox;
  const GenericShapeData& other = box_is_a ? b : a;
  const vec3 h = box_is_a ? a.scale : b.scale;
  int32_t start = 0, records = 0;
  const bool hull =
      other.shape_type == kConvexMesh && hull_records(other, provider, start, records);
  auto cert = [&](const vec3& d) {
    return certificate_support<Lean>(a, b, d, q, p, 0.0f, provider);
  };
  // The other shape's point of a query, in the box's frame.
  auto other_point = [&](const Vert& w) {
    return box_is_a ? w.point_b : rotate_inv(q, w.point_b + w.b_to_a - p);
  };
  const vec3 c = box_is_a ? p : rotate_inv(q, -p);
  // The box axis with the least room between the hull's origin and the box face is the likeliest
  // way out, so it is probed first.
  const float sx = h[0] - std::fabs(c[0]), sy = h[1] - std::fabs(c[1]), sz = h[2] - std::fabs(c[2]);
  vec3 d0;
  d0[sx <= sy && sx <= sz ? 0u : (sy <= sz ? 1u : 2u)] = 1.0f;
  if (!box_is_a) d0 = rotate(q, d0);
  const Vert wp = cert(d0), wm = cert(-d0);
  // Overlaps along the axis and against it; both are upper bounds on the depth. If the smaller is
  // negative the shapes are apart and there is no penetration to report.
  const float dp = rz::dot(d0, wp.b_to_a), dm = -rz::dot(d0, wm.b_to_a);
  AxisDepth best = dm < dp ? AxisDepth{-d0, dm} : AxisDepth{d0, dp};
  if (best.depth < 0.0f) return {best.normal, best.depth, false};
  const vec3 pp = other_point(wp), pm = other_point(wm);
  // The segment between the two support points lies inside the hull, so its depth is a lower
  // bound. When it meets the upper bound within 1e-6 the candidate is proved exact.
  const float t = box_triangle_depth(h, pp, pp, pm, false).depth;
  if (t > 0.0f && best.depth - t <= 1e-6f) return {best.normal, best.depth, true};
  if (rz::length_sq(normal_hint) > 0.0f) {
    const vec3 e = normal_hint / rz::length(normal_hint);
    vec3 tt = rz::cross(e, v3(1, 0, 0));
    // If the hint lies within about 30 degrees of x, the cross product gets short and y is used
    // instead.
    if (!(rz::length_sq(tt) >= 0.25f)) tt = rz::cross(e, v3(0, 1, 0));
    const vec3 u = safe_normalize(tt), v = rz::cross(e, u);
    constexpr float kCos[3] = {1.0f, -0.50000006f, -0.49999991f};
    constexpr float kSin[3] = {0.0f, 0.8660254f, -0.86602545f};
    vec3 probe[3];
    for (int i = 0; i < 3; ++i) {
      // Three directions tilted by 0.003, a third of a turn apart, tend to hit three corners of
      // the hull face that the hint points at.
      const vec3 d = safe_normalize(e + (u * kCos[i] + v * kSin[i]) * 0.003f);
      probe[i] = other_point(cert(d));
    }
    const AxisDepth tri = box_triangle_depth(h, probe[0], probe[1], probe[2], false);
    const vec3 n = box_is_a ? tri.normal : -rotate(q, tri.normal);
    const float d = rz::dot(n, cert(n).b_to_a);
    // The same proof with a triangle inside the hull: its depth bounds from below, the support
    // value along its normal from above.
    if (tri.depth > 0.0f && d - tri.depth <= 1e-6f) return {n, d, true};
    if (d < best.depth) best = {n, d};
  }
  // Without agreement the full axis test over the records decides. A negative best already shows a
  // separating axis, so the test is skipped.
  if (hull && !(best.depth < 0.0f)) {
    const AxisDepth hd = box_hull_depth(a, b, q, p, provider, start, records);
    return {hd.normal, hd.depth, true};
  }
  // Not proved, so found is false and the caller carries on without a box depth.
  return {best.normal, best.depth, false};
}

}  // namespace rirura::native_kernels::collision
