#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BuiltinArithmetic, IntegersWrapAtTheirWidth) {
  int8_t i8;
  rz_builtin_add_int8_int8(100, 100, &i8);
  EXPECT_EQ(i8, -56);
  uint32_t u32;
  rz_builtin_sub_uint32_uint32(0, 1, &u32);
  EXPECT_EQ(u32, 4294967295u);
  int16_t i16;
  rz_builtin_mul_int16_int16(300, 300, &i16);
  EXPECT_EQ(i16, 24464);
  int64_t i64;
  rz_builtin_neg_int64(std::numeric_limits<int64_t>::min(), &i64);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  uint8_t u8;
  rz_builtin_neg_uint8(3, &u8);
  EXPECT_EQ(u8, 253);
}

TEST(BuiltinArithmetic, IntegerDivisionModuloAndFloorDivision) {
  struct Case {
    int32_t a, b, div, mod, floordiv;
  };
  const Case cases[] = {
      {-7, 2, -3, -1, -4},
      {7, -2, -3, 1, -4},
      {-6, 2, -3, 0, -3},
      {5, 0, 0, 5, 0},
      {-5, 0, 0, -5, -1},
      {std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::min(), 0,
       std::numeric_limits<int32_t>::min()}};
  for (const Case& c : cases) {
    int32_t d, m, f;
    rz_builtin_div_int32_int32(c.a, c.b, &d);
    rz_builtin_mod_int32_int32(c.a, c.b, &m);
    rz_builtin_floordiv_int32_int32(c.a, c.b, &f);
    EXPECT_EQ(d, c.div) << c.a << " / " << c.b;
    EXPECT_EQ(m, c.mod) << c.a << " % " << c.b;
    EXPECT_EQ(f, c.floordiv) << c.a << " // " << c.b;
  }
  uint8_t u8;
  rz_builtin_div_uint8_uint8(200, 0, &u8);
  EXPECT_EQ(u8, 0);
  int8_t i8;
  rz_builtin_div_int8_int8(-128, -1, &i8);
  EXPECT_EQ(i8, -128);
  vec2i a(7, -7), b(0, 3), m;
  rz_builtin_mod_vec2i_vec2i(a, b, &m);
  EXPECT_EQ(m, vec2i(7, -1));
}

TEST(BuiltinArithmetic, FloatingRules) {
  float f;
  rz_builtin_mod_float32_float32(-7.5f, 2.0f, &f);
  EXPECT_EQ(f, -1.5f);
  rz_builtin_mod_float32_float32(7.5f, -2.0f, &f);
  EXPECT_EQ(f, 1.5f);
  rz_builtin_mod_float32_float32(5.0f, 0.0f, &f);
  EXPECT_TRUE(std::isnan(f));
  rz_builtin_mod_float32_float32(5.0f, kInf, &f);
  EXPECT_EQ(f, 5.0f);
  rz_builtin_floordiv_float32_float32(-7.0f, 2.0f, &f);
  EXPECT_EQ(f, -4.0f);
  rz_builtin_floordiv_float32_float32(1.0f, 0.0f, &f);
  EXPECT_EQ(f, kInf);
  // Scalar negation is 0 - x; composite negation flips the sign bit.
  rz_builtin_neg_float32(0.0f, &f);
  EXPECT_EQ(std::bit_cast<uint32_t>(f), 0u);
  rz_builtin_neg_float32(-0.0f, &f);
  EXPECT_EQ(std::bit_cast<uint32_t>(f), 0u);
  vec3f v(0.0f, -0.0f, 1.0f), n;
  rz_builtin_neg_vec3f(v, &n);
  EXPECT_TRUE(std::signbit(n[0]));
  EXPECT_FALSE(std::signbit(n[1]));
  EXPECT_EQ(n[2], -1.0f);
  const float nan = std::bit_cast<float>(0x7FC0BEEFu);
  rz_builtin_pos_float32(nan, &f);
  EXPECT_EQ(std::bit_cast<uint32_t>(f), 0x7FC0BEEFu);
  half h;
  rz_builtin_neg_float16(half(0.0f), &h);
  EXPECT_EQ(h.u, 0);
}

TEST(BuiltinArithmetic, SixteenBitFloatsRoundEveryOperation) {
  half h;
  rz_builtin_add_float16_float16(half(2048.0f), half(1.0f), &h);
  EXPECT_EQ(float(h), 2048.0f);
  rz_builtin_add_float16_float16(half(2048.0f), half(3.0f), &h);
  EXPECT_EQ(float(h), 2052.0f);
  rz_builtin_floordiv_float16_float16(half(3.001953125f), half(1.0009765625f), &h);
  EXPECT_EQ(float(h), 3.0f);
  rz_builtin_mul_float16_float16(half(300.0f), half(300.0f), &h);
  EXPECT_EQ(h.u, 0x7C00);  // beyond the half range
  bfloat16 b;
  rz_builtin_add_bfloat16_bfloat16(bfloat16(1.0f), bfloat16(0x1p-8f), &b);
  EXPECT_EQ(float(b), 1.0f);
  rz_builtin_floordiv_bfloat16_bfloat16(bfloat16(3.015625f), bfloat16(1.0078125f), &b);
  EXPECT_EQ(float(b), 3.0f);
  rz_builtin_mod_float16_float16(half(7.5f), half(2.0f), &h);
  EXPECT_EQ(float(h), 1.5f);
}

