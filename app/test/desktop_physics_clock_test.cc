/*
 * Drives a physics clock by hand, with a settable time source and direct fire calls in place of a
 * timer. Each tick appends the seconds it credits to a vector that the tests then read. The tests
 * cover the 0 to 0.05 credit range and how start, stop and resetTimeBase set the moment the next
 * tick measures from.
 */
#include "app/scene/desktop_physics_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace yarvel::app::scene {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  double now = 10.0;
  std::vector<double> credited;
  DesktopPhysicsClock clock{0.05, [this] { return now; }};
  void start() {
    clock.start([this](double s) { credited.push_back(s); });
  }
};

TEST_F(ClockTest, CreditsTheTimeSinceThePreviousTickClamped) {
  start();
  // The 0.2 step is cut to the 0.05 limit and the backward step credits 0. The NaN step comes last
  // because it leaves now NaN for good.
  const double steps[] = {0.01, 0.2, -1.0, std::numeric_limits<double>::quiet_NaN()};
  for (double step : steps) {
    now += step;
    clock.fire();
  }
  EXPECT_NEAR(credited[0], 0.01, 1e-12);
  EXPECT_DOUBLE_EQ(credited[1], 0.05);
  EXPECT_DOUBLE_EQ(credited[2], 0.0);
  EXPECT_DOUBLE_EQ(credited[3], 0.0);
}

TEST_F(ClockTest, StartingARunningClockKeepsItsTimeBase) {
  start();
  now += 0.03;
  start();
  clock.fire();
  EXPECT_NEAR(credited.back(), 0.03, 1e-12);
}

TEST_F(ClockTest, ResetTimeBaseCreditsOnlyFromThatMoment) {
  start();
  now += 0.04;
  clock.resetTimeBase();
  now += 0.01;
  clock.fire();
  EXPECT_NEAR(credited.back(), 0.01, 1e-12);
}

TEST_F(ClockTest, StopForgetsThePreviousTime) {
  start();
  clock.stop();
  EXPECT_FALSE(clock.running());
  // Had stop kept the old time, this gap of 1 would credit the 0.05 limit instead of 0.
  now += 1.0;
  clock.fire();
  EXPECT_DOUBLE_EQ(credited.back(), 0.0);
}

}  // namespace
}  // namespace yarvel::app::scene
