// Contacts against triangles: heightfield grids (the cells a shape's box can touch, and the two
// triangles of each cell) and triangle meshes (the triangles the mesh's BVH finds under a
// shape's box). A shape meets a triangle's face with the face normal where its lowest feature
// lies over the triangle and its origin in front of it, so neighbouring triangles never push
// sideways and back faces never pull.
#pragma once

#include <cmath>
#include <cstdint>

#include "native_kernels/collision/convex.h"
#include "native_kernels/collision/shapes.h"
#include "ruzu/native/bvh_query.h"
#include "ruzu/native/mat.h"

namespace rirura::native_kernels::collision {

struct HeightfieldData {
  int32_t data_offset = 0;
  int32_t nrow = 0;
  int32_t ncol = 0;
  float hx = 0.0f;
  float hy = 0.0f;
  float min_z = 0.0f;
  float max_z = 0.0f;
};
static_assert(sizeof(HeightfieldData) == 28);

inline float heightfield_elevation(const HeightfieldData& g, const kernel_array<float>& samples,
                                   int32_t k) {
  return g.min_z + (g.max_z - g.min_z) * at(samples, k);
}

// Appends (heightfield, other, triangle) for both triangles of every grid cell the other
// shape's widened box can touch.
inline void heightfield_vs_convex_midphase(
    int32_t h, int32_t o, const HeightfieldData& grid, const kernel_array<float>& samples,
    const kernel_array<transform>& world_transform, const kernel_array<vec3>& local_lower,
    const kernel_array<vec3>& local_upper, const kernel_array<vec4>& shape_data,
    const kernel_array<float>& shape_gap, const kernel_array<rz::vec3i>& triangle_pairs,
    const kernel_array<int32_t>& triangle_pair_count, bool cull) {
  const transform xh = at(world_transform, h), xo = at(world_transform, o);
  const quat qr = conjugate(xh.q) * xo.q;
  const vec3 pr = rotate_inv(xh.q, xo.p - xh.p);
  const vec3 lo = at(local_lower, o), hi = at(local_upper, o);
  const vec3 c = (lo + hi) * 0.5f, g = (hi - lo) * 0.5f;
  const vec3 m = pr + rotate(qr, c);
  const mat33 r = rz::quat_to_matrix(qr);
  vec3 e;
  for (unsigned k = 0; k < 3; ++k) {
    e[k] = std::fabs(r(k, 0)) * g[0] + std::fabs(r(k, 1)) * g[1] + std::fabs(r(k, 2)) * g[2];
  }
  const float u = at(shape_gap, h) + at(shape_gap, o) + at(shape_data, h)[3] + at(shape_data, o)[3];
  const float dx = 2.0f * grid.hx / float(grid.ncol - 1),
              dy = 2.0f * grid.hy / float(grid.nrow - 1);
  const int32_t c0 = std::max(0, int32_t(std::floor((grid.hx + m[0] - e[0] - u) / dx)));
  const int32_t c1 = std::min(int32_t(std::floor((grid.hx + m[0] + e[0] + u) / dx)), grid.ncol - 2);
  const int32_t r0 = std::max(0, int32_t(std::floor((m[1] - e[1] - u + grid.hy) / dy)));
  const int32_t r1 = std::min(int32_t(std::floor((m[1] + e[1] + u + grid.hy) / dy)), grid.nrow - 2);
  if (c0 > c1 || r0 > r1) return;
  bool culling = false;
  float bottom = 0.0f, tol = 0.0f;
  if (cull) {
    bottom = m[2] - e[2] - u;
    auto abs_sum = [](const vec3& v) {
      return std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]);
    };
    const float s = 1.0f + std::fabs(u) + std::fabs(grid.min_z) +
                    std::fabs(grid.max_z - grid.min_z) + abs_sum(xh.p) + abs_sum(xo.p) +
                    abs_sum(c) + abs_sum(g) + abs_sum(m) + abs_sum(e);
    tol = s * 7.62939453125e-06f + 2e-4f;
    culling = std::isfinite(bottom) && std::isfinite(tol);
  }
  for (int32_t row = r0; row <= r1; ++row) {
    for (int32_t col = c0; col <= c1; ++col) {
      if (culling) {
        const int32_t k = grid.data_offset + row * grid.ncol + col;
        const float z[4] = {heightfield_elevation(grid, samples, k),
                            heightfield_elevation(grid, samples, k + 1),
                            heightfield_elevation(grid, samples, k + grid.ncol),
                            heightfield_elevation(grid, samples, k + grid.ncol + 1)};
        bool finite = true;
        float z_max = z[0];
        for (float v : z) {
          finite = finite && std::isfinite(v);
          z_max = std::max(z_max, v);
        }
        if (finite && bottom > tol + z_max + std::fabs(z_max) * 1.9073486328125e-06f) continue;
      }
      const int32_t tri = 2 * (row * (grid.ncol - 1) + col);
      for (int32_t k = 0; k < 2; ++k) {
        int32_t& count = at(triangle_pair_count, 0);
        const int32_t slot = count;
        count = slot + 1;
        if (slot < triangle_pairs.shape[0]) at(triangle_pairs, slot) = rz::vec3i(h, o, tri + k);
      }
    }
  }
}

