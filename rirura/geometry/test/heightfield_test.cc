#include "rirura/geometry/heightfield.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "rirura/geometry/tet_mesh.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(Heightfield, NormalisesBetweenItsLimits) {
  const Heightfield own({0, 1, 2, 4}, 2, 2, 5.0f, 3.0f);
  EXPECT_EQ(own.min_z, 0.0f);
  EXPECT_EQ(own.max_z, 4.0f);
  EXPECT_EQ(own.data, (std::vector<float>{0, 0.25f, 0.5f, 1}));
  EXPECT_EQ(own.heights(), (std::vector<float>{0, 1, 2, 4}));
  const Heightfield given({0, 1, 2, 4}, 2, 2, 1, 1, -4.0f, 4.0f);
  EXPECT_EQ(given.data, (std::vector<float>{0.5f, 0.625f, 0.75f, 1}));
  const Heightfield flat({2, 2, 2, 2, 2, 2}, 2, 3);
  EXPECT_EQ(flat.data, std::vector<float>(6, 0.0f));
  EXPECT_EQ(flat.heights(), std::vector<float>(6, 2.0f));
  EXPECT_EQ(own.hash(), Heightfield({0, 1, 2, 4}, 2, 2, 5.0f, 3.0f).hash());
  EXPECT_NE(own.hash(), Heightfield({0, 1, 2, 4}, 2, 2, 5.0f, 3.5f).hash());
}

TEST(Heightfield, RefusesBadGrids) {
  struct Case {
    std::vector<float> data;
    int32_t nrow, ncol;
    float hx;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1}, 1, 2, 1, "at least 2 x 2 samples"},
      {{0, 1, 2}, 2, 2, 1, "nrow * ncol = 4 values, got 3"},
      {{0, 1, 2, 3}, 2, 2, 0, "half extents must be positive"},
      {{0, 1, 2, NAN}, 2, 2, 1, "must be finite"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { Heightfield(c.data, c.nrow, c.ncol, c.hx, 1.0f); },
                ThrowsMessage<rz::InvalidValue>(HasSubstr(c.message)));
  }
}

TEST(TetMesh, ChecksItsTetrahedra) {
  const std::vector<rz::vec3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  TetMeshOptions o;
  o.density = 10.0f;
  const TetMesh ok(v, {0, 1, 2, 3}, o);
  EXPECT_EQ(ok.tet_count(), 1u);
  EXPECT_EQ(*ok.properties.density, 10.0f);
  EXPECT_FALSE(ok.properties.k_mu.has_value());
  EXPECT_THAT(
      [&] {
        TetMesh(v, {0, 1, 2});
      },
      ThrowsMessage<rz::InvalidValue>(HasSubstr("four vertex indices per tetrahedron")));
  EXPECT_THAT(
      [&] {
        TetMesh(v, {0, 1, 2, 4});
      },
      ThrowsMessage<rz::InvalidValue>("TetMesh index 4 is outside the 4 vertices."));
}

// Signed volume enclosed by triangles: positive when they are wound outward.
double enclosed_volume(const std::vector<rz::vec3f>& v, const std::vector<int32_t>& tris) {
  double volume = 0.0;
  for (std::size_t t = 0; t < tris.size(); t += 3) {
    const auto &a = v[tris[t]], &b = v[tris[t + 1]], &c = v[tris[t + 2]];
    volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0])) /
              6.0;
  }
  return volume;
}

TEST(TetMesh, SurfaceIsTheOutwardBoundary) {
  // Two tetrahedra sharing the face (1, 2, 3): six outer faces, the shared one dropped.
  const std::vector<rz::vec3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const std::vector<int32_t> tets = {0, 1, 2, 3, 1, 2, 3, 4};
  const std::vector<int32_t> surface = TetMesh::compute_surface_triangles(tets);
  EXPECT_EQ(surface.size(), 18u);
  EXPECT_NEAR(enclosed_volume(v, surface), 1.0 / 6.0 + 1.0 / 3.0, 1e-6);
  EXPECT_TRUE(TetMesh::compute_surface_triangles({}).empty());
}

}  // namespace
}  // namespace rirura
