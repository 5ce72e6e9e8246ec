// Roller directions along runs and the belt direction sampled between rollers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "conveyor/path_sampling.h"
#include "conveyor/roller_orientation.h"

namespace yarvel::engine::conveyor {
namespace {

void expect_dirs(const std::vector<Vec2>& got, const std::vector<Vec2>& want, const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i][0], want[i][0], 1e-9) << label << " roller " << i;
    EXPECT_NEAR(got[i][1], want[i][1], 1e-9) << label << " roller " << i;
  }
}

TEST(OrientRollers, RunsPointDownstream) {
  const Vec2 y_axis = {0, 1};
  struct Case {
    const char* label;
    std::vector<Point3> centres;
    std::vector<Vec2> axes;
    Vec2 forward;
    std::vector<Vec2> want;
  };
  const std::vector<Case> cases = {
      {"no rollers", {}, {}, {1, 0}, {}},
      {"a lone roller keeps its perpendicular", {{0, 0, 0}}, {y_axis}, {1, 0}, {{-1, 0}}},
      {"a pair along forward", {{0, 0, 0}, {0.1, 0, 0}}, {y_axis, y_axis}, {1, 0}, {{1, 0}, {1, 0}}},
      {"a pair against forward", {{0, 0, 0}, {0.1, 0, 0}}, {y_axis, y_axis}, {-1, 0}, {{-1, 0}, {-1, 0}}},
      {"forward across the run turns left", {{0, 0, 0}, {0.1, 0, 0}}, {y_axis, y_axis}, {0, 1}, {{-1, 0}, {-1, 0}}},
      {"forward across the other way", {{0, 0, 0}, {0.1, 0, 0}}, {y_axis, y_axis}, {0, -1}, {{1, 0}, {1, 0}}},
      // Side by side along their common axis: two runs, each turned to forward's left alone.
      {"side by side", {{0, 0, 0}, {0, 0.1, 0}}, {y_axis, y_axis}, {0, 1}, {{-1, 0}, {-1, 0}}},
      {"a vertical axis has no direction", {{0, 0, 0}, {0.1, 0, 0}}, {{0, 0}, y_axis}, {1, 0}, {{0, 0}, {1, 0}}},
      {"unit length from any axis length", {{0, 0, 0}, {0.1, 0, 0}}, {{0, 5}, {0, 0.5}}, {1, 0}, {{1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) expect_dirs(orient_rollers(c.centres, c.axes, c.forward), c.want, c.label);
}

TEST(OrientRollers, HeightsAndGapsSplitRuns) {
  // One roller 0.1 higher is never joined, so it is oriented by itself, here against its
  // neighbour's flipped sense.
  const Vec2 y_axis = {0, 1}, minus_y = {0, -1};
  expect_dirs(orient_rollers({{0, 0, 0}, {0.1, 0, 0.1}}, {y_axis, minus_y}, {-1, 0}), {{-1, 0}, {-1, 0}},
              "heights");
  // Joined rollers agree with their neighbour whatever their own axis sign; the fourth, past a
  // gap of more than 2.5 pitches, is a run of its own and is seeded against forward alone.
  const auto dirs = orient_rollers({{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}, {0.6, 0, 0}},
                                   {y_axis, minus_y, y_axis, minus_y}, {0, 1});
  expect_dirs(dirs, {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, "gap");
  // Coincident centres are never joined: the second is turned against forward by itself.
  expect_dirs(orient_rollers({{0, 0, 0}, {0, 0, 0}}, {y_axis, minus_y}, {1, 0}), {{1, 0}, {1, 0}},
              "coincident");
}

TEST(OrientRollers, ACurvedRunKeepsOneSense) {
  std::vector<Point3> centres;
  std::vector<Vec2> axes, want;
  for (int k = -3; k <= 3; ++k) {
    const double t = k * std::numbers::pi / 6;
    centres.push_back({std::cos(t), std::sin(t), 0});
    axes.push_back({std::cos(t), std::sin(t)});
    want.push_back({-std::sin(t), std::cos(t)});
  }
  expect_dirs(orient_rollers(centres, axes), want, "half circle");
}

TEST(SamplePath, BlendsTheNearestRollersAtTheHeight) {
  const std::vector<Point3> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<Vec2> along = {{1, 0}, {1, 0}, {1, 0}};
  struct Case {
    const char* label;
    std::vector<Point3> centres;
    std::vector<Vec2> dirs;
    Vec2 xy;
    double height;
    Vec2 d, side;
  };
  std::vector<Point3> stacked = line;
  stacked.insert(stacked.end(), {{0, 0, 0.5}, {1, 0, 0.5}});
  std::vector<Vec2> stacked_dirs = along;
  stacked_dirs.insert(stacked_dirs.end(), {{0, 1}, {0, 1}});
  const std::vector<Case> cases = {
      {"between rollers", line, along, {0.5, 0.3}, 0, {1, 0}, {0, -0.3}},
      {"the upper level only", stacked, stacked_dirs, {0.5, 0.3}, 0.45, {0, 1}, {0, 0}},
      {"no roller in the band", line, along, {0.5, 0.3}, 1, {1, 0}, {0, -0.3}},
      {"a zero direction is copied", {{1, 1, 0}}, {{0, 0}}, {0, 0}, 0, {0, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    const auto [d, side] = sample_path(c.centres, c.dirs, c.xy, c.height);
    EXPECT_NEAR(d[0], c.d[0], 1e-9) << c.label;
    EXPECT_NEAR(d[1], c.d[1], 1e-9) << c.label;
    EXPECT_NEAR(side[0], c.side[0], 1e-9) << c.label;
    EXPECT_NEAR(side[1], c.side[1], 1e-9) << c.label;
    EXPECT_EQ(sample_direction(c.centres, c.dirs, c.xy, c.height), d) << c.label;
  }
}

TEST(SamplePath, WeightsAreBoundedAndLocal) {
  // On a roller's centre the weight is 400, not infinite.
  const auto [d, side] = sample_path({{0, 0, 0}, {0, 1, 0}}, {{1, 0}, {0, 1}}, {0, 0}, 0);
  EXPECT_NEAR(d[0], 400 / std::hypot(400, 1), 1e-9);
  EXPECT_NEAR(d[1], 1 / std::hypot(400, 1), 1e-9);
  // A roller 0.2 above the query is outside the band; the one at the height decides.
  EXPECT_EQ(sample_direction({{0, 0, 0.2}, {3, 0, 0}}, {{0, 1}, {1, 0}}, {0, 0}, 0), (Vec2{1, 0}));
  // Only the four nearest count: moving a fifth, farther roller changes nothing.
  std::vector<Point3> c = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {9, 0, 0}};
  const std::vector<Vec2> dirs = {{1, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};
  const auto before = sample_path(c, dirs, {0.5, 0.2}, 0);
  c[4] = {7, 3, 0};
  EXPECT_EQ(sample_path(c, dirs, {0.5, 0.2}, 0), before);
}

TEST(SamplePath, RefusesAnEmptyConveyor) {
  EXPECT_THROW(sample_path({}, {}, {0, 0}, 0), std::out_of_range);
  EXPECT_THROW(sample_path({{0, 0, 0}}, {}, {0, 0}, 0), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel::engine::conveyor
