#include "rirura/geometry/oriented_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/native/quat.h"

namespace rirura {
namespace {

std::array<float, 3> sorted(const rz::vec3f& v) {
  std::array<float, 3> out = {v[0], v[1], v[2]};
  std::sort(out.begin(), out.end());
  return out;
}

// Every point lies inside the box (up to rounding).
void expect_inside(const OrientedBox& box, const std::vector<rz::vec3f>& points) {
  for (const auto& p : points) {
    const rz::vec3f d(p[0] - box.transform.p[0], p[1] - box.transform.p[1],
                      p[2] - box.transform.p[2]);
    const rz::vec3f local = rz::quat_rotate_inv(box.transform.q, d);
    for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(local[k]), box.half_extents[k] + 1e-4f);
  }
}

TEST(OrientedBox, FindsARotatedBoxAroundItsPoints) {
  // A 2 x 1 x 0.5 half-extent box turned 30 degrees about z and moved, with inner points.
  const float c = std::cos(0.5236f), s = std::sin(0.5236f);
  std::vector<rz::vec3f> points;
  for (int i = 0; i < 8; ++i) {
    const float x = i & 1 ? 2.0f : -2.0f, y = i & 2 ? 1.0f : -1.0f, z = i & 4 ? 0.5f : -0.5f;
    points.emplace_back(c * x - s * y + 3.0f, s * x + c * y - 1.0f, z + 0.25f);
  }
  points.emplace_back(3.0f, -1.0f, 0.25f);
  const OrientedBox box = compute_inertia_obb(points);
  const auto half = sorted(box.half_extents);
  EXPECT_NEAR(half[0], 0.5f, 1e-4);
  EXPECT_NEAR(half[1], 1.0f, 1e-4);
  EXPECT_NEAR(half[2], 2.0f, 1e-4);
  EXPECT_NEAR(box.transform.p[0], 3.0f, 1e-4);
  EXPECT_NEAR(box.transform.p[1], -1.0f, 1e-4);
  EXPECT_NEAR(box.transform.p[2], 0.25f, 1e-4);
  expect_inside(box, points);
}

TEST(OrientedBox, FlatSetsGetAFlatBox) {
  const std::vector<rz::vec3f> square = {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, {2, 2, 1}};
  const OrientedBox box = compute_inertia_obb(square);
  const auto half = sorted(box.half_extents);
  EXPECT_NEAR(half[0], 0.0f, 1e-5);
  EXPECT_NEAR(box.transform.p[2], 1.0f, 1e-5);
  expect_inside(box, square);
  const OrientedBox point = compute_inertia_obb(std::vector<rz::vec3f>{{1, 2, 3}});
  EXPECT_EQ(sorted(point.half_extents), (std::array<float, 3>{0, 0, 0}));
  EXPECT_THROW(compute_inertia_obb({}), rz::InvalidValue);
}

}  // namespace
}  // namespace rirura
