/*
 * Checks the voxel grid chosen for a bounding box and the local bounds computed for each kind of
 * shape. Tables of inputs and expected results drive both, and the bounds are compared within
 * 1e-12 because some involve square roots. Planes, heightfields and hulls are checked separately,
 * since their voxel grid, extent or interior point needs a closer look.
 */
#include "rirura/sim/shape_bounds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rirura/test/builder_fixture.h"

namespace rirura {
namespace {

TEST(ShapeBounds, VoxelResolution) {
  struct Case {
    Vec3d lower, upper;
    double budget;
    std::array<int, 3> expected;
  };
  // The cell count must stay within the budget: for a unit cube and 100, a 5 x 5 x 5 grid has 125
  // cells, so one axis drops to 4 and 4 * 5 * 5 = 100. A flat or empty axis still gets one cell,
  // even when the budget is below 1.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {1, 1, 1}, 512, {8, 8, 8}},  {{0, 0, 0}, {1, 1, 1}, 100, {4, 5, 5}},
      {{0, 0, 0}, {2, 1, 1}, 512, {13, 6, 6}}, {{0, 0, 0}, {1, 1, 0}, 512, {22, 23, 1}},
      {{0, 0, 0}, {3, 2, 1}, 27, {4, 3, 2}},   {{1, 1, 1}, {1, 1, 1}, 512, {1, 1, 1}},
      {{0, 0, 0}, {1, 1, 1}, 0.5, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_voxel_resolution_from_aabb(c.lower, c.upper, c.budget), c.expected)
        << c.upper[0] << " " << c.upper[1] << " " << c.upper[2] << " / " << c.budget;
  }
}

TEST(ShapeBounds, LocalBoundsByType) {
  struct Case {
    GeoType type;
    Vec3d scale;
    bool display;
    Vec3d lower, upper;
  };
  // The barrel's side is an arc of radius 1 over half-height 0.5, so it bulges by 1 - sqrt(0.75),
  // about 0.134, beyond the end radius 0.1. The form used here equals that without subtracting two
  // close numbers. For display the bulge is left out.
  const double bulge = 0.1 + 0.25 / (1.0 + std::sqrt(1.0 - 0.25));
  const std::vector<Case> cases = {
      {GeoType::SPHERE, {0.5, 9, 9}, false, {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}},
      {GeoType::BOX, {1, 2, 3}, false, {-1, -2, -3}, {1, 2, 3}},
      {GeoType::ELLIPSOID, {1, 2, 3}, false, {-1, -2, -3}, {1, 2, 3}},
      {GeoType::CAPSULE, {0.1, 0.5, 0}, false, {-0.1, -0.1, -0.6}, {0.1, 0.1, 0.6}},
      {GeoType::CYLINDER, {0.1, 0.5, 0}, false, {-0.1, -0.1, -0.5}, {0.1, 0.1, 0.5}},
      {GeoType::CYLINDER, {0.1, 0.5, 1.0}, false, {-bulge, -bulge, -0.5}, {bulge, bulge, 0.5}},
      {GeoType::CYLINDER, {0.1, 0.5, 1.0}, true, {-0.1, -0.1, -0.5}, {0.1, 0.1, 0.5}},
      {GeoType::CONE, {0.2, 0.4, 0}, false, {-0.2, -0.2, -0.4}, {0.2, 0.2, 0.4}},
      {GeoType::PLANE, {0, 0, 0}, false, {-1, -1, -1}, {1, 1, 1}},
      {GeoType::MESH, {1, 1, 1}, false, {-1, -1, -1}, {1, 1, 1}},  // no source
  };
  for (const Case& c : cases) {
    const ShapeLocalBounds b = shape_local_bounds(c.type, c.scale, nullptr, std::nullopt, c.display,
                                                  NUM_VOXEL_DEPTH_SLOTS);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(b.lower[k], c.lower[k], 1e-12) << geo_type_name(c.type);
      EXPECT_NEAR(b.upper[k], c.upper[k], 1e-12) << geo_type_name(c.type);
    }
  }
  EXPECT_EQ(shape_local_bounds(GeoType::PLANE, {1, 1, 1}, nullptr, std::nullopt, false, 512)
                .voxel_resolution,
            (std::array<int, 3>{1, 1, 1}));
  // Extent times scale: x is 2 * 0.5 = 1, y is 3 * 1 = 3, and z runs from -1 * 2 = -2 to 2 * 2 =
  // 4, so it need not be symmetric.
  const ShapeLocalBounds field = shape_local_bounds(GeoType::HFIELD, {0.5, 1, 2}, nullptr,
                                                    HeightfieldExtent{2, 3, -1, 2}, false, 512);
  EXPECT_EQ(field.lower, (Vec3d{-1, -3, -2}));
  EXPECT_EQ(field.upper, (Vec3d{1, 3, 4}));
  // A hull gets its interior point, scaled.
  const auto cube = test::cube_mesh();
  const ShapeLocalBounds hull =
      shape_local_bounds(GeoType::CONVEX_MESH, {2, 2, 2}, cube.get(), std::nullopt, false, 512);
  EXPECT_EQ(hull.lower, (Vec3d{-1, -1, -1}));
  EXPECT_EQ(hull.interior_point, (Vec3d{0, 0, 0}));
  EXPECT_EQ(hull.voxel_resolution, (std::array<int, 3>{8, 8, 8}));
}

}  // namespace
}  // namespace rirura
