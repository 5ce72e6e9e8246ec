#include "core/contact_guards.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;

// Bodies: 0 fixed to the world, 1 on a revolute joint locked by its limits, 2 on a movable
// revolute joint, 3 on a free joint, 4 the child of two joints.
rirura::ModelBuilder anchoring_builder() {
  rirura::ModelBuilder b;
  for (int i = 0; i < 5; ++i) b.add_link();
  b.add_joint_fixed(-1, 0);
  rirura::ModelBuilder::AxisJointOptions locked;
  locked.limit_lower = 0.0f;
  locked.limit_upper = 1e-7f;
  b.add_joint_revolute(0, 1, locked);
  rirura::ModelBuilder::AxisJointOptions movable;
  movable.limit_lower = -1.0f;
  movable.limit_upper = 1.0f;
  b.add_joint_revolute(1, 2, movable);
  b.add_joint_free(3);
  b.add_joint_fixed(-1, 4);
  b.add_joint_fixed(0, 4);
  return b;
}

TEST(ContactGuards, LockedChainsToTheWorldAreAnchored) {
  rirura::ModelBuilder b = anchoring_builder();
  EXPECT_EQ(world_anchored_bodies(b), (std::set<int>{0, 1}));
  // A non-finite limit unlocks the joint and so everything held through it.
  b.joint_limit_upper[size_t(b.joint_qd_start[1])] = INFINITY;
  EXPECT_EQ(world_anchored_bodies(b), (std::set<int>{0}));
}

Json robot(bool articulated, int b0, int b1, Json cal = nullptr, Json attached = nullptr) {
  Json ranges = {{"articulated", articulated}, {"bodies", {b0, b1}}};
  if (!cal.is_null()) ranges["gripper_cal"] = cal;
  return {{"ranges", ranges}, {"attached", attached}};
}

TEST(ContactGuards, LimitIsFourPayloadsButAtLeastTheMinimum) {
  const rirura::ModelBuilder b = anchoring_builder();
  const struct {
    Json cal;
    double limit;
  } cases[] = {
      {{{"spec", {{"payload_kg", 1.0}}}}, 100.0},
      {{{"spec", {{"payload_kg", 2.5}}}}, 100.0},
      {{{"spec", {{"payload_kg", 5.0}}}}, 4.0 * 5.0 * 9.81},
      {{{"spec", Json::object()}}, 100.0},
      {{{"name", "no spec"}}, 100.0},
  };
  for (const auto& c : cases) {
    const auto guards = contact_guards(b, Json::array({robot(true, 0, 5, c.cal)}));
    ASSERT_EQ(guards.size(), 1u) << c.cal;
    EXPECT_DOUBLE_EQ(guards[0].limit, c.limit) << c.cal;
    EXPECT_EQ(guards[0].bodies, (std::vector<int64_t>{2, 3, 4})) << "anchored bodies are not watched";
    EXPECT_TRUE(guards[0].tripped.is_null());
  }
}

TEST(ContactGuards, WhichRobotsAreGuarded) {
  const rirura::ModelBuilder b = anchoring_builder();
  const Json cal = {{"spec", {{"payload_kg", 5.0}}}};
  // An uncalibrated arm carrying a calibrated gripper is guarded over both; the gripper, not
  // articulated, gets no guard of its own; an arm whose bodies are all anchored gets none.
  const Json robots = {robot(true, 0, 3), robot(false, 3, 4, cal, {{"to", 0}, {"link", "tool"}}),
                       robot(true, 0, 2, cal), robot(true, 2, 3)};
  const auto guards = contact_guards(b, robots);
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0].robot, 0);
  EXPECT_EQ(guards[0].group, 0);
  EXPECT_EQ(guards[0].bodies, (std::vector<int64_t>{2, 3}));
  EXPECT_DOUBLE_EQ(guards[0].limit, 196.2);
}

// One governed coordinate of robot 0 and the guard over bodies 1 and 2.
struct GuardRig {
  std::vector<float> q{0.5f};
  robots::JointGovernor governor{{{0, 0, 1.0, 1.0, 0.0, -1, 1.0, 0.0, 0.0, 0}}, q, q};
  std::vector<ContactGuard> guards{ContactGuard{0, 0, {1, 2}, 100.0, nullptr, std::nullopt}};

  void period(std::vector<GuardContact> contacts) { check_contact_guards(guards, contacts, q, governor); }
};

GuardContact push(int body0, int body1, double force) {
  return GuardContact{body0, body1, force, {0.0, 0.0, 1.0}};
}

TEST(ContactGuards, OutsideForceAboveTheLimitStopsAtTheLastLightConfiguration) {
  GuardRig rig;
  rig.period({push(1, 2, 1e6)});  // finger on finger: no force on the guard
  ASSERT_TRUE(rig.guards[0].free_q);
  EXPECT_EQ(*rig.guards[0].free_q, std::vector<float>{0.5f});
  rig.q[0] = 0.7f;
  rig.period({push(-1, 1, 25.0)});  // exactly a quarter of the limit: not light
  EXPECT_EQ(*rig.guards[0].free_q, std::vector<float>{0.5f});
  rig.period({push(-1, 1, 100.0)});  // exactly the limit: no trip
  EXPECT_TRUE(rig.guards[0].tripped.is_null());
  EXPECT_FALSE(rig.governor.stopped[0]);

  rig.q[0] = 0.9f;
  rig.period({push(-1, 1, 80.0), push(2, -1, -40.04)});  // both push on the watched side
  EXPECT_EQ(rig.guards[0].tripped, (Json{{"force_n", 120.0}, {"limit_n", 100.0}}));
  EXPECT_TRUE(rig.governor.stopped[0]);
  EXPECT_DOUBLE_EQ(rig.governor.freeze[0], 0.5) << "held where contact was last light";

  // Still stopped: a second push keeps the first record; no contacts leave everything alone.
  rig.period({push(-1, 2, 500.0)});
  EXPECT_DOUBLE_EQ(rig.guards[0].tripped["force_n"].get<double>(), 120.0);
  rig.period({});
  EXPECT_FALSE(rig.guards[0].tripped.is_null());
  // Once the governor has released the stop, the first outside contact that does not trip clears it.
  rig.governor.stopped[0] = false;
  rig.period({push(1, 2, 1000.0)});
  EXPECT_FALSE(rig.guards[0].tripped.is_null()) << "contacts inside the group do not count";
  rig.period({push(-1, 1, 10.0)});
  EXPECT_TRUE(rig.guards[0].tripped.is_null());
}

TEST(ContactGuards, TripBeforeAnyLightPeriodHoldsTheCurrentCoordinates) {
  GuardRig rig;
  rig.q[0] = 0.25f;
  rig.period({push(1, -1, -150.0)});
  EXPECT_TRUE(rig.governor.stopped[0]);
  EXPECT_DOUBLE_EQ(rig.governor.freeze[0], 0.25);
  EXPECT_FALSE(rig.guards[0].free_q);
}

}  // namespace
}  // namespace yarvel::engine::core
