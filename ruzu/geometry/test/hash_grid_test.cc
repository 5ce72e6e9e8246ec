#include "ruzu/geometry/hash_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ruzu/graph.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/hash_grid.h"
#include "ruzu/native/hash_grid_query.h"
#include "ruzu/test/test_support.h"

namespace rz::geometry {
namespace {

using ::testing::ThrowsMessage;

const Device& cpu() { return get_device("cpu"); }

std::set<int> neighbours(const HashGrid& grid, vec3f p, float radius) {
  std::set<int> found;
  hash_grid_query(*reinterpret_cast<const HashGrid_t<float>*>(grid.id()), p, radius,
                  [&](int i) { found.insert(i); });
  return found;
}

TEST(HashGrid, DefaultsToFloat32AndBuildsQueryablePoints) {
  HashGrid grid(16, 16, 16, &cpu());
  EXPECT_EQ(grid.dtype().name, "float32");
  EXPECT_EQ(grid.vec_type().name, "vec3f");
  EXPECT_EQ(grid.type_id(), 1);
  EXPECT_FALSE(grid.reserved());
  EXPECT_FALSE(grid.groups().has_value());
  // Points as a (2, 2) array: flattened for the build.
  const auto points = from_values<vec3f>(
      {vec3f(0, 0, 0), vec3f(0.5f, 0, 0), vec3f(5, 5, 5), vec3f(5.2f, 5, 5)}, &cpu());
  grid.build(points.reshape({2, 2}), 1.0);
  EXPECT_TRUE(grid.reserved());
  const std::set<int> near_origin = neighbours(grid, vec3f(0.1f, 0, 0), 1.0f);
  EXPECT_TRUE(near_origin.count(0) && near_origin.count(1));
  EXPECT_FALSE(near_origin.count(2) || near_origin.count(3));
}

TEST(HashGrid, PrecisionsAndRefusedTypes) {
  EXPECT_EQ(HashGrid(2, 2, 2, &cpu(), dtype_of<double>()).vec_type().name, "vec3d");
  EXPECT_EQ(HashGrid(2, 2, 2, &cpu(), dtype_of<double>()).type_id(), 2);
  EXPECT_EQ(HashGrid(2, 2, 2, &cpu(), dtype_of<half>()).type_id(), 0);
  // The dtype is checked before the dimensions.
  EXPECT_THAT(
      [] { HashGrid(0, 1, 1, &cpu(), dtype_of<int32>()); },
      ThrowsMessage<WrongType>(
          "Unsupported dtype int32 for HashGrid. Supported types: float16, float32, float64"));
}

TEST(HashGrid, CellCounts) {
  EXPECT_EQ(HashGrid::validate_cell_count(2, 3, 4), 24);
  EXPECT_EQ(HashGrid::validate_cell_count(2147483647, 1, 1), 2147483647);
  EXPECT_THAT([] { HashGrid::validate_cell_count(65536, 65536, 1); },
              ThrowsMessage<RuntimeFailure>("Hash grid cell count exceeds supported limit: 65536 * "
                                            "65536 * 1 = 4294967296 > 2147483647"));
  EXPECT_THAT([] { HashGrid::validate_cell_count(1 << 30, 0, 1 << 30); },
              ThrowsMessage<RuntimeFailure>("Hash grid dimensions must be positive"));
  EXPECT_THAT([] { HashGrid::validate_cell_count(-1, 4, 4); },
              ThrowsMessage<RuntimeFailure>("Hash grid dimensions must be positive"));
}

TEST(HashGrid, GroupsAreNormalisedAndKept) {
  HashGrid grid(8, 8, 8, &cpu());
  const auto points = zeros<vec3f>({4}, &cpu());
  const auto square = from_values<int32>({1, 1, 2, 2}, &cpu()).reshape({2, 2});
  grid.build(points, 1.0, square);
  ASSERT_TRUE(grid.groups().has_value());
  EXPECT_EQ(grid.groups()->ndim(), 1);
  const auto strided = from_values<int32>({1, 0, 1, 0, 2, 0, 2, 0}, &cpu()).slice(0, 0, 8, 2);
  grid.build(points, 1.0, strided);
  EXPECT_TRUE(grid.groups()->is_contiguous());
  EXPECT_NE(grid.groups()->ptr(), strided.ptr());
  grid.build(points, 1.0);
  EXPECT_FALSE(grid.groups().has_value());
}

TEST(HashGrid, RefusedBuilds) {
  HashGrid grid(8, 8, 8, &cpu());
  const Device& metal = get_device("metal:0");
  const auto points = zeros<vec3f>({4}, &cpu());
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"double points", [&] { grid.build(zeros<vec3d>({4}, &cpu()), 1.0); },
       "Hash grid points should have type vec3f, got vec3d"},
      {"zero radius", [&] { grid.build(points, 0.0); },
       "Hash grid cell width must be positive, got 0.0"},
      {"negative radius", [&] { grid.build(points, -1.5); },
       "Hash grid cell width must be positive, got -1.5"},
      {"points elsewhere", [&] { grid.build(zeros<vec3f>({4}, &metal), 1.0); },
       "points must live on the same device as this HashGrid"},
      {"float groups", [&] { grid.build(points, 1.0, zeros<float>({4}, &cpu())); },
       "groups should be an array of type rz.int32"},
      {"groups elsewhere", [&] { grid.build(points, 1.0, zeros<int32>({4}, &metal)); },
       "groups must live on the same device as this HashGrid"},
      {"groups short", [&] { grid.build(points, 1.0, zeros<int32>({3}, &cpu())); },
       "groups must have the same length as points"},
  };
  for (const Case& c : cases) EXPECT_EQ(rz::test::error_text(c.build), c.error) << c.what;
  EXPECT_FALSE(grid.reserved());
}

TEST(HashGrid, ReserveIsRefusedDuringACpuCapture) {
  HashGrid grid(8, 8, 8, &cpu());
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  EXPECT_THAT([&] { grid.reserve(1000); },
              ThrowsMessage<NotSupported>("HashGrid.reserve() cannot be called during CPU "
                                          "graph capture; reserve before capture"));
  rz_apic_end_recording(state);
  rz_apic_destroy_state(state);
  grid.reserve(1000, true);
  EXPECT_TRUE(grid.reserved());
}

TEST(HashGrid, BuildIsRefusedInASaveableCapture) {
  HashGrid grid(8, 8, 8, &cpu());
  const auto points = zeros<vec3f>({4}, &cpu());
  grid.build(points, 1.0, zeros<int32>({4}, &cpu()));
  const void* groups_before = grid.groups()->ptr();
  capture_begin(cpu(), true);
  EXPECT_THAT([&] { grid.build(points, 1.0); },
              ThrowsMessage<NotSupported>(
                  "HashGrid.build() cannot be used in a saveable APIC capture because HashGrid "
                  "serialization is not yet supported; use apic=False or build outside capture"));
  const std::shared_ptr<Graph> graph = capture_end(cpu());
  EXPECT_EQ(rz_apic_get_operation_count(graph->cpu_state()), 0u);
  ASSERT_TRUE(grid.groups().has_value());
  EXPECT_EQ(grid.groups()->ptr(), groups_before);
  grid.build(points, 1.0);
  EXPECT_FALSE(grid.groups().has_value());
}

}  // namespace
}  // namespace rz::geometry
