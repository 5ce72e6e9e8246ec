#include "ruzu/native/value_types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ruzu/native/float16_conversions.h"

namespace rz {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

struct HalfCase {
  float x;
  uint16_t expected;
};

TEST(Float16Conversions, FloatToHalfRoundsTiesAwayFromZero) {
  const HalfCase cases[] = {
      {1.0f, 0x3C00},
      {1.0f + 0x1p-11f, 0x3C01},  // a tie: away from zero, not to even
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {from_bits(0x7FC00001u), 0x7E00},
      {from_bits(0x7F800001u), 0x7E00},
      {from_bits(0xFFC00000u), 0xFE00},
      {-0.0f, 0x8000},
      {0x1p-25f, 0x0001},
      {0x1p-26f, 0x0000},
      {0x1p-14f, 0x0400},
      {-2.0f, 0xC000},
  };
  for (const HalfCase& c : cases)
    EXPECT_EQ(rz_float_to_half_bits(c.x), c.expected) << std::hexfloat << c.x;
}

TEST(Float16Conversions, HalfToFloatIsExact) {
  EXPECT_EQ(rz_half_bits_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(bits(rz_half_bits_to_float(0x8000)), 0x80000000u);
  EXPECT_EQ(bits(rz_half_bits_to_float(0x7C01)), 0x7F802000u);
  EXPECT_EQ(bits(rz_half_bits_to_float(0xFC00)), 0xFF800000u);
  EXPECT_EQ(rz_half_bits_to_float(0x7BFF), 65504.0f);
  EXPECT_EQ(rz_half_bits_to_float(0x03FF), 1023.0f * 0x1p-24f);
  // Every finite pattern survives the round trip.
  for (uint32_t h = 0; h < 0x10000u; ++h) {
    if ((h & 0x7C00u) == 0x7C00u) continue;
    ASSERT_EQ(rz_float_to_half_bits(rz_half_bits_to_float(static_cast<uint16_t>(h))), h);
  }
}

TEST(Float16Conversions, Bfloat16NarrowingRule) {
  const std::pair<uint32_t, uint16_t> cases[] = {
      {0x3F808000u, 0x3F80},                         // tie, even below
      {0x3F818000u, 0x3F82},                         // tie, even above
      {0x3F808001u, 0x3F81}, {0x7F800001u, 0x7FC0},  // NaN whose kept payload would be zero
      {0x7F800000u, 0x7F80}, {0x7F7FFFFFu, 0x7F80},  // largest finite rounds into infinity
      {0xFFC12345u, 0xFFC1}, {0x80000000u, 0x8000},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(rz_float_to_bfloat16_bits(from_bits(in)), out) << std::hex << in;
  EXPECT_EQ(bits(rz_bfloat16_bits_to_float(0x3F81)), 0x3F810000u);
}

TEST(Float16Arithmetic, HalfRoundsEachOperationToNearestEven) {
  const half a(2048.0f), b(1.0f);
  EXPECT_EQ((a + b).u, half(2048.0f).u);              // the exact 2049 is a tie: to even
  EXPECT_EQ(rz_float_to_half_bits(2049.0f), 0x6801);  // the exported conversion goes away
  EXPECT_EQ((a + half(3.0f)).u, half(2052.0f).u);
  EXPECT_EQ(half(1.0f + 0x1p-11f).u, 0x3C00);
  EXPECT_EQ(half(65520.0f).u, 0x7C00);
  EXPECT_EQ(half(65519.0f).u, 0x7BFF);
  EXPECT_EQ(half(0x1p-25f).u, 0x0000);  // a tie with zero, to even
  EXPECT_EQ(half(0x1.8p-25f).u, 0x0001);
  EXPECT_EQ(half(3.0f * 0x1p-25f).u, 0x0002);  // 1.5 subnormal steps, to even
  EXPECT_EQ((-half(0.0f)).u, 0x8000);
  // A chain rounds after every step: a sum of 2048 and two ones stays 2048.
  vec3h v(2048.0f, 1.0f, 1.0f);
  EXPECT_EQ(float(dot(v, vec3h(1.0f, 1.0f, 1.0f))), 2048.0f);
}

TEST(Float16Arithmetic, HalfRoundingOfEveryMidpointGoesToEven) {
  // Midpoints between neighbouring binary16 values are exact in binary32; just above or below
  // them the nearer neighbour wins.
  for (uint16_t h = 0; h < 0x7BFF; ++h) {
    const float lo = half_bits_to_float(h), hi = half_bits_to_float(static_cast<uint16_t>(h + 1));
    const float mid = (lo + hi) * 0.5f;
    const uint16_t even = (h & 1u) ? static_cast<uint16_t>(h + 1) : h;
    ASSERT_EQ(half(mid).u, even) << std::hex << h;
    ASSERT_EQ(half(std::nextafter(mid, 0.0f)).u, h) << std::hex << h;
    ASSERT_EQ(half(std::nextafter(mid, 1e9f)).u, h + 1) << std::hex << h;
    ASSERT_EQ(half(-mid).u, even | 0x8000u) << std::hex << h;
  }
}

TEST(Float16Arithmetic, Bfloat16NarrowsEachOperation) {
  const bfloat16 one(1.0f), tiny(0x1p-8f);
  EXPECT_EQ((one + tiny).u, one.u);
  EXPECT_EQ(float(bfloat16(3.0f) * bfloat16(0.5f)), 1.5f);
}

TEST(ValueTypes, LayoutsAreContiguousAndUnpadded) {
  static_assert(sizeof(transformf) == 28 && sizeof(spatial_matrixd) == 288 && sizeof(vec4ub) == 4 &&
                sizeof(mat22h) == 8 && sizeof(spatial_vectorh) == 12);
  transformf t(vec3f(1.0f, 2.0f, 3.0f), quatf(4.0f, 5.0f, 6.0f, 7.0f));
  float raw[7];
  std::memcpy(raw, &t, sizeof(raw));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(raw[i], float(i + 1));
  EXPECT_EQ(offsetof(transformf, q), 12u);

  mat33d m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  double flat[9];
  std::memcpy(flat, &m, sizeof(flat));
  EXPECT_EQ(flat[1 * 3 + 2], 6.0);  // element (1, 2) at i*C + j
}

TEST(ValueTypes, IntegerArithmeticWrapsAtTheElementWidth) {
  EXPECT_EQ(add<int8>(100, 100), -56);
  EXPECT_EQ(mul<int16>(300, 300), 24464);
  EXPECT_EQ(sub<uint32>(0, 1), 4294967295u);
  EXPECT_EQ(mul<uint16>(65535, 65535), 1);
  EXPECT_EQ(div<int8>(-128, -1), -128);
  EXPECT_EQ(div<int32>(5, 0), 0);
  EXPECT_EQ(dot(vec4b(100, 100, 0, 0), vec4b(2, 1, 0, 0)), 44);
  EXPECT_EQ(length_sq(vec2ub(16, 0)), 0);
}

TEST(ValueTypes, VectorProductsAndNorms) {
  EXPECT_EQ(cross(vec3i(1, 0, 0), vec3i(0, 1, 0)), vec3i(0, 0, 1));
  EXPECT_EQ(length(vec3f(3.0f, 4.0f, 0.0f)), 5.0f);
  EXPECT_EQ(normalize(vec2d(0.0, 0.0)), vec2d(0.0, 0.0));
  EXPECT_EQ(normalize(vec2f(std::nanf(""), 1.0f)), vec2f(0.0f, 0.0f));
  // Four-component dots start from +0, shorter ones from the first product.
  EXPECT_FALSE(std::signbit(dot(vec4f(-0.0f, -0.0f, -0.0f, -0.0f), vec4f(1, 1, 1, 1))));
  EXPECT_TRUE(std::signbit(dot(vec3f(-0.0f, -0.0f, -0.0f), vec3f(1, 1, 1))));
  EXPECT_EQ(min(vec3f(std::nanf(""), 2.0f, 1.0f)), 1.0f);
  EXPECT_TRUE(std::signbit(min(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(min(0.0f, -0.0f)));
  const vec3f n = -vec3f(0.0f, -0.0f, 1.0f);
  EXPECT_TRUE(std::signbit(n[0]));
  EXPECT_FALSE(std::signbit(n[1]));
}

TEST(ValueTypes, MatrixProductsAndInverse) {
  const mat22f a(1, 2, 3, 4);
  EXPECT_EQ(a * vec2f(5, 6), vec2f(17, 39));
  EXPECT_EQ(vec2f(5, 6) * a, vec2f(23, 34));
  EXPECT_EQ(a * mat22f(5, 6, 7, 8), mat22f(19, 22, 43, 50));
  EXPECT_EQ(inverse(mat22f(2, 0, 0, 4)), mat22f(0.5f, 0, 0, 0.25f));
  EXPECT_EQ(inverse(mat22f(1, 2, 2, 4)), mat22f());

  const float nan = std::nanf("");
  const mat33f with_nan(1, 0, 0, 0, nan, 0, 0, 0, 1);
  EXPECT_TRUE(std::isnan(determinant(with_nan)));
  EXPECT_TRUE(std::isnan(inverse(with_nan)(0, 0)));
  EXPECT_EQ(inverse(mat44f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, nan, 0, 0, 0, 0, 1)), mat44f());

  const mat44d m(2, 1, 0, 3, 1, 3, 1, 0, 0, 1, 4, 1, 2, 0, 1, 5);
  const mat44d p = m * inverse(m);
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned j = 0; j < 4; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);
  const mat44f f(2, 1, 0, 3, 1, 3, 1, 0, 0, 1, 4, 1, 2, 0, 1, 5);
  EXPECT_FLOAT_EQ(determinant(f), float(determinant(m)));
  EXPECT_EQ(determinant(mat44f(1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 2, 5, 1, 1, 1)), 0.0f);
  EXPECT_EQ(determinant(mat44h::identity()), half(1.0f));
}

TEST(ValueTypes, QuaternionAndTransformRoundTrips) {
  const vec3d axis = normalize(vec3d(1.0, -2.0, 0.5));
  const quatd q = quat_from_axis_angle(axis, 1.2);
  vec3d back_axis;
  double back_angle;
  quat_to_axis_angle(q, back_axis, back_angle);
  EXPECT_NEAR(back_angle, 1.2, 1e-12);
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(back_axis[i], axis[i], 1e-12);

  const quatd from_matrix = quat_from_matrix(quat_to_matrix(q));
  EXPECT_NEAR(std::fabs(dot(from_matrix, q)), 1.0, 1e-12);

  const vec3d v(0.3, 0.7, -1.1);
  const vec3d r = quat_rotate_inv(q, quat_rotate(q, v));
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(r[i], v[i], 1e-12);
  EXPECT_EQ(quat_rotate(quatf(0, 0, 0, 2), vec3f(1, 0, 0)), vec3f(7, 0, 0));

  const transformd t(vec3d(1, 2, 3), q);
  const transformd id = transform_multiply(t, transform_inverse(t));
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(id.p[i], 0.0, 1e-12);
  EXPECT_NEAR(id.q.w, 1.0, 1e-12);
  const transformf a(vec3f(1, 2, 3), quatf(0, 0, 1, 0)), b(vec3f(1, 0, 0), quatf(0, 0, 1, 0));
  const transformf ab = a * b;
  EXPECT_EQ(ab.p, vec3f(0, 2, 3));
  EXPECT_EQ(ab.q, quatf(0, 0, 0, -1));
}

TEST(ValueTypes, SpatialCross) {
  const spatial_vectorf a(1, 0, 0, 0, 0, 0), b(0, 0, 0, 0, 1, 0);
  EXPECT_EQ(spatial_cross_dual(a, b), spatial_vectorf(0, 0, 0, 0, 0, 1));
  EXPECT_EQ(spatial_cross(b, b), spatial_vectorf());
}

}  // namespace
}  // namespace rz
