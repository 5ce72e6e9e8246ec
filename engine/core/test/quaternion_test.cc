// Single-orientation functions, checked against the values their formulas give exactly.
#include "core/quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/command_errors.h"

namespace yarvel::engine::core {
namespace {

constexpr double pi = std::numbers::pi;

TEST(Quaternion, IdentityAndZeroGiveZeroAngles) {
  // Components are ordered x, y, z, w. The all-zero quaternion is no rotation, yet it must give
  // zero angles rather than NaN.
  for (const Quat& q : {Quat{0, 0, 0, 1}, Quat{0, 0, 0, 0}}) {
    EXPECT_EQ(_qyaw(q), 0.0);
    EXPECT_EQ(_qrpy(q), (Rpy{0.0, 0.0, 0.0}));
  }
  EXPECT_EQ(_qmul({0, 0, 0, 1}, {0, 0, 0, 1}), (Quat{0, 0, 0, 1}));
  EXPECT_EQ(_qmul({0, 0, 0, 0}, {0.1, 0.2, 0.3, 0.9}), (Quat{0, 0, 0, 0}));
  const Quat c = _qconj({0, 0, 0, 0});
  // Conjugation negates x, y and z, so zeros become -0.0, while w keeps its sign.
  EXPECT_TRUE(std::signbit(c[0]) && std::signbit(c[1]) && std::signbit(c[2]));
  EXPECT_FALSE(std::signbit(c[3]));
}

TEST(Quaternion, NonUnitInputKeepsThePlainFormula) {
  // With z = w = 1 the formula gives atan2(2, 1 - 2) = atan2(2, -1). Normalising first would give
  // a quarter turn instead.
  EXPECT_DOUBLE_EQ(_qyaw({0, 0, 1, 1}), std::atan2(2.0, -1.0));
}

TEST(Quaternion, PitchIsClampedNearStraightUp) {
  // Rounded up from the root of one half, so 2 * h * h is slightly above 1. Without the clamp asin
  // would return NaN, and the same excess makes the cosine terms slightly negative, which turns
  // roll and yaw into pi.
  const double h = 0.7071067811865476;
  const Rpy r = _qrpy({0, h, 0, h});
  EXPECT_EQ(r[1], pi / 2);
  EXPECT_EQ(r[0], pi);
  EXPECT_EQ(r[2], pi);
  const Rpy n = _qrpy({NAN, 0, 0, 1});
  EXPECT_TRUE(std::isnan(n[0]) && std::isnan(n[2]));
  // The clamp also turns a NaN sine into 1, so pitch is pi / 2 while roll and yaw stay NaN.
  EXPECT_EQ(n[1], pi / 2);
}

TEST(Quaternion, ExactValuesOfTurnsAndWraps) {
  EXPECT_EQ(_qz(pi), (Quat{0.0, 0.0, 1.0, 6.123233995736766e-17}));
  struct Case {
    double in, out;
  };
  // Both pi and -pi are kept as they are, so the range is closed at both ends. Multiples of pi
  // show the rounding of the double: 2 * pi gives a tiny negative value, not 0.
  for (const Case& c : {Case{pi, pi}, Case{-pi, -pi}, Case{3 * pi, 3.1415926535897927},
                        Case{2 * pi, -2.4492935982947064e-16}, Case{0.25, 0.25}})
    EXPECT_EQ(_wrap(c.in), c.out) << c.in;
  EXPECT_THROW(_wrap(INFINITY), InvalidRequest);
  EXPECT_THROW(_qz(-INFINITY), InvalidRequest);
  EXPECT_THROW(_rpy_to_quat(0, INFINITY, 0), InvalidRequest);
}

TEST(Quaternion, ProductsComposeAndInvert) {
  const Quat ab = _qmul(_qz(0.3), _qz(0.5));
  const Quat sum = _qz(0.8);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(ab[k], sum[k], 1e-15);
  const Quat q = _rpy_to_quat(0.2, -0.4, 1.1);
  const Quat one = _qmul(q, _qconj(q));
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(one[k], k == 3 ? 1.0 : 0.0, 1e-15);
  // a ⊗ b turns b about the world axis of a: a quarter turn about z takes x to y.
  const Quat tilt = _rpy_to_quat(0.0, 0.3, 0.0);
  const Rpy turned = _qrpy(_qmul(_qz(pi / 2), tilt));
  EXPECT_NEAR(turned[2], pi / 2, 1e-12);
  EXPECT_NEAR(turned[1], 0.3, 1e-12);
}

TEST(Quaternion, RollPitchYawRoundTrip) {
  // The pitches stay inside plus or minus pi / 2; beyond that, a different triple describing the
  // same orientation would come back.
  for (const Rpy& a : {Rpy{0.1, 0.2, 0.3}, Rpy{-3.0, 1.5, 3.1}, Rpy{2.5, -1.2, -2.9}}) {
    const Rpy b = _qrpy(_rpy_to_quat(a[0], a[1], a[2]));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-12);
  }
}

TEST(Quaternion, MatrixMapsBodyVectorsToWorld) {
  const Mat3f id = _quat_to_mat(0.0, 0.0, 0.0, 1.0);
  EXPECT_EQ(id, (Mat3f{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const double t = 0.7;
  const Mat3f r = _quat_to_mat(0.0, 0.0, std::sin(t / 2), std::cos(t / 2));
  // The matrix is stored row by row, so index 1 is row 0, column 1 and index 3 is row 1, column 0.
  EXPECT_NEAR(r[1], -std::sin(t), 1e-7);
  EXPECT_NEAR(r[3], std::sin(t), 1e-7);
}

}  // namespace
}  // namespace yarvel::engine::core
