// The convex contact path: GJK closest distance and MPR penetration on the Minkowski difference
// A - B (in A's frame, B placed by orientation_b and position_b), contact features and their
// clipping into a manifold of up to four points, and find_contacts, which runs them for one
// pair and writes the contacts.
//
// Spheres and capsules are searched as their cores (a point, a segment) with a tiny radius; the
// radius is carried in ContactData and restored by the post-processing, so deep and shallow
// contacts of round shapes come out of the exact core distance.
#pragma once

#include <cmath>
#include <cstdint>

#include "native_kernels/collision/contact_writer.h"
#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

inline constexpr float kCoreRadius = 0.0001f;

struct ConvexPair {
  GenericShapeData a, b;
  quat orientation_b;
  vec3 position_b;
  SupportMapDataProvider provider;
  bool lean = false;

  Vert support(const vec3& d) const {
    return lean ? minkowski_support<true>(a, b, d, orientation_b, position_b, 0.0f, provider)
                : minkowski_support<false>(a, b, d, orientation_b, position_b, 0.0f, provider);
  }
};

// ---- GJK closest distance ----

struct GjkResult {
  bool overlap = false;
  float distance = 0.0f;
  vec3 point_a, point_b;  // closest points, A's frame
};

namespace detail {

// The point of the affine hull of `count` simplex points nearest the origin, as weights; false
// when the hull is degenerate.
inline bool affine_weights(const vec3* y, int count, double* w) {
  if (count == 1) {
    w[0] = 1.0;
    return true;
  }
  double e[3][3], g[3][3], rhs[3];
  const int k = count - 1;
  for (int i = 0; i < k; ++i) {
    for (unsigned c = 0; c < 3; ++c) e[i][c] = double(y[i + 1][c]) - double(y[0][c]);
  }
  for (int i = 0; i < k; ++i) {
    rhs[i] = 0.0;
    for (unsigned c = 0; c < 3; ++c) rhs[i] -= e[i][c] * double(y[0][c]);
    for (int j = 0; j < k; ++j) {
      g[i][j] = 0.0;
      for (unsigned c = 0; c < 3; ++c) g[i][j] += e[i][c] * e[j][c];
    }
  }
  double scale = 0.0;
  for (int i = 0; i < k; ++i) scale = std::max(scale, g[i][i]);
  if (scale <= 0.0) return false;
  // Gaussian elimination with partial pivoting on the k x k Gram system.
  double lambda[3];
  for (int col = 0; col < k; ++col) {
    int pivot = col;
    for (int r = col + 1; r < k; ++r) {
      if (std::fabs(g[r][col]) > std::fabs(g[pivot][col])) pivot = r;
    }
    if (std::fabs(g[pivot][col]) <= 1e-12 * scale) return false;
    for (int c = 0; c < k; ++c) std::swap(g[col][c], g[pivot][c]);
    std::swap(rhs[col], rhs[pivot]);
    for (int r = col + 1; r < k; ++r) {
      const double f = g[r][col] / g[col][col];
      for (int c = col; c < k; ++c) g[r][c] -= f * g[col][c];
      rhs[r] -= f * rhs[col];
    }
  }
  for (int r = k - 1; r >= 0; --r) {
    double s = rhs[r];
    for (int c = r + 1; c < k; ++c) s -= g[r][c] * lambda[c];
    lambda[r] = s / g[r][r];
  }
  w[0] = 1.0;
  for (int i = 0; i < k; ++i) {
    w[i + 1] = lambda[i];
    w[0] -= lambda[i];
  }
  return true;
}

// Reduces the simplex to the face whose hull holds the point nearest the origin; returns that
// point's squared distance and the weights of the kept points.
inline double reduce_simplex(Vert* s, int& count, double* weights) {
  double best = -1.0;
  int best_mask = 0;
  double best_w[4] = {0, 0, 0, 0};
  for (int mask = 1; mask < (1 << count); ++mask) {
    vec3 y[4];
    int idx[4], n = 0;
    for (int i = 0; i < count; ++i) {
      if (mask & (1 << i)) idx[n] = i, y[n++] = s[i].b_to_a;
    }
    double w[4];
    if (!affine_weights(y, n, w)) continue;
    bool inside = true;
    for (int i = 0; i < n; ++i) inside = inside && w[i] >= -1e-9;
    if (!inside) continue;
    double p[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
      for (unsigned c = 0; c < 3; ++c) p[c] += w[i] * double(y[i][c]);
    }
    const double d2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    if (best < 0.0 || d2 < best - 1e-15) {
      best = d2;
      best_mask = mask;
      for (int i = 0; i < 4; ++i) best_w[i] = 0.0;
      for (int i = 0; i < n; ++i) best_w[idx[i]] = w[i];
    }
  }
  if (best < 0.0) {  // every face degenerate: keep the newest point
    s[0] = s[count - 1];
    count = 1;
    weights[0] = 1.0;
    return double(rz::length_sq(s[0].b_to_a));
  }
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (best_mask & (1 << i)) {
      s[n] = s[i];
      weights[n++] = best_w[i];
    }
  }
  count = n;
  return best;
}

}  // namespace detail

