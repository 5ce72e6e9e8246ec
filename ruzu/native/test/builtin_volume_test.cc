#include <gtest/gtest.h>
#include <nanovdb/util/GridBuilder.h>

#include <cstdint>
#include <set>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

float ramp(int i, int j, int k) { return float(i + 10 * j + 100 * k); }

// A float grid holding i + 10j + 100k on [-4, 4]^3 (eight leaves), background 0.5, voxel size 0.5
// and origin (1, 2, 3).
nanovdb::GridHandle<> ramp_grid() {
  nanovdb::GridBuilder<float> builder(0.5f);
  auto acc = builder.getAccessor();
  for (int i = -4; i <= 4; ++i)
    for (int j = -4; j <= 4; ++j)
      for (int k = -4; k <= 4; ++k) acc.setValue(nanovdb::Coord(i, j, k), ramp(i, j, k));
  return builder.getHandle<>(0.5, nanovdb::Vec3d(1, 2, 3));
}

uint64_t id_of(nanovdb::GridHandle<>& handle) { return reinterpret_cast<uint64_t>(handle.data()); }

TEST(BuiltinVolume, SamplingAFloatGrid) {
  auto handle = ramp_grid();
  const uint64_t id = id_of(handle);
  struct Case {
    vec3f uvw;
    int32_t mode;
    float expected;
  };
  const Case cases[] = {
      {vec3f(1, 2, -3), 1, ramp(1, 2, -3)},   // an integer position: only one corner weighs
      {vec3f(1.5f, 0, 0), 0, ramp(2, 0, 0)},  // halfway rounds away from zero
      {vec3f(-1.5f, 0, 0), 0, ramp(-2, 0, 0)},
      {vec3f(-0.25f, 0, 0), 1, 0.25f * ramp(-1, 0, 0) + 0.75f * ramp(0, 0, 0)},
      {vec3f(0.5f, 0.5f, 0.5f), 1, ramp(0, 0, 0) + 0.5f + 5.0f + 50.0f},
      {vec3f(2, 2, 2), 2, 0.0f},   // unknown mode
      {vec3f(40, 0, 0), 0, 0.5f},  // background
      {vec3f(4.5f, 0, 0), 1, 0.5f * ramp(4, 0, 0) + 0.5f * 0.5f},
  };
  for (const Case& c : cases) {
    vec3f uvw = c.uvw;
    float r;
    rz_builtin_volume_sample_f_uint64_vec3f_int32(id, uvw, c.mode, &r);
    EXPECT_FLOAT_EQ(r, c.expected) << c.uvw[0] << " " << c.uvw[1] << " " << c.uvw[2];
  }
  float r;
  rz_builtin_volume_lookup_f_uint64_int32_int32_int32(id, 3, -4, 2, &r);
  EXPECT_EQ(r, ramp(3, -4, 2));
  rz_builtin_volume_lookup_f_uint64_int32_int32_int32(id, 300, 0, 0, &r);
  EXPECT_EQ(r, 0.5f);
  // Reads of another value type give zero.
  vec3f uvw(1, 1, 1), v;
  rz_builtin_volume_sample_v_uint64_vec3f_int32(id, uvw, 1, &v);
  EXPECT_EQ(v, vec3f());
  int32_t i;
  rz_builtin_volume_sample_i_uint64_vec3f(id, uvw, &i);
  EXPECT_EQ(i, 0);
}

TEST(BuiltinVolume, GradientOfTheTrilinearInterpolant) {
  auto handle = ramp_grid();
  const uint64_t id = id_of(handle);
  vec3f uvw(0.3f, -1.6f, 2.2f), grad(9, 9, 9);
  float r;
  rz_builtin_volume_sample_grad_f_uint64_vec3f_int32_vec3f(id, uvw, 1, grad, &r);
  EXPECT_NEAR(r, 0.3f - 16.0f + 220.0f, 1e-3f);
  EXPECT_NEAR(grad[0], 1.0f, 1e-4f);
  EXPECT_NEAR(grad[1], 10.0f, 1e-4f);
  EXPECT_NEAR(grad[2], 100.0f, 1e-3f);
  grad = vec3f(9, 9, 9);
  rz_builtin_volume_sample_grad_f_uint64_vec3f_int32_vec3f(id, uvw, 0, grad, &r);
  EXPECT_EQ(r, ramp(0, -2, 2));
  EXPECT_EQ(grad, vec3f());
  grad = vec3f(9, 9, 9);
  rz_builtin_volume_sample_grad_f_uint64_vec3f_int32_vec3f(id, uvw, 5, grad, &r);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(grad, vec3f());
}

