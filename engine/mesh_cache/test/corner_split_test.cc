// Corner splitting: simple points, clustered points, points left to the library's splitting and
// the final numbering by first corner.
#include <gtest/gtest.h>

#include <cmath>

#include "mesh_cache/corner_split.h"

namespace yarvel::engine::mesh_cache {
namespace {

// The library's splitting as the tests see it: every corner its own vertex; counts its calls.
struct Original {
  std::vector<std::vector<size_t>> calls;
  // The returned callback holds references to this object and to indices, so both must outlive the
  // call it is passed to.
  OriginalSplit split(const std::vector<int64_t>& indices) {
    return [this, &indices](const std::vector<size_t>& corners) {
      calls.push_back(corners);
      CornerVertices v;
      for (size_t i = 0; i < corners.size(); ++i) {
        // Ids are local to one call and start at 0; the code under test has to renumber them into
        // the whole mesh.
        v.ids.push_back(int64_t(i));
        v.normals.push_back({0, 0, 1});
        v.sources.push_back(indices[corners[i]]);
      }
      return v;
    };
  }
};

// Corners 0 and 2 share point 5, but their directions are 90 degrees apart, beyond the limit of
// 30, so each gets its own vertex. The point's value 5 therefore appears twice in sources.
TEST(SplitUsdCorners, SplitsAndNumbersByFirstCorner) {
  const std::vector<int64_t> indices = {5, 2, 5};
  Original lib;
  const CornerVertices v = _split_usd_corners(indices, {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, std::nullopt, 30, lib.split(indices));
  EXPECT_EQ(v.ids, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(v.sources, (std::vector<int64_t>{5, 2, 5}));
  EXPECT_TRUE(lib.calls.empty());
}

TEST(SplitUsdCorners, SimplePointsAreOneVertex) {
  const std::vector<int64_t> indices = {3, 3, 3};
  // The outer directions lie 0.1 rad, about 5.7 degrees, either side of the x axis, so all three
  // corners are within 30 degrees of each other.
  const double c = std::cos(0.1), s = std::sin(0.1);
  Original lib;
  const CornerVertices v = _split_usd_corners(indices, {{c, s, 0}, {c, -s, 0}, {1, 0, 0}},
                                              std::vector<Uv>{{0.5, 0.0}, {0.5, -0.0}, {0.5, 0.0}}, 30, lib.split(indices));
  EXPECT_EQ(v.ids, (std::vector<int64_t>{0, 0, 0}));
  ASSERT_EQ(v.normals.size(), 1u);
  // The merged normal is the middle of the three directions. Taking the first corner's direction
  // instead would give cos(0.1), about 0.995, and fail.
  EXPECT_NEAR(v.normals[0][0], 1.0, 1e-7);
  // 0.0 and -0.0 compare equal, so the sign of zero does not split the point.
  EXPECT_EQ(v.uvs, (std::vector<Uv>{{0.5, 0.0}}));
  // A NaN texture coordinate equals nothing: the point is not simple, that corner stands alone.
  const CornerVertices nan = _split_usd_corners(indices, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
                                                std::vector<Uv>{{0.5}, {std::nan("")}, {0.5}}, 30, lib.split(indices));
  EXPECT_EQ(nan.ids, (std::vector<int64_t>{0, 1, 0}));
}

// A zero direction has no angle to compare, so corner 1 keeps its own vertex and its zero normal.
// Corner 3 is about 5.8 degrees from corner 0 and rejoins vertex 0, although two other vertices
// were numbered in between.
TEST(SplitUsdCorners, ZeroDirectionsStandAlone) {
  const std::vector<int64_t> indices = {0, 0, 0, 0};
  Original lib;
  const CornerVertices v = _split_usd_corners(indices, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0.99, 0.1, 0}}, std::nullopt, 30,
                                              lib.split(indices));
  EXPECT_EQ(v.ids, (std::vector<int64_t>{0, 1, 2, 0}));
  EXPECT_EQ(v.normals[1], (Direction{0, 0, 0}));
}

TEST(SplitUsdCorners, LargePointsGoToTheLibrary) {
  // The two sizes straddle the limit: 64 corners are still clustered here, 65 are handed to the
  // library.
  for (const size_t n : {64u, 65u}) {
    std::vector<int64_t> indices(n, 7);
    indices.insert(indices.begin(), 1);  // a simple point before it
    std::vector<Direction> dirs = {{0, 0, 1}};
    // Alternating opposite directions make exactly two clusters, however many corners there are.
    for (size_t i = 0; i < n; ++i) dirs.push_back(i % 2 ? Direction{1, 0, 0} : Direction{-1, 0, 0});
    Original lib;
    const CornerVertices v = _split_usd_corners(indices, dirs, std::nullopt, 30, lib.split(indices));
    if (n == 64) {
      EXPECT_TRUE(lib.calls.empty());
      EXPECT_EQ(v.sources.size(), 3u) << "two clusters and the simple point";
    } else {
      ASSERT_EQ(lib.calls.size(), 1u);
      EXPECT_EQ(lib.calls[0].size(), 65u);
      EXPECT_EQ(lib.calls[0].front(), 1u) << "the point's corners alone, in input order";
      // The fake gives each of the 65 corners its own vertex, and the simple point adds one more.
      EXPECT_EQ(v.sources.size(), 66u);
      EXPECT_EQ(v.ids[1], 1) << "numbered after the simple point's corner";
    }
  }
  Original none;
  std::vector<int64_t> empty;
  EXPECT_TRUE(_split_usd_corners(empty, {}, std::nullopt, 30, none.split(empty)).ids.empty());
  // An empty mesh is passed to the library too, instead of being answered directly.
  EXPECT_EQ(none.calls.size(), 1u);
}

}  // namespace
}  // namespace yarvel::engine::mesh_cache
