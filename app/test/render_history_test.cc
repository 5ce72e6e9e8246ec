#include "app/world/render_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;

// One body at (x, 0, 0), turned by `angle` about z.
std::vector<float> body(float x, float angle = 0) {
  return {x, 0, 0, 0, 0, std::sin(angle / 2), std::cos(angle / 2)};
}

TEST(RenderHistory, KeepsTheFourNewestPeriods) {
  RenderHistory history;
  for (int p = 1; p <= 5; ++p) history.record(body(p * 0.01f), p);
  EXPECT_THAT(history.periods(), ElementsAre(2, 3, 4, 5));
}

TEST(RenderHistory, AnOlderPeriodOrANewLayoutStartsOver) {
  RenderHistory history;
  history.record(body(0), 5);
  history.record(body(0.1f), 2);
  EXPECT_THAT(history.periods(), ElementsAre(2));
  auto two = body(0);
  two.insert(two.end(), {1, 1, 1, 0, 0, 0, 1});
  history.record(two, 3);
  EXPECT_THAT(history.periods(), ElementsAre(3));
}

TEST(RenderHistory, NonFinitePosesAreNotRecorded) {
  RenderHistory history;
  history.record(body(0), 1);
  history.record(body(std::numeric_limits<float>::quiet_NaN()), 2);
  EXPECT_THAT(history.periods(), ElementsAre(1));
}

TEST(RenderHistory, ThePeriodAgainMovesChangedBodiesInEveryState) {
  RenderHistory history;
  std::vector<float> two = body(0);
  two.insert(two.end(), {1, 0, 0, 0, 0, 0, 1});
  history.record(two, 2);
  history.record(two, 3);
  std::vector<float> moved = two;
  moved[7] = 2;  // body 1 set elsewhere while paused
  history.record(moved, 3);
  ASSERT_EQ(history.states().size(), 2u);
  for (const auto& state : history.states()) {
    EXPECT_FLOAT_EQ(state[7], 2);
    EXPECT_FLOAT_EQ(state[0], 0);
  }
}

TEST(RenderHistory, StateAtATimeBetweenPeriods) {
  RenderHistory history;
  EXPECT_FALSE(history.state(std::nullopt).has_value());
  history.record(body(0.0f, 0.0f), 10);
  history.record(body(0.2f, 1.0f), 11);
  const auto half = *history.state(10.5);
  EXPECT_NEAR(half[0], 0.1f, 1e-6);
  EXPECT_NEAR(2 * std::atan2(half[5], half[6]), 0.5f, 1e-5);
  EXPECT_FLOAT_EQ((*history.state(std::nullopt))[0], 0.2f);
  EXPECT_FLOAT_EQ((*history.state(12.0))[0], 0.2f);
  EXPECT_FLOAT_EQ((*history.state(9.0))[0], 0.0f);
}

TEST(RenderHistory, AJumpIsDrawnAtItsNewPose) {
  RenderHistory history;
  history.record(body(0.0f), 10);
  history.record(body(0.3f), 11);
  EXPECT_FLOAT_EQ((*history.state(10.5))[0], 0.3f);
}

TEST(RenderHistory, OppositeQuaternionsKeepTheirRotation) {
  RenderHistory history;
  const auto q = body(0, 0.8f);
  auto negated = q;
  for (int i = 3; i < 7; ++i) negated[i] = -negated[i];
  history.record(q, 1);
  history.record(negated, 2);
  const auto mid = *history.state(1.5);
  const float dot = mid[3] * q[3] + mid[4] * q[4] + mid[5] * q[5] + mid[6] * q[6];
  EXPECT_NEAR(std::abs(dot), 1.0f, 1e-6);
}

TEST(RenderHistory, DisplayPeriodRunsTwoPeriodsBehind) {
  EXPECT_DOUBLE_EQ(engineDisplayPeriod(40, 0.01, 0.02), 38.5);
}

}  // namespace
}  // namespace yarvel::app::world
