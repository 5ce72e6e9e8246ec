// Queries over a host mesh as kernels run them: the closest point on the surface, and the
// winding number from the per-node winding-number data.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ruzu/native/mesh.h"

namespace rz {

struct MeshClosestPoint {
  int face = -1;
  float u = 0.0f, v = 0.0f;  // barycentric weights of vertices 0 and 1
  float distance_sq = 3.4028235e38f;
};

// Closest point of triangle (a, b, c) to p as barycentric (u, v) for a and b.
[[gnu::always_inline]] inline void closest_point_on_triangle(const vec3f& p, const vec3f& a,
                                                             const vec3f& b, const vec3f& c,
                                                             float& u, float& v) {
  const vec3f ab = b - a, ac = c - a, ap = p - a;
  const float d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return void((u = 1, v = 0));
  const vec3f bp = p - b;
  const float d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return void((u = 0, v = 1));
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    const float t = d1 / (d1 - d3);
    return void((u = 1 - t, v = t));
  }
  const vec3f cp = p - c;
  const float d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return void((u = 0, v = 0));
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    const float t = d2 / (d2 - d6);
    return void((u = 1 - t, v = 0));
  }
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    const float t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return void((u = 0, v = 1 - t));
  }
  const float denom = 1.0f / (va + vb + vc);
  const float w_b = vb * denom, w_c = vc * denom;
  u = 1.0f - w_b - w_c;
  v = w_b;
}

// Squared distance from p to a node's box (0 inside it).
inline float box_distance_sq(const NodeHalf& lo, const NodeHalf& hi, const vec3f& p) {
  auto gap = [](float low, float high, float x) {
    return x < low ? low - x : (x > high ? x - high : 0.0f);
  };
  const float dx = gap(lo.x, hi.x, p[0]);
  const float dy = gap(lo.y, hi.y, p[1]);
  const float dz = gap(lo.z, hi.z, p[2]);
  return dx * dx + dy * dy + dz * dz;
}

namespace detail {

// A node half or a point as a four-lane vector whose fourth lane is zero (a node's word would
// otherwise enter arithmetic as a subnormal).
using Lanes4 = float __attribute__((vector_size(16)));
using Mask4 = int32_t __attribute__((vector_size(16)));

inline Lanes4 node_lanes(const NodeHalf& half) {
  Lanes4 v;
  std::memcpy(&v, &half, sizeof(v));
  return reinterpret_cast<Lanes4>(reinterpret_cast<Mask4>(v) & Mask4{-1, -1, -1, 0});
}

// box_distance_sq without branches: the same selects and the same sums, lane by lane.
inline float box_distance_sq(const NodeHalf& lo, const NodeHalf& hi, Lanes4 p) {
  const Lanes4 low = node_lanes(lo), high = node_lanes(hi);
  const Lanes4 zero = {};
  const Lanes4 gap = p < low ? low - p : (p > high ? p - high : zero);
  const Lanes4 squares = gap * gap;
  return squares[0] + squares[1] + squares[2];
}

// closest_point_on_triangle for up to four triangles side by side, one per lane (x, y, z of
// each corner in its own vector). Every region's weights are computed and the first region that
// applies is kept, with the scalar test's expressions, so each lane's weights and squared
// distance equal the scalar test's bit for bit.
struct ClosestLanes {
  Lanes4 u, v, distance_sq;
};

inline Lanes4 dot_lanes(const Lanes4* x, const Lanes4* y) {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

inline ClosestLanes closest_points_on_triangles(const Lanes4* p, const Lanes4* a, const Lanes4* b,
                                                const Lanes4* c) {
  const Lanes4 zero = {}, one = {1.0f, 1.0f, 1.0f, 1.0f};
  Lanes4 ab[3], ac[3], ap[3], bp[3], cp[3];
  for (int k = 0; k < 3; ++k) {
    ab[k] = b[k] - a[k];
    ac[k] = c[k] - a[k];
    ap[k] = p[k] - a[k];
    bp[k] = p[k] - b[k];
    cp[k] = p[k] - c[k];
  }
  const Lanes4 d1 = dot_lanes(ab, ap), d2 = dot_lanes(ac, ap);
  const Lanes4 d3 = dot_lanes(ab, bp), d4 = dot_lanes(ac, bp);
  const Lanes4 d5 = dot_lanes(ab, cp), d6 = dot_lanes(ac, cp);
  const Lanes4 vc = d1 * d4 - d3 * d2;
  const Lanes4 vb = d5 * d2 - d1 * d6;
  const Lanes4 va = d3 * d6 - d5 * d4;
  // Interior first, then the regions in reverse order of the scalar test's checks, each
  // overriding what came before: the first check that holds there decides here.
  const Lanes4 denom = 1.0f / (va + vb + vc);
  const Lanes4 w_b = vb * denom, w_c = vc * denom;
  Lanes4 u = 1.0f - w_b - w_c, v = w_b;
  const Lanes4 t_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6));
  const Mask4 on_bc = (va <= zero) & ((d4 - d3) >= zero) & ((d5 - d6) >= zero);
  u = on_bc ? zero : u;
  v = on_bc ? 1.0f - t_bc : v;
  const Lanes4 t_ac = d2 / (d2 - d6);
  const Mask4 on_ac = (vb <= zero) & (d2 >= zero) & (d6 <= zero);
  u = on_ac ? 1.0f - t_ac : u;
  v = on_ac ? zero : v;
  const Mask4 at_c = (d6 >= zero) & (d5 <= d6);
  u = at_c ? zero : u;
  v = at_c ? zero : v;
  const Lanes4 t_ab = d1 / (d1 - d3);
  const Mask4 on_ab = (vc <= zero) & (d1 >= zero) & (d3 <= zero);
  u = on_ab ? 1.0f - t_ab : u;
  v = on_ab ? t_ab : v;
  const Mask4 at_b = (d3 >= zero) & (d4 <= d3);
  u = at_b ? zero : u;
  v = at_b ? one : v;
  const Mask4 at_a = (d1 <= zero) & (d2 <= zero);
  u = at_a ? one : u;
  v = at_a ? zero : v;
  const Lanes4 w = 1.0f - u - v;
  Lanes4 e[3];
  for (int k = 0; k < 3; ++k) e[k] = a[k] * u + b[k] * v + c[k] * w - p[k];
  return {u, v, dot_lanes(e, e)};
}

