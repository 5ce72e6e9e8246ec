// The contact dots: one dot a contact, a bar along the normal as long as the force against the
// robot's weight, slots reused in order.
#include "app/scene/contact_dot_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace yarvel::app::scene {
namespace {

constexpr float kMass = 10;
constexpr float kWeight = kMass * 9.81f;

TelemetryContact contact(float force, std::array<float, 3> normal = {0, 0, 1}) {
  return TelemetryContact{{1, 2, 3}, normal, force, 0};
}

TEST(ContactDotPool, BarsShowTheForceAgainstTheRobotsWeight) {
  struct Case {
    const char* name;
    TelemetryContact contact;
    float mass;
    std::optional<float> bar;  // its length, none when hidden
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases{
      {"the whole weight", contact(kWeight), kMass, 0.15f},
      {"twice the weight is capped", contact(2 * kWeight), kMass, 0.2f},
      {"no mass", contact(kWeight), 0, std::nullopt},
      {"a negative mass", contact(kWeight), -1, std::nullopt},
      {"no force", contact(0), kMass, std::nullopt},
      {"a negative force", contact(-5), kMass, std::nullopt},
      {"an infinite force", contact(inf), kMass, std::nullopt},
      {"a force that is not a number", contact(NAN), kMass, std::nullopt},
      {"a normal of 1e-6", contact(kWeight, {0, 0, 1e-6f}), kMass, std::nullopt},
      {"an unnormalised normal", contact(kWeight, {0, 0, 3}), kMass, 0.15f},
  };
  for (const Case& c : cases) {
    QObject owner;
    ContactDotPool pool(&owner);
    pool.update({c.contact}, c.mass);
    EXPECT_TRUE(pool.dots()[0]->enabled()) << c.name;
    EXPECT_EQ(pool.dots()[0]->position(), QVector3D(1, 2, 3)) << c.name;
    EXPECT_EQ(pool.bars()[0]->enabled(), c.bar.has_value()) << c.name;
    if (c.bar) {
      EXPECT_NEAR(pool.bars()[0]->meshScale().y(), *c.bar, 1e-6f) << c.name;
    }
  }
}

TEST(ContactDotPool, ABarRunsOutFromThePointAlongTheNormal) {
  QObject owner;
  ContactDotPool pool(&owner);
  pool.update({contact(kWeight, {0, 0, -1}), contact(kWeight, {0, 2, 0})}, kMass);
  const SceneEntity* down = pool.bars()[0];
  EXPECT_NEAR((down->position() - QVector3D(1, 2, 3 - 0.075f)).length(), 0, 1e-6f);
  // The box's long axis (its y) points down the normal.
  EXPECT_NEAR((down->rotation().rotatedVector(QVector3D(0, 1, 0)) - QVector3D(0, 0, -1)).length(),
              0, 1e-5f);
  const SceneEntity* along = pool.bars()[1];
  EXPECT_NEAR((along->position() - QVector3D(1, 2.075f, 3)).length(), 0, 1e-6f);
  EXPECT_NEAR((along->rotation().rotatedVector(QVector3D(0, 1, 0)) - QVector3D(0, 1, 0)).length(),
              0, 1e-6f);
  // The opposite of the box axis is a half turn, not a degenerate rotation.
  pool.update({contact(kWeight, {0, -1, 0})}, kMass);
  EXPECT_NEAR(
      (pool.bars()[0]->rotation().rotatedVector(QVector3D(0, 1, 0)) - QVector3D(0, -1, 0)).length(),
      0, 1e-5f);
}

TEST(ContactDotPool, SlotsAreReusedInOrderAndTheRestHidden) {
  QObject owner;
  ContactDotPool pool(&owner);
  auto enabledDots = [&] {
    int n = 0;
    for (const SceneEntity* dot : pool.dots()) n += dot->enabled() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(enabledDots(), 0) << "all start hidden";
  pool.update(std::vector<TelemetryContact>(100, contact(kWeight)), kMass);
  EXPECT_EQ(pool.shown(), 64);
  EXPECT_EQ(enabledDots(), 64);
  pool.update(std::vector<TelemetryContact>(30, contact(kWeight)), kMass);
  pool.update(std::vector<TelemetryContact>(10, contact(kWeight)), kMass);
  EXPECT_EQ(pool.shown(), 10);
  EXPECT_EQ(enabledDots(), 10);
  EXPECT_FALSE(pool.bars()[10]->enabled());
  EXPECT_TRUE(pool.bars()[9]->enabled());
  pool.update({}, 0);
  EXPECT_EQ(pool.shown(), 0);
  EXPECT_EQ(enabledDots(), 0);
  EXPECT_FALSE(pool.bars()[0]->enabled());
}

}  // namespace
}  // namespace yarvel::app::scene
