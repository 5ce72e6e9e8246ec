#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

// Expected values computed independently from the generator's definition.
struct DrawCase {
  uint32_t state;
  float u1, u2, u3;
  float randn;
  int32_t randi, randi_minus5_5;
  uint32_t randu_10_20;
  uint32_t poisson3, poisson999, poisson20, poisson1000;
};

const DrawCase kDraws[] = {
    {0, 0.030199944972991943f, 0.19039934873580933f, 0.49947667121887207f, 0.9677783846855164f,
     129708002, -3, 12, 0, 6, 20, 1000},
    {12345, 0.9545696377754211f, 0.3336913585662842f, 0.08139556646347046f, -0.15306435525417328f,
     -195121906, -5, 10, 2, 6, 30, 1076},
    {987654321, 0.5869654417037964f, 0.09836184978485107f, 0.6488895416259766f, 0.841323733329773f,
     -1773969919, 2, 17, 2, 9, 21, 1008},
};

TEST(BuiltinRandom, HashAndSeeding) {
  uint32_t s;
  rz_builtin_rand_init_int32(0, &s);
  EXPECT_EQ(s, 129708002u);
  rz_builtin_rand_init_int32(1, &s);
  EXPECT_EQ(s, 2831084092u);
  rz_builtin_rand_init_int32(42, &s);
  EXPECT_EQ(s, 1223963391u);
  rz_builtin_rand_init_int32_int32(1, 0, &s);
  EXPECT_EQ(s, 1583546800u);
  rz_builtin_randu_uint32(0, &s);
  EXPECT_EQ(s, 129708002u);
}

TEST(BuiltinRandom, DrawsMatchTheDefinition) {
  for (const DrawCase& c : kDraws) {
    float f;
    rz_builtin_randf_uint32(c.state, &f);
    EXPECT_EQ(f, c.u1) << c.state;
    rz_builtin_randf_uint32_float32_float32(c.state, 2.0f, 6.0f, &f);
    EXPECT_EQ(f, 2.0f + 4.0f * c.u1);
    rz_builtin_randn_uint32(c.state, &f);
    EXPECT_NEAR(f, c.randn, 1e-6f) << c.state;
    int32_t i;
    rz_builtin_randi_uint32(c.state, &i);
    EXPECT_EQ(i, c.randi);
    rz_builtin_randi_uint32_int32_int32(c.state, -5, 5, &i);
    EXPECT_EQ(i, c.randi_minus5_5);
    uint32_t u;
    rz_builtin_randu_uint32_uint32_uint32(c.state, 10, 20, &u);
    EXPECT_EQ(u, c.randu_10_20);
    vec3f cube;
    rz_builtin_sample_unit_cube_uint32(c.state, &cube);
    EXPECT_EQ(cube, vec3f(c.u1 - 0.5f, c.u2 - 0.5f, c.u3 - 0.5f));
    vec2f tri;
    rz_builtin_sample_triangle_uint32(c.state, &tri);
    const float r = std::sqrt(c.u1);
    EXPECT_EQ(tri, vec2f(1.0f - r, r * c.u2));
    rz_builtin_poisson_uint32_float32(c.state, 3.0f, &u);
    EXPECT_EQ(u, c.poisson3) << c.state;
    rz_builtin_poisson_uint32_float32(c.state, 9.99f, &u);
    EXPECT_EQ(u, c.poisson999) << c.state;
    rz_builtin_poisson_uint32_float32(c.state, 20.0f, &u);
    EXPECT_EQ(u, c.poisson20) << c.state;
    rz_builtin_poisson_uint32_float32(c.state, 1000.0f, &u);
    EXPECT_EQ(u, c.poisson1000) << c.state;
  }
}

TEST(BuiltinRandom, RangesAndDegenerateArguments) {
  int32_t i;
  uint32_t r;
  rz_builtin_randu_uint32(77, &r);
  rz_builtin_randi_uint32_int32_int32(77, 5, 5, &i);
  EXPECT_EQ(i, static_cast<int32_t>(5u + r));  // an empty span wraps rather than faults
  uint32_t u;
  for (uint32_t s = 0; s < 2000; ++s) {
    rz_builtin_randi_uint32_int32_int32(s, -5, 5, &i);
    ASSERT_TRUE(i >= -5 && i <= 4) << i;
    rz_builtin_randu_uint32_uint32_uint32(s, 10, 20, &u);
    ASSERT_TRUE(u >= 10 && u <= 19) << u;
    float f;
    rz_builtin_randn_uint32(s, &f);
    ASSERT_TRUE(std::isfinite(f));
    rz_builtin_randf_uint32(s, &f);
    ASSERT_TRUE(f >= 0.0f && f < 1.0f);
  }
  for (float lam : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
    rz_builtin_poisson_uint32_float32(5, lam, &u);
    EXPECT_EQ(u, 0u) << lam;
  }
}

TEST(BuiltinRandom, GeometricSamplesLieOnTheirShapes) {
  for (uint32_t s = 0; s < 500; ++s) {
    vec3f v;
    rz_builtin_sample_unit_sphere_surface_uint32(s, &v);
    ASSERT_NEAR(length(v), 1.0f, 1e-5f);
    rz_builtin_sample_unit_hemisphere_surface_uint32(s, &v);
    ASSERT_NEAR(length(v), 1.0f, 1e-5f);
    ASSERT_GE(v[2], 0.0f);
    rz_builtin_sample_unit_sphere_uint32(s, &v);
    ASSERT_LE(length(v), 1.0f + 1e-6f);
    rz_builtin_sample_unit_hemisphere_uint32(s, &v);
    ASSERT_GE(v[2], 0.0f);
    vec2f p;
    rz_builtin_sample_unit_ring_uint32(s, &p);
    ASSERT_NEAR(length(p), 1.0f, 1e-6f);
    rz_builtin_sample_unit_disk_uint32(s, &p);
    ASSERT_LE(length(p), 1.0f + 1e-6f);
    rz_builtin_sample_unit_square_uint32(s, &p);
    ASSERT_TRUE(std::fabs(p[0]) <= 0.5f && std::fabs(p[1]) <= 0.5f);
  }
}

}  // namespace
}  // namespace rz
