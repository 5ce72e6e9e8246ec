/*
 * Checks the capsule and box meshes built for the scene, and the ray test on them. The capsule is
 * tested as a grid of vertex rows from the top pole to the bottom one, each row closed by a
 * repeated vertex at the seam. Sizes, normals and winding are then compared with the requested
 * shape, and a ray has to return the distance to the nearest face.
 */
#include "app/scene/mesh_utils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace yarvel::app::scene {
namespace {

TEST(Capsule, CountsForTheCallersSegmentsAndRings) {
  const MeshData mesh = capsuleMesh(0.1f, 0.3f, 24, 8);
  EXPECT_EQ(mesh.name, "capsule");
  // A row has 24 + 1 vertices, and each half has 8 + 1 rows: 25 × 18 = 450. Between 18 rows lie 17
  // bands of 24 quads with 6 indices each: 17 × 24 × 6 = 2448.
  EXPECT_EQ(mesh.positions.size(), 450u);
  EXPECT_EQ(mesh.normals.size(), 450u);
  EXPECT_EQ(mesh.indices.size(), 2448u);
  EXPECT_EQ(*std::max_element(mesh.indices.begin(), mesh.indices.end()), 449u);
}

TEST(Capsule, PolesSeamAndExtent) {
  const float r = 0.1f, h = 0.3f;
  const MeshData mesh = capsuleMesh(r, h, 24, 8);
  const int stride = 25;
  // The whole first row sits on the top pole and the whole last row on the bottom one.
  for (int m = 0; m < stride; ++m) {
    EXPECT_NEAR(mesh.positions[m].y(), h + r, 1e-6);
    EXPECT_NEAR(mesh.positions[m].x(), 0, 1e-6);
    EXPECT_NEAR(mesh.normals[m].y(), 1, 1e-5);
    EXPECT_NEAR(mesh.positions[mesh.positions.size() - 1 - m].y(), -(h + r), 1e-6);
  }
  // Columns 0 and 24 are separate vertices in the same place.
  for (size_t row = 0; row < mesh.positions.size() / stride; ++row) {
    EXPECT_NEAR((mesh.positions[row * stride] - mesh.positions[row * stride + 24]).length(), 0,
                1e-6);
    EXPECT_NEAR((mesh.normals[row * stride] - mesh.normals[row * stride + 24]).length(), 0, 1e-5);
  }
  EXPECT_NEAR(mesh.boundsMax().y(), h + r, 1e-6);
  EXPECT_NEAR(mesh.boundsMax().x(), r, 1e-6);
}

TEST(Capsule, ZeroHalfHeightIsASphere) {
  const MeshData mesh = capsuleMesh(0.2f, 0.0f, 24, 8);
  for (const auto& p : mesh.positions) EXPECT_NEAR(p.length(), 0.2f, 1e-6);
}

// Counter-clockwise seen from outside: each non-degenerate face's normal points away from the
// axis, as the platform's back-face culling expects.
TEST(Capsule, FacesWindOutwards) {
  const MeshData mesh = capsuleMesh(0.1f, 0.3f, 24, 8);
  int checked = 0;
  for (size_t t = 0; t < mesh.indices.size(); t += 3) {
    const QVector3D a = mesh.positions[mesh.indices[t]];
    const QVector3D b = mesh.positions[mesh.indices[t + 1]];
    const QVector3D c = mesh.positions[mesh.indices[t + 2]];
    const QVector3D n = QVector3D::crossProduct(b - a, c - a);
    // Triangles with two corners on a pole have no area and so no direction.
    if (n.length() < 1e-9f) continue;
    EXPECT_GT(QVector3D::dotProduct(n, mesh.normals[mesh.indices[t]]), 0) << t / 3;
    ++checked;
  }
  // Keeps the skip from hollowing out the test: of 816 triangles, 48 touch a pole with two
  // corners, which leaves 768.
  EXPECT_GT(checked, 700);
}

TEST(Box, FullSizeWithOutwardFaces) {
  const MeshData mesh = boxMesh({0.2f, 0.4f, 0.6f});
  EXPECT_EQ(mesh.boundsMin(), QVector3D(-0.1f, -0.2f, -0.3f));
  EXPECT_EQ(mesh.boundsMax(), QVector3D(0.1f, 0.2f, 0.3f));
  for (size_t t = 0; t < mesh.indices.size(); t += 3) {
    const QVector3D a = mesh.positions[mesh.indices[t]];
    const QVector3D n = QVector3D::crossProduct(mesh.positions[mesh.indices[t + 1]] - a,
                                                mesh.positions[mesh.indices[t + 2]] - a);
    EXPECT_GT(QVector3D::dotProduct(n, mesh.normals[mesh.indices[t]]), 0);
  }
}

TEST(MeshIntersect, NearestHitAlongTheRay) {
  const MeshData mesh = boxMesh({2, 2, 2});
  const auto hit = mesh.intersect({0, 0, 5}, {0, 0, -1});
  ASSERT_TRUE(hit.has_value());
  // From z = 5 the near face at z = 1 is 4 away; the far one would give 6.
  EXPECT_FLOAT_EQ(*hit, 4.0f);
  EXPECT_FALSE(mesh.intersect({3, 0, 5}, {0, 0, -1}).has_value());
  // The box lies behind the ray's origin, which is no hit.
  EXPECT_FALSE(mesh.intersect({0, 0, 5}, {0, 0, 1}).has_value());
}

}  // namespace
}  // namespace yarvel::app::scene
