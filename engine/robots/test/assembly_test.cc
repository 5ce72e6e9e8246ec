// Every test robot, and the authored gripper and hand, assembled into a driven articulation:
// gains, modes, limits, initial pose, finger and gripper detection per robot; refusals of bad
// input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/engine_constants.h"
#include "robot_fixtures.h"
#include "robots/articulated.h"
#include "robots/errors.h"

namespace yarvel::engine::robots {
namespace {

using rirura::JointTargetMode;
constexpr int POS = int(JointTargetMode::POSITION), VEL = int(JointTargetMode::VELOCITY),
              NONE = int(JointTargetMode::NONE);

struct RobotCase {
  const char* name;
  std::string path;
  const char* key;  // "urdf" or "mjcf"
  std::optional<bool> floating;
  int dofs;
  bool floating_base;
  std::vector<float> kp;  // empty: not checked per DOF
  std::vector<int> modes;
  std::vector<int> finger_dofs;  // relative to the robot's first DOF
  std::vector<int> passive_dofs;
  int wheels;
  const char* gripper;  // the "gripper" record's name, or null
  const char* hand;     // the "hand" record's name, or null
  size_t grips;
};

std::vector<RobotCase> robot_cases() {
  using testing::shipped;
  using testing::testdata;
  const std::string pend = testdata("urdf/robots/double_pendulum_description/urdf/");
  return {
      // A fixed base keeps its joint to the world; the 1 kg-or-lighter links sit on the 150 floor.
      {"pendulum_fixed", pend + "double_pendulum.urdf", "urdf", false, 2, false, {150, 150}, {POS, POS},
       {}, {}, 0, nullptr, nullptr, 0},
      {"pendulum_continuous", pend + "double_pendulum_continuous.urdf", "urdf", std::nullopt, 2, true, {},
       {POS, POS}, {}, {}, 0, nullptr, nullptr, 0},
      {"pendulum_simple", pend + "double_pendulum_simple.urdf", "urdf", false, 2, false, {}, {POS, POS}, {}, {},
       0, nullptr, nullptr, 0},
      {"simple_humanoid_classical",
       testdata("urdf/robots/simple_humanoid_description/urdf/simple_humanoid_classical.urdf"), "urdf",
       std::nullopt, 29, true, {}, std::vector<int>(29, POS), {}, {}, 0, nullptr, nullptr, 0},
      {"go1_library", shipped("RobotLibrary/go1_scene/go1.xml"), "mjcf", std::nullopt, 12, true, {},
       std::vector<int>(12, POS), {}, {}, 0, nullptr, nullptr, 0},
      {"simple_humanoid", testdata("urdf/robots/simple_humanoid_description/urdf/simple_humanoid.urdf"),
       "urdf", std::nullopt, 29, true, {}, std::vector<int>(29, POS), {}, {}, 0, nullptr, nullptr, 0},
      {"arm26", testdata("mjcf/arm26.xml"), "mjcf", std::nullopt, 2, false, {}, {POS, POS}, {}, {}, 0,
       nullptr, nullptr, 0},
      {"humanoid", testdata("mjcf/humanoid.xml"), "mjcf", std::nullopt, 21, true, {},
       std::vector<int>(21, POS), {}, {}, 0, nullptr, nullptr, 0},
      // Three unlimited hinges on cylinders read as wheels: velocity drives, no governor rows.
      {"slider_crank", testdata("mjcf/slider_crank.xml"), "mjcf", std::nullopt, 3, false, {0, 0, 0},
       {VEL, VEL, VEL}, {}, {}, 3, nullptr, nullptr, 0},
      {"go1", testdata("mjcf/go1/go1.xml"), "mjcf", std::nullopt, 12, true, {}, std::vector<int>(12, POS),
       {}, {}, 0, nullptr, nullptr, 0},
      // The arm row gives shoulder and elbow their gains; the turret spins freely on a cylinder
      // (a wheel); the wrist gets the mass-scaled floor.
      {"yarvel_arm", shipped("RobotLibrary/yarvel_arm/scene.xml"), "mjcf", false, 4, false,
       {0, 400, 400, 150}, {VEL, POS, POS, POS}, {}, {}, 1, nullptr, nullptr, 0},
      // The right finger mimics the left: one driven finger carrying both (gains doubled).
      {"gripper_urdf", testdata("authored/yarvel_gripper.urdf"), "urdf", false, 2, false, {4000, 0},
       {POS, NONE}, {0}, {1}, 0, "Yarvel parallel gripper", nullptr, 1},
      {"gripper_mjcf", testdata("authored/yarvel_gripper.xml"), "mjcf", false, 2, false, {2000, 2000},
       {POS, POS}, {0, 1}, {}, 0, "Yarvel parallel gripper", nullptr, 2},
      {"hand_urdf", testdata("authored/yarvel_hand.urdf"), "urdf", false, 6, false, {20, 0, 20, 0, 20, 0},
       {POS, NONE, POS, NONE, POS, NONE}, {0, 2, 4}, {1, 3, 5}, 0, nullptr, "Yarvel three-finger hand", 0},
      // Without mimic joints the distal joints are passive by the row's pattern.
      {"hand_mjcf", testdata("authored/yarvel_hand.xml"), "mjcf", false, 6, false, {20, 0, 20, 0, 20, 0},
       {POS, NONE, POS, NONE, POS, NONE}, {0, 2, 4}, {1, 3, 5}, 0, nullptr, "Yarvel three-finger hand", 0},
  };
}

class Assembly : public ::testing::TestWithParam<RobotCase> {
 protected:
  void SetUp() override { testing::use_shipped_tables(); }
};

TEST_P(Assembly, GivesEveryActuatedDofItsDrive) {
  const RobotCase& c = GetParam();
  auto b = engine_builder();
  Json robot = Json::object();
  robot[c.key] = c.path;
  if (c.floating) robot["floating"] = *c.floating;
  const AssemblyResult r = add_articulated(*b, robot);
  ASSERT_EQ(r.dof_count, c.dofs);
  EXPECT_EQ(r.floating, c.floating_base);
  ASSERT_EQ(r.kp.size(), size_t(c.dofs));
  const int dof0 = r.ranges["dofs"][0].get<int>();
  for (size_t k = 0; k < r.qd_idx.size(); ++k) {
    const int d = r.qd_idx[k];
    SCOPED_TRACE(r.ranges["dof_names"][k].get<std::string>());
    EXPECT_EQ(b->joint_target_mode[d], c.modes[k]);
    EXPECT_FLOAT_EQ(b->joint_target_ke[d], r.kp[k]);
    EXPECT_FLOAT_EQ(b->joint_target_kd[d], r.kd[k]);
    if (!c.kp.empty()) {
      EXPECT_NEAR(r.kp[k], c.kp[k], 1e-3);
    }
    if (c.modes[k] == POS && std::find(c.finger_dofs.begin(), c.finger_dofs.end(), d - dof0) == c.finger_dofs.end()) {
      // Arm drives: at least the floor, at most the ceiling, damping 2 % of the gain.
      EXPECT_GE(r.kp[k], core::ART_KE_MIN - 1e-3);
      EXPECT_LE(r.kp[k], core::ART_KE_MAX);
      if (r.ranges["cal_gain_dofs"].empty()) {
        EXPECT_NEAR(r.kd[k], r.kp[k] * core::ART_KD_RATIO, 1e-3);
      }
    }
    // Initial positions lie inside real limits.
    const double lo = b->joint_limit_lower[d], hi = b->joint_limit_upper[d];
    if (lo < hi && std::abs(lo) < 1e6 && std::abs(hi) < 1e6) {
      EXPECT_GE(b->joint_q[r.q_idx[k]], lo - 1e-6);
      EXPECT_LE(b->joint_q[r.q_idx[k]], hi + 1e-6);
    }
  }
  std::vector<int> fingers, passive;
  for (const auto& d : r.ranges["fingers"]) fingers.push_back(d.get<int>() - dof0);
  for (const auto& d : r.ranges["passive"]) passive.push_back(d.get<int>() - dof0);
  EXPECT_EQ(fingers, c.finger_dofs);
  EXPECT_EQ(passive, c.passive_dofs);
  EXPECT_EQ(r.ranges["wheels"].size(), size_t(c.wheels));
  EXPECT_EQ(r.ranges["grips"].size(), c.grips);
  if (c.gripper) {
    EXPECT_EQ(r.ranges["gripper"]["name"], c.gripper);
  } else if (fingers.empty()) {
    EXPECT_TRUE(r.ranges["gripper"].is_null());
  }
  if (c.hand) EXPECT_EQ(r.ranges["hand"]["name"], c.hand);
  else EXPECT_TRUE(r.ranges["hand"].is_null());
  EXPECT_EQ(r.ranges.size(), 20u);
  // One governor row per DOF that is neither a wheel nor passive.
  EXPECT_EQ(r.ranges["governor"].size(), size_t(c.dofs - c.wheels - int(c.passive_dofs.size())));
  // The builder finalises: the assembled robot is a simulable model.
  EXPECT_NO_THROW(b->finalize());
}

INSTANTIATE_TEST_SUITE_P(Robots, Assembly, ::testing::ValuesIn(robot_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssemblyDetails, CalibratedGripperDrivesFromTheRowAndTheMimicMultiplier) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  const AssemblyResult r =
      add_articulated(*b, {{"urdf", testing::testdata("authored/yarvel_gripper.urdf")}, {"floating", false}});
  const int d = r.qd_idx[0];
  // Row force 60 within [20, 100]; effort limit the range's top, doubled by the follower.
  EXPECT_FLOAT_EQ(b->joint_effort_limit[d], 200.0f);
  // Stability bound 0.05 kg finger + 0.1 armature: 0.15 * 19600 = 2940 > 2000, so ke stays 2000.
  EXPECT_FLOAT_EQ(b->joint_target_ke[d], 4000.0f);
  const Json& grip = r.ranges["grips"][0];
  EXPECT_EQ(grip["force"], 60.0);
  EXPECT_EQ(grip["mult"], 2.0);
  EXPECT_EQ(grip["dir"], -1.0);  // the fingers slide apart with increasing coordinate
  EXPECT_EQ(grip["closed"], 0.0);
  EXPECT_EQ(r.ranges["gripper"]["open"], Json::array({0.04}));
  // The grip DOF's limit is a hard stop; finger pads got the row's friction.
  EXPECT_FLOAT_EQ(b->joint_limit_ke[d], float(core::FINGER_STOP_KE));
  for (int si = 0; si < b->shape_count(); ++si)
    if (b->shape_body[si] == b->joint_child[r.ranges["joints"][0].get<int>() + 1] &&
        (b->shape_flags[si] & int(rirura::ShapeFlags::COLLIDE_SHAPES))) {
      EXPECT_FLOAT_EQ(b->shape_material_mu[si], 1.2f);
    }
  // Finger speed: half the row's 0.08 m/s, acceleration GRIPPER_ACCEL.
  const Json& row = r.ranges["governor"][0];
  EXPECT_DOUBLE_EQ(row[2].get<double>(), 0.04);
  EXPECT_DOUBLE_EQ(row[3].get<double>(), core::GRIPPER_ACCEL);
  EXPECT_EQ(row[9], -1.0);
}

TEST(AssemblyDetails, HandRowDrivesProximalJointsAndMakesDistalOnesPassive) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  const AssemblyResult r =
      add_articulated(*b, {{"mjcf", testing::testdata("authored/yarvel_hand.xml")}, {"floating", false}});
  const Json& hand = r.ranges["hand"];
  EXPECT_EQ(hand["dof_actuated"], 3);
  EXPECT_EQ(hand["joint_torque_n_m"], Json::array({2.0, 2.0}));
  EXPECT_EQ(hand["open"]["index_proximal"], -0.1);
  EXPECT_EQ(hand["closed"]["index_proximal"], 1.2);
  EXPECT_EQ(hand["passive_joints"], Json::array({"thumb_distal", "index_distal", "middle_distal"}));
  EXPECT_FLOAT_EQ(b->joint_armature[r.qd_idx[1]], 0.0005f);
  EXPECT_EQ(r.ranges["pad_bodies"].size(), 3u);
  EXPECT_DOUBLE_EQ(r.ranges["governor"][0][2].get<double>(), 3.0);  // the row's velocity
  EXPECT_DOUBLE_EQ(r.ranges["governor"][0][3].get<double>(), core::HAND_ACCEL);
}

TEST(AssemblyDetails, ArmRowAndGravityCompensationSummary) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  const AssemblyResult r = add_articulated(
      *b, {{"mjcf", testing::shipped("RobotLibrary/yarvel_arm/scene.xml")}, {"floating", false}});
  EXPECT_EQ(r.ranges["arm_cal"]["id"], "yarvel_arm");
  EXPECT_EQ(r.ranges["arm_cal"]["gravcomp"], 1.0);
  EXPECT_EQ(r.ranges["cal_dofs"].size(), 3u);       // turret is a wheel; the other three have rows
  EXPECT_EQ(r.ranges["cal_gain_dofs"].size(), 2u);  // shoulder and elbow give "ke"
  EXPECT_FLOAT_EQ(b->joint_effort_limit[r.qd_idx[1]], 60.0f);
  EXPECT_FLOAT_EQ(b->joint_armature[r.qd_idx[3]], 0.02f);
  EXPECT_DOUBLE_EQ(r.ranges["governor"][0][2].get<double>(), 1.2);  // shoulder's row velocity
}

