// Calls evaluators the way a caller without the C++ types does: looked up by name, with plain
// addresses, scalars and bit patterns.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ruzu/native/builtin_evaluators.h"

namespace {

template <class F>
F lookup(const char* name) {
  void* symbol = dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<F>(symbol);
}

TEST(BuiltinAbi, ReferencesAreAddressesAndScalarsPassByValue) {
  // Keeps the library linked even though every call below goes through dlsym.
  ASSERT_NE(reinterpret_cast<void*>(&rz::rz_builtin_block_dim), nullptr);

  auto from_axis_angle = lookup<void (*)(const float*, float, float*)>(
      "rz_builtin_quat_from_axis_angle_vec3f_float32");
  const float axis[3] = {0, 0, 1};
  float q[5] = {0, 0, 0, 0, 123.0f};
  from_axis_angle(axis, static_cast<float>(M_PI), q);
  EXPECT_NEAR(q[2], 1.0f, 1e-7f);
  EXPECT_NEAR(q[3], 0.0f, 1e-7f);
  EXPECT_EQ(q[4], 123.0f);  // exactly 16 bytes written

  auto isnan_f32 = lookup<void (*)(float, uint8_t*)>("rz_builtin_isnan_float32");
  uint8_t flag[2] = {0xAA, 0xAA};
  isnan_f32(std::nanf(""), flag);
  EXPECT_EQ(flag[0], 1);
  EXPECT_EQ(flag[1], 0xAA);

  auto abs_f16 = lookup<void (*)(uint16_t, uint16_t*)>("rz_builtin_abs_float16");
  uint16_t h[2] = {0, 0xBEEF};
  abs_f16(0xC000, h);  // -2.0
  EXPECT_EQ(h[0], 0x4000);
  EXPECT_EQ(h[1], 0xBEEF);

  auto identity_bf16 = lookup<void (*)(uint16_t*)>("rz_builtin_quat_identity_bfloat16");
  uint16_t bq[5] = {1, 1, 1, 1, 0x5555};
  identity_bf16(bq);
  EXPECT_EQ(bq[0], 0);
  EXPECT_EQ(bq[3], 0x3F80);
  EXPECT_EQ(bq[4], 0x5555);

  auto svd3 = lookup<void (*)(const float*, float*, float*, float*)>("rz_builtin_svd3_mat33f");
  const float a[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
  float u[9], sigma[3], v[9];
  svd3(a, u, sigma, v);
  EXPECT_NEAR(sigma[0], 4.0f, 1e-5f);
  EXPECT_NEAR(sigma[2], 2.0f, 1e-5f);

  struct Shape {
    int32_t dims[4];
  };
  auto extract = lookup<void (*)(Shape, int32_t, int32_t*)>("rz_builtin_extract_shape_t_int32");
  int32_t extent;
  extract(Shape{{5, 7, 0, 0}}, 1, &extent);
  EXPECT_EQ(extent, 7);

  auto expect_eq = lookup<void (*)(float, float)>("rz_builtin_expect_eq_float32_float32");
  testing::internal::CaptureStdout();
  expect_eq(1.0f, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto set_rotation =
      lookup<void (*)(float*, const float*)>("rz_builtin_transform_set_rotation_transformf_quatf");
  float t[7] = {1, 2, 3, 0, 0, 0, 1};
  const float r[4] = {0, 1, 0, 0};
  set_rotation(t, r);
  EXPECT_EQ(std::memcmp(t + 3, r, sizeof(r)), 0);
  EXPECT_EQ(t[0], 1.0f);
}

}  // namespace
