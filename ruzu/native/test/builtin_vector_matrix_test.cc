#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BuiltinClassification, CompositesAndSixteenBitPatterns) {
  bool nan, inf, finite;
  vec3f mixed(1.0f, kNaN, kInf), plain(1.0f, 2.0f, 3.0f);
  rz_builtin_isnan_vec3f(mixed, &nan);
  rz_builtin_isinf_vec3f(mixed, &inf);
  rz_builtin_isfinite_vec3f(mixed, &finite);
  EXPECT_TRUE(nan && inf && !finite);
  rz_builtin_isnan_vec3f(plain, &nan);
  rz_builtin_isinf_vec3f(plain, &inf);
  rz_builtin_isfinite_vec3f(plain, &finite);
  EXPECT_TRUE(!nan && !inf && finite);
  rz_builtin_isfinite_float16(half::from_bits(0x7BFF), &finite);
  EXPECT_TRUE(finite);
  rz_builtin_isfinite_float16(half::from_bits(0x7C00), &finite);
  EXPECT_FALSE(finite);
  rz_builtin_isinf_bfloat16(bfloat16::from_bits(0xFF80), &inf);
  EXPECT_TRUE(inf);
  mat44d m = mat44d::identity();
  m(3, 2) = std::nan("");
  rz_builtin_isnan_mat44d(m, &nan);
  EXPECT_TRUE(nan);
  // A bool result is exactly one byte.
  uint8_t slots[2] = {0xAA, 0xAA};
  rz_builtin_isnan_float32(kNaN, reinterpret_cast<bool*>(&slots[0]));
  EXPECT_EQ(slots[0], 1);
  EXPECT_EQ(slots[1], 0xAA);
}

TEST(BuiltinProducts, DotAccumulationAndWrapAround) {
  int8_t i8;
  vec4b a(100, 100, 0, 0), b(2, 1, 0, 0);
  rz_builtin_dot_vec4b_vec4b(a, b, &i8);
  EXPECT_EQ(i8, 44);
  float f;
  vec4f nz4(-0.0f, -0.0f, -0.0f, -0.0f), ones4(1, 1, 1, 1);
  rz_builtin_dot_vec4f_vec4f(nz4, ones4, &f);
  EXPECT_FALSE(std::signbit(f));
  vec3f nz3(-0.0f, -0.0f, -0.0f), ones3(1, 1, 1);
  rz_builtin_dot_vec3f_vec3f(nz3, ones3, &f);
  EXPECT_TRUE(std::signbit(f));
  uint8_t u8;
  vec2ub v(16, 0);
  rz_builtin_length_sq_vec2ub(v, &u8);
  EXPECT_EQ(u8, 0);
  mat22f p(1, 2, 3, 4), q(5, 6, 7, 8);
  rz_builtin_ddot_mat22f_mat22f(p, q, &f);
  EXPECT_EQ(f, 70.0f);
}

TEST(BuiltinProducts, ArgExtremes) {
  struct Case {
    vec4f v;
    int32_t argmin, argmax;
  };
  const Case cases[] = {{vec4f(3, 1, 1, 5), 1, 3},
                        {vec4f(kNaN, 5, 2, kNaN), 2, 1},
                        {vec4f(kNaN, kNaN, kNaN, kNaN), 0, 0},
                        {vec4f(2, 7, 7, 1), 3, 1}};
  for (const Case& c : cases) {
    int32_t lo, hi;
    vec4f v = c.v;
    rz_builtin_argmin_vec4f(v, &lo);
    rz_builtin_argmax_vec4f(v, &hi);
    EXPECT_EQ(lo, c.argmin);
    EXPECT_EQ(hi, c.argmax);
  }
  int32_t i;
  vec3ui u(7, 4294967295u, 0);
  rz_builtin_argmax_vec3ui(u, &i);
  EXPECT_EQ(i, 1);
}