// The corners of a heightfield triangle in the heightfield's frame, counter-clockwise seen from
// above: even triangles (r,c), (r,c+1), (r+1,c+1); odd ones (r,c), (r+1,c+1), (r+1,c).
inline void heightfield_triangle(const HeightfieldData& g, const kernel_array<float>& samples,
                                 int32_t triangle, vec3* corners) {
  const int32_t cell = triangle / 2;
  const int32_t row = cell / (g.ncol - 1), col = cell % (g.ncol - 1);
  const float dx = 2.0f * g.hx / float(g.ncol - 1), dy = 2.0f * g.hy / float(g.nrow - 1);
  auto corner = [&](int32_t r, int32_t c) {
    return v3(-g.hx + float(c) * dx, -g.hy + float(r) * dy,
              heightfield_elevation(g, samples, g.data_offset + r * g.ncol + c));
  };
  corners[0] = corner(row, col);
  if (triangle % 2 == 0) {
    corners[1] = corner(row, col + 1);
    corners[2] = corner(row + 1, col + 1);
  } else {
    corners[1] = corner(row + 1, col + 1);
    corners[2] = corner(row + 1, col);
  }
}

// Contacts of one triangle (corners in the frame `frame`, counter-clockwise about its outward
// normal) of shape s with shape o; with frame_up_owns the frame's z axis (a heightfield's up)
// decides which triangle a shape stands on, else the triangle's normal does.
inline void triangle_convex_contacts(const vec3* corners, const transform& frame, int32_t s,
                                     float margin_s, int32_t o, bool frame_up_owns,
                                     const kernel_array<transform>& world_transform,
                                     const kernel_array<int32_t>& shape_type,
                                     const kernel_array<vec4>& shape_data,
                                     const kernel_array<uint64_t>& source_ptr,
                                     const kernel_array<float>& shape_gap,
                                     const ContactWriterData& writer) {
  const vec3 a = rz::transform_point(frame, corners[0]);
  const vec3 b = rz::transform_point(frame, corners[1]);
  const vec3 c = rz::transform_point(frame, corners[2]);
  const vec3 n = rz::cross(b - a, c - a);
  if (!(rz::length_sq(n) > 1e-20f)) return;  // degenerate (or NaN) triangle
  const vec3 z = n / rz::length(n);
  const vec3 x = safe_normalize(b - a);
  const vec3 y = rz::cross(z, x);
  const vec3 rows[3] = {v3(x[0], y[0], z[0]), v3(x[1], y[1], z[1]), v3(x[2], y[2], z[2])};
  const quat q = rz::quat_from_matrix(mat33::from_rows(rows));
  GenericShapeData prism;
  prism.shape_type = kTriangle;
  prism.scale = rotate_inv(q, b - a);
  prism.auxiliary = rotate_inv(q, c - a);
  prism.shape_index = s;
  const ExtractedShape other =
      extract_shape_data(o, world_transform, shape_type, shape_data, source_ptr);
  FindContactsInput in;
  in.pos_a = a;
  in.rot_a = q;
  in.shape_a = prism;
  in.pos_b = other.position;
  in.rot_b = other.rotation;
  in.shape_b = other.data;
  in.pair_gap = at(shape_gap, s) + at(shape_gap, o);
  in.shape_index_a = s;
  in.shape_index_b = o;
  in.margin_a = margin_s;
  in.margin_b = other.margin;
  in.triangle_face = true;
  if (frame_up_owns) in.ownership_axis = rotate_inv(q, z_axis(frame.q));
  find_contacts<false>(in, SupportMapDataProvider{}, writer);
}

// Contacts of the triangles of mesh shape m (its BVH in the mesh's unscaled frame) with shape o.
inline void mesh_convex_contacts(
    int32_t m, int32_t o, const rz::Mesh& mesh, const kernel_array<transform>& world_transform,
    const kernel_array<int32_t>& shape_type, const kernel_array<vec4>& shape_data,
    const kernel_array<uint64_t>& source_ptr, const kernel_array<float>& shape_gap,
    const kernel_array<vec3>& aabb_lower, const kernel_array<vec3>& aabb_upper,
    const ContactWriterData& writer) {
  const transform xm = at(world_transform, m);
  const vec4 dm = at(shape_data, m);
  const vec3 scale = v3(dm[0], dm[1], dm[2]);
  if (scale[0] == 0.0f || scale[1] == 0.0f || scale[2] == 0.0f) return;
  const vec3 wl = at(aabb_lower, o), wu = at(aabb_upper, o);
  const float reach = at(shape_gap, m) + dm[3];
  vec3 lo = v3(1e30f, 1e30f, 1e30f), hi = v3(-1e30f, -1e30f, -1e30f);
  for (int k = 0; k < 8; ++k) {
    const vec3 corner =
        v3(k & 1 ? wu[0] + reach : wl[0] - reach, k & 2 ? wu[1] + reach : wl[1] - reach,
           k & 4 ? wu[2] + reach : wl[2] - reach);
    const vec3 local = rz::cw_div(rotate_inv(xm.q, corner - xm.p), scale);
    lo = rz::min(lo, local);
    hi = rz::max(hi, local);
  }
  // A negative scale flips the winding and so the outward side.
  const bool flipped = scale[0] * scale[1] * scale[2] < 0.0f;
  const transform frame(xm.p, xm.q);
  rz::bvh_query_aabb(mesh.bvh, lo, hi, [&](int tri) {
    vec3 corners[3];
    for (int k = 0; k < 3; ++k) {
      corners[k] = rz::cw_mul(scale, rz::mesh_point(mesh, rz::mesh_index(mesh, 3 * tri + k)));
    }
    if (flipped) std::swap(corners[1], corners[2]);
    triangle_convex_contacts(corners, frame, m, dm[3], o, false, world_transform, shape_type,
                             shape_data, source_ptr, shape_gap, writer);
  });
}

}  // namespace rirura::native_kernels::collision

template <>
struct rz::record_type<rirura::native_kernels::collision::HeightfieldData> {
  static constexpr const char* name = "rirura.HeightfieldData";
};
