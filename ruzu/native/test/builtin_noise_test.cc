#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

TEST(BuiltinNoise, ValuesMatchTheDefinition) {
  // Computed independently from the lattice hashing, gradients and fade curve.
  float n;
  rz_builtin_noise_uint32_float32(7, 0.3f, &n);
  EXPECT_EQ(n, -0.012291233986616135f);
  rz_builtin_noise_uint32_float32(7, -2.6f, &n);
  EXPECT_EQ(n, 0.29098814725875854f);
  vec2f a(0.25f, 0.75f), b(-3.1f, 4.7f);
  rz_builtin_noise_uint32_vec2f(123, a, &n);
  EXPECT_EQ(n, -0.06684964895248413f);
  rz_builtin_noise_uint32_vec2f(123, b, &n);
  EXPECT_EQ(n, 0.23156875371932983f);
  vec3f c(0.5f, 1.25f, -0.75f);
  rz_builtin_noise_uint32_vec3f(99, c, &n);
  EXPECT_EQ(n, 0.19538924098014832f);
  vec4f d(0.1f, 0.2f, 0.3f, 0.4f);
  rz_builtin_noise_uint32_vec4f(5, d, &n);
  EXPECT_EQ(n, -0.1533934623003006f);
}

TEST(BuiltinNoise, LatticePointsAndPeriods) {
  float n;
  vec3f lattice(2, -3, 5);
  rz_builtin_noise_uint32_vec3f(11, lattice, &n);
  EXPECT_EQ(n, 0.0f);
  for (float x : {0.3f, 1.7f, 3.9f}) {
    float p, q;
    rz_builtin_pnoise_uint32_float32_int32(3, x, 4, &p);
    rz_builtin_pnoise_uint32_float32_int32(3, x + 4.0f, 4, &q);
    EXPECT_NEAR(p, q, 1e-5f) << x;  // x + 4 rounds the fraction
    rz_builtin_pnoise_uint32_float32_int32(3, x, 0, &p);
    rz_builtin_noise_uint32_float32(3, x, &q);
    EXPECT_EQ(p, q) << x;
  }
  // Below zero the truncated remainder keeps the lattice point at -1 rather than 3.
  float p, q;
  rz_builtin_pnoise_uint32_float32_int32(3, -0.5f, 4, &p);
  rz_builtin_pnoise_uint32_float32_int32(3, 3.5f, 4, &q);
  EXPECT_NE(p, q);
  vec2f v(1.3f, -0.6f), w(1.3f + 3.0f, -0.6f + 5.0f);
  rz_builtin_pnoise_uint32_vec2f_int32_int32(8, v, 3, 5, &p);
  rz_builtin_pnoise_uint32_vec2f_int32_int32(8, w, 3, 5, &q);
  EXPECT_NE(p, q);  // -0.6 lies in [-1, 0): its lattice points are -1 and 0
  vec2f v2(1.3f, 0.4f), w2(1.3f + 3.0f, 0.4f + 5.0f);
  rz_builtin_pnoise_uint32_vec2f_int32_int32(8, v2, 3, 5, &p);
  rz_builtin_pnoise_uint32_vec2f_int32_int32(8, w2, 3, 5, &q);
  EXPECT_NEAR(p, q, 1e-5f);
}

// Central differences of the noise along each axis.
template <unsigned N>
vec_t<N, float> numeric_gradient(uint32_t seed, const vec_t<N, float>& x) {
  constexpr float h = 1e-3f;
  vec_t<N, float> g;
  for (unsigned k = 0; k < N; ++k) {
    vec_t<N, float> lo = x, hi = x;
    lo[k] -= h;
    hi[k] += h;
    float a, b;
    if constexpr (N == 2) {
      rz_builtin_noise_uint32_vec2f(seed, lo, &a);
      rz_builtin_noise_uint32_vec2f(seed, hi, &b);
    } else {
      rz_builtin_noise_uint32_vec3f(seed, lo, &a);
      rz_builtin_noise_uint32_vec3f(seed, hi, &b);
    }
    g[k] = (b - a) / (2.0f * h);
  }
  return g;
}

TEST(BuiltinNoise, CurlOfOneOctaveIsTheCurlOfThePotentials) {
  vec2f origin, x2(0.37f, 1.61f), c2;
  rz_builtin_curlnoise_uint32_vec2f_uint32_float32_float32(9, origin, 0, 2.0f, 0.5f, &c2);
  EXPECT_TRUE(std::signbit(c2[0]));
  EXPECT_EQ(c2[1], 0.0f);
  rz_builtin_curlnoise_uint32_vec2f_uint32_float32_float32(9, x2, 1, 2.0f, 0.5f, &c2);
  const vec2f g2 = numeric_gradient<2>(9, x2);
  EXPECT_NEAR(c2[0], -g2[1], 2e-3f);
  EXPECT_NEAR(c2[1], g2[0], 2e-3f);

  const uint32_t s1 = 21, s2 = rand_pcg(s1, 2465118095u), s3 = rand_pcg(s2, 2567442395u);
  vec3f x3(0.41f, -1.23f, 2.77f), c3;
  rz_builtin_curlnoise_uint32_vec3f_uint32_float32_float32(s1, x3, 1, 2.0f, 0.5f, &c3);
  const vec3f g1 = numeric_gradient<3>(s1, x3), g2b = numeric_gradient<3>(s2, x3),
              g3 = numeric_gradient<3>(s3, x3);
  EXPECT_NEAR(c3[0], g3[1] - g2b[2], 3e-3f);
  EXPECT_NEAR(c3[1], g1[2] - g3[0], 3e-3f);
  EXPECT_NEAR(c3[2], g2b[0] - g1[1], 3e-3f);

  vec3f zero3;
  vec4f x4(0.1f, 0.2f, 0.3f, 0.4f);
  rz_builtin_curlnoise_uint32_vec4f_uint32_float32_float32(4, x4, 0, 2.0f, 0.5f, &zero3);
  EXPECT_EQ(zero3, vec3f());
  // Later octaves add finer detail: the sum changes, and it stays the same on a second call.
  vec3f one, three, again;
  rz_builtin_curlnoise_uint32_vec3f_uint32_float32_float32(s1, x3, 1, 2.0f, 0.5f, &one);
  rz_builtin_curlnoise_uint32_vec3f_uint32_float32_float32(s1, x3, 3, 2.0f, 0.5f, &three);
  rz_builtin_curlnoise_uint32_vec3f_uint32_float32_float32(s1, x3, 3, 2.0f, 0.5f, &again);
  EXPECT_NE(one, three);
  EXPECT_EQ(three, again);
}

}  // namespace
}  // namespace rz
