#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "rirura/geometry/convex_decomposition.h"
#include "rirura/geometry/inertia.h"
#include "rirura/geometry/mesh.h"

namespace rirura {
namespace {

struct Solid {
  std::vector<rz::vec3f> vertices;
  std::vector<int32_t> indices;
};

// The L-shaped polygon (0,0) (2,0) (2,1) (1,1) (1,2) (0,2) extruded over z in [0, 1].
Solid l_shape() {
  const float xy[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  Solid s;
  for (int z = 0; z < 2; ++z) {
    for (const auto& p : xy) s.vertices.emplace_back(p[0], p[1], float(z));
  }
  for (int i = 1; i < 5; ++i) {  // caps as fans from the corner (0, 0), which sees the whole L
    s.indices.insert(s.indices.end(), {0, i + 1, i});
    s.indices.insert(s.indices.end(), {6, 6 + i, 6 + i + 1});
  }
  for (int i = 0; i < 6; ++i) {
    const int j = (i + 1) % 6;
    s.indices.insert(s.indices.end(), {i, j, 6 + j, i, 6 + j, 6 + i});
  }
  return s;
}

Solid torus(float major, float minor, int nu, int nv) {
  Solid s;
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      const float u = 2 * std::numbers::pi_v<float> * float(i) / float(nu);
      const float v = 2 * std::numbers::pi_v<float> * float(j) / float(nv);
      s.vertices.emplace_back((major + minor * std::cos(v)) * std::cos(u),
                              (major + minor * std::cos(v)) * std::sin(u), minor * std::sin(v));
    }
  }
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      const int a = i * nv + j, b = ((i + 1) % nu) * nv + j, c = ((i + 1) % nu) * nv + (j + 1) % nv,
                d = i * nv + (j + 1) % nv;
      s.indices.insert(s.indices.end(), {a, b, c, a, c, d});
    }
  }
  return s;
}

float volume(const std::vector<rz::vec3f>& v, const std::vector<int32_t>& i) {
  return std::fabs(compute_inertia_mesh(1.0f, v, i).mass);
}

bool inside_hull(const ConvexPart& part, const rz::vec3f& p, float eps) {
  for (std::size_t f = 0; f + 2 < part.indices.size(); f += 3) {
    const rz::vec3f a = part.vertices[size_t(part.indices[f])];
    const rz::vec3f n = rz::normalize(rz::cross(part.vertices[size_t(part.indices[f + 1])] - a,
                                                part.vertices[size_t(part.indices[f + 2])] - a));
    if (rz::dot(n, p - a) > eps) return false;
  }
  return true;
}

TEST(ConvexDecomposition, ConcaveSolidsSplitIntoCoveringPartsNearTheirVolume) {
  const std::vector<std::pair<const char*, Solid>> cases{{"L", l_shape()},
                                                         {"torus", torus(1.0f, 0.35f, 32, 12)}};
  for (const auto& [name, solid] : cases) {
    SCOPED_TRACE(name);
    const ConvexDecomposition parts = decompose_convex(solid.vertices, solid.indices);
    EXPECT_GE(parts.size(), 2u);
    float total = 0.0f;
    for (const ConvexPart& part : parts) total += volume(part.vertices, part.indices);
    const float expected = volume(solid.vertices, solid.indices);
    EXPECT_NEAR(total, expected, 0.15f * expected);
    for (const rz::vec3f& p : solid.vertices) {
      bool covered = false;
      for (const ConvexPart& part : parts) covered = covered || inside_hull(part, p, 1e-4f);
      EXPECT_TRUE(covered) << p[0] << " " << p[1] << " " << p[2];
    }
  }
}

TEST(ConvexDecomposition, ConvexSolidStaysOnePartAndLimitsHold) {
  const auto box = Mesh::create_box(1.0f, 0.5f, 0.25f, false);
  EXPECT_EQ(decompose_convex(box->vertices(), box->indices()).size(), 1u);
  const Solid t = torus(1.0f, 0.35f, 32, 12);
  ConvexDecompositionSettings limited;
  limited.max_parts = 3;
  limited.maxhullvert = 8;
  const ConvexDecomposition parts = decompose_convex(t.vertices, t.indices, limited);
  EXPECT_LE(parts.size(), 3u);
  for (const ConvexPart& part : parts) EXPECT_LE(part.vertices.size(), 8u);
  // A flat mesh has no volume to decompose.
  const std::vector<rz::vec3f> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  EXPECT_TRUE(decompose_convex(flat, std::vector<int32_t>{0, 1, 2}).empty());
}

TEST(ConvexDecomposition, ComponentsAndDiskCache) {
  const auto a = Mesh::create_box(0.5f, 0.5f, 0.5f, false);
  std::vector<rz::vec3f> v = a->vertices();
  std::vector<int32_t> idx = a->indices();
  for (const rz::vec3f& p : a->vertices()) v.push_back(p + rz::vec3f(3, 0, 0));
  for (int32_t i : a->indices()) idx.push_back(i + 8);
  const Mesh two(v, idx);
  const auto components = split_mesh_components(two);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[1].vertices.size(), 8u);
  EXPECT_FLOAT_EQ(components[1].vertices[0][0], a->vertices()[0][0] + 3.0f);

  const auto dir = std::filesystem::temp_directory_path() / "convex_cache_test";
  std::filesystem::remove_all(dir);
  const std::string key = convex_cache::hash_inputs(two, "coacd", {{"threshold", 0.05}});
  EXPECT_NE(key, convex_cache::hash_inputs(two, "coacd", {{"threshold", 0.1}}));
  EXPECT_NE(key, convex_cache::hash_inputs(two, "vhacd", {{"threshold", 0.05}}));
  EXPECT_FALSE(convex_cache::try_load(dir.string(), key));
  convex_cache::write(dir.string(), key, components);
  const auto loaded = convex_cache::try_load(dir.string(), key);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].indices, components[1].indices);
  std::ofstream(dir / (key + ".cdc"), std::ios::trunc) << "YCDC0001garbage";
  EXPECT_FALSE(convex_cache::try_load(dir.string(), key));  // a damaged entry is a miss
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rirura