TEST(AssemblyDetails, StandaloneAssetRestsOnTheGround) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  add_articulated(*b, {{"urdf", testing::testdata("authored/yarvel_gripper.urdf")}, {"floating", false}});
  // The palm's collider reaches 0.01 below the palm's origin: the palm sits at z = 0.01.
  EXPECT_NEAR(b->body_q[0].p[2], 0.01f, 1e-5);
}

TEST(AssemblyDetails, AttachedToolMergesIntoItsCarrier) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  const AssemblyResult arm = add_articulated(
      *b, {{"mjcf", testing::shipped("RobotLibrary/yarvel_arm/scene.xml")}, {"floating", false}});
  const int joints_before = b->joint_count();
  const int hand_body = arm.ranges["bodies"][1].get<int>() - 1;
  const AssemblyResult tool = add_articulated(
      *b, {{"urdf", testing::testdata("authored/yarvel_gripper.urdf")}},
      Attach{hand_body, rz::transformf(rz::vec3f(0.05f, 0, 0), rz::quatf::identity())});
  EXPECT_EQ(tool.ranges["joints"][0], joints_before);
  EXPECT_FALSE(tool.floating);
  EXPECT_EQ(tool.dof_count, 2);
  // The palm merged into the arm's hand: the fingers hang from it.
  EXPECT_EQ(b->joint_parent[tool.ranges["joints"][0].get<int>()], hand_body);
  EXPECT_NO_THROW(b->finalize());
}

