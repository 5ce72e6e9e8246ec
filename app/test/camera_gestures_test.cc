#include "app/view/camera_gestures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yarvel::app::view {
namespace {

using scene::RobotScene;
using scene::RobotSetup;

class Gestures : public ::testing::Test {
 protected:
  RobotScene scene{
      RobotSetup::defaultScene(), {}, false, false, RobotScene::StartupPolicy::automatic};
  CameraGestures gestures{scene, [](QPointF) { return std::optional<scene::Ray>(); }};
  scene::ViewCamera& camera = scene.camera();

  void drag(double touchTime, double firstMoveTime, QPointF step, int moves) {
    gestures.touchReceived({100, 100}, touchTime);
    gestures.orbit(GestureState::began, {100, 100}, step, firstMoveTime);
    for (int i = 1; i < moves; ++i) {
      gestures.orbit(GestureState::changed, {100, 100}, step, firstMoveTime + i * 0.5);
    }
    gestures.orbit(GestureState::ended, {100, 100}, {}, firstMoveTime + moves);
  }
};

TEST_F(Gestures, AQuickDragOrbits) {
  const float yaw = camera.camYaw, pitch = camera.camPitch;
  drag(10.0, 10.2, {5, 3}, 2);
  EXPECT_FLOAT_EQ(camera.camYaw, yaw + 2 * 5 * -0.008f);
  EXPECT_FLOAT_EQ(camera.camPitch, pitch + 2 * 3 * 0.006f);
  EXPECT_TRUE(camera.follow());
  EXPECT_FALSE(gestures.cameraDrag().touchTime.has_value());
  EXPECT_FALSE(gestures.touchDown().has_value());
}

TEST_F(Gestures, APressHeldBeforeMovingPansForTheWholeDrag) {
  const float yaw = camera.camYaw;
  const QVector3D target = camera.camTarget;
  drag(0.0, 0.35, {5, 0}, 3);  // later moves come after more time; the mode holds
  EXPECT_FLOAT_EQ(camera.camYaw, yaw);
  EXPECT_NE(camera.camTarget, target);
  EXPECT_FALSE(camera.follow());
}

TEST_F(Gestures, ADragWhoseTouchWasNeverReceivedOrbits) {
  const float yaw = camera.camYaw;
  gestures.orbit(GestureState::began, {0, 0}, {10, 0}, 99.0);
  EXPECT_FLOAT_EQ(camera.camYaw, yaw - 0.08f);
}

TEST_F(Gestures, PitchStaysWithinItsLimitsAndYawIsFree) {
  drag(0, 0, {0, 5000}, 1);
  EXPECT_FLOAT_EQ(camera.camPitch, CameraGestures::kMaxPitch);
  drag(0, 0, {0, -5000}, 1);
  EXPECT_FLOAT_EQ(camera.camPitch, CameraGestures::kMinPitch);
  drag(0, 0, {-5000, 0}, 1);
  EXPECT_GT(camera.camYaw, 40.0f);
}

TEST_F(Gestures, ZoomLimits) {
  struct Case {
    bool heldByPlayback;
    double scale;
    float start, expected;
  };
  const Case cases[] = {
      {false, 1000, 2.3f, 0.4f}, {false, 0.001, 2.3f, 30.0f}, {false, 2, 2.3f, 1.15f},
      {true, 1e6, 2.3f, 0.05f},  {true, 0.0, 2.3f, 230.0f},   {true, 0.01, 200, 10000},
  };
  for (const auto& c : cases) {
    camera.heldByPlayback = c.heldByPlayback;
    camera.camDist = c.start;
    gestures.pinch(c.scale);
    EXPECT_FLOAT_EQ(camera.camDist, c.expected) << c.scale;
  }
}

TEST_F(Gestures, ScrollZoomsShiftScrollPansOtherStatesDoNothing) {
  camera.camDist = 2.0f;
  gestures.scroll(GestureState::changed, {0, 100}, false);
  EXPECT_NEAR(camera.camDist, 2.0f / std::exp(0.6f), 1e-5);
  const float dist = camera.camDist;
  gestures.scroll(GestureState::began, {0, 100}, false);
  gestures.scroll(GestureState::ended, {0, 100}, false);
  EXPECT_FLOAT_EQ(camera.camDist, dist);
  const QVector3D target = camera.camTarget;
  gestures.scroll(GestureState::changed, {20, 0}, true);
  EXPECT_FLOAT_EQ(camera.camDist, dist);
  EXPECT_NE(camera.camTarget, target);
}

TEST_F(Gestures, CancelledDragForgetsTheTouch) {
  gestures.touchReceived({1, 2}, 3.0);
  ASSERT_TRUE(gestures.touchDown().has_value());
  const float yaw = camera.camYaw;
  gestures.orbit(GestureState::cancelled, {1, 2}, {50, 0}, 4.0);
  EXPECT_FLOAT_EQ(camera.camYaw, yaw);
  EXPECT_FALSE(gestures.touchDown().has_value());
}

}  // namespace
}  // namespace yarvel::app::view