inline void prefetch_children(const BVH& bvh, int node) {
  const uint32_t left = bvh.node_lo[node].word;
  if ((left & kLeafBit) != 0) {
    __builtin_prefetch(bvh.item_order + (left & ~kLeafBit));
    return;
  }
  const uint32_t right = bvh.node_hi[node].word;
  __builtin_prefetch(bvh.node_lo + left);
  __builtin_prefetch(bvh.node_hi + left);
  __builtin_prefetch(bvh.node_lo + right);
  __builtin_prefetch(bvh.node_hi + right);
}

}  // namespace detail

// The closest surface point within max_dist of p; face -1 when there is none.
inline MeshClosestPoint mesh_query_point(const Mesh& mesh, const vec3f& p, float max_dist) {
  MeshClosestPoint best;
  best.distance_sq = max_dist * max_dist;
  const BVH& bvh = mesh.bvh;
  if (bvh.root_slot == nullptr || bvh.node_lo == nullptr) return best;
  // Each waiting node keeps its box distance, so it is culled without being read again; the
  // nearer child is walked straight away and only a farther child that may still hold a closer
  // point waits. The visiting order is that of a stack with the nearer child on top.
  struct Pending {
    int node;
    float distance_sq;
  };
  Pending stack[128];
  int top = 0;
  const detail::Lanes4 p4 = {p[0], p[1], p[2], 0.0f};
  int node = *bvh.root_slot;
  float node_distance_sq = detail::box_distance_sq(bvh.node_lo[node], bvh.node_hi[node], p4);
  for (;;) {
    if (node_distance_sq < best.distance_sq) {
      const NodeHalf& lo = bvh.node_lo[node];
      const NodeHalf& hi = bvh.node_hi[node];
      if (!bvh_is_leaf(lo)) {
        const int left = static_cast<int>(lo.word), right = static_cast<int>(hi.word);
        const float dl = detail::box_distance_sq(bvh.node_lo[left], bvh.node_hi[left], p4);
        const float dr = detail::box_distance_sq(bvh.node_lo[right], bvh.node_hi[right], p4);
        // Both children's children are fetched before the nearer child is known, so a
        // mispredicted choice does not wait for memory as well.
        detail::prefetch_children(bvh, left);
        detail::prefetch_children(bvh, right);
        const bool left_first = dl < dr;
        const int far = left_first ? right : left;
        const float far_distance_sq = left_first ? dr : dl;
        // Written always, kept only when it may still hold a closer point: no branch to miss.
        stack[top] = {far, far_distance_sq};
        top += far_distance_sq < best.distance_sq ? 1 : 0;
        node = left_first ? left : right;
        node_distance_sq = left_first ? dl : dr;
        continue;
      }
      // The leaf's triangles four at a time (a short group repeats its last triangle), then
      // taken in leaf order, so ties keep the first as the scalar loop does.
      for (uint32_t i = lo.word & ~kLeafBit; i < hi.word; i += 4) {
        const int count = static_cast<int>(hi.word - i < 4 ? hi.word - i : 4);
        int t[4];
        detail::Lanes4 a[3], b[3], c[3];
        for (int k = 0; k < 4; ++k) {
          t[k] = bvh.item_order[i + (k < count ? k : count - 1)];
          const vec3f& pa = mesh_point(mesh, mesh_index(mesh, 3 * t[k]));
          const vec3f& pb = mesh_point(mesh, mesh_index(mesh, 3 * t[k] + 1));
          const vec3f& pc = mesh_point(mesh, mesh_index(mesh, 3 * t[k] + 2));
          for (int axis = 0; axis < 3; ++axis) {
            a[axis][k] = pa[axis];
            b[axis][k] = pb[axis];
            c[axis][k] = pc[axis];
          }
        }
        const detail::Lanes4 ps[3] = {detail::Lanes4{p[0], p[0], p[0], p[0]},
                                      detail::Lanes4{p[1], p[1], p[1], p[1]},
                                      detail::Lanes4{p[2], p[2], p[2], p[2]}};
        const detail::ClosestLanes hit = detail::closest_points_on_triangles(ps, a, b, c);
        for (int k = 0; k < count; ++k) {
          if (hit.distance_sq[k] < best.distance_sq) {
            best = {t[k], hit.u[k], hit.v[k], hit.distance_sq[k]};
          }
        }
      }
    }
    if (top == 0) break;
    --top;
    node = stack[top].node;
    node_distance_sq = stack[top].distance_sq;
  }
  return best;
}