inline GjkResult solve_gjk(const ConvexPair& pair, const vec3& seed_direction) {
  GjkResult out;
  Vert simplex[4];
  double weights[4] = {1, 0, 0, 0};
  int count = 1;
  vec3 dir = rz::length_sq(seed_direction) > 0 ? seed_direction : v3(1, 0, 0);
  simplex[0] = pair.support(-dir);
  double d2 = double(rz::length_sq(simplex[0].b_to_a));
  auto closest = [&]() {
    vec3 p, pb;
    for (int i = 0; i < count; ++i) {
      p += simplex[i].b_to_a * float(weights[i]);
      pb += simplex[i].point_b * float(weights[i]);
    }
    out.point_b = pb;
    out.point_a = pb + p;
    return p;
  };
  vec3 v = closest();
  for (int iter = 0; iter < 64; ++iter) {
    if (d2 <= 1e-14) break;
    const Vert w = pair.support(-v);
    // No support point gets nearer the origin than v by more than the tolerance: converged.
    const double gain = d2 - double(rz::dot(v, w.b_to_a));
    if (gain <= 1e-6 * d2 + 1e-12) break;
    bool repeated = false;
    for (int i = 0; i < count; ++i) {
      repeated = repeated || rz::length_sq(simplex[i].b_to_a - w.b_to_a) <= 1e-14f;
    }
    if (repeated || count == 4) break;
    simplex[count++] = w;
    const double next = detail::reduce_simplex(simplex, count, weights);
    if (next >= d2 && count < 4) {
      v = closest();
      break;
    }
    d2 = next;
    v = closest();
    if (count == 4) break;  // the origin lies inside the tetrahedron
  }
  out.distance = float(std::sqrt(std::max(d2, 0.0)));
  out.overlap = count == 4 || d2 <= 1e-14;
  if (out.overlap) out.distance = 0.0f;
  return out;
}

// ---- MPR penetration ----

struct MprResult {
  bool overlap = false;
  float depth = 0.0f;
  vec3 normal;            // A's frame, from A toward B
  vec3 point_a, point_b;  // deepest points, A's frame
};

namespace detail {

inline void barycentric(const vec3& p, const vec3& a, const vec3& b, const vec3& c, float* w) {
  const vec3 v0 = b - a, v1 = c - a, v2 = p - a;
  const float d00 = rz::dot(v0, v0), d01 = rz::dot(v0, v1), d11 = rz::dot(v1, v1);
  const float d20 = rz::dot(v2, v0), d21 = rz::dot(v2, v1);
  const float denom = d00 * d11 - d01 * d01;
  if (std::fabs(denom) <= 1e-30f) {
    w[0] = 1, w[1] = 0, w[2] = 0;
    return;
  }
  w[1] = (d11 * d20 - d01 * d21) / denom;
  w[2] = (d00 * d21 - d01 * d20) / denom;
  w[0] = 1.0f - w[1] - w[2];
}

}  // namespace detail