TEST(AssemblyRefusals, BadInputIsRefusedWithItsMessage) {
  testing::use_shipped_tables();
  const std::string dir = ::testing::TempDir();
  const std::string box = dir + "/lonely_box.urdf";
  std::ofstream(box) << R"(<robot name="box"><link name="box"><inertial><mass value="1"/>
      <inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial>
      <collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link></robot>)";
  {
    auto b = engine_builder();
    b->add_body();
    // Mounted on a body, the box's only joint is merged away: nothing is left to drive.
    try {
      add_articulated(*b, {{"urdf", box}}, Attach{0, rz::transformf()});
      FAIL() << "no refusal";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "the asset has no joints");
    }
    EXPECT_EQ(b->shape_count(), 0);  // nothing of the box is left behind
    EXPECT_EQ(b->joint_count(), 1);
    EXPECT_NO_THROW(b->finalize());
  }
  {
    auto b = engine_builder();
    try {
      add_articulated(*b, {{"floating", false}});
      FAIL() << "no refusal";
    } catch (const MissingKey& e) {
      EXPECT_STREQ(e.what(), "usd");
    }
    EXPECT_EQ(b->body_count(), 0);
  }
  {
    // A gripper row naming joints the asset lacks is not applied to them: the gripper is set up
    // from its drives, and the diagnostic names the row, the file and the joint.
    const std::string table = dir + "/grippers.json";
    std::ofstream(table) << R"({"grippers": [{"id": "wrong", "match": {"files": ["yarvel_gripper*"]},
        "actuated": ["jaw_joint"], "closed": [0.5]}]})";
    set_grippers_json(table);
    reset_cal_tables_for_testing();
    auto b = engine_builder();
    const std::string gripper = testing::testdata("authored/yarvel_gripper.urdf");
    ::testing::internal::CaptureStderr();
    const AssemblyResult r = add_articulated(*b, {{"urdf", gripper}, {"floating", false}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[yarvel_engine] gripper calibration wrong: " + gripper + " has no joint \"jaw_joint\""),
              std::string::npos) << err;
    EXPECT_EQ(r.ranges["fingers"].size(), 1u);
    EXPECT_EQ(r.ranges["gripper"]["id"], "wrong");
    testing::use_shipped_tables();
  }
  {
    // A mount on a body the builder does not have: the importer refuses it before adding.
    auto b = engine_builder();
    EXPECT_ANY_THROW(add_articulated(*b, {{"urdf", testing::testdata("authored/yarvel_gripper.urdf")}},
                                     Attach{7, rz::transformf()}));
    EXPECT_EQ(b->body_count(), 0);
  }
}

}  // namespace
}  // namespace yarvel::engine::robots
