#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

struct OrderCase {
  float a, b, min, max;
};

TEST(BuiltinScalarMath, MinMaxLetNumbersWinAndKeepTheFirstOfEquals) {
  const float nan_a = std::bit_cast<float>(0x7FC00001u), nan_b = std::bit_cast<float>(0x7FC00002u);
  const OrderCase cases[] = {
      {1.0f, kNaN, 1.0f, 1.0f},    {kNaN, 1.0f, 1.0f, 1.0f},     {0.0f, -0.0f, 0.0f, 0.0f},
      {-0.0f, 0.0f, -0.0f, -0.0f}, {nan_a, nan_b, nan_a, nan_a}, {-2.0f, 3.0f, -2.0f, 3.0f},
  };
  for (const OrderCase& c : cases) {
    float lo, hi;
    rz_builtin_min_float32_float32(c.a, c.b, &lo);
    rz_builtin_max_float32_float32(c.a, c.b, &hi);
    EXPECT_EQ(bits(lo), bits(c.min)) << c.a << " " << c.b;
    EXPECT_EQ(bits(hi), bits(c.max)) << c.a << " " << c.b;
  }
  // 16-bit floats return the chosen operand's pattern, NaN payload included.
  half h;
  rz_builtin_min_float16_float16(half::from_bits(0x7E01), half::from_bits(0x7E02), &h);
  EXPECT_EQ(h.u, 0x7E01);
  rz_builtin_max_float16_float16(half::from_bits(0x3C00), half::from_bits(0x7E02), &h);
  EXPECT_EQ(h.u, 0x3C00);
}

TEST(BuiltinScalarMath, VectorReductionsSkipNaN) {
  float r;
  vec3f a(kNaN, 2.0f, 1.0f);
  rz_builtin_min_vec3f(a, &r);
  EXPECT_EQ(r, 1.0f);
  vec2f b(1.0f, kNaN);
  rz_builtin_max_vec2f(b, &r);
  EXPECT_EQ(r, 1.0f);
  vec2f c(std::bit_cast<float>(0x7FC00005u), kNaN);
  rz_builtin_min_vec2f(c, &r);
  EXPECT_EQ(bits(r), 0x7FC00005u);
  vec3i d(4, -9, 7), e;
  vec3i f(5, -10, 6);
  rz_builtin_max_vec3i_vec3i(d, f, &e);
  EXPECT_EQ(e, vec3i(5, -9, 7));
}

TEST(BuiltinScalarMath, ClampAbsSignStepNonzero) {
  float f;
  rz_builtin_clamp_float32_float32_float32(kNaN, 0.0f, 1.0f, &f);
  EXPECT_EQ(f, 0.0f);
  rz_builtin_clamp_float32_float32_float32(5.0f, 3.0f, 1.0f, &f);
  EXPECT_EQ(f, 1.0f);
  uint8_t u8;
  rz_builtin_clamp_uint8_uint8_uint8(5, 3, 1, &u8);
  EXPECT_EQ(u8, 1);
  int8_t i8;
  rz_builtin_abs_int8(-128, &i8);
  EXPECT_EQ(i8, -128);
  int64_t i64;
  rz_builtin_abs_int64(std::numeric_limits<int64_t>::min(), &i64);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  rz_builtin_abs_float32(-0.0f, &f);
  EXPECT_EQ(bits(f), 0u);
  for (float x : {0.0f, -0.0f, kNaN}) {
    rz_builtin_sign_float32(x, &f);
    EXPECT_EQ(f, 1.0f) << x;
  }
  int32_t i32;
  rz_builtin_sign_int32(-2, &i32);
  EXPECT_EQ(i32, -1);
  uint32_t u32;
  rz_builtin_sign_uint32(0, &u32);
  EXPECT_EQ(u32, 1u);
  rz_builtin_step_float32(0.0f, &f);
  EXPECT_EQ(f, 0.0f);
  rz_builtin_step_float32(-0.5f, &f);
  EXPECT_EQ(f, 1.0f);
  rz_builtin_step_float32(kNaN, &f);
  EXPECT_EQ(f, 0.0f);
  rz_builtin_nonzero_float32(-0.0f, &f);
  EXPECT_EQ(f, 0.0f);
  rz_builtin_nonzero_float32(kNaN, &f);
  EXPECT_EQ(f, 1.0f);
  vec3h v(half(-1.0f), half(0.0f), half(2.0f)), s;
  rz_builtin_sign_vec3h(v, &s);
  EXPECT_EQ(s, vec3h(half(-1.0f), half(1.0f), half(1.0f)));
}