TEST(BuiltinArithmetic, CompositesWorkElementByElement) {
  vec2f v(1, 4), r;
  rz_builtin_div_float32_vec2f(2.0f, v, &r);
  EXPECT_EQ(r, vec2f(2, 0.5f));
  rz_builtin_div_vec2f_float32(v, 2.0f, &r);
  EXPECT_EQ(r, vec2f(0.5f, 2));
  vec3i vi(9, -9, 4), ri;
  rz_builtin_div_vec3i_int32(vi, 2, &ri);
  EXPECT_EQ(ri, vec3i(4, -4, 2));
  transformf t(vec3f(1, 2, 3), quatf(0, 0, 0, 1)), t2;
  rz_builtin_mul_transformf_float32(t, 2.0f, &t2);
  EXPECT_EQ(t2, transformf(vec3f(2, 4, 6), quatf(0, 0, 0, 2)));
  rz_builtin_add_transformf_transformf(t, t, &t2);
  EXPECT_EQ(t2.q, quatf(0, 0, 0, 2));
  quatd q(1, 2, 3, 4), qd;
  rz_builtin_div_float64_quatd(12.0, q, &qd);
  EXPECT_EQ(qd, quatd(12, 6, 4, 3));
  spatial_matrixd a, b, s;
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned j = 0; j < 6; ++j) {
      a(i, j) = i * 6 + j;
      b(i, j) = 100.0;
    }
  rz_builtin_sub_spatial_matrixd_spatial_matrixd(a, b, &s);
  EXPECT_EQ(s(5, 4), 34.0 - 100.0);
  mat22h mh(half(1.0f), half(2.0f), half(3.0f), half(4.0f)), nh;
  rz_builtin_neg_mat22h(mh, &nh);
  EXPECT_EQ(nh(1, 0).u, half(-3.0f).u);
}

TEST(BuiltinBitwise, ShiftsWidenNarrowIntegers) {
  int8_t i8;
  rz_builtin_lshift_int8_int8(1, 7, &i8);
  EXPECT_EQ(i8, -128);
  rz_builtin_lshift_int8_int8(1, 8, &i8);
  EXPECT_EQ(i8, 0);
  rz_builtin_rshift_int8_int8(-128, 7, &i8);
  EXPECT_EQ(i8, -1);
  rz_builtin_rshift_int8_int8(-128, 10, &i8);
  EXPECT_EQ(i8, -1);
  uint8_t u8;
  rz_builtin_rshift_uint8_uint8(200, 3, &u8);
  EXPECT_EQ(u8, 25);
  rz_builtin_invert_uint8(0, &u8);
  EXPECT_EQ(u8, 255);
  int32_t i32;
  rz_builtin_rshift_int32_int32(-8, 1, &i32);
  EXPECT_EQ(i32, -4);
  rz_builtin_invert_int32(0, &i32);
  EXPECT_EQ(i32, -1);
  vec2ub a(0xF0, 0x0F), b(0xFF, 0xFF), x;
  rz_builtin_bit_xor_vec2ub_vec2ub(a, b, &x);
  EXPECT_EQ(x, vec2ub(0x0F, 0xF0));
  vec3l v(1, 1, 1), counts(1, 2, 63), s;
  rz_builtin_lshift_vec3l_vec3l(v, counts, &s);
  EXPECT_EQ(s, vec3l(2, 4, std::numeric_limits<int64_t>::min()));
  bool r;
  rz_builtin_unot_int64(int64_t{1} << 32, &r);
  EXPECT_FALSE(r);
  rz_builtin_unot_int64(0, &r);
  EXPECT_TRUE(r);
  rz_builtin_unot_bool(true, &r);
  EXPECT_FALSE(r);
}

TEST(BuiltinLaunch, BlockDimAndShapeExtents) {
  int32_t n;
  rz_builtin_block_dim(&n);
  EXPECT_EQ(n, 256);
  const shape_t shape{{5, 7, 0, 0}};
  rz_builtin_extract_shape_t_int32(shape, 1, &n);
  EXPECT_EQ(n, 7);
  rz_builtin_extract_shape_t_int32(shape, 2, &n);
  EXPECT_EQ(n, 0);
  rz_builtin_extract_shape_t_int32(shape, 9, &n);
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace rz
