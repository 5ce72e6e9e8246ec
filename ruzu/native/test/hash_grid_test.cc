#include "ruzu/native/hash_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/hash_grid_query.h"

namespace {

using rz::HashGrid_t;
using rz::vec_t;

template <typename T>
rz::array_t<T> view(std::vector<T>& values) {
  rz::array_t<T> a = {};
  a.data = values.data();
  a.shape[0] = static_cast<int32_t>(values.size());
  a.strides[0] = sizeof(T);
  a.ndim = 1;
  return a;
}

template <typename T>
constexpr int32_t type_code() {
  return std::is_same_v<T, rz::half> ? 0 : std::is_same_v<T, float> ? 1 : 2;
}

template <typename T>
struct Grid {
  uint64_t id;
  explicit Grid(int dim) : id(rz_hash_grid_create_host(type_code<T>(), dim, dim, dim)) {}
  ~Grid() { rz_hash_grid_destroy_host(id, type_code<T>()); }
  HashGrid_t<T>& grid() { return *reinterpret_cast<HashGrid_t<T>*>(id); }
  void update(double width, std::vector<vec_t<3, T>>& points,
              std::vector<int32_t>* groups = nullptr) {
    rz::array_t<vec_t<3, T>> p = view(points);
    rz::array_t<int32_t> g = groups != nullptr ? view(*groups) : rz::array_t<int32_t>{};
    rz_hash_grid_update_host(id, type_code<T>(), width, &p, groups != nullptr ? &g : nullptr);
  }
};

template <typename T>
void expect_neighbours_match_brute_force(int dim, float width, float extent) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> pos(-extent, extent);
  std::vector<vec_t<3, T>> points(3000);
  for (auto& p : points) p = vec_t<3, T>(T(pos(rng)), T(pos(rng)), T(pos(rng)));
  Grid<T> grid(dim);
  grid.update(width, points);
  const T radius = T(width * 0.9f);
  for (int q = 0; q < 100; ++q) {
    const vec_t<3, T> query(T(pos(rng)), T(pos(rng)), T(pos(rng)));
    auto near = [&](int i) {
      double d2 = 0;
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(points[i][k]) - static_cast<double>(query[k]);
        d2 += d * d;
      }
      return d2 <= static_cast<double>(radius) * static_cast<double>(radius);
    };
    std::set<int> found, expected;
    rz::hash_grid_query(grid.grid(), query, radius, [&](int i) {
      if (near(i)) {
        EXPECT_TRUE(found.insert(i).second) << "visited twice";
      }
    });
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
      if (near(i)) expected.insert(i);
    }
    ASSERT_EQ(found, expected) << "query " << q;
  }
}

TEST(HashGridTest, NeighboursMatchBruteForceInEveryPrecision) {
  expect_neighbours_match_brute_force<float>(16, 0.1f, 1.0f);
  expect_neighbours_match_brute_force<double>(8, 0.3f, 2.0f);  // wraps around the grid
  expect_neighbours_match_brute_force<rz::half>(16, 0.25f, 2.0f);
}

TEST(HashGridTest, CellsWrapAndSaturate) {
  EXPECT_EQ(rz::hash_grid_wrap(-1, 4), 3);
  EXPECT_EQ(rz::hash_grid_cell_coordinate(-0.5f, 1.0f), -1);
  EXPECT_EQ(rz::hash_grid_cell_coordinate(NAN, 1.0f), 0);
  EXPECT_EQ(rz::hash_grid_cell_coordinate(1e30, 1.0), 2147483646);
  EXPECT_EQ(rz::hash_grid_cell_coordinate(-1e30f, 1.0f), INT32_MIN);
  // Half precision: the product is rounded to half before the floor (2047.5 is not a half).
  EXPECT_EQ(rz::hash_grid_cell_coordinate(rz::half(2047.0f), rz::half(1.0f)), 2047);
}

TEST(HashGridTest, CellRangesOfASmallBuild) {
  Grid<float> grid(4);
  std::vector<rz::vec3f> points = {rz::vec3f(0.5f, 0.5f, 0.5f), rz::vec3f(-0.5f, 0.2f, 0.2f),
                                   rz::vec3f(0.6f, 0.9f, 0.1f), rz::vec3f(NAN, 0.1f, 0.1f)};
  grid.update(1.0, points);
  const HashGrid_t<float>& g = grid.grid();
  // Cell (0,0,0) holds points 0, 2 and the NaN one; (3,0,0) holds point 1.
  EXPECT_EQ(g.cell_begin[0], 0);
  EXPECT_EQ(g.cell_end[0], 3);
  EXPECT_EQ(g.cell_begin[3], 3);
  EXPECT_EQ(g.cell_end[3], 4);
  EXPECT_EQ(std::vector<int32_t>(g.sorted_ids, g.sorted_ids + 4),
            (std::vector<int32_t>{0, 2, 3, 1}));
  for (int cell = 4; cell < 64; ++cell) {
    EXPECT_EQ(g.cell_begin[cell], 0);
    EXPECT_EQ(g.cell_end[cell], 0);
  }

  std::vector<rz::vec3f> none;
  grid.update(1.0, none);
  EXPECT_EQ(g.cell_end[0], 0);
  EXPECT_EQ(g.point_count, 0);
}

TEST(HashGridTest, GroupsOrderPointsInsideACellAsUnsigned) {
  Grid<float> grid(2);
  std::vector<rz::vec3f> points(3, rz::vec3f(0.1f));
  std::vector<int32_t> groups = {-1, 1, 1};
  grid.update(1.0, points, &groups);
  const HashGrid_t<float>& g = grid.grid();
  EXPECT_EQ(g.grouped, 1);
  EXPECT_EQ(std::vector<int32_t>(g.sorted_ids, g.sorted_ids + 3), (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(g.cell_end[0], 3);
}

TEST(HashGridTest, CapacityGrowsByHalfAgainAndOnlyGrows) {
  Grid<double> grid(2);
  rz_hash_grid_reserve_host(grid.id, 2, 100, 0);
  EXPECT_EQ(grid.grid().point_capacity, 150);
  std::vector<vec_t<3, double>> points(10, vec_t<3, double>(0.5, 0.5, 0.5));
  grid.update(1.0, points);
  EXPECT_EQ(grid.grid().point_capacity, 150);
  EXPECT_EQ(grid.grid().point_count, 10);
  EXPECT_EQ(grid.grid().group_capacity, 0);
}

TEST(HashGridTest, InvalidTypesAndDeviceGrids) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(rz_hash_grid_create_host(3, 2, 2, 2), 0u);
  rz_hash_grid_reserve_host(0, 3, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu error: Invalid hash grid type 3\nRuzu error: Invalid hash grid type 3\n");
  EXPECT_EQ(rz_hash_grid_create_device(nullptr, 1, 2, 2, 2), 0u);
}

TEST(HashGridTest, UpdatesAreRecordedDuringACapture) {
  Grid<float> grid(2);
  std::vector<rz::vec3f> points(4, rz::vec3f(0.1f));
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  grid.update(1.0, points);
  rz_apic_end_recording(state);
  EXPECT_EQ(rz_apic_get_operation_count(state), 1u);
  EXPECT_EQ(grid.grid().point_count, 0);
  rz_apic_destroy_state(state);
}

}  // namespace