TEST(BuiltinProducts, CrossSkewOuterNormalize) {
  vec3i x(1, 0, 0), y(0, 1, 0), z;
  rz_builtin_cross_vec3i_vec3i(x, y, &z);
  EXPECT_EQ(z, vec3i(0, 0, 1));
  vec3f v(0.0f, 2.0f, 3.0f);
  mat33f s;
  rz_builtin_skew_vec3f(v, &s);
  EXPECT_EQ(s, mat33f(0, -3, 2, 3, 0, -0.0f, -2, 0, 0));
  EXPECT_TRUE(std::signbit(s(1, 2)));  // -v[0] of a zero component
  EXPECT_FALSE(std::signbit(s(0, 0)));
  vec2d a(1, 2), b(3, 4);
  mat22d o;
  rz_builtin_outer_vec2d_vec2d(a, b, &o);
  EXPECT_EQ(o, mat22d(3, 4, 6, 8));

  vec3f zero, n;
  rz_builtin_normalize_vec3f(zero, &n);
  EXPECT_EQ(n, vec3f());
  vec3f with_nan(kNaN, 1, 1);
  rz_builtin_normalize_vec3f(with_nan, &n);
  EXPECT_EQ(n, vec3f());
  quatf zq(0, 0, 0, 0), nq;
  rz_builtin_normalize_quatf(zq, &nq);
  EXPECT_EQ(nq, quatf(0, 0, 0, 1));
  vec3h h(half(3.0f), half(0.0f), half(4.0f));
  half len;
  rz_builtin_length_vec3h(h, &len);
  EXPECT_EQ(float(len), 5.0f);
}

TEST(BuiltinMatrix, InverseAndDeterminant) {
  mat22f m(2, 0, 0, 4), r;
  rz_builtin_inverse_mat22f(m, &r);
  EXPECT_EQ(r, mat22f(0.5f, 0, 0, 0.25f));
  mat22f singular(1, 2, 2, 4);
  rz_builtin_inverse_mat22f(singular, &r);
  EXPECT_EQ(r, mat22f());

  mat33f zero_row(1, 2, 3, 0, 0, 0, 4, 5, 6), r3;
  rz_builtin_inverse_mat33f(zero_row, &r3);
  EXPECT_EQ(r3, mat33f());
  mat33f with_nan = mat33f::identity();
  with_nan(1, 1) = kNaN;
  float det;
  rz_builtin_determinant_mat33f(with_nan, &det);
  EXPECT_TRUE(std::isnan(det));
  rz_builtin_inverse_mat33f(with_nan, &r3);
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(r3(i, j)));
  mat22f nan2(1, 0, 0, kNaN);
  rz_builtin_inverse_mat22f(nan2, &r);
  EXPECT_EQ(r, mat22f());

  mat44f equal_rows(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 2, 0, 1, 3), r4;
  rz_builtin_determinant_mat44f(equal_rows, &det);
  EXPECT_EQ(det, 0.0f);
  rz_builtin_inverse_mat44f(equal_rows, &r4);
  EXPECT_EQ(r4, mat44f());
  mat44f id = mat44f::identity();
  rz_builtin_inverse_mat44f(id, &r4);
  EXPECT_EQ(r4, id);

  // A general 4x4 against its closed-form inverse.
  mat44d g(1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1), gi;
  rz_builtin_inverse_mat44d(g, &gi);
  EXPECT_EQ(gi, mat44d(1, -1, 1, -1, 0, 1, -1, 1, 0, 0, 1, -1, 0, 0, 0, 1));
  double dd;
  mat33d m3(2, -1, 0, -1, 2, -1, 0, -1, 2), i3;
  rz_builtin_determinant_mat33d(m3, &dd);
  EXPECT_DOUBLE_EQ(dd, 4.0);
  rz_builtin_inverse_mat33d(m3, &i3);
  const mat33d expected(0.75, 0.5, 0.25, 0.5, 1.0, 0.5, 0.25, 0.5, 0.75);
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(i3(i, j), expected(i, j));
}

TEST(BuiltinMatrix, TransposeMovesSpatialElementsBitForBit) {
  spatial_matrixf m, t;
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned j = 0; j < 6; ++j) m(i, j) = float(10 * i + j);
  m(1, 4) = std::bit_cast<float>(0x7FC12345u);
  rz_builtin_transpose_spatial_matrixf(m, &t);
  EXPECT_EQ(std::bit_cast<uint32_t>(t(4, 1)), 0x7FC12345u);
  EXPECT_EQ(t(5, 0), 5.0f);
}

