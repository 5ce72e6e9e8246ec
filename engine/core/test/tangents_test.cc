/*
 * Checks _tangents on one small triangle, comparing the per-vertex tangents and bitangents it
 * returns with vectors worked out by hand. The cases go from a plain texture mapping through
 * mirrored and collapsed ones to input that must throw. The triangle and its normals are shared
 * constants, so a test that needs another vertex works on a copy.
 */
#include "core/tangents.h"

#include <gtest/gtest.h>

namespace yarvel::engine::core {
namespace {

void expect_vec(const Vec3f& got, const Vec3f& want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "component " << i;
}

// The sides are 2 and 3 long, so an edge that was not normalised would show up as (2, 0, 0)
// instead of (1, 0, 0).
const std::vector<Vec3d> kTriangle{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}};
const std::vector<Vec3d> kUp(3, Vec3d{0, 0, 1});

TEST(Tangents, FollowTheTextureDirections) {
  const auto [t, b] = _tangents(kTriangle, kUp, {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2});
  for (int i = 0; i < 3; ++i) {
    expect_vec(t[size_t(i)], {1, 0, 0});
    expect_vec(b[size_t(i)], {0, 1, 0});
  }
}

TEST(Tangents, MirroredTextureFlipsTheBitangent) {
  const auto [t, b] = _tangents(kTriangle, kUp, {{0, 0}, {1, 0}, {0, -1}}, {0, 1, 2});
  expect_vec(t[0], {1, 0, 0});
  expect_vec(b[0], {0, -1, 0});
}

TEST(Tangents, DegenerateTexturesFallBack) {
  const struct {
    std::vector<Vec3d> normals;
    Vec3f tangent, bitangent;
  } cases[] = {
      {kUp, {0, 1, 0}, {-1, 0, 0}},                                  // n x (1, 0, 0)
      {std::vector<Vec3d>(3, Vec3d{1, 0, 0}), {0, 0, 1}, {0, -1, 0}},  // n x (0, 1, 0)
      {std::vector<Vec3d>(3, Vec3d{0, 0, 0}), {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // These coordinates lie on one line: the determinant 1 * 2 - 2 * 1 is 0, so the texture gives
    // no direction.
    const auto [t, b] = _tangents(kTriangle, c.normals, {{0, 0}, {1, 1}, {2, 2}}, {0, 1, 2});
    expect_vec(t[0], c.tangent);
    expect_vec(b[0], c.bitangent);
  }
}

TEST(Tangents, ZeroNormalKeepsTheSumAndNoBitangent) {
  const auto [t, b] = _tangents(kTriangle, std::vector<Vec3d>(3, Vec3d{0, 0, 0}), {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2});
  expect_vec(t[1], {1, 0, 0});
  expect_vec(b[1], {0, 0, 0});
}

TEST(Tangents, UnusedVertexFallsBackAndBitangentKeepsTheNormalsLength) {
  std::vector<Vec3d> v = kTriangle;
  v.push_back({5, 5, 5});
  std::vector<Vec3d> n(4, Vec3d{0, 0, 2});
  const auto [t, b] = _tangents(v, n, {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, {0, 1, 2});
  // No triangle uses vertex 3; (0, 0, 2) x (1, 0, 0) = (0, 2, 0) is normalised for the tangent.
  expect_vec(t[3], {0, 1, 0});
  expect_vec(b[0], {0, 2, 0});
}

TEST(Tangents, RefusesBrokenInput) {
  EXPECT_THROW(_tangents(kTriangle, kUp, {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 7}), std::out_of_range);
  EXPECT_THROW(_tangents(kTriangle, kUp, {{0, 0}, {1, 0}, {0, 1}}, {0, 1}), std::invalid_argument);
  EXPECT_THROW(_tangents(kTriangle, {{0, 0, 1}}, {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2}), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel::engine::core
