/*
 * Covers the numbering that index grids give to their active voxels, and volumes whose topology
 * can be replaced in place. A rebuildable volume is allocated with a VolumeRebuildRequest that
 * fixes its capacities; a later rebuild swaps the voxels or tiles while the id and transform stay.
 * Bad arguments throw. A rebuild that exceeds a capacity leaves the grid as it was and puts flag
 * bits into the status array, if one was passed, whereas a first build that exceeds it throws as
 * well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "ruzu/geometry/volume.h"
#include "ruzu/native/builtin_volume.h"

namespace rz::geometry {
namespace {

using ::testing::ThrowsMessage;
using Coords = std::set<std::tuple<int, int, int>>;

const Device& cpu() { return get_device("cpu"); }

// Lets tests write coordinates as nested braces. The array is made on the CPU unless a test wants
// to see points brought over from another device.
rz::array<vec3i> points(const std::vector<vec3i>& p, const Device& device = cpu()) {
  return from_values<vec3i>(std::span<const vec3i>(p), &device);
}

// Reads the active voxels as flat int32 triples. As a set they compare without regard to order, so
// the numbering has to be checked through volume_lookup_index.
Coords voxels_of(const Volume& v) {
  const std::vector<int32> flat = rz::array<int32>(v.get_voxels().view(dtype_of<int32>())).numpy();
  Coords out;
  for (size_t i = 0; i + 2 < flat.size(); i += 3) out.insert({flat[i], flat[i + 1], flat[i + 2]});
  return out;
}

uint32_t status_of(const array_base& status) { return rz::array<uint32>(status).numpy()[0]; }

// An empty optional leaves that limit to be derived from the others. The rebuildable flag is left
// at its default, yet volumes allocated with such a request can be rebuilt.
VolumeRebuildRequest capacity(std::optional<int64_t> voxels, std::optional<int64_t> leaves,
                              const array_base& status) {
  VolumeRebuildRequest r;
  r.max_active_voxels = voxels;
  r.max_leaf_nodes = leaves;
  r.status = status;
  return r;
}

TEST(VolumeVoxels, OnIndexGridNumbersActiveVoxelsInLeafOrder) {
  // The repeated point counts once, so four points give three voxels. Input order has no influence
  // either: (9, 0, 0) is passed first but gets number 1, because its leaf comes after the leaf at
  // the origin.
  const auto v =
      Volume::allocate_by_voxels(points({{9, 0, 0}, {1, 2, 3}, {1, 2, 3}, {300, 0, 0}}), 1.0);
  EXPECT_EQ(v->get_grid_info().type_str, "OnIndex");
  EXPECT_TRUE(v->is_index());
  EXPECT_FALSE(v->is_rebuildable());
  EXPECT_EQ(voxels_of(*v), (Coords{{1, 2, 3}, {9, 0, 0}, {300, 0, 0}}));
  EXPECT_EQ(v->get_active_stats().voxel_count, 3u);
  const uint64_t id = *v->id();
  EXPECT_EQ(volume_voxel_count(id), 3);
  EXPECT_EQ(volume_lookup_index(id, 1, 2, 3), 0);
  EXPECT_EQ(volume_lookup_index(id, 9, 0, 0), 1);
  EXPECT_EQ(volume_lookup_index(id, 300, 0, 0), 2);
  EXPECT_EQ(volume_lookup_index(id, 1, 2, 4), -1);  // inactive voxel of an active leaf
  EXPECT_EQ(volume_lookup_index(id, 50, 50, 50), -1);
}

TEST(VolumeVoxels, OnIndexNumberingCountsEarlierMaskWords) {
  // Voxels in words 0, 3 and 7 of one leaf: the prefix counts carry the numbering across words.
  const auto v =
      Volume::allocate_by_voxels(points({{0, 0, 1}, {0, 0, 2}, {3, 7, 7}, {7, 7, 7}}), 1.0);
  const uint64_t id = *v->id();
  EXPECT_EQ(volume_lookup_index(id, 0, 0, 1), 0);
  EXPECT_EQ(volume_lookup_index(id, 0, 0, 2), 1);
  EXPECT_EQ(volume_lookup_index(id, 3, 7, 7), 2);
  EXPECT_EQ(volume_lookup_index(id, 7, 7, 7), 3);
}

TEST(VolumeTiles, IndexGridNumbersEveryVoxelOfItsTiles) {
  // Passing no background asks for an index grid, which holds numbers in place of values. (20, 0,
  // 0) lies in tile 16.
  const auto v = Volume::allocate_by_tiles(points({{20, 0, 0}, {3, 3, 3}}), 1.0, std::nullopt);
  EXPECT_EQ(v->get_grid_info().type_str, "Index");
  EXPECT_TRUE(v->is_index());
  EXPECT_EQ(v->get_voxel_count(), 1024u);
  const uint64_t id = *v->id();
  EXPECT_EQ(volume_lookup_index(id, 0, 0, 0), 0);
  EXPECT_EQ(volume_lookup_index(id, 0, 0, 5), 5);
  // Tile 16 is the second tile, so its numbers start at 512, and z = 1 adds one. Tile 8 was never
  // allocated, hence the -1 below.
  EXPECT_EQ(volume_lookup_index(id, 16, 0, 1), 513);
  EXPECT_EQ(volume_lookup_index(id, 8, 0, 0), -1);
}

TEST(VolumeRebuild, VoxelRebuildReplacesTopologyWithinCapacity) {
  rz::array<uint32> status = zeros<uint32>({1}, &cpu());
  const auto v =
      Volume::allocate_by_voxels(points({{0, 0, 0}}), 0.5, vec3f(1, 2, 3), nullptr, std::nullopt,
                                 std::nullopt, capacity(3, std::nullopt, status));
  // The fields are the kind, then the limits for voxels, leaves, lower and upper nodes. With just
  // 3 voxels given, the node limits become 3 too, since three voxels may lie so far apart that
  // each needs nodes of its own.
  EXPECT_EQ(v->get_rebuild_info(), (Volume::RebuildInfo{"voxels", 3, 3, 3, 3}));
  const uint64_t id = *v->id();

  EXPECT_EQ(status_of(*v->rebuild(points({{1, 0, 0}, {200, 0, 0}, {1, 0, 0}}), status)),
            uint32_t(Volume::REBUILD_SUCCESS));
  // The id must survive a rebuild, because kernels hold on to it. The checks below therefore go on
  // using the id taken before.
  EXPECT_EQ(*v->id(), id);
  EXPECT_EQ(voxels_of(*v), (Coords{{1, 0, 0}, {200, 0, 0}}));
  EXPECT_EQ(volume_lookup_index(id, 200, 0, 0), 1);
  EXPECT_EQ(v->get_voxel_size(), (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(v->get_grid_info().translation, vec3f(1, 2, 3));

  // Too many voxels: reported, and the grid stays as it was.
  v->rebuild(points({{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}), status);
  // Four distinct voxels against a capacity of 3.
  EXPECT_EQ(status_of(status), uint32_t(Volume::REBUILD_VOXEL_CAPACITY_EXCEEDED));
  EXPECT_EQ(voxels_of(*v), (Coords{{1, 0, 0}, {200, 0, 0}}));

  // World positions go through the kept transform: (2, 2, 3) is index (2, 0, 0).
  const std::vector<vec3f> world = {vec3f(2.1f, 2.0f, 3.0f)};
  // On x, (2.1 - 1) / 0.5 = 2.2 ends up in voxel 2. The success also overwrites the flag left in
  // status by the failed rebuild before.
  v->rebuild(from_values<vec3f>(std::span<const vec3f>(world), &cpu()), status);
  EXPECT_EQ(status_of(status), 0u);
  EXPECT_EQ(voxels_of(*v), (Coords{{2, 0, 0}}));
}

TEST(VolumeRebuild, TileRebuildKeepsBackgroundAndReportsEachCapacity) {
  // Starts at 99 so that the 0 read after the allocation proves that the first build writes the
  // status too.
  rz::array<uint32> status = full<uint32>({1}, 99u, &cpu());
  VolumeRebuildRequest request;
  request.max_leaf_nodes = 2;
  request.max_lower_nodes = 1;
  request.status = status;
  const auto v =
      Volume::allocate_by_tiles(points({{0, 0, 0}}), 1.0, Volume::BgValue(2.5f), vec3f(0, 0, 0),
                                nullptr, std::nullopt, std::nullopt, request);
  EXPECT_EQ(status_of(status), 0u);
  // The voxel limit follows from the leaves: 2 x 512 = 1024. The upper limit was not given and
  // comes out as 1, like the lower one.
  EXPECT_EQ(v->get_rebuild_info(), (Volume::RebuildInfo{"tiles", 1024, 2, 1, 1}));
  const uint64_t id = *v->id();

  v->rebuild(points({{8, 0, 0}, {16, 0, 0}}), status);
  EXPECT_EQ(status_of(status), 0u);
  EXPECT_EQ(v->get_tile_count(), 2u);
  EXPECT_EQ(volume_lookup_f(id, 17, 1, 1), 2.5f);
  EXPECT_EQ(v->get_grid_info().type_str, "float");

  struct Case {
    std::vector<vec3i> points;
    uint32_t flags;
  };
  // Limits are 2 leaves, 1 lower and 1 upper node. Three tiles exceed the leaves and, with 1536
  // voxels, the voxel limit as well. A lower node spans 128 voxels per axis, so x = 0 and x = 128
  // need two of them. An upper node spans 4096, so the last case needs two nodes on both levels.
  // Flags are combined when several limits are exceeded.
  const std::vector<Case> cases = {
      {{{0, 0, 0}, {8, 0, 0}, {16, 0, 0}},
       uint32_t(Volume::REBUILD_LEAF_CAPACITY_EXCEEDED | Volume::REBUILD_VOXEL_CAPACITY_EXCEEDED)},
      {{{0, 0, 0}, {128, 0, 0}}, uint32_t(Volume::REBUILD_LOWER_CAPACITY_EXCEEDED)},
      {{{0, 0, 0}, {0, 4096, 0}},
       uint32_t(Volume::REBUILD_LOWER_CAPACITY_EXCEEDED | Volume::REBUILD_UPPER_CAPACITY_EXCEEDED)},
  };
  for (const Case& c : cases) {
    v->rebuild(points(c.points), status);
    EXPECT_EQ(status_of(status), c.flags);
    EXPECT_EQ(v->get_tile_count(), 2u);  // unchanged
  }
}

TEST(VolumeRebuild, IndexTileRebuild) {
  VolumeRebuildRequest request;
  request.rebuildable = true;
  const auto v =
      Volume::allocate_by_tiles(points({{0, 0, 0}, {8, 8, 8}}), 1.0, std::nullopt, vec3f(0, 0, 0),
                                nullptr, std::nullopt, std::nullopt, request);
  // With no capacity given, the first build sets them: two points allow 2 tiles, thus 1024 voxels,
  // and up to 2 nodes on the levels above.
  EXPECT_EQ(v->get_rebuild_info(), (Volume::RebuildInfo{"tiles", 1024, 2, 2, 2}));
  // Called without a status array, rebuild returns an empty optional.
  EXPECT_FALSE(v->rebuild(points({{40, 0, 0}})).has_value());
  EXPECT_EQ(v->get_tile_count(), 1u);
  // x = 41 is one step into the tile at 40, and a step in x skips 8 x 8 = 64 numbers.
  EXPECT_EQ(volume_lookup_index(*v->id(), 41, 0, 0), 64);
}

TEST(VolumeRebuild, RefusalsComeBeforeTheNativeCall) {
  const auto plain = Volume::allocate_by_tiles(points({{0, 0, 0}}), 1.0);
  EXPECT_THAT(
      [&] {
        plain->rebuild(points({{0, 0, 0}}));
      },
      ThrowsMessage<RuntimeFailure>("Volume is not rebuildable"));
  // The same request makes one volume of each kind. rebuild_voxels and rebuild_tiles insist on the
  // kind chosen at allocation, whereas rebuild takes either volume.
  VolumeRebuildRequest request;
  request.rebuildable = true;
  const auto tiles =
      Volume::allocate_by_tiles(points({{0, 0, 0}}), 1.0, Volume::BgValue(0.0f), vec3f(0, 0, 0),
                                nullptr, std::nullopt, std::nullopt, request);
  const auto voxels = Volume::allocate_by_voxels(points({{0, 0, 0}}), 1.0, vec3f(0, 0, 0), nullptr,
                                                 std::nullopt, std::nullopt, request);
  EXPECT_THAT(
      [&] {
        tiles->rebuild_voxels(points({{0, 0, 0}}));
      },
      ThrowsMessage<RuntimeFailure>(
          "Volume was not allocated as a rebuildable active-voxel volume"));
  EXPECT_THAT(
      [&] {
        voxels->rebuild_tiles(points({{0, 0, 0}}));
      },
      ThrowsMessage<RuntimeFailure>("Volume was not allocated as a rebuildable tile volume"));
  EXPECT_THAT(
      [&] { voxels->rebuild(zeros<vec3d>({2}, &cpu())); },
      ThrowsMessage<RuntimeFailure>(::testing::StartsWith("voxel_points must be contiguous")));
  // The status array is not moved for the caller: it has to be on the volume's device already,
  // unlike points and mask, which are copied there in the last call.
  EXPECT_THAT(
      [&] {
        voxels->rebuild(points({{0, 0, 0}}), zeros<uint32>({1}, &get_device("metal:0")));
      },
      ThrowsMessage<RuntimeFailure>("status must be on device cpu"));
  EXPECT_THAT(
      [&] {
        voxels->rebuild(points({{0, 0, 0}, {1, 0, 0}}), std::nullopt, zeros<int32>({1}, &cpu()));
      },
      ThrowsMessage<RuntimeFailure>("point_mask must have at least 2 entries"));
  // Points and a mask on another device are copied to the volume's.
  const std::optional<array_base> no_status;
  voxels->rebuild(points({{5, 0, 0}, {6, 0, 0}}, get_device("metal:0")), no_status,
                  full<int32>({2}, 1, &get_device("metal:0")));
  EXPECT_EQ(voxels->get_voxel_count(), 1u);  // capacity 1: the grid stays
}

TEST(VolumeRebuild, CapacityChecks) {
  // A given value wins over the default, and the default counts only when none is given. The upper
  // bound is the largest uint32, 4294967295, and one more is refused.
  EXPECT_EQ(Volume::rebuild_capacity(std::nullopt, 1024, "max_tiles"), 1024u);
  EXPECT_EQ(Volume::rebuild_capacity(5, 1024, "max_tiles"), 5u);
  EXPECT_EQ(Volume::rebuild_capacity(4294967295, std::nullopt, "max_tiles"), 4294967295u);
  struct Case {
    std::optional<int64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, "max_tiles must be positive, got 0"},
      {-3, "max_tiles must be positive, got -3"},
      {4294967296, "max_tiles must fit in uint32, got 4294967296"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { Volume::rebuild_capacity(c.value, std::nullopt, "max_tiles"); },
                ThrowsMessage<InvalidValue>(c.error));
  }
  EXPECT_THAT([] { Volume::rebuild_capacity(std::nullopt, std::nullopt, "max_tiles"); },
              ThrowsMessage<WrongType>("max_tiles must be an integer"));
  // A rebuildable allocation from no points has no default capacity.
  VolumeRebuildRequest request;
  request.rebuildable = true;
  // The default comes from the number of points, here 0, which then fails the same check as a
  // capacity of 0 given by hand.
  EXPECT_THAT(
      [&] {
        Volume::allocate_by_tiles(zeros<vec3i>({0}, &cpu()), 1.0, Volume::BgValue(0.0f),
                                  vec3f(0, 0, 0), nullptr, std::nullopt, std::nullopt, request);
      },
      ThrowsMessage<InvalidValue>("max_tiles must be positive, got 0"));
}

TEST(VolumeRebuild, StatusAndPointFormChecks) {
  const std::string status_error =
      "status must be a Ruzu array with dtype uint32 and at least one element";
  EXPECT_THAT([] { Volume::rebuild_status_array(zeros<int32>({1}, &cpu()), cpu()); },
              ThrowsMessage<RuntimeFailure>(status_error));
  EXPECT_THAT([] { Volume::rebuild_status_array(zeros<uint32>({0}, &cpu()), cpu()); },
              ThrowsMessage<RuntimeFailure>(status_error));
  // The shape does not matter as long as there is one element. An array that is already on the
  // right device comes back without a copy, so the caller sees the status written to it.
  const rz::array<uint32> two_d = zeros<uint32>({2, 2}, &cpu());
  EXPECT_EQ(Volume::rebuild_status_array(two_d, cpu()).ptr(), two_d.ptr());

  const std::vector<std::string> s = {"float32", "int32"};
  // Two forms pass: a 1D array of 3-vectors, or a 2D array with 3 columns, both with a scalar type
  // from the list. The refused ones are half-precision vectors, flat scalars, four columns, a 2D
  // array of vectors and a third dimension.
  EXPECT_TRUE(Volume::is_contiguous_vec_like_array(zeros<vec3f>({2}, &cpu()), 3, s));
  EXPECT_TRUE(Volume::is_contiguous_vec_like_array(zeros<int32>({2, 3}, &cpu()), 3, s));
  EXPECT_FALSE(Volume::is_contiguous_vec_like_array(zeros<vec3h>({2}, &cpu()), 3, s));
  EXPECT_FALSE(Volume::is_contiguous_vec_like_array(zeros<float>({2}, &cpu()), 3, s));
  EXPECT_FALSE(Volume::is_contiguous_vec_like_array(zeros<float>({2, 4}, &cpu()), 3, s));
  EXPECT_FALSE(Volume::is_contiguous_vec_like_array(zeros<vec3f>({2, 3}, &cpu()), 3, s));
  EXPECT_FALSE(Volume::is_contiguous_vec_like_array(zeros<float>({2, 3, 3}, &cpu()), 3, s));
}

TEST(VolumeRebuild, LargeCapacitiesCostNoMemoryUpFront) {
  // Capacities of 20000 nodes on every level: several gigabytes of address space.
  rz::array<uint32> status = zeros<uint32>({1}, &cpu());
  const auto v =
      Volume::allocate_by_voxels(points({{0, 0, 0}}), 1.0, vec3f(0, 0, 0), nullptr, std::nullopt,
                                 std::nullopt, capacity(20000, std::nullopt, status));
  std::vector<vec3i> spread;
  // Steps of 4096 put every point into an upper node of its own, the costliest topology per voxel.
  // The 300 upper nodes checked below follow from that.
  for (int i = 0; i < 300; ++i) spread.push_back(vec3i(i * 4096, 0, 0));
  v->rebuild(points(spread), status);
  EXPECT_EQ(status_of(status), 0u);
  EXPECT_EQ(v->get_active_stats().upper_node_count, 300u);
  EXPECT_EQ(volume_lookup_index(*v->id(), 299 * 4096, 0, 0), 299);
  // Going back to a single voxel shows that nothing of the larger topology stays behind.
  v->rebuild(points({{1, 1, 1}}), status);
  EXPECT_EQ(voxels_of(*v), (Coords{{1, 1, 1}}));
}

TEST(VolumeRebuild, OverflowingInitialBuildMakesNoVolume) {
  rz::array<uint32> status = zeros<uint32>({1}, &cpu());
  EXPECT_THAT(
      [&] {
        Volume::allocate_by_voxels(points({{0, 0, 0}, {1, 0, 0}}), 1.0, vec3f(0, 0, 0), nullptr,
                                   std::nullopt, std::nullopt, capacity(1, std::nullopt, status));
      },
      ThrowsMessage<RuntimeFailure>("Failed to create volume"));
  // The status is filled in even though the allocation throws, so the caller can learn which
  // capacity was too small: two voxels against a limit of 1.
  EXPECT_EQ(status_of(status), uint32_t(Volume::REBUILD_VOXEL_CAPACITY_EXCEEDED));
}

TEST(VolumeRebuild, IndexGridsSurviveNanoVdbFiles) {
  const auto v = Volume::allocate_by_voxels(points({{4, 5, 6}, {-9, 0, 0}}), 0.25);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "ruzu_geometry_on_index.nvdb";
  v->save_to_nvdb(path, "zip");
  const auto loaded = Volume::load_from_nvdb(path);
  // Removed before the checks, since the loaded volume no longer needs the file.
  std::filesystem::remove(path);
  EXPECT_EQ(loaded->get_grid_info().type_str, "OnIndex");
  EXPECT_EQ(voxels_of(*loaded), (Coords{{4, 5, 6}, {-9, 0, 0}}));
  // The voxel at x = -9 comes first in the numbering, which leaves number 1 for this one. The file
  // has to preserve that order.
  EXPECT_EQ(volume_lookup_index(*loaded->id(), 4, 5, 6), 1);
}

}  // namespace
}  // namespace rz::geometry