TEST(BuiltinVolume, VoxelIndicesAndCounts) {
  auto handle = ramp_grid();
  const uint64_t id = id_of(handle);
  int32_t count;
  rz_builtin_volume_voxel_count_uint64(id, &count);
  EXPECT_EQ(count, 8 * 512);  // eight leaves, whatever their active voxels
  std::set<int32_t> seen;
  for (int i = -8; i < 8; ++i)
    for (int j = -8; j < 8; j += 3)
      for (int k = -8; k < 8; k += 5) {
        int32_t index;
        rz_builtin_volume_lookup_index_uint64_int32_int32_int32(id, i, j, k, &index);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, count);
        EXPECT_TRUE(seen.insert(index).second);
      }
  int32_t index;
  rz_builtin_volume_lookup_index_uint64_int32_int32_int32(id, 100, 0, 0, &index);
  EXPECT_EQ(index, -1);
  // The offset within a leaf is (i & 7) * 64 + (j & 7) * 8 + (k & 7).
  int32_t a, b;
  rz_builtin_volume_lookup_index_uint64_int32_int32_int32(id, 0, 0, 0, &a);
  rz_builtin_volume_lookup_index_uint64_int32_int32_int32(id, 1, 2, 3, &b);
  EXPECT_EQ(b - a, 64 + 16 + 3);
  EXPECT_EQ(a % 512, 0);

  nanovdb::GridBuilder<float> three_leaves(0.0f);
  auto acc = three_leaves.getAccessor();
  acc.setValue(nanovdb::Coord(0, 0, 0), 1.0f);
  acc.setValue(nanovdb::Coord(100, 0, 0), 1.0f);
  acc.setValue(nanovdb::Coord(0, 0, -300), 1.0f);
  auto small = three_leaves.getHandle<>();
  rz_builtin_volume_voxel_count_uint64(id_of(small), &count);
  EXPECT_EQ(count, 1536);
}

TEST(BuiltinVolume, IntAndVectorGrids) {
  nanovdb::GridBuilder<int32_t> ints(-1);
  auto iacc = ints.getAccessor();
  iacc.setValue(nanovdb::Coord(2, 0, 0), 42);
  auto ihandle = ints.getHandle<>();
  const uint64_t iid = id_of(ihandle);
  int32_t i;
  vec3f at(1.5f, 0.2f, -0.4f);
  rz_builtin_volume_sample_i_uint64_vec3f(iid, at, &i);
  EXPECT_EQ(i, 42);
  rz_builtin_volume_lookup_i_uint64_int32_int32_int32(iid, 3, 0, 0, &i);
  EXPECT_EQ(i, -1);
  float f;
  rz_builtin_volume_lookup_f_uint64_int32_int32_int32(iid, 2, 0, 0, &f);
  EXPECT_EQ(f, 0.0f);

  nanovdb::GridBuilder<nanovdb::Vec3f> vecs(nanovdb::Vec3f(0.0f));
  auto vacc = vecs.getAccessor();
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      for (int z = 0; z < 2; ++z)
        vacc.setValue(nanovdb::Coord(x, y, z), nanovdb::Vec3f(float(x), float(y), float(z)));
  auto vhandle = vecs.getHandle<>();
  const uint64_t vid = id_of(vhandle);
  vec3f uvw(0.25f, 0.5f, 0.75f), v;
  rz_builtin_volume_sample_v_uint64_vec3f_int32(vid, uvw, 1, &v);
  EXPECT_FLOAT_EQ(v[0], 0.25f);
  EXPECT_FLOAT_EQ(v[1], 0.5f);
  EXPECT_FLOAT_EQ(v[2], 0.75f);
  rz_builtin_volume_lookup_v_uint64_int32_int32_int32(vid, 1, 0, 1, &v);
  EXPECT_EQ(v, vec3f(1, 0, 1));
  rz_builtin_volume_sample_f_uint64_vec3f_int32(vid, uvw, 1, &f);
  EXPECT_EQ(f, 0.0f);
}

TEST(BuiltinVolume, IndexAndWorldSpace) {
  auto handle = ramp_grid();
  const uint64_t id = id_of(handle);
  vec3f x(2, -4, 6), w, back, d;
  rz_builtin_volume_index_to_world_uint64_vec3f(id, x, &w);
  EXPECT_EQ(w, vec3f(2, 0, 6));
  rz_builtin_volume_world_to_index_uint64_vec3f(id, w, &back);
  EXPECT_EQ(back, x);
  rz_builtin_volume_index_to_world_dir_uint64_vec3f(id, x, &d);
  EXPECT_EQ(d, vec3f(1, -2, 3));
  rz_builtin_volume_world_to_index_dir_uint64_vec3f(id, d, &back);
  EXPECT_EQ(back, x);
  vec3d xd(0.1, 0.2, 0.3), wd, bd;
  rz_builtin_volume_index_to_world_uint64_vec3d(id, xd, &wd);
  EXPECT_DOUBLE_EQ(wd[0], 1.05);
  rz_builtin_volume_world_to_index_uint64_vec3d(id, wd, &bd);
  for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(bd[k], xd[k], 1e-15);
  rz_builtin_volume_world_to_index_dir_uint64_vec3d(id, xd, &bd);
  EXPECT_DOUBLE_EQ(bd[2], 0.6);
}

}  // namespace
}  // namespace rz
