#include "usd/gf.h"

#include <gtest/gtest.h>

#include <cmath>

namespace usd::gf {
namespace {

constexpr double kEps = 1e-9;

void expect_near(const Vec3d& a, const Vec3d& b, double eps = kEps) {
  EXPECT_LT((a - b).norm(), eps) << a.transpose() << " vs " << b.transpose();
}

TEST(GfMatrix4d, RowVectorConventionComposesLeftToRight) {
  // Scale, then rotate 90 degrees about Z, then translate: p * S * R * T.
  Matrix4d s = Matrix4d::from_scale(Vec3d(2, 2, 2));
  Matrix4d r = Matrix4d::from_rotation(Rotation(Vec3d(0, 0, 1), 90));
  Matrix4d t = Matrix4d::from_translate(Vec3d(10, 0, 0));
  Matrix4d m = s * r * t;
  expect_near(m.transform(Vec3d(1, 0, 0)), Vec3d(10, 2, 0));
  expect_near(m.extract_translation(), Vec3d(10, 0, 0));
  // The translation sits in the last row.
  EXPECT_DOUBLE_EQ(m(3, 0), 10.0);
  expect_near(m.transform_dir(Vec3d(1, 0, 0)), Vec3d(0, 2, 0));
}

TEST(GfMatrix4d, RemoveScaleShearKeepsRotationAndTranslation) {
  Rotation rot(Vec3d(1, 1, 0), 30);
  Matrix4d m = Matrix4d::from_scale(Vec3d(3, 0.5, 2)) * Matrix4d::from_rotation(rot) *
               Matrix4d::from_translate(Vec3d(1, 2, 3));
  Matrix4d clean = m.remove_scale_shear();
  Matrix4d expected = Matrix4d::from_rotation(rot) * Matrix4d::from_translate(Vec3d(1, 2, 3));
  EXPECT_LT((clean.eigen() - expected.eigen()).cwiseAbs().maxCoeff(), 1e-9);
  Quatd q = m.extract_rotation_quat();
  EXPECT_NEAR(std::abs(q.dot(rot.get_quat())), 1.0, 1e-9);
}

TEST(GfMatrix4d, FactorRebuildsTheMatrix) {
  Matrix4d m = Matrix4d::from_scale(Vec3d(1, 2, 3)) *
               Matrix4d::from_rotation(Rotation(Vec3d(0, 1, 0), 45)) *
               Matrix4d::from_translate(Vec3d(4, 5, 6));
  MatrixFactors f;
  ASSERT_TRUE(m.factor(f));
  Matrix4d s = Matrix4d::from_scale(f.s);
  Matrix4d rebuilt = f.r * s * f.r.get_transpose() * f.u * Matrix4d::from_translate(f.t);
  EXPECT_LT((rebuilt.eigen() - m.eigen()).cwiseAbs().maxCoeff(), 1e-9);
  expect_near(f.t, Vec3d(4, 5, 6));
  // A flat matrix cannot be factored.
  EXPECT_FALSE(Matrix4d::from_scale(Vec3d(1, 0, 1)).factor(f));
}

TEST(GfRotation, QuaternionRoundTripAndDirections) {
  Rotation r(Vec3d(0, 0, 2), 90);
  expect_near(r.axis(), Vec3d(0, 0, 1));
  expect_near(r.transform_dir(Vec3d(1, 0, 0)), Vec3d(0, 1, 0));
  Rotation back(r.get_quat());
  EXPECT_NEAR(back.angle(), 90, 1e-9);
  // Composition applies this rotation first, then the other.
  Rotation both = Rotation(Vec3d(0, 0, 1), 90) * Rotation(Vec3d(1, 0, 0), 90);
  expect_near(both.transform_dir(Vec3d(1, 0, 0)), Vec3d(0, 0, 1));
}

TEST(GfRange, EmptyUnionAndBoxes) {
  Range3d r;
  EXPECT_TRUE(r.is_empty());
  r.union_with(Vec3d(1, 1, 1));
  r.union_with(Vec3d(-1, 0, 2));
  EXPECT_FALSE(r.is_empty());
  expect_near(r.min(), Vec3d(-1, 0, 1));
  expect_near(r.max(), Vec3d(1, 1, 2));
  BBox3d box(Range3d(Vec3d(-1, -1, -1), Vec3d(1, 1, 1)),
             Matrix4d::from_rotation(Rotation(Vec3d(0, 0, 1), 45)));
  Range3d aligned = box.compute_aligned_range();
  EXPECT_NEAR(aligned.max().x(), std::sqrt(2.0), 1e-9);
  EXPECT_NEAR(aligned.max().z(), 1.0, 1e-9);
  EXPECT_TRUE(BBox3d::combine(BBox3d(), box).compute_aligned_range() == aligned);
}

TEST(GfHalf, ConversionsRoundToNearestAndKeepSpecials) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {{0.5f, 0.5f},
                        {1.0f, 1.0f},
                        {-2.0f, -2.0f},
                        {65504.0f, 65504.0f},
                        {1e6f, INFINITY},
                        {0.1f, 0.0999755859375f},
                        {5.96046448e-8f, 5.96046448e-8f},
                        {1e-9f, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(half_to_float(float_to_half(c.in)), c.out) << c.in;
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(NAN))));
}

}  // namespace
}  // namespace usd::gf
