// Collision shape records as the convex contact path passes them around, their extraction from
// the per-shape arrays, and the support functions of every shape type.
//
// A pair is handled in the local frame of its first shape A; shape B is placed there by
// orientation_b and position_b. Shape axes are local z. Sizes by type: sphere (r), capsule
// (r, half length), ellipsoid (semi-axes), cylinder (r, half height, side-arc radius; 0 = straight
// side), box (half extents), cone (base radius, half height; apex at +z), convex mesh (scale).
#pragma once

#include <cmath>
#include <cstdint>

#include "native_kernels/checked_access.h"
#include "native_kernels/kernel_types.h"
#include "ruzu/dtype.h"
#include "ruzu/native/mesh.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/transform.h"
#include "ruzu/native/vec.h"

namespace rirura::native_kernels::collision {

enum ShapeCode : int32_t {
  kPlane = 1,
  kHeightfield = 2,
  kSphere = 3,
  kCapsule = 4,
  kEllipsoid = 5,
  kCylinder = 6,
  kBox = 7,
  kMesh = 8,
  kCone = 9,
  kConvexMesh = 10,
  kTriangle = 1000,
  kTrianglePrism = 1001,
};

struct GenericShapeData {
  int32_t shape_type = 0;
  vec3 scale;
  vec3 auxiliary;
  vec3 center_offset;
  vec3 penetration_bounds_half;
  int32_t shape_index = 0;
};
static_assert(sizeof(GenericShapeData) == 56);

struct Vert {
  vec3 point_b;
  vec3 b_to_a;
};

struct MinkowskiCenter {
  vec3 point_b;
  vec3 b_to_a;
};

struct SupportMapDataProvider {
  kernel_array<vec4> vec4_data{};
  kernel_array<int32_t> scalar_data{};
};
static_assert(sizeof(SupportMapDataProvider) == 112);

inline vec3 v3(float x, float y, float z) { return vec3(x, y, z); }
inline vec3 rotate(const quat& q, const vec3& v) { return rz::quat_rotate(q, v); }
inline vec3 rotate_inv(const quat& q, const vec3& v) { return rz::quat_rotate_inv(q, v); }
inline quat conjugate(const quat& q) { return quat(-q[0], -q[1], -q[2], q[3]); }
inline vec3 z_axis(const quat& q) { return rotate(q, v3(0, 0, 1)); }
inline vec3 safe_normalize(const vec3& v) {
  const float l2 = rz::length_sq(v);
  return l2 > 0.0f ? v / std::sqrt(l2) : vec3();
}

// ---- convex mesh handles, packed into three floats of 22, 22 and 20 bits ----

inline vec3 pack_mesh_handle(uint64_t handle) {
  return v3(float(handle & 0x3FFFFF), float((handle >> 22) & 0x3FFFFF), float(handle >> 44));
}
inline uint64_t unpack_mesh_handle(const vec3& packed) {
  const uint64_t x = uint64_t(packed[0]), y = uint64_t(packed[1]), z = uint64_t(packed[2]);
  return (x & 0x3FFFFF) | ((y & 0x3FFFFF) << 22) | (z << 44);
}
inline const rz::Mesh* mesh_of(uint64_t handle) {
  return reinterpret_cast<const rz::Mesh*>(static_cast<uintptr_t>(handle));
}
inline int32_t mesh_vertex_count(const rz::Mesh& mesh) { return mesh.points.shape[0]; }

// ---- extraction from the per-shape arrays ----

struct ExtractedShape {
  vec3 position;
  quat rotation;
  GenericShapeData data;
  vec3 scale;
  float margin = 0.0f;
};

inline ExtractedShape extract_shape_data(int32_t s, const kernel_array<transform>& world_transform,
                                         const kernel_array<int32_t>& shape_type,
                                         const kernel_array<vec4>& shape_data,
                                         const kernel_array<uint64_t>& shape_source_ptr) {
  ExtractedShape out;
  const transform x = at(world_transform, s);
  out.position = x.p;
  out.rotation = x.q;
  const vec4 d = at(shape_data, s);
  out.scale = v3(d[0], d[1], d[2]);
  out.margin = d[3];
  const int32_t type = at(shape_type, s);
  out.data.shape_type = type;
  out.data.scale = out.scale;
  if (type == kConvexMesh) out.data.auxiliary = pack_mesh_handle(at(shape_source_ptr, s));
  out.data.shape_index = s;
  return out;
}

inline float barrel_radius(float radius, float half_height, float arc) {
  if (arc > 0.0f && arc >= half_height) {
    return radius +
           half_height * half_height / (arc + std::sqrt(arc * arc - half_height * half_height));
  }
  return radius;
}

inline vec3 penetration_bounds_half(int32_t s, int32_t type, const kernel_array<vec4>& shape_data,
                                    const kernel_array<vec3>& local_lower,
                                    const kernel_array<vec3>& local_upper) {
  const vec4 d = at(shape_data, s);
  switch (type) {
    case kSphere:
      return v3(d[0], d[0], d[0]);
    case kCapsule:
      return v3(d[0], d[0], d[0] + d[1]);
    case kEllipsoid:
    case kBox:
      return v3(d[0], d[1], d[2]);
    case kCylinder: {
      const float r = barrel_radius(d[0], d[1], d[2]);
      return v3(r, r, d[1]);
    }
    case kCone:
      return v3(d[0], d[0], d[1]);
    case kConvexMesh:
      if (local_lower.shape[0] < 1) return vec3();
      return (at(local_upper, s) - at(local_lower, s)) * 0.5f;
    default:
      return vec3();
  }
}

// ---- support maps ----

inline vec3 support_convex_mesh(const GenericShapeData& shape, const vec3& d) {
  const rz::Mesh& mesh = *mesh_of(unpack_mesh_handle(shape.auxiliary));
  const kernel_array<vec3>& points = static_cast<const kernel_array<vec3>&>(mesh.points);
  const vec3 e = rz::cw_mul(d, shape.scale);
  float best = -1e10f;
  int32_t index = 0;
  const int32_t n = mesh_vertex_count(mesh);
  for (int32_t i = 0; i < n; ++i) {
    const float value = rz::dot(e, points[i]);
    if (value > best) {
      best = value;
      index = i;
    }
  }
  return rz::cw_mul(shape.scale, at(points, index));
}

inline vec3 support_triangle(const GenericShapeData& shape, const vec3& d) {
  const float db = rz::dot(shape.scale, d), dc = rz::dot(shape.auxiliary, d);
  if (0.0f >= db && 0.0f >= dc) return vec3();
  return db < dc ? shape.auxiliary : shape.scale;
}

inline vec3 support_box(const vec3& s, const vec3& d) {
  const float t = -1e-10f * std::max(std::fabs(d[0]), std::max(std::fabs(d[1]), std::fabs(d[2])));
  return v3(d[0] >= t ? s[0] : -s[0], d[1] >= t ? s[1] : -s[1], d[2] >= t ? s[2] : -s[2]);
}

inline vec3 support_barrel(const vec3& s, const vec3& d) {
  const float r = s[0], h = s[1], arc = s[2];
  const float rho2 = d[0] * d[0] + d[1] * d[1];
  vec3 u = v3(1, 0, 0);
  if (rho2 > 1e-12f) {
    const float rho = std::sqrt(rho2);
    u = v3(d[0] / rho, d[1] / rho, 0);
  }
  const float len = rz::length(d);
  float z = 0.0f;
  if (len > 1e-12f) {
    z = d[2] * arc / len;
    z = std::isnan(z) ? -h : std::min(std::max(z, -h), h);
  }
  const float q = std::sqrt(arc * arc - h * h) + std::sqrt(std::max(arc * arc - z * z, 0.0f));
  const float radius = q > 1e-12f ? r + (h * h - z * z) / q : r;
  return v3(u[0] * radius, u[1] * radius, z);
}

inline vec3 support_cone(const vec3& s, const vec3& d) {
  const float r = s[0], h = s[1];
  const float k = h > 1e-12f ? r / (2.0f * h) : 0.0f;
  const float rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (rho > 1e-12f) {
    if (d[2] >= rho * k) return v3(0, 0, h);
    return v3(r * d[0] / rho, r * d[1] / rho, -h);
  }
  return d[2] < 0.0f ? v3(r, 0, -h) : v3(0, 0, h);
}

inline vec3 support_map(const GenericShapeData& shape, const vec3& d,
                        const SupportMapDataProvider& = {}) {
  const vec3& s = shape.scale;
  switch (shape.shape_type) {
    case kPlane:
      return v3(d[0] >= 0 ? s[0] : -s[0], d[1] >= 0 ? s[1] : -s[1], 0);
    case kSphere:
      return rz::length_sq(d) > 1e-12f ? d * (s[0] / rz::length(d)) : v3(s[0], 0, 0);
    case kCapsule: {
      const vec3 n = rz::length_sq(d) > 1e-12f ? d / rz::length(d) : v3(1, 0, 0);
      return n * s[0] + v3(0, 0, d[2] < 0 ? -s[1] : s[1]);
    }
    case kEllipsoid: {
      const float k = (s[0] * d[0]) * (s[0] * d[0]) + (s[1] * d[1]) * (s[1] * d[1]) +
                      (s[2] * d[2]) * (s[2] * d[2]);
      if (rz::length_sq(d) > 1e-12f && k > 1e-12f) {
        return v3(s[0] * s[0] * d[0], s[1] * s[1] * d[1], s[2] * s[2] * d[2]) / std::sqrt(k);
      }
      return v3(s[0], 0, 0);
    }
    case kCylinder: {
      if (s[2] != 0.0f) return support_barrel(s, d);
      const float rho2 = d[0] * d[0] + d[1] * d[1];
      vec3 p = v3(s[0], 0, 0);
      if (rho2 > 1e-12f * rz::length_sq(d)) {
        const float rho = std::sqrt(rho2);
        p = v3(s[0] * d[0] / rho, s[0] * d[1] / rho, 0);
      }
      p[2] = d[2] > 0 ? s[1] : (d[2] < 0 ? -s[1] : 0.0f);
      return p;
    }
    case kBox:
      return support_box(s, d);
    case kCone:
      return support_cone(s, d);
    case kConvexMesh:
      return support_convex_mesh(shape, d);
    case kTriangle:
      return support_triangle(shape, d);
    case kTrianglePrism: {
      vec3 p = support_triangle(shape, d);
      if (d[2] < 0) p[2] -= 1.0f;
      return p;
    }
    default:
      return vec3();
  }
}

inline vec3 support_map_lean(const GenericShapeData& shape, const vec3& d,
                             const SupportMapDataProvider& provider = {}) {
  switch (shape.shape_type) {
    case kSphere:
    case kBox:
    case kConvexMesh:
      return support_map(shape, d, provider);
    default:
      return vec3();
  }
}

// The centre of the supporting face, edge or vertex of a box; the support point otherwise.
template <bool Lean = false>
inline vec3 shape_support(const GenericShapeData& shape, const vec3& d,
                          const SupportMapDataProvider& provider = {}) {
  if (shape.shape_type != kBox) {
    return Lean ? support_map_lean(shape, d, provider) : support_map(shape, d, provider);
  }
  const vec3& s = shape.scale;
  vec3 p = support_box(s, d);
  const float total = std::fabs(d[0]) * s[0] + std::fabs(d[1]) * s[1] + std::fabs(d[2]) * s[2];
  for (unsigned i = 0; i < 3; ++i) {
    if (std::fabs(d[i]) * s[i] <= 1e-6f * total) p[i] = 0.0f;
  }
  return p;
}

template <bool Lean = false, bool Feature = false>
inline Vert minkowski_support(const GenericShapeData& a, const GenericShapeData& b, const vec3& d,
                              const quat& orientation_b, const vec3& position_b, float extend,
                              const SupportMapDataProvider& provider = {}) {
  auto support = [&](const GenericShapeData& s, const vec3& dir) {
    if constexpr (Feature) return shape_support<Lean>(s, dir, provider);
    if constexpr (Lean) return support_map_lean(s, dir, provider);
    return support_map(s, dir, provider);
  };
  vec3 pa = support(a, d);
  const vec3 db = rotate_inv(orientation_b, -d);
  vec3 pb = position_b + rotate(orientation_b, support(b, db));
  if (extend != 0.0f) {
    const float l2 = rz::length_sq(d);
    const vec3 n = l2 > 0.0f ? d / std::sqrt(l2) : vec3();
    pa += n * (extend * 0.5f);
    pb -= n * (extend * 0.5f);
  }
  return {pb, pa - pb};
}

inline vec3 closest_point_on_triangle(const vec3& p, const vec3& a, const vec3& b, const vec3& c) {
  const vec3 ab = b - a, ac = c - a;
  if (rz::length_sq(rz::cross(ab, ac)) < 1e-20f) {
    const vec3 bc = c - b;
    const float lab = rz::length_sq(ab), lac = rz::length_sq(ac), lbc = rz::length_sq(bc);
    vec3 o = a, e = ab;
    float l = lab;
    if (lac > l) o = a, e = ac, l = lac;
    if (lbc > l) o = b, e = bc, l = lbc;
    if (l < 1e-20f) return a;
    const float t = std::min(std::max(rz::dot(p - o, e) / l, 0.0f), 1.0f);
    return o + e * t;
  }
  const vec3 ap = p - a;
  const float d1 = rz::dot(ab, ap), d2 = rz::dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const vec3 bp = p - b;
  const float d3 = rz::dot(ab, bp), d4 = rz::dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const vec3 cp = p - c;
  const float d5 = rz::dot(ab, cp), d6 = rz::dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  }
  const float denom = va + vb + vc;
  return a + ab * (vb / denom) + ac * (vc / denom);
}