// Solid angle that triangle (a, b, c) subtends at p (Van Oosterom and Strackee), signed by the
// triangle's orientation: positive seen from the side its normal points away from.
inline float triangle_solid_angle(const vec3f& p, const vec3f& a, const vec3f& b, const vec3f& c) {
  const vec3f x = a - p, y = b - p, z = c - p;
  const float lx = length(x), ly = length(y), lz = length(z);
  const float numerator = dot(x, cross(y, z));
  const float denominator = lx * ly * lz + dot(x, y) * lz + dot(x, z) * ly + dot(y, z) * lx;
  return 2.0f * std::atan2(numerator, denominator);
}

// Far-field value of a node's triangles at q: the Taylor expansion of the solid-angle kernel
// about the node's expansion point, up to the third-order moments.
inline float solid_angle_expansion(const SolidAngleProps& s, const vec3f& q) {
  const vec3f d = s.average_point - q;
  const float r2 = length_sq(d);
  const float r = std::sqrt(r2);
  const float inv_r3 = 1.0f / (r2 * r);
  const float inv_r5 = inv_r3 / r2;
  const float inv_r7 = inv_r5 / r2;
  float omega = dot(d, s.area_vector) * inv_r3;
  // Gradient of the kernel: delta_ij / r^3 - 3 d_i d_j / r^5.
  auto grad = [&](int i, int j) { return (i == j ? inv_r3 : 0.0f) - 3.0f * d[i] * d[j] * inv_r5; };
  omega +=
      grad(0, 0) * s.second_diag[0] + grad(1, 1) * s.second_diag[1] + grad(2, 2) * s.second_diag[2];
  omega += grad(0, 1) * (s.second_off[0] + s.second_off[1]) +
           grad(1, 2) * (s.second_off[2] + s.second_off[3]) +
           grad(0, 2) * (s.second_off[4] + s.second_off[5]);
  // Hessian, fully symmetric: -3 (d_k dij + d_j dik + d_i djk) / r^5 + 15 d_i d_j d_k / r^7.
  auto hess = [&](int i, int j, int k) {
    const float deltas = (j == k ? d[i] : 0.0f) + (i == k ? d[j] : 0.0f) + (i == j ? d[k] : 0.0f);
    return -3.0f * deltas * inv_r5 + 15.0f * d[i] * d[j] * d[k] * inv_r7;
  };
  const float* T = s.third;
  omega += 0.5f * (hess(0, 0, 0) * T[0] + hess(1, 1, 1) * T[1] + hess(2, 2, 2) * T[2] +
                   hess(0, 1, 2) * T[3] + hess(0, 0, 1) * T[4] + hess(0, 0, 2) * T[5] +
                   hess(1, 1, 2) * T[6] + hess(1, 1, 0) * T[7] + hess(2, 2, 0) * T[8] +
                   hess(2, 2, 1) * T[9]);
  return omega;
}

// Winding number of a mesh with winding-number data at q: nodes farther than `accuracy` times
// their extent use the expansion, nearer leaves sum exact solid angles.
inline float mesh_query_winding_number(const Mesh& mesh, const vec3f& q, float accuracy = 2.0f) {
  const BVH& bvh = mesh.bvh;
  if (mesh.angle_props == nullptr || bvh.root_slot == nullptr) return 0.0f;
  float omega = 0.0f;
  int stack[128];
  int top = 0;
  stack[top++] = *bvh.root_slot;
  while (top > 0) {
    const int node = stack[--top];
    const SolidAngleProps& s = mesh.angle_props[node];
    if (length_sq(s.average_point - q) > accuracy * accuracy * s.far_corner_dist_sq) {
      omega += solid_angle_expansion(s, q);
      continue;
    }
    const NodeHalf& lo = bvh.node_lo[node];
    const NodeHalf& hi = bvh.node_hi[node];
    if (bvh_is_leaf(lo)) {
      for (uint32_t i = lo.word & ~kLeafBit; i < hi.word; ++i) {
        const int t = bvh.item_order[i];
        omega += triangle_solid_angle(q, mesh_point(mesh, mesh_index(mesh, 3 * t)),
                                      mesh_point(mesh, mesh_index(mesh, 3 * t + 1)),
                                      mesh_point(mesh, mesh_index(mesh, 3 * t + 2)));
      }
      continue;
    }
    stack[top++] = static_cast<int>(lo.word);
    stack[top++] = static_cast<int>(hi.word);
  }
  return omega / (4.0f * 3.14159265358979f);
}

}  // namespace rz
