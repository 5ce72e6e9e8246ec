/*
 * Exercises the ways to build a Volume from scratch: a voxel size or matrix becomes transform
 * buffers, points or a box become the 8x8x8 tiles they touch, and a dense array becomes voxel
 * values. Tiles are named by their origin in index space, a multiple of 8 on each axis. Topology
 * is read back as a set of origins, so the order of tiles plays no part, and values are looked up
 * through the volume id, as kernels do. Refused input is recognised by exception type and message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "ruzu/geometry/volume.h"
#include "ruzu/native/builtin_volume.h"

namespace rz::geometry {
namespace {

using ::testing::ThrowsMessage;
using Tiles = std::set<std::tuple<int, int, int>>;

const Device& cpu() { return get_device("cpu"); }

// Views the vec3i rows as one flat run of int32 and regroups it in threes. The set also swallows
// repeated tiles, so a test that cares about duplicates has to check a count as well.
Tiles tiles_of(const Volume& v) {
  const std::vector<int32> flat = rz::array<int32>(v.get_tiles().view(dtype_of<int32>())).numpy();
  Tiles out;
  for (size_t i = 0; i + 2 < flat.size(); i += 3) out.insert({flat[i], flat[i + 1], flat[i + 2]});
  return out;
}

TEST(VolumeTransform, VoxelSizes) {
  // A scalar is repeated on all three axes, while a sequence has to have exactly three elements.
  EXPECT_EQ(Volume::normalize_voxel_size(0.5), (std::array<double, 3>{0.5, 0.5, 0.5}));
  EXPECT_EQ(Volume::normalize_voxel_size(std::vector<double>{1, 2, 3}),
            (std::array<double, 3>{1.0, 2.0, 3.0}));
  // The scalar NAN and INFINITY cases show that a scalar is spread over the axes before the check,
  // as the message prints the value three times.
  struct Case {
    Volume::VoxelSize size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::vector<double>{1, 2},
       "voxel_size must be a scalar or a 3-element sequence, got length 2"},
      {std::vector<double>{}, "voxel_size must be a scalar or a 3-element sequence, got length 0"},
      {std::vector<double>{1, 0, 1},
       "All voxel_size components must be finite and positive, got (1.0, 0.0, 1.0)"},
      {std::vector<double>{1, -1, 1},
       "All voxel_size components must be finite and positive, got (1.0, -1.0, 1.0)"},
      {NAN, "All voxel_size components must be finite and positive, got (nan, nan, nan)"},
      {INFINITY, "All voxel_size components must be finite and positive, got (inf, inf, inf)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { Volume::normalize_voxel_size(c.size); },
                ThrowsMessage<InvalidValue>(c.error));
  }
}

TEST(VolumeTransform, Buffers) {
  // Exactly one of voxel size and matrix may be given. A voxel size of 2 becomes a diagonal
  // matrix, and a given matrix comes out with its nine values in the order they were passed in.
  const auto [m, t] = Volume::fill_transform_buffers(2.0, vec3f(1, 2, 3), std::nullopt);
  EXPECT_EQ(m, (std::array<float, 9>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(t, (std::array<float, 3>{1, 2, 3}));
  const mat33f rot(0, -1, 0, 1, 0, 0, 0, 0, 1);
  EXPECT_EQ(Volume::fill_transform_buffers(std::nullopt, vec3f(0, 0, 0), rot).first,
            (std::array<float, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_THAT([] { Volume::fill_transform_buffers(std::nullopt, vec3f(0, 0, 0), std::nullopt); },
              ThrowsMessage<InvalidValue>("Either 'voxel_size' or 'transform' must be provided"));
  EXPECT_THAT(
      [&] { Volume::fill_transform_buffers(1.0, vec3f(0, 0, 0), rot); },
      ThrowsMessage<InvalidValue>("Only one of 'voxel_size' or 'transform' must be provided"));
  // 0 counts as given.
  EXPECT_THAT([] { Volume::fill_transform_buffers(0.0, vec3f(0, 0, 0), std::nullopt); },
              ThrowsMessage<InvalidValue>(testing::HasSubstr("finite and positive")));
}

TEST(VolumeAllocation, IndexPointsActivateWholeTiles) {
  // (1, 2, 3) and (1, 1, 1) fall into the same tile, so four points make three tiles. The tile
  // origin is rounded down and not towards zero: -1 belongs to tile -8.
  const auto points =
      from_values<vec3i>({vec3i(1, 2, 3), vec3i(9, 0, 0), vec3i(1, 1, 1), vec3i(-1, 0, 0)}, &cpu());
  const auto volume = Volume::allocate_by_tiles(points, 0.5, 2.5f, vec3f(1, 1, 1));
  EXPECT_EQ(tiles_of(*volume), (Tiles{{0, 0, 0}, {8, 0, 0}, {-8, 0, 0}}));
  // All 8 x 8 x 8 = 512 voxels of a tile are active, not just the ones named by the points.
  EXPECT_EQ(volume->get_voxel_count(), 3u * 512u);
  EXPECT_EQ(volume->get_grid_info().type_str, "float");
  EXPECT_FALSE(volume->is_rebuildable());
  // Kernels see the grid through its id: every voxel of a tile holds the background.
  EXPECT_FLOAT_EQ(volume_lookup_f(*volume->id(), 7, 7, 7), 2.5f);
  const auto [m, t] = volume->grid_transform_buffers();
  EXPECT_EQ(m, (std::array<float, 9>{0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f}));
  EXPECT_EQ(t, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(volume->get_voxel_size(), (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
}

TEST(VolumeAllocation, BackgroundPicksTheGridType) {
  const auto points = from_values<vec3i>({vec3i(0, 0, 0)}, &cpu());
  // The C++ type of the background alone selects the grid type, which is why the literals are
  // wrapped: int32(0) and int64(0) are the same number but give different grids, and a bare 0.0 is
  // a double.
  struct Case {
    Volume::BgValue bg;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{int32(0), "int32"},
                                         {uint32(3), "uint32"},
                                         {int64(0), "int64"},
                                         {0.0, "double"},
                                         {vec3f(0, 0, 0), "Vec3f"},
                                         {vec3d(0, 0, 0), "Vec3d"},
                                         {vec4f(0, 0, 0, 0), "Vec4f"},
                                         {vec4d(0, 0, 0, 0), "Vec4d"}}) {
    EXPECT_EQ(Volume::allocate_by_tiles(points, 1.0, c.bg)->get_grid_info().type_str, c.type);
  }
}

TEST(VolumeAllocation, WorldPointsAndMasks) {
  // Voxel size 0.5 and translation 1: world 5.2 is index 8.4, in tile 8.
  const auto points =
      from_values<float>({1.2f, 1.2f, 1.2f, 5.2f, 1.0f, 1.0f, 1.0f, 9.0f, 1.0f}, &cpu())
          .reshape({3, 3});
  // World 1.2 becomes (1.2 - 1) / 0.5 = 0.4, in tile 0. The third point has y = 9, which is index
  // 16, so it lands in tile (0, 16, 0).
  const auto all = Volume::allocate_by_tiles(points, 0.5, 0.0f, vec3f(1, 1, 1));
  EXPECT_EQ(tiles_of(*all), (Tiles{{0, 0, 0}, {8, 0, 0}, {0, 16, 0}}));
  // The mask may be longer than the points: the fourth entry has no point to go with. The 0 drops
  // the second point and with it tile 8.
  const auto mask = from_values<int32>({1, 0, 1, 1}, &cpu());
  const auto masked =
      Volume::allocate_by_tiles(points, 0.5, 0.0f, vec3f(1, 1, 1), nullptr, std::nullopt, mask);
  EXPECT_EQ(tiles_of(*masked), (Tiles{{0, 0, 0}, {0, 16, 0}}));
  // On metal:0 the points move with the volume.
  EXPECT_EQ(Volume::allocate_by_tiles(points, 0.5, 0.0f, vec3f(1, 1, 1), &get_device("metal:0"))
                ->device()
                .alias(),
            "metal:0");
}

TEST(VolumeAllocation, RefusedInputs) {
  const auto points = from_values<vec3i>({vec3i(0, 0, 0), vec3i(8, 0, 0)}, &cpu());
  // One message serves both a wrong column count and a wrong scalar type, so the next two checks
  // share it.
  const std::string layout =
      "tile_points must be contiguous and either a 1D Ruzu array of vec3f or vec3i or a 2D "
      "n-by-3 array of int32 or float32.";
  EXPECT_THAT(
      [] {
        Volume::allocate_by_tiles(zeros<int32>({2, 4}, &cpu()), 1.0);
      },
      ThrowsMessage<RuntimeFailure>(layout));
  EXPECT_THAT([] { Volume::allocate_by_tiles(zeros<vec3d>({2}, &cpu()), 1.0); },
              ThrowsMessage<RuntimeFailure>(layout));
  EXPECT_THAT([&] { Volume::allocate_by_tiles(points); },
              ThrowsMessage<InvalidValue>("Either 'voxel_size' or 'transform' must be provided"));
  EXPECT_THAT(
      [&] {
        Volume::allocate_by_tiles(points, 1.0, 0.0f, vec3f(0, 0, 0), nullptr, std::nullopt,
                                  from_values<int32>({1}, &cpu()));
      },
      ThrowsMessage<RuntimeFailure>("point_mask must have at least 2 entries"));
  // This mask has the right length, so it is the int64 type that gets it refused, whereas the mask
  // before had the right type and was too short.
  EXPECT_THAT(
      [&] {
        Volume::allocate_by_tiles(points, 1.0, 0.0f, vec3f(0, 0, 0), nullptr, std::nullopt,
                                  zeros<int64>({2}, &cpu()));
      },
      ThrowsMessage<RuntimeFailure>(
          "point_mask must be a contiguous 1D Ruzu array with dtype int32"));
  // A singular transform has no world-to-index map.
  EXPECT_THAT(
      [&] {
        Volume::allocate_by_tiles(points, std::nullopt, 0.0f, vec3f(0, 0, 0), nullptr, mat33f());
      },
      ThrowsMessage<RuntimeFailure>("Failed to create volume"));
}

TEST(VolumeAllocation, Boxes) {
  struct Case {
    std::array<double, 3> min, max;
    bool world;
    Tiles tiles;
  };
  // Both corners belong to the box. From 0 to 15 covers tiles 0 and 8, and 0 to 7 covers tile 0
  // alone, so the first case gives 2 x 2 x 1 tiles. Equal corners still give the one tile that
  // holds them, and a box from -1 to 0 straddles the origin on three axes and touches 8 tiles.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {15, 15, 7}, false, {{0, 0, 0}, {0, 8, 0}, {8, 0, 0}, {8, 8, 0}}},
      {{1, 2, 3}, {6, 6, 6}, false, {{0, 0, 0}}},
      {{5, 5, 5}, {5, 5, 5}, false, {{0, 0, 0}}},
      {{-1, -1, -1},
       {0, 0, 0},
       false,
       {{-8, -8, -8},
        {-8, -8, 0},
        {-8, 0, -8},
        {-8, 0, 0},
        {0, -8, -8},
        {0, -8, 0},
        {0, 0, -8},
        {0, 0, 0}}},
      // Truncated towards zero before the tile division.
      {{-0.5, 0, 0}, {0, 0, 0}, false, {{0, 0, 0}}},
      // World corner 9 is index 16 with voxel size 0.5 and translation 1.
      {{1, 1, 1}, {9, 1, 1}, true, {{0, 0, 0}, {8, 0, 0}, {16, 0, 0}}},
      // World 0.75 is index -0.5, rounded to the even 0 (not -1, in tile -8).
      {{0.75, 1, 1}, {0.75, 1, 1}, true, {{0, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Voxel size 0.5 and translation 1 are passed in all cases but move the corners just where
    // world is true; otherwise the corners are already index coordinates.
    EXPECT_EQ(tiles_of(*Volume::allocate(c.min, c.max, 0.5, 0.0f, vec3f(1, 1, 1), c.world)),
              c.tiles);
  }
  EXPECT_THAT(
      [] {
        Volume::allocate({0, 0, 0}, {1, 1, 1}, 0.0);
      },
      ThrowsMessage<InvalidValue>(testing::HasSubstr("finite and positive")));
  // A box whose minimum lies above its maximum is refused with the message that allocate_by_tiles
  // gives for points of the wrong form.
  EXPECT_THAT(
      [] {
        Volume::allocate({8, 0, 0}, {0, 0, 0}, 1.0);
      },
      ThrowsMessage<RuntimeFailure>(testing::StartsWith("tile_points must be contiguous")));
}

TEST(VolumeFromDense, ValuesLandAtTheirVoxelsAndPaddingHoldsTheBackground) {
  // A (10, 8, 17) float array pads to (16, 8, 24): 2 x 1 x 3 tiles.
  std::vector<float> values(10 * 8 * 17);
  // Each value is its own position in the flat array, so a lookup tells which element landed at a
  // voxel. The last axis runs fastest: (9, 7, 16) is (9 * 8 + 7) * 17 + 16 = 1359, the last of
  // 1360 elements.
  for (size_t n = 0; n < values.size(); ++n) values[n] = float(n);
  const auto dense =
      from_values<float>(std::span<const float>(values), &cpu()).reshape({10, 8, 17});
  const auto volume = Volume::load_from_numpy(dense, vec3f(1, 2, 3), 0.5, -1.0f);
  EXPECT_EQ(volume->get_tile_count(), 6u);
  const uint64_t id = *volume->id();
  EXPECT_FLOAT_EQ(volume_lookup_f(id, 0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(volume_lookup_f(id, 9, 7, 16), float((9 * 8 + 7) * 17 + 16));
  // x = 10 is the first padded layer on that axis, and z = 23 below is the last one on its axis.
  // Both are inside allocated tiles and hold the background -1.
  EXPECT_FLOAT_EQ(volume_lookup_f(id, 10, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ(volume_lookup_f(id, 0, 0, 23), -1.0f);
  const Volume::GridInfo info = volume->get_grid_info();
  EXPECT_FLOAT_EQ(info.translation[1], 2.0f);
  EXPECT_FLOAT_EQ(info.transform_matrix.data[2][2], 0.5f);
}

TEST(VolumeFromDense, VectorsAndIntegers) {
  // A fourth dimension of 3, together with a vec3f background, is read as one vector per voxel and
  // not as a further spatial axis.
  const auto vectors = full<float>({2, 2, 2, 3}, 4.0f, &cpu());
  const auto v = Volume::load_from_numpy(vectors, vec3f(0, 0, 0), 1.0, vec3f(0, 0, 0));
  EXPECT_EQ(v->get_grid_info().type_str, "Vec3f");
  EXPECT_FLOAT_EQ(volume_lookup_v(*v->id(), 1, 1, 1)[2], 4.0f);
  // Index 2 lies past the 2 x 2 x 2 data but in the same tile, so it reads the background.
  EXPECT_FLOAT_EQ(volume_lookup_v(*v->id(), 2, 1, 1)[2], 0.0f);
  const auto ints = full<int32>({3, 3, 3}, 7, &cpu());
  const auto i = Volume::load_from_numpy(ints, vec3f(0, 0, 0), 1.0, int32(0));
  EXPECT_EQ(volume_lookup_i(*i->id(), 2, 2, 2), 7);
  // The same int32 array loaded with int32(0) above. Without a background argument float32 data is
  // expected, so the types no longer match.
  EXPECT_THAT([&] { Volume::load_from_numpy(ints); },
              ThrowsMessage<WrongType>(testing::StartsWith(
                  "load_from_numpy needs a three-dimensional array of float32")));
}

}  // namespace
}  // namespace rz::geometry
