// Small meshes for the geometry tests.
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "rirura/geometry/mesh.h"

namespace rirura::test {

// Mesh options changed by `set` from the defaults.
template <class Set>
MeshOptions options(Set set) {
  MeshOptions o;
  set(o);
  return o;
}

// Eight shared corners of a box of half extents h, twelve outward triangles.
inline std::vector<rz::vec3f> box_corners(float hx, float hy, float hz) {
  std::vector<rz::vec3f> v;
  for (int i = 0; i < 8; ++i) v.emplace_back(i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? hz : -hz);
  return v;
}
inline std::vector<int32_t> box_triangles() {
  return {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
          2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
}

// A closed solid of revolution about z between -h and +h, radius rho(z), tessellated finely.
struct Tessellation {
  std::vector<rz::vec3f> vertices;
  std::vector<int32_t> indices;
};
inline Tessellation revolution(double h, const std::function<double(double)>& rho,
                               int segments = 512, int rings = 400) {
  Tessellation t;
  for (int k = 0; k <= rings; ++k) {
    const double z = -h + 2.0 * h * k / rings;
    for (int s = 0; s < segments; ++s) {
      const double a = 2.0 * std::numbers::pi * s / segments;
      t.vertices.emplace_back(rho(z) * std::cos(a), rho(z) * std::sin(a), z);
    }
  }
  const int bottom = static_cast<int>(t.vertices.size());
  t.vertices.emplace_back(0.0f, 0.0f, static_cast<float>(-h));
  t.vertices.emplace_back(0.0f, 0.0f, static_cast<float>(h));
  const auto at = [&](int k, int s) { return k * segments + (s % segments); };
  for (int k = 0; k < rings; ++k) {
    for (int s = 0; s < segments; ++s) {
      t.indices.insert(t.indices.end(), {at(k, s), at(k, s + 1), at(k + 1, s + 1)});
      t.indices.insert(t.indices.end(), {at(k, s), at(k + 1, s + 1), at(k + 1, s)});
    }
  }
  for (int s = 0; s < segments; ++s) {
    t.indices.insert(t.indices.end(), {bottom, at(0, s + 1), at(0, s)});
    t.indices.insert(t.indices.end(), {bottom + 1, at(rings, s), at(rings, s + 1)});
  }
  return t;
}

}  // namespace rirura::test