TEST(BuiltinElementwise, TraceDiagonalsAndComponentQuotients) {
  mat33h h;
  h(0, 0) = half(2048.0f);
  h(1, 1) = half(1.0f);
  h(2, 2) = half(1.0f);
  half tr;
  rz_builtin_trace_mat33h(h, &tr);
  EXPECT_EQ(float(tr), 2048.0f);
  vec2f d(-0.0f, 1.0f);
  mat22f dm;
  rz_builtin_diag_vec2f(d, &dm);
  EXPECT_TRUE(std::signbit(dm(0, 0)));
  EXPECT_EQ(std::bit_cast<uint32_t>(dm(0, 1)), 0u);
  vec2f back;
  rz_builtin_get_diag_mat22f(dm, &back);
  EXPECT_TRUE(std::signbit(back[0]));

  vec3i a(7, -7, 5), b(2, 2, 0), q;
  rz_builtin_cw_div_vec3i_vec3i(a, b, &q);
  EXPECT_EQ(q, vec3i(3, -3, 0));
  vec2b c(-128, 100), e(-1, 3), qb;
  rz_builtin_cw_div_vec2b_vec2b(c, e, &qb);
  EXPECT_EQ(qb, vec2b(-128, 33));
  vec4ul f(5, 0, 7, 9), g(0, 0, 2, 10), qu;
  rz_builtin_cw_div_vec4ul_vec4ul(f, g, &qu);
  EXPECT_EQ(qu, vec4ul(0, 0, 3, 0));
  vec2ub m1(200, 16), m2(2, 16), p;
  rz_builtin_cw_mul_vec2ub_vec2ub(m1, m2, &p);
  EXPECT_EQ(p, vec2ub(144, 0));
  vec3f n(1, -1, 0), z(-0.0f, 0, 0), r;
  rz_builtin_cw_div_vec3f_vec3f(n, z, &r);
  EXPECT_EQ(r[0], -kInf);
  EXPECT_EQ(r[1], -kInf);
  EXPECT_TRUE(std::isnan(r[2]));
}

TEST(BuiltinInterpolation, LerpRoundingDiffersBetweenScalarAndVector) {
  const float tenth = 0.1f;
  float s;
  rz_builtin_lerp_float32_float32_float32(tenth, tenth, tenth, &s);
  EXPECT_EQ(s, tenth);
  vec2f a(tenth, tenth), r;
  rz_builtin_lerp_vec2f_vec2f_float32(a, a, tenth, &r);
  EXPECT_EQ(r[0], 0.099999994f);
  rz_builtin_lerp_float32_float32_float32(0.0f, 10.0f, 2.0f, &s);
  EXPECT_EQ(s, 20.0f);
  rz_builtin_lerp_float32_float32_float32(1.0f, kInf, 0.0f, &s);
  EXPECT_TRUE(std::isnan(s));
  quatf q0(0, 0, 0, 1), q1(0, 0, 1, 0), qm;
  rz_builtin_lerp_quatf_quatf_float32(q0, q1, 0.5f, &qm);
  EXPECT_EQ(qm, quatf(0, 0, 0.5f, 0.5f));
  transformd t0, t1(vec3d(2, 4, 6), quatd(0, 0, 0, 3)), tm;
  rz_builtin_lerp_transformd_transformd_float64(t0, t1, 0.5, &tm);
  EXPECT_EQ(tm, transformd(vec3d(1, 2, 3), quatd(0, 0, 0, 2)));
}

TEST(BuiltinInterpolation, Smoothstep) {
  struct Case {
    float e0, e1, x, expected;
  };
  const Case cases[] = {{0, 1, 0.5f, 0.5f}, {0, 1, 2, 1}, {0, 1, -1, 0},           {1, 1, 1, 0},
                        {1, 1, 2, 1},       {1, 1, 0, 0}, {1, 0, 0.25f, 0.84375f}, {0, 1, kNaN, 0}};
  for (const Case& c : cases) {
    float r;
    rz_builtin_smoothstep_float32_float32_float32(c.e0, c.e1, c.x, &r);
    EXPECT_EQ(r, c.expected) << c.e0 << " " << c.e1 << " " << c.x;
  }
  bfloat16 b;
  rz_builtin_smoothstep_bfloat16_bfloat16_bfloat16(bfloat16(0.0f), bfloat16(1.0f), bfloat16(0.5f),
                                                   &b);
  EXPECT_EQ(float(b), 0.5f);
}

}  // namespace
}  // namespace rz
