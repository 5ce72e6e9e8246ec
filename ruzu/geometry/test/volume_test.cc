/*
 * Checks how a Volume wraps a NanoVDB grid that already lies in memory: whether it copies or
 * shares the caller's buffer, what it reports about topology, metadata and feature arrays, and how
 * volumes chain through a buffer with several grids. A sharing volume reads the caller's bytes, so
 * the source array has to outlive it. An address can back one live volume at a time and is free
 * again once that volume is destroyed. A volume for a later grid holds on to the one before it.
 */
#include "ruzu/geometry/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nanovdb/util/Primitives.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "grid_fixtures.h"
#include "ruzu/geometry/volume_native.h"

namespace rz::geometry {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Accepts rows of vec3i as well as N-by-3 int32, since both view as the same flat int32 values.
// Returned as a set because the order of rows is not under test.
std::set<std::tuple<int, int, int>> rows(const array_base& coords) {
  const rz::array<int32> a(coords.view(dtype_of<int32>()));
  const std::vector<int32> v = a.numpy();
  std::set<std::tuple<int, int, int>> out;
  for (size_t i = 0; i + 2 < v.size(); i += 3) out.insert({v[i], v[i + 1], v[i + 2]});
  return out;
}

TEST(Volume, CopiedVolumeOwnsItsBufferAndReportsTopology) {
  const auto bytes = test::float_grid();
  const auto source = test::to_array(bytes.data(), bytes.size());
  // The second argument asks for a copy. The source is overwritten with zeros further down, so the
  // counts after that can only come from the volume's own buffer.
  const Volume volume(source, true);
  ASSERT_TRUE(volume.id().has_value());
  EXPECT_NE(*volume.id(), 0u);
  const auto buffer = volume.array();
  EXPECT_EQ(buffer.size(), static_cast<int64_t>(bytes.size()));
  EXPECT_NE(buffer.ptr(), source.ptr());
  // The copy is independent of the caller's bytes.
  std::memset(source.ptr(), 0, bytes.size());
  EXPECT_EQ(volume.get_tile_count(), 3u);
  EXPECT_EQ(volume.get_voxel_count(), 3u);
  // Tile origins are the voxel coordinates rounded down to multiples of 8: (9, 0, 0) gives (8, 0,
  // 0) and (20, 20, 20) gives (16, 16, 16).
  EXPECT_EQ(rows(volume.get_tiles()),
            (std::set<std::tuple<int, int, int>>{{0, 0, 0}, {8, 0, 0}, {16, 16, 16}}));
  EXPECT_EQ(rows(volume.get_voxels()),
            (std::set<std::tuple<int, int, int>>{{1, 2, 3}, {9, 0, 0}, {20, 20, 20}}));
  const Volume::ActiveStats stats = volume.get_active_stats();
  EXPECT_EQ(stats.voxel_count, volume.get_voxel_count());
  EXPECT_EQ(stats.leaf_node_count, volume.get_tile_count());
  // The three leaves lie within the first 128 voxels of each axis, the span of one lower node.
  EXPECT_EQ(stats.lower_node_count, 1u);
  EXPECT_EQ(volume.get_voxel_size(), (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
}

TEST(Volume, InPlaceVolumeReadsTheCallersBuffer) {
  const auto bytes = test::float_grid();
  const auto source = test::to_array(bytes.data(), bytes.size());
  const Volume volume(source, false);
  EXPECT_EQ(volume.array().ptr(), source.ptr());
  void* found = nullptr;
  uint64_t size = 0;
  // The address of the shared buffer itself serves as the id here, and the native side reports the
  // same pointer and the full byte size for it.
  rz_volume_get_buffer_info(reinterpret_cast<uint64_t>(source.ptr()), &found, &size);
  EXPECT_EQ(found, source.ptr());
  EXPECT_EQ(size, bytes.size());
}

TEST(Volume, EmptyHandleHasNoIdNoDeviceAndNoRebuildInfo) {
  // A default-constructed volume has no native grid behind it, so these queries must answer
  // without one instead of failing.
  const Volume volume;
  EXPECT_FALSE(volume.id().has_value());
  EXPECT_FALSE(volume.has_device());
  EXPECT_EQ(volume.get_rebuild_info(), Volume::RebuildInfo{});
  EXPECT_FALSE(volume.is_rebuildable());
}

TEST(Volume, FailedCreationRaises) {
  // Filler of a plausible size that contains no grid. Both the copying and the in-place
  // constructor path have to notice this and throw.
  const std::vector<uint8_t> junk(1024, 7);
  const auto source = test::to_array(junk.data(), junk.size());
  EXPECT_THAT([&] { Volume v(source); },
              ThrowsMessage<RuntimeFailure>("Failed to create volume from input array"));
  // The in-place path refuses the same bytes.
  EXPECT_THAT([&] { Volume::load_from_address(reinterpret_cast<uint64_t>(source.ptr()), 1024); },
              ThrowsMessage<RuntimeFailure>("Failed to create volume from input array"));
}

TEST(Volume, GetTilesChecksTheOutArray) {
  const auto bytes = test::float_grid();
  const Volume volume(test::to_array(bytes.data(), bytes.size()));
  const Device& cpu = get_device("cpu");
  const std::string rows_message = "'out' array must an array with at least 3 rows on device cpu";
  const std::string form_message =
      "'out' must be a contiguous 1D array with type vec3i or a 2D array of type int32 with shape "
      "(N, 3) ";
  // Row count and device are checked before type and shape, so an array wrong in both ways gets
  // the rows message. The strided case keeps every second of 6 rows, which is enough rows but not
  // contiguous.
  struct Case {
    const char* what;
    array_base out;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"vec3i rows", empty<vec3i>({3}, &cpu), ""},
      {"more int32 rows", empty<int32>({5, 3}, &cpu), ""},
      {"too few rows of the wrong type", empty<float>({2, 3}, &cpu), rows_message},
      {"float32 rows", empty<float>({3, 3}, &cpu), form_message},
      {"four columns", empty<int32>({3, 4}, &cpu), form_message},
      {"flat int32", empty<int32>({9}, &cpu), form_message},
      {"strided rows", empty<int32>({6, 3}, &cpu).slice(0, 0, 6, 2), form_message},
      {"another device", empty<int32>({3, 3}, &get_device("metal:0")), rows_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      // The result is the caller's array, not a new one. The grid has three tiles, so with 5 rows
      // the last two are not filled, and the comparison below stops after row 3.
      const array_base result = volume.get_tiles(&c.out);
      EXPECT_EQ(result.ptr(), c.out.ptr());
      EXPECT_EQ(rows(result.slice(0, 0, 3)).size(), 3u);
    } else {
      EXPECT_THAT([&] { volume.get_tiles(&c.out); }, ThrowsMessage<RuntimeFailure>(c.error));
    }
  }
}

TEST(Volume, GridInfoAndValueType) {
  const auto bytes = test::float_grid("density", 0.5);
  const Volume volume(test::to_array(bytes.data(), bytes.size()));
  const Volume::GridInfo info = volume.get_grid_info();
  EXPECT_EQ(info.name, "density");
  EXPECT_EQ(info.size_in_bytes, bytes.size());
  EXPECT_EQ(info.grid_index, 0u);
  EXPECT_EQ(info.grid_count, 1u);
  EXPECT_EQ(info.type_str, "float");
  // The fixture puts the grid at (1, 2, 3). The voxel size 0.5 shows up on the diagonal of the
  // matrix, with zeros off it.
  EXPECT_FLOAT_EQ(info.translation[0], 1.0f);
  EXPECT_FLOAT_EQ(info.translation[2], 3.0f);
  EXPECT_FLOAT_EQ(info.transform_matrix.data[0][0], 0.5f);
  EXPECT_FLOAT_EQ(info.transform_matrix.data[1][1], 0.5f);
  EXPECT_FLOAT_EQ(info.transform_matrix.data[0][1], 0.0f);
  ASSERT_TRUE(volume.dtype().has_value());
  EXPECT_EQ(volume.dtype()->name, "float32");
  EXPECT_FALSE(volume.is_index());
}

TEST(Volume, NanoVdbTypeTable) {
  // Index grids have no value type, but an empty dtype does not imply an index grid: RGBA8 has
  // neither.
  EXPECT_TRUE(nvdb_is_index_type("OnIndex"));
  EXPECT_FALSE(nvdb_type_to_dtype("OnIndex").has_value());
  EXPECT_EQ(nvdb_type_to_dtype("Vec3u16")->name, "vec3us");
  EXPECT_EQ(nvdb_type_to_dtype("Half")->name, "float16");
  EXPECT_FALSE(nvdb_is_index_type("Vec3u16"));
  EXPECT_FALSE(nvdb_type_to_dtype("RGBA8").has_value());
  EXPECT_FALSE(nvdb_is_index_type("RGBA8"));
}

TEST(Volume, DecodeNameField) {
  // The field is 256 bytes including the terminator, so 255 characters are the longest name. With
  // all 256 filled there is no terminator, and decoding must refuse instead of reading on past the
  // field.
  char field[256];
  std::memset(field, 0, sizeof(field));
  EXPECT_EQ(Volume::decode_nvdb_name(field), "");
  std::memset(field, 'a', 255);
  EXPECT_EQ(Volume::decode_nvdb_name(field), std::string(255, 'a'));
  std::memset(field, 'a', 256);
  EXPECT_THAT([&] { Volume::decode_nvdb_name(field); },
              ThrowsMessage<RuntimeFailure>("Invalid NanoVDB name"));
}

TEST(Volume, FeatureArraysAliasTheGridBuffer) {
  auto handle = nanovdb::createPointSphere<float>(1, 4.0f);
  const Volume volume(test::to_array(handle.data(), handle.size()));
  ASSERT_GE(volume.get_feature_array_count(), 1u);
  const Volume::FeatureArrayInfo info = volume.get_feature_array_info(0);
  EXPECT_EQ(info.type_str, "Vec3f");
  // Three floats of 4 bytes.
  EXPECT_EQ(info.value_size, 12u);
  const auto buffer = volume.array();
  const auto base = reinterpret_cast<uint64_t>(buffer.ptr());
  // The array must start and end inside the grid's buffer. Together with the equal pointers below
  // this shows that feature arrays are views, so they are valid no longer than the buffer.
  EXPECT_GE(info.ptr, base);
  EXPECT_LE(info.ptr + info.value_count * 12, base + static_cast<uint64_t>(buffer.size()));

  const array_base points = volume.feature_array(0);
  EXPECT_EQ(points.dtype().name, "vec3f");
  EXPECT_EQ(points.size(), static_cast<int64_t>(info.value_count));
  EXPECT_EQ(reinterpret_cast<uint64_t>(points.ptr()), info.ptr);
  const DType bytes = dtype_of<uint8>();
  // Asking for uint8 gives the raw bytes, 12 per value. float32 is refused below, although 4
  // divides 12.
  EXPECT_EQ(volume.feature_array(0, &bytes).size(), static_cast<int64_t>(info.value_count * 12));
  const DType f32 = dtype_of<float>();
  EXPECT_THAT(
      [&] { volume.feature_array(0, &f32); },
      ThrowsMessage<RuntimeFailure>("Cannot cast feature data of size 12 to array dtype float32"));
  EXPECT_THAT([&] { volume.get_feature_array_info(99); },
              ThrowsMessage<RuntimeFailure>("Invalid feature array"));
}

// Provides three named grids back to back in one buffer that outlives the volumes a test creates
// in it. first_size_ is the length of the first grid and therefore the offset of the second.
class VolumeSet : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = test::grid_set({test::float_grid("a"), test::float_grid("bb"), test::float_grid("c")});
    buffer_ = test::to_array(bytes_.data(), bytes_.size());
    first_size_ = test::float_grid("a").size();
  }
  uint64_t address() const { return reinterpret_cast<uint64_t>(buffer_.ptr()); }