// Expands a polytope inside A - B that holds the origin until its face nearest the origin lies
// on the boundary: that face's normal and distance are the least translation separating the
// shapes. `start` is a tetrahedron holding the origin.
inline bool expand_polytope(const ConvexPair& pair, const Vert* start, MprResult& out) {
  constexpr int kMaxVerts = 64, kMaxFaces = 128;
  struct Face {
    int a, b, c;
    vec3 n;
    float d;
  };
  Vert verts[kMaxVerts];
  Face faces[kMaxFaces];
  int nv = 4, nf = 0;
  for (int i = 0; i < 4; ++i) verts[i] = start[i];
  const vec3 centre =
      (start[0].b_to_a + start[1].b_to_a + start[2].b_to_a + start[3].b_to_a) * 0.25f;
  auto add_face = [&](int a, int b, int c) {
    if (nf >= kMaxFaces) return false;
    vec3 n = rz::cross(verts[b].b_to_a - verts[a].b_to_a, verts[c].b_to_a - verts[a].b_to_a);
    const float l = rz::length(n);
    if (!(l > 1e-12f)) return true;  // a sliver adds nothing
    n = n / l;
    if (rz::dot(n, verts[a].b_to_a - centre) < 0) {
      n = -n;
      std::swap(b, c);
    }
    faces[nf++] = {a, b, c, n, rz::dot(n, verts[a].b_to_a)};
    return true;
  };
  const int tet[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (const auto& f : tet) add_face(f[0], f[1], f[2]);
  if (nf < 4) return false;
  int best = 0;
  for (int iter = 0; iter < 60; ++iter) {
    best = 0;
    for (int i = 1; i < nf; ++i) {
      if (faces[i].d < faces[best].d) best = i;
    }
    const Face f = faces[best];
    const Vert w = pair.support(f.n);
    const float reach = rz::dot(w.b_to_a, f.n);
    if (reach - f.d <= 1e-5f * std::max(1.0f, std::fabs(reach)) || nv >= kMaxVerts) break;
    verts[nv] = w;
    const int wi = nv++;
    // Remove the faces that see the new point; their unshared edges form the horizon.
    int edges[2 * kMaxFaces][2];
    int ne = 0;
    int kept = 0;
    for (int i = 0; i < nf; ++i) {
      const Face& g = faces[i];
      if (rz::dot(g.n, w.b_to_a - verts[g.a].b_to_a) > 0) {
        const int e[3][2] = {{g.a, g.b}, {g.b, g.c}, {g.c, g.a}};
        for (const auto& edge : e) {
          bool shared = false;
          for (int k = 0; k < ne; ++k) {
            if (edges[k][0] == edge[1] && edges[k][1] == edge[0]) {
              edges[k][0] = edges[ne - 1][0];
              edges[k][1] = edges[ne - 1][1];
              --ne;
              shared = true;
              break;
            }
          }
          if (!shared && ne < 2 * kMaxFaces) edges[ne][0] = edge[0], edges[ne++][1] = edge[1];
        }
      } else {
        faces[kept++] = g;
      }
    }
    nf = kept;
    for (int k = 0; k < ne; ++k) {
      if (!add_face(edges[k][0], edges[k][1], wi)) break;
    }
    if (nf == 0) return false;
  }
  best = 0;
  for (int i = 1; i < nf; ++i) {
    if (faces[i].d < faces[best].d) best = i;
  }
  const Face& f = faces[best];
  const vec3 q = f.n * f.d;
  float wts[3];
  detail::barycentric(q, verts[f.a].b_to_a, verts[f.b].b_to_a, verts[f.c].b_to_a, wts);
  const vec3 pb =
      verts[f.a].point_b * wts[0] + verts[f.b].point_b * wts[1] + verts[f.c].point_b * wts[2];
  out.overlap = true;
  out.normal = f.n;
  // On curved shapes the face lies a little inside: the depth is the support along the normal.
  out.depth = std::max(f.d, rz::dot(pair.support(f.n).b_to_a, f.n));
  out.point_b = pb;
  out.point_a = pb + q;
  return true;
}

inline MprResult solve_mpr(const ConvexPair& pair) {
  MprResult out;
  const MinkowskiCenter center = shape_center(pair.a, pair.b, pair.orientation_b, pair.position_b);
  Vert v0{center.point_b, center.b_to_a};
  if (rz::length_sq(v0.b_to_a) < 1e-20f) v0.b_to_a = v3(1e-5f, 0, 0);
  auto finish = [&](const vec3& n, float depth, const vec3& pa, const vec3& pb) {
    out.overlap = true;
    out.normal = n;
    out.depth = depth;
    out.point_a = pa;
    out.point_b = pb;
    return out;
  };
  vec3 n = -v0.b_to_a;
  Vert v1 = pair.support(n);
  if (rz::dot(v1.b_to_a, n) <= 0) return out;
  n = rz::cross(v1.b_to_a, v0.b_to_a);
  if (rz::length_sq(n) <= 1e-20f) {
    // The origin lies on the segment from the centre to v1.
    const vec3 dir = safe_normalize(v1.b_to_a - v0.b_to_a);
    return finish(dir, rz::dot(v1.b_to_a, dir), v1.point_b + v1.b_to_a, v1.point_b);
  }
  Vert v2 = pair.support(n);
  if (rz::dot(v2.b_to_a, n) <= 0) return out;
  n = rz::cross(v1.b_to_a - v0.b_to_a, v2.b_to_a - v0.b_to_a);
  if (rz::dot(n, v0.b_to_a) > 0) {
    std::swap(v1, v2);
    n = -n;
  }
  Vert v3;
  int guard = 0;
  for (;; ++guard) {
    if (guard > 64) return out;
    v3 = pair.support(n);
    if (rz::dot(v3.b_to_a, n) <= 0) return out;
    if (rz::dot(rz::cross(v1.b_to_a, v3.b_to_a), v0.b_to_a) < 0) {
      v2 = v3;
      n = rz::cross(v1.b_to_a - v0.b_to_a, v3.b_to_a - v0.b_to_a);
      continue;
    }
    if (rz::dot(rz::cross(v3.b_to_a, v2.b_to_a), v0.b_to_a) < 0) {
      v1 = v3;
      n = rz::cross(v3.b_to_a - v0.b_to_a, v2.b_to_a - v0.b_to_a);
      continue;
    }
    break;
  }
  // Refine the portal until it reaches the boundary; the origin must lie inside it.
  bool inside = false;
  for (int iter = 0; iter < 64; ++iter) {
    n = safe_normalize(rz::cross(v2.b_to_a - v1.b_to_a, v3.b_to_a - v1.b_to_a));
    if (rz::dot(n, v1.b_to_a - v0.b_to_a) < 0) n = -n;
    if (rz::length_sq(n) == 0.0f) break;
    if (rz::dot(n, v1.b_to_a) >= 0) inside = true;
    const Vert v4 = pair.support(n);
    const float reach = rz::dot(v4.b_to_a, n);
    if (!inside && reach <= 0) return out;
    const float gain =
        std::min(std::min(reach - rz::dot(v1.b_to_a, n), reach - rz::dot(v2.b_to_a, n)),
                 reach - rz::dot(v3.b_to_a, n));
    if (gain <= 1e-6f * std::max(1.0f, std::fabs(reach)) || iter == 63) break;
    const vec3 c = rz::cross(v4.b_to_a, v0.b_to_a);
    if (rz::dot(v1.b_to_a, c) > 0) {
      if (rz::dot(v2.b_to_a, c) > 0) {
        v1 = v4;
      } else {
        v3 = v4;
      }
    } else {
      if (rz::dot(v3.b_to_a, c) > 0) {
        v2 = v4;
      } else {
        v1 = v4;
      }
    }
  }
  if (!inside && rz::dot(n, v1.b_to_a) < 0) return out;
  const vec3 q = closest_point_on_triangle(vec3(), v1.b_to_a, v2.b_to_a, v3.b_to_a);
  float w[3];
  detail::barycentric(q, v1.b_to_a, v2.b_to_a, v3.b_to_a, w);
  const vec3 pb = v1.point_b * w[0] + v2.point_b * w[1] + v3.point_b * w[2];
  const float depth = rz::dot(n, v1.b_to_a);
  finish(n, depth, pb + q, pb);
  // The portal found lies along the ray from the centre; the least translation may point
  // elsewhere (deep or elongated overlaps): expand from the portal's tetrahedron.
  const Vert start[4] = {v0, v1, v2, v3};
  MprResult least;
  if (expand_polytope(pair, start, least) && least.depth <= out.depth) out = least;
  return out;
}

// ---- contact features and the manifold ----

inline constexpr int kMaxFeaturePoints = 8;
inline constexpr float kFeatureCos = 0.99939083f;  // cos 2 degrees
inline constexpr float kFeatureSin = 0.0348994955f;

struct Feature {
  int count = 0;
  vec3 p[kMaxFeaturePoints];  // in the shape's local frame
};

// The face, edge or point of a shape that lies farthest along d (its local frame).
inline Feature shape_feature(const GenericShapeData& s, const vec3& d_raw) {
  Feature f;
  const vec3 d = safe_normalize(d_raw);
  const vec3& h = s.scale;
  // The side of a capsule or cylinder lying across d: its line of points farthest along d.
  auto side_line = [&]() {
    const vec3 r = safe_normalize(v3(d[0], d[1], 0)) * h[0];
    f.p[f.count++] = r + v3(0, 0, -h[1]);
    f.p[f.count++] = r + v3(0, 0, h[1]);
    return f;
  };
  switch (s.shape_type) {
    case kBox: {
      unsigned axis = 0;
      for (unsigned i = 1; i < 3; ++i) {
        if (std::fabs(d[i]) > std::fabs(d[axis])) axis = i;
      }
      if (std::fabs(d[axis]) >= kFeatureCos) {
        const unsigned u = (axis + 1) % 3, v = (axis + 2) % 3;
        const float sign = d[axis] > 0 ? 1.0f : -1.0f;
        const float su[4] = {-1, 1, 1, -1}, sv[4] = {-1, -1, 1, 1};
        for (int k = 0; k < 4; ++k) {
          vec3 p;
          p[axis] = sign * h[axis];
          p[u] = su[k] * h[u];
          p[v] = sv[k] * h[v];
          f.p[f.count++] = p;
        }
        return f;
      }
      for (unsigned e = 0; e < 3; ++e) {  // an edge along axis e lies across d
        if (std::fabs(d[e]) <= kFeatureSin) {
          vec3 p = support_box(h, d);
          p[e] = -h[e];
          f.p[f.count++] = p;
          p[e] = h[e];
          f.p[f.count++] = p;
          return f;
        }
      }
      break;
    }
    case kTriangle:
    case kTrianglePrism:
      if (d[2] >= kFeatureCos) {
        f.p[f.count++] = vec3();
        f.p[f.count++] = s.scale;
        f.p[f.count++] = s.auxiliary;
        return f;
      }
      break;
    case kCapsule:
      if (std::fabs(d[2]) <= kFeatureSin) return side_line();
      break;
    case kCylinder:
      if (h[2] != 0.0f) break;
      if (std::fabs(d[2]) >= kFeatureCos) {
        const float z = d[2] > 0 ? h[1] : -h[1];
        for (int k = 0; k < kMaxFeaturePoints; ++k) {
          const float a = float(k) * 0.78539816f;
          f.p[f.count++] = v3(h[0] * std::cos(a), h[0] * std::sin(a), z);
        }
        return f;
      }
      if (std::fabs(d[2]) <= kFeatureSin) return side_line();
      break;
    default:
      break;
  }
  f.p[f.count++] = support_map(s, d);
  return f;
}

struct ManifoldPoint {
  vec3 point;  // A's frame, midway between the surfaces
  float distance;
};

namespace detail {

struct Plane2 {  // height along n as a linear function of the 2-D coordinates
  float h0 = 0, gx = 0, gy = 0, x0 = 0, y0 = 0;
  float at(float x, float y) const { return h0 + gx * (x - x0) + gy * (y - y0); }
};

inline Plane2 fit_plane(const float (*xy)[2], const float* height, int count) {
  Plane2 pl;
  pl.x0 = xy[0][0], pl.y0 = xy[0][1], pl.h0 = height[0];
  if (count < 3) return pl;
  const float ax = xy[1][0] - xy[0][0], ay = xy[1][1] - xy[0][1], ah = height[1] - height[0];
  const float bx = xy[2][0] - xy[0][0], by = xy[2][1] - xy[0][1], bh = height[2] - height[0];
  const float det = ax * by - ay * bx;
  if (std::fabs(det) <= 1e-20f) return pl;
  pl.gx = (ah * by - ay * bh) / det;
  pl.gy = (ax * bh - ah * bx) / det;
  return pl;
}

inline float cross2(const float* o, const float* a, const float* b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Clips the polygon `poly` (n points, 2-D) by the convex polygon `clip` (counter-clockwise).
inline int clip_polygon(float (*poly)[2], int n, const float (*clip)[2], int m) {
  float buffer[2 * kMaxFeaturePoints + 8][2];
  for (int e = 0; e < m && n > 0; ++e) {
    const float* a = clip[e];
    const float* b = clip[(e + 1) % m];
    int out = 0;
    for (int i = 0; i < n; ++i) {
      const float* p = poly[i];
      const float* q = poly[(i + 1) % n];
      const float sp = cross2(a, b, p), sq = cross2(a, b, q);
      if (sp >= 0) buffer[out][0] = p[0], buffer[out++][1] = p[1];
      if ((sp >= 0) != (sq >= 0)) {
        const float t = sp / (sp - sq);
        buffer[out][0] = p[0] + (q[0] - p[0]) * t;
        buffer[out++][1] = p[1] + (q[1] - p[1]) * t;
      }
      if (out >= 2 * kMaxFeaturePoints) break;
    }
    n = out;
    for (int i = 0; i < n; ++i) poly[i][0] = buffer[i][0], poly[i][1] = buffer[i][1];
  }
  return n;
}

// Clips the segment p0-p1 by a convex counter-clockwise polygon; false when nothing is left.
inline bool clip_segment(float* p0, float* p1, const float (*clip)[2], int m) {
  float t0 = 0.0f, t1 = 1.0f;
  const float dx = p1[0] - p0[0], dy = p1[1] - p0[1];
  for (int e = 0; e < m; ++e) {
    const float* a = clip[e];
    const float* b = clip[(e + 1) % m];
    const float s0 = cross2(a, b, p0);
    const float ds = (b[0] - a[0]) * dy - (b[1] - a[1]) * dx;
    if (ds == 0.0f) {
      if (s0 < 0) return false;
      continue;
    }
    const float t = -s0 / ds;
    if (ds > 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  const float q0[2] = {p0[0] + dx * t0, p0[1] + dy * t0};
  const float q1[2] = {p0[0] + dx * t1, p0[1] + dy * t1};
  p0[0] = q0[0], p0[1] = q0[1], p1[0] = q1[0], p1[1] = q1[1];
  return true;
}

inline void make_ccw(float (*xy)[2], float* height, int n) {
  if (n < 3) return;
  float area = 0;
  for (int i = 0; i < n; ++i) {
    const float* a = xy[i];
    const float* b = xy[(i + 1) % n];
    area += a[0] * b[1] - a[1] * b[0];
  }
  if (area >= 0) return;
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    std::swap(xy[i][0], xy[j][0]);
    std::swap(xy[i][1], xy[j][1]);
    std::swap(height[i], height[j]);
  }
}

// Keeps at most four of the points: the deepest, the one farthest from it, and the two farthest
// on either side of the line joining them.
inline int reduce_to_four(ManifoldPoint* pts, int n, const vec3& normal) {
  if (n <= 4) return n;
  int i0 = 0;
  for (int i = 1; i < n; ++i) {
    if (pts[i].distance < pts[i0].distance) i0 = i;
  }
  int i1 = i0 == 0 ? 1 : 0;
  for (int i = 0; i < n; ++i) {
    if (i != i0 && rz::length_sq(pts[i].point - pts[i0].point) >
                       rz::length_sq(pts[i1].point - pts[i0].point)) {
      i1 = i;
    }
  }
  const vec3 line = pts[i1].point - pts[i0].point;
  int i2 = -1, i3 = -1;
  float best_pos = 0, best_neg = 0;
  for (int i = 0; i < n; ++i) {
    if (i == i0 || i == i1) continue;
    const float side = rz::dot(rz::cross(line, pts[i].point - pts[i0].point), normal);
    if (side > best_pos) best_pos = side, i2 = i;
    if (side < best_neg) best_neg = side, i3 = i;
  }
  ManifoldPoint kept[4];
  int k = 0;
  kept[k++] = pts[i0];
  kept[k++] = pts[i1];
  if (i2 >= 0) kept[k++] = pts[i2];
  if (i3 >= 0) kept[k++] = pts[i3];
  for (int i = 0; i < k; ++i) pts[i] = kept[i];
  return k;
}

}  // namespace detail

// The contact points of the pair along the normal n (A's frame, A toward B), from the features
// of both shapes, as core distances; 0 when the features give no more than one point.
inline int build_manifold(const ConvexPair& pair, const vec3& n, ManifoldPoint* out) {
  const Feature fa = shape_feature(pair.a, n);
  const Feature fb_local = shape_feature(pair.b, rotate_inv(pair.orientation_b, -n));
  if (fa.count < 2 || fb_local.count < 2) return 0;
  Feature fb;
  fb.count = fb_local.count;
  for (int i = 0; i < fb.count; ++i) {
    fb.p[i] = pair.position_b + rotate(pair.orientation_b, fb_local.p[i]);
  }
  const vec3 seed = std::fabs(n[0]) > 0.9f ? v3(0, 1, 0) : v3(1, 0, 0);
  const vec3 t1 = safe_normalize(seed - n * rz::dot(seed, n));
  const vec3 t2 = rz::cross(n, t1);
  float axy[kMaxFeaturePoints][2], ah[kMaxFeaturePoints];
  float bxy[kMaxFeaturePoints][2], bh[kMaxFeaturePoints];
  for (int i = 0; i < fa.count; ++i) {
    axy[i][0] = rz::dot(fa.p[i], t1), axy[i][1] = rz::dot(fa.p[i], t2), ah[i] = rz::dot(fa.p[i], n);
  }
  for (int i = 0; i < fb.count; ++i) {
    bxy[i][0] = rz::dot(fb.p[i], t1), bxy[i][1] = rz::dot(fb.p[i], t2), bh[i] = rz::dot(fb.p[i], n);
  }
  detail::make_ccw(axy, ah, fa.count);
  detail::make_ccw(bxy, bh, fb.count);
  // Height of each feature at a 2-D point: a plane for faces, the line for segments.
  auto segment_height = [](const float(*xy)[2], const float* h, float x, float y) {
    const float dx = xy[1][0] - xy[0][0], dy = xy[1][1] - xy[0][1];
    const float l2 = dx * dx + dy * dy;
    const float t =
        l2 > 0 ? std::min(std::max(((x - xy[0][0]) * dx + (y - xy[0][1]) * dy) / l2, 0.0f), 1.0f)
               : 0.0f;
    return h[0] + (h[1] - h[0]) * t;
  };
  const detail::Plane2 pa = detail::fit_plane(axy, ah, fa.count);
  const detail::Plane2 pb = detail::fit_plane(bxy, bh, fb.count);
  auto height_a = [&](float x, float y) {
    return fa.count >= 3 ? pa.at(x, y) : segment_height(axy, ah, x, y);
  };
  auto height_b = [&](float x, float y) {
    return fb.count >= 3 ? pb.at(x, y) : segment_height(bxy, bh, x, y);
  };
  float pts[2 * kMaxFeaturePoints + 8][2];
  int count = 0;
  if (fa.count >= 3 && fb.count >= 3) {
    for (int i = 0; i < fb.count; ++i) pts[i][0] = bxy[i][0], pts[i][1] = bxy[i][1];
    count = detail::clip_polygon(pts, fb.count, axy, fa.count);
  } else if (fa.count >= 3 || fb.count >= 3) {
    const bool a_face = fa.count >= 3;
    float p0[2], p1[2];
    const float(*seg)[2] = a_face ? bxy : axy;
    p0[0] = seg[0][0], p0[1] = seg[0][1], p1[0] = seg[1][0], p1[1] = seg[1][1];
    if (detail::clip_segment(p0, p1, a_face ? axy : bxy, a_face ? fa.count : fb.count)) {
      pts[0][0] = p0[0], pts[0][1] = p0[1], pts[1][0] = p1[0], pts[1][1] = p1[1];
      count = 2;
    }
  } else {
    // Two segments: a line contact only when they run parallel in the contact plane.
    const float ax = axy[1][0] - axy[0][0], ay = axy[1][1] - axy[0][1];
    const float bx = bxy[1][0] - bxy[0][0], by = bxy[1][1] - bxy[0][1];
    const float la = std::sqrt(ax * ax + ay * ay), lb = std::sqrt(bx * bx + by * by);
    if (la <= 0 || lb <= 0 || std::fabs(ax * by - ay * bx) > kFeatureSin * la * lb) return 0;
    const float ux = ax / la, uy = ay / la;
    float s0 = (bxy[0][0] - axy[0][0]) * ux + (bxy[0][1] - axy[0][1]) * uy;
    float s1 = (bxy[1][0] - axy[0][0]) * ux + (bxy[1][1] - axy[0][1]) * uy;
    if (s0 > s1) std::swap(s0, s1);
    const float lo = std::max(0.0f, s0), hi = std::min(la, s1);
    if (lo > hi) return 0;
    // The points on A's segment; B's line is reached by its own height below.
    const float off = (bxy[0][0] - axy[0][0]) * -uy + (bxy[0][1] - axy[0][1]) * ux;
    for (const float s : {lo, hi}) {
      pts[count][0] = axy[0][0] + ux * s - uy * off * 0.5f;
      pts[count++][1] = axy[0][1] + uy * s + ux * off * 0.5f;
    }
  }
  if (count < 2) return 0;
  ManifoldPoint all[2 * kMaxFeaturePoints + 8];
  for (int i = 0; i < count; ++i) {
    const float x = pts[i][0], y = pts[i][1];
    const float hA = height_a(x, y), hB = height_b(x, y);
    all[i].distance = hB - hA;
    all[i].point = t1 * x + t2 * y + n * ((hA + hB) * 0.5f);
  }
  count = detail::reduce_to_four(all, count, n);
  for (int i = 0; i < count; ++i) out[i] = all[i];
  return count;
}

// ---- the contact search of one pair ----

struct FindContactsInput {
  vec3 pos_a, pos_b;
  quat rot_a, rot_b;
  GenericShapeData shape_a, shape_b;
  bool infinite_plane_a = false, infinite_plane_b = false;
  float extent_a = 0, extent_b = 0;
  float pair_gap = 0;
  int32_t shape_index_a = 0, shape_index_b = 0;
  float margin_a = 0, margin_b = 0;
  // Shape a is a surface triangle (kTriangle, its normal +z): contacts come from its face.
  // Edge and corner contacts of surfaces are not searched.
  bool triangle_face = false;
  // The direction, in a's frame, along which a shape's origin is carried onto the triangle's
  // plane to tell which triangle it stands on: the up axis of a heightfield.
  vec3 ownership_axis = v3(0, 0, 1);
};

// Whether (x, y) lies in the triangle (0, 0), b, c of the x-y plane, edges included.
inline bool in_triangle(float x, float y, const vec3& b, const vec3& c) {
  const float det = b[0] * c[1] - b[1] * c[0];
  if (det == 0.0f) return false;
  const float u = (x * c[1] - y * c[0]) / det, v = (b[0] * y - b[1] * x) / det;
  return u >= 0.0f && v >= 0.0f && u + v <= 1.0f;
}

// An infinite plane as a box under it, around the other shape's projection onto the plane.
inline void substitute_plane(GenericShapeData& plane, vec3& pos, const quat& rot,
                             const vec3& other_pos, float other_extent) {
  const vec3 n = z_axis(rot);
  const float half = std::max(10.0f * other_extent, 1.0f);
  const vec3 foot = other_pos - n * rz::dot(n, other_pos - pos);
  pos = foot - n * half;
  plane.shape_type = kBox;
  plane.scale = v3(half, half, half);
}

template <bool Lean = false>
inline void find_contacts(FindContactsInput in, const SupportMapDataProvider& provider,
                          const ContactWriterData& writer) {
  if (in.infinite_plane_a) {
    substitute_plane(in.shape_a, in.pos_a, in.rot_a, in.pos_b, in.extent_b);
  }
  if (in.infinite_plane_b) {
    substitute_plane(in.shape_b, in.pos_b, in.rot_b, in.pos_a, in.extent_a);
  }
  ConvexPair pair;
  pair.a = in.shape_a;
  pair.b = in.shape_b;
  pair.lean = Lean;
  pair.provider = provider;
  float radius_a = 0, radius_b = 0;
  if (pair.a.shape_type == kSphere || pair.a.shape_type == kCapsule) {
    radius_a = pair.a.scale[0];
    pair.a.scale[0] = kCoreRadius;
  }
  if (pair.b.shape_type == kSphere || pair.b.shape_type == kCapsule) {
    radius_b = pair.b.scale[0];
    pair.b.scale[0] = kCoreRadius;
  }
  pair.orientation_b = conjugate(in.rot_a) * in.rot_b;
  pair.position_b = rotate_inv(in.rot_a, in.pos_b - in.pos_a);
  const float threshold = in.margin_b + (in.margin_a + ((in.pair_gap + radius_a) + radius_b));
  ContactData c;
  c.radius_a = radius_a;
  c.radius_b = radius_b;
  c.margin_a = in.margin_a;
  c.margin_b = in.margin_b;
  c.shape_index_a = in.shape_index_a;
  c.shape_index_b = in.shape_index_b;
  c.pair_gap = in.pair_gap;
  auto emit = [&](const vec3& local_point, float d, int32_t sub_key) {
    ContactData k = c;
    k.point = in.pos_a + rotate(in.rot_a, local_point);
    k.distance = d;
    k.sub_key = sub_key;
    // The found points lie on the cores' surfaces at their tiny radius; restore the radii.
    k = post_process_axial_on_discrete_contact(k, pair.a, in.pos_a, in.rot_a, pair.b, in.pos_b,
                                               in.rot_b, !Lean);
    write_contact(k, writer, -1);
  };
  auto emit_manifold = [&](const ManifoldPoint* points, int count) {
    int written = 0;
    for (int i = 0; i < count; ++i) {
      if (points[i].distance - 2.0f * kCoreRadius > threshold + 1e-6f) continue;
      emit(points[i].point, points[i].distance, written++);
    }
    return written;
  };
  if (in.triangle_face) {
    // Against the face only: the other shape's lowest feature, clipped to the triangle, while
    // the shape's origin lies in front of the face. (The triangles beside carry the rest.)
    const vec3 up = v3(0, 0, 1);
    if (!(pair.position_b[2] > 0.0f)) return;
    c.normal = rotate(in.rot_a, up);
    const Feature fb = shape_feature(pair.b, rotate_inv(pair.orientation_b, -up));
    ManifoldPoint points[4];
    int count = 0;
    if (fb.count >= 2) {
      count = build_manifold(pair, up, points);
    } else {
      // A single lowest point belongs to the triangle under the shape's origin (seen along the
      // ownership axis), so that a shape over a surface meets exactly one of its triangles, on
      // ridges and in valleys too.
      const vec3 p = pair.position_b + rotate(pair.orientation_b, fb.p[0]);
      const vec3& a = in.ownership_axis;
      const vec3 o = pair.position_b - a * (pair.position_b[2] / a[2]);
      if (a[2] > 0.0f && in_triangle(o[0], o[1], pair.a.scale, pair.a.auxiliary)) {
        points[0] = {p - up * (p[2] * 0.5f), p[2]};
        count = 1;
      }
    }
    emit_manifold(points, count);
    return;
  }

  vec3 normal, pa, pb;
  float distance;
  const GjkResult gjk = solve_gjk(pair, pair.position_b);
  if (!gjk.overlap && gjk.distance > 2.0f * kCoreRadius) {
    if (gjk.distance - 2.0f * kCoreRadius > threshold + 1e-6f) return;
    normal = safe_normalize(gjk.point_b - gjk.point_a);
    pa = gjk.point_a;
    pb = gjk.point_b;
    distance = gjk.distance;
  } else {
    const MprResult mpr = solve_mpr(pair);
    if (!mpr.overlap) {
      if (rz::length_sq(gjk.point_b - gjk.point_a) == 0.0f) return;
      normal = safe_normalize(gjk.point_b - gjk.point_a);
      pa = gjk.point_a, pb = gjk.point_b, distance = gjk.distance;
    } else {
      normal = mpr.normal;
      pa = mpr.point_a, pb = mpr.point_b, distance = -mpr.depth;
    }
  }
  if (rz::length_sq(normal) == 0.0f) return;

  c.normal = rotate(in.rot_a, normal);
  ManifoldPoint manifold[4];
  if (emit_manifold(manifold, build_manifold(pair, normal, manifold)) == 0) {
    emit((pa + pb) * 0.5f, distance, 0);
  }
}

}  // namespace rirura::native_kernels::collision