inline MinkowskiCenter shape_center(const GenericShapeData& a, const GenericShapeData& b,
                                    const quat& orientation_b, const vec3& position_b) {
  MinkowskiCenter out;
  out.point_b = position_b + rotate(orientation_b, b.center_offset);
  if (a.shape_type != kTriangle && a.shape_type != kTrianglePrism) {
    out.b_to_a = a.center_offset - out.point_b;
    return out;
  }
  const vec3 A, B = a.scale, C = a.auxiliary;
  const vec3 n = rz::cross(B, C);
  const vec3 x0 = closest_point_on_triangle(out.point_b, A, B, C);
  if (rz::length_sq(n) < 1e-20f) {
    out.b_to_a = x0 - out.point_b;
    return out;
  }
  const vec3 m = n / rz::length(n);
  const float dist = rz::dot(m, out.point_b);
  const vec3 p = out.point_b - m * dist;
  const bool inside = rz::dot(n, rz::cross(B - A, p - A)) >= 0 &&
                      rz::dot(n, rz::cross(C - B, p - B)) >= 0 &&
                      rz::dot(n, rz::cross(A - C, p - C)) >= 0;
  vec3 x;
  if (inside) {
    x = p;
    out.b_to_a = -(m * dist);
  } else {
    x = x0;
    out.b_to_a = x0 - out.point_b;
  }
  const vec3 g = (A + B + C) / 3.0f;
  const vec3 w = (g - x) - m * rz::dot(m, g - x);
  const float lw = rz::length(w);
  if (lw > 1e-12f) {
    const float reach = std::isnan(dist) ? lw : std::min(lw, std::fabs(dist));
    out.b_to_a += w * (0.01f * reach / lw);
  }
  if (a.shape_type == kTrianglePrism) out.b_to_a[2] -= 0.5f;
  return out;
}

}  // namespace rirura::native_kernels::collision