  std::vector<uint8_t> bytes_;
  rz::array<uint8> buffer_;
  size_t first_size_ = 0;
};

TEST_F(VolumeSet, LoadFromAddressRefusesNullAndAliases) {
  EXPECT_THAT([] { Volume::load_from_address(0); },
              ThrowsMessage<RuntimeFailure>("Invalid grid buffer pointer"));
  {
    // The inner scope ends this volume's life before the last check, which needs the address to be
    // free.
    const auto first = Volume::load_from_address(address(), bytes_.size());
    EXPECT_THAT([&] { Volume::load_from_address(address()); },
                ThrowsMessage<RuntimeFailure>("A Ruzu Volume has already been created for this "
                                              "grid, aliasing it is not possible."));
  }
  // Destroyed: the address is free again.
  EXPECT_NE(Volume::load_from_address(address()), nullptr);
}

TEST_F(VolumeSet, NextGridsWalkTheSetAndChainBack) {
  // Passing the size of the whole set is what makes the later grids reachable.
  auto first = Volume::load_from_address(address(), bytes_.size());
  auto second = first->load_next_grid();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get_grid_info().grid_index, 1u);
  EXPECT_EQ(second->get_grid_info().name, "bb");
  // The second volume points into the shared buffer, directly behind the first grid.
  EXPECT_EQ(reinterpret_cast<uint64_t>(second->array().ptr()), address() + first_size_);
  EXPECT_EQ(second->previous_grid(), first);
  // The next grid's address is taken while second is alive, so asking for it again is refused like
  // any other alias. Past the last grid, load_next_grid returns null instead of throwing.
  EXPECT_THAT([&] { first->load_next_grid(); },
              ThrowsMessage<RuntimeFailure>(HasSubstr("aliasing it is not possible")));
  auto third = second->load_next_grid();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->get_grid_info().grid_index, 2u);
  EXPECT_EQ(third->load_next_grid(), nullptr);
  // The chain keeps the first volume alive.
  const std::weak_ptr<Volume> first_alive = first;
  // third refers to second and second to first, so dropping the two local pointers frees nothing.
  // Releasing third then lets go of the whole chain.
  first.reset();
  second.reset();
  EXPECT_FALSE(first_alive.expired());
  third.reset();
  EXPECT_TRUE(first_alive.expired());
}

TEST_F(VolumeSet, WithoutSizeTheVolumeCoversOnlyTheFirstGrid) {
  // Without a size the volume takes the length of the first grid alone, so it finds no next grid
  // although two more follow in memory.
  const auto first = Volume::load_from_address(address());
  EXPECT_EQ(first->array().size(), static_cast<int64_t>(first_size_));
  EXPECT_EQ(first->load_next_grid(), nullptr);
}

}  // namespace
}  // namespace rz::geometry
