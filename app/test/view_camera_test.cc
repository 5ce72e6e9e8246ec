#include "app/scene/view_camera.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yarvel::app::scene {
namespace {

class CameraTest : public ::testing::Test {
 protected:
  double now = 50.0;
  ViewCamera camera{[this] { return now; }};
  QVector3D forward() const { return camera.rotation().rotatedVector({0, 0, -1}); }
};

TEST_F(CameraTest, OrbitPositionAndAim) {
  camera.setFollow(false);
  camera.camTarget = {1, 0.5f, 0};
  camera.updateCamera();
  const float p = 0.33f, yaw = 0.66f, d = 2.3f;
  const QVector3D expected =
      QVector3D(1, 0.5f, 0) +
      d * QVector3D(std::cos(p) * std::sin(yaw), std::sin(p), std::cos(p) * std::cos(yaw));
  EXPECT_NEAR((camera.position() - expected).length(), 0, 1e-5);
  EXPECT_NEAR((forward() - (QVector3D(1, 0.5f, 0) - expected).normalized()).length(), 0, 1e-5);
  EXPECT_EQ(camera.fieldOfView(), 40.0f);
}

TEST_F(CameraTest, FollowLensLooksSlightlyBelowTheTarget) {
  camera.updateCamera();
  const QVector3D look = camera.camTarget - QVector3D(0, 2.3f * 0.07011456f, 0);
  EXPECT_NEAR((forward() - (look - camera.position()).normalized()).length(), 0, 1e-5);
}

TEST_F(CameraTest, TopLensLooksDownFromPitchOnePointFive) {
  camera.lens = LensMode::top;
  camera.updateCamera();
  EXPECT_NEAR(camera.position().y() - camera.camTarget.y(), 2.3f * std::sin(1.5f), 1e-5);
}

TEST_F(CameraTest, ContactFramingWidensTheLens) {
  camera.updateCamera(ContactFraming{{0, 0, 0}, 0.35f});
  EXPECT_EQ(camera.fieldOfView(), 75.0f);
  EXPECT_NEAR(camera.position().length(), 0.35f, 1e-5);
}

TEST_F(CameraTest, FollowSmoothsTowardsTheBase) {
  camera.followBase({0, 0, 0});
  now += 0.1;
  camera.followBase({1, 0, 0});
  EXPECT_NEAR(camera.camTarget.x(), 1 - std::exp(-0.1 / 0.15), 1e-5);
  // A longer gap counts as 0.1 s.
  camera.followTarget = QVector3D(0, 0, 0);
  now += 2.0;
  camera.followBase({1, 0, 0});
  EXPECT_NEAR(camera.camTarget.x(), 1 - std::exp(-0.1 / 0.15), 1e-5);
}

TEST_F(CameraTest, SwitchingFollowOnJumpsToTheNextSample) {
  camera.followBase({0, 0, 0});
  camera.setFollow(false);
  camera.setFollow(true);
  now += 0.05;
  camera.followBase({3, 0, 0});
  EXPECT_FLOAT_EQ(camera.camTarget.x(), 3.0f);
}

TEST_F(CameraTest, PanningTurnsFollowingOffAndMovesAlongTheImagePlane) {
  for (LensMode lens : {LensMode::follow, LensMode::contact, LensMode::top}) {
    camera.setFollow(true);
    camera.lens = lens;
    camera.updateCamera();
    const QVector3D before = camera.camTarget;
    const QVector3D right = camera.rotation().rotatedVector({1, 0, 0});
    camera.panCamera(10, 0);
    EXPECT_FALSE(camera.follow());
    EXPECT_EQ(camera.lens, LensMode::orbit);
    // Dragging right moves the target left in the image, by d × 0.0015 a point.
    EXPECT_NEAR(QVector3D::dotProduct(camera.camTarget - before, right), -10 * 2.3f * 0.0015f,
                1e-5);
  }
  camera.setFollow(true);
  EXPECT_EQ(camera.lens, LensMode::follow);
}

TEST(LensTarget, CentreAndSpreadOfTheFramedPoints) {
  EXPECT_EQ(LensTargetPicker::centroid({}).has_value(), false);
  const auto one = LensTargetPicker::centroid({{1, 2, 3}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->centre, QVector3D(1, 2, 3));
  EXPECT_FLOAT_EQ(one->spread, 0);
  const auto two = LensTargetPicker::centroid({{0, 0, 0}, {2, 0, 0}, {1, 0, 0}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->centre, QVector3D(1, 0, 0));
  EXPECT_FLOAT_EQ(two->spread, 1);
  EXPECT_EQ(LensTarget::link(10).name(), "link 10");
  EXPECT_EQ(LensTarget{LensTarget::Kind::hands}.name(), "hands");
}

TEST(LensTarget, ATypedNameResolvesToAGroupElseTheLinkItNames) {
  using Kind = LensTarget::Kind;
  struct Case {
    std::optional<QString> name;
    QStringList links;
    std::optional<LensTarget> expected;
  };
  const QStringList hand{"base", "left_hand_link", "hand_cam"};
  const std::pair<int64_t, int64_t> bodies{10, 13};
  for (const Case& c : std::vector<Case>{
           {std::nullopt, hand, std::nullopt},
           {"", hand, std::nullopt},
           {" \t\u00a0", hand, std::nullopt},
           {" Feet\t", hand, LensTarget{Kind::feet}},
           {"FOOT", hand, LensTarget{Kind::feet}},
           {"gripper", hand, LensTarget{Kind::hands}},
           {"forward", hand, LensTarget{Kind::head}},
           // The group words win over a link of that name.
           {"hand", hand, LensTarget{Kind::hands}},
           {"cam", hand, LensTarget::link(12)},
           {"Left", hand, LensTarget::link(11)},
           {"arm", {"arm", "arm_tip"}, LensTarget::link(10)},
           {"tip", {"arm", "arm_tip"}, LensTarget::link(11)},
           {"wheel", hand, std::nullopt},
           // A line break is not trimmed, so nothing is named.
           {"cam\n", hand, std::nullopt},
       }) {
    EXPECT_EQ(LensTargetPicker::target(c.name, c.links, bodies), c.expected)
        << c.name.value_or("(none)").toStdString();
  }
  // The third link lies past a range of two bodies.
  EXPECT_EQ(LensTargetPicker::target("cam", hand, {10, 12}), std::nullopt);
  EXPECT_EQ(LensTargetPicker::target("base", hand, {10, 12}), LensTarget::link(10));
}

}  // namespace
}  // namespace yarvel::app::scene