TEST(BuiltinScalarMath, BitCountUsesTheTypeWidth) {
  int32_t n;
  rz_builtin_bit_count_int8(-1, &n);
  EXPECT_EQ(n, 8);
  rz_builtin_bit_count_uint64(std::numeric_limits<uint64_t>::max(), &n);
  EXPECT_EQ(n, 64);
  rz_builtin_bit_count_int16(0x0101, &n);
  EXPECT_EQ(n, 2);
}

TEST(BuiltinScalarMath, InverseTrigonometryClampsItsArgument) {
  float f;
  rz_builtin_acos_float32(1.5f, &f);
  EXPECT_EQ(f, 0.0f);
  rz_builtin_acos_float32(kNaN, &f);
  EXPECT_FLOAT_EQ(f, 3.14159265f);
  rz_builtin_asin_float32(kNaN, &f);
  EXPECT_FLOAT_EQ(f, -1.5707963f);
  double d;
  rz_builtin_asin_float64(-3.0, &d);
  EXPECT_DOUBLE_EQ(d, -M_PI / 2);
}

TEST(BuiltinScalarMath, InverseErrorFunctions) {
  double d;
  rz_builtin_erfinv_float64(-0.0, &d);
  EXPECT_EQ(bits(d), 0u);
  rz_builtin_erfinv_float64(1.0, &d);
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  rz_builtin_erfinv_float64(1.0000001, &d);
  EXPECT_EQ(bits(d), 0x7FF8000000000000ull);
  rz_builtin_erfinv_float64(1.0 - 0x1p-53, &d);  // x + 1 rounds to 2
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  rz_builtin_erfcinv_float64(0.0, &d);
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  rz_builtin_erfcinv_float64(1.0, &d);
  EXPECT_EQ(d, 0.0);
  rz_builtin_erfcinv_float64(2.0, &d);
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  // Both ranges of the approximation invert erf.
  for (double x : {-0.999999, -0.97, -0.5, -0.01, 0.2, 0.75, 0.9, 0.9999}) {
    rz_builtin_erfinv_float64(x, &d);
    EXPECT_NEAR(std::erf(d), x, 1e-14) << x;
  }
  float f;
  rz_builtin_erfinv_float32(0.5f, &f);
  EXPECT_EQ(f, static_cast<float>(0.4769362762044699));
  rz_builtin_erfcinv_float32(1.5f, &f);
  EXPECT_FLOAT_EQ(f, -0.4769362762044699f);
}

TEST(BuiltinScalarMath, Rounding) {
  struct Case {
    float x, round, rint, frac;
  };
  const Case cases[] = {{2.5f, 3.0f, 2.0f, 0.5f},
                        {-2.5f, -3.0f, -2.0f, -0.5f},
                        {3.5f, 4.0f, 4.0f, 0.5f},
                        {-1.25f, -1.0f, -1.0f, -0.25f}};
  for (const Case& c : cases) {
    float r;
    rz_builtin_round_float32(c.x, &r);
    EXPECT_EQ(r, c.round) << c.x;
    rz_builtin_rint_float32(c.x, &r);
    EXPECT_EQ(r, c.rint) << c.x;
    rz_builtin_frac_float32(c.x, &r);
    EXPECT_EQ(r, c.frac) << c.x;
  }
  half h;
  rz_builtin_floor_float16(half(-1.5f), &h);
  EXPECT_EQ(float(h), -2.0f);
}

TEST(BuiltinScalarMath, DegreesRoundPerPrecision) {
  float f;
  rz_builtin_degrees_float32(1.0f, &f);
  EXPECT_EQ(f, static_cast<float>(57.29577951308232));
  bfloat16 b;
  rz_builtin_degrees_bfloat16(bfloat16(1.0f), &b);
  EXPECT_EQ(b.u, bfloat16(57.295780181884766f).u);
  double d;
  rz_builtin_radians_float64(180.0, &d);
  EXPECT_EQ(d, 180.0 * 0.017453292519943295);
}

TEST(BuiltinScalarMath, HalfFunctionsRoundThroughSingle) {
  half h;
  rz_builtin_sqrt_float16(half(2.0f), &h);
  EXPECT_EQ(h.u, half(std::sqrt(2.0f)).u);
  rz_builtin_copysign_float16_float16(half(3.0f), half(-0.0f), &h);
  EXPECT_EQ(h.u, half(-3.0f).u);
  bfloat16 b;
  rz_builtin_exp_bfloat16(bfloat16(1.0f), &b);
  EXPECT_EQ(b.u, bfloat16(std::exp(1.0f)).u);
  float f;
  rz_builtin_pow_float32_float32(2.0f, 10.0f, &f);
  EXPECT_EQ(f, 1024.0f);
  rz_builtin_atan2_float32_float32(1.0f, -1.0f, &f);
  EXPECT_FLOAT_EQ(f, 2.3561945f);
}

}  // namespace
}  // namespace rz
