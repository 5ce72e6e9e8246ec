// Pose conversions, the structure of USD assets, role classification and tool mounting.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "robot_fixtures.h"
#include "robots/articulated.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "robots/governor.h"
#include "robots/structure.h"
#include "usd/stage.h"

namespace yarvel::engine::robots {
namespace {

TEST(Poses, RollPitchYawRoundTripsAndGimbalLock) {
  struct Case {
    std::vector<double> in, out;
  };
  // At a pitch of exactly 90 or -90 roll and yaw turn about the same axis, so roll is set to 0 and
  // yaw takes up both: 40 - 30 = 10 at the top, 15 + 20 = 35 at the bottom. A pitch of 89.9 is
  // still split normally.
  for (const Case& c : std::vector<Case>{{{10, 20, 30}, {10, 20, 30}},
                                         {{-170, 89.8, 175}, {-170, 89.8, 175}},
                                         {{30, 90, 40}, {0, 90, 10}},
                                         {{20, -90, 15}, {0, -90, 35}},
                                         {{10, 89.9, 5}, {10, 89.9, 5}}}) {
    const auto rpy = rot_to_rpy_deg(rpy_to_rot(c.in));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rpy[i], c.out[i], 1e-6) << c.in[0] << " " << c.in[1] << " " << c.in[2];
  }
  // At 89.95 the locked form is already used, so the switch lies between 89.9 and here. Yaw is 5 -
  // 10 = -5, with a looser tolerance because the pitch is not quite 90.
  const auto lock = rot_to_rpy_deg(rpy_to_rot({10, 89.95, 5}));
  EXPECT_EQ(lock[0], 0.0);
  EXPECT_NEAR(lock[2], -5.0, 1e-3);
  EXPECT_THROW(rpy_to_rot({1, 2}), InvalidValue);
}

TEST(Poses, UsdMatricesBecomeOrthonormalPoseMatrices) {
  usd::gf::Matrix4d m = usd::gf::Matrix4d::from_scale(usd::gf::Vec3d(2, 2, 2));
  // USD matrices act on row vectors, so the translation is in row 3. It is written after the scale
  // so that the two can be told apart in the result.
  m(3, 0) = 1, m(3, 1) = 2, m(3, 2) = 3;
  const PoseMatrix p = gf_to_np(m);
  EXPECT_NEAR(p[0][0], 1.0, 1e-12);
  EXPECT_EQ(p[0][3], 1.0);  // translation in column 3, not divided by the scale
  EXPECT_EQ(p[2][3], 3.0);
  const PosePair identity = np_to_pose(pose_mat({0, 0, 0}, {0, 0, 0}));
  EXPECT_EQ(identity.position, (std::array<double, 3>{0, 0, 0}));
  EXPECT_TRUE(std::signbit(identity.rpy_deg[1]));  // asin(-0.0): callers publish it as 0.0
}

// A six-joint arm welded to the world, a hand welded to its last link, optionally two fingers.
std::string arm_usda(bool fingers) {
  std::string s = "#usda 1.0\n(\n    defaultPrim = \"arm\"\n    metersPerUnit = 1\n)\n";
  s += "def Xform \"arm\" (prepend apiSchemas = [\"PhysicsArticulationRootAPI\"])\n{\n";
  // The bodies are siblings under /arm, so z is a height above the arm's root and not above the
  // previous link. The inner text goes inside the body's prim and moves with it.
  auto body = [&](const std::string& name, double z, const std::string& inner = "") {
    s += "  def Xform \"" + name + "\" (prepend apiSchemas = [\"PhysicsRigidBodyAPI\", \"PhysicsMassAPI\"])\n  {\n";
    s += "    float physics:mass = 0.5\n";
    s += "    double3 xformOp:translate = (0, 0, " + std::to_string(z) + ")\n";
    s += "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n" + inner + "  }\n";
  };
  body("base", 0.0);
  for (int i = 1; i <= 6; ++i)
    body("link" + std::to_string(i), 0.1 * i,
         i == 6 ? "    def Xform \"tool0\"\n    {\n      double3 xformOp:translate = (0, 0, 0.05)\n"
                  "      uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n"
                : "");
  // link6 is at 0.6 and its tool0 at 0.05 above it, so the hand sits exactly on that frame.
  body("hand", 0.65);
  if (fingers) {
    body("finger_left", 0.7);
    body("finger_right", 0.7);
  }
  // With no body0, the joint ties the base to the world; this is what makes the base fixed.
  s += "  def PhysicsFixedJoint \"root_joint\"\n  {\n    rel physics:body1 = </arm/base>\n  }\n";
  // Joint i links the body before it to link i, and j1 starts at the base. Just j2 states a
  // maximum speed, so a test can compare an authored limit with the fallback.
  for (int i = 1; i <= 6; ++i)
    s += "  def PhysicsRevoluteJoint \"j" + std::to_string(i) + "\"\n  {\n" +
         (i == 2 ? "    float physxJoint:maxJointVelocity = 180\n" : "") +
         "    uniform token physics:axis = \"Z\"\n    float physics:lowerLimit = -90\n"
         "    float physics:upperLimit = 90\n    rel physics:body0 = </arm/" +
         (i == 1 ? std::string("base") : "link" + std::to_string(i - 1)) + ">\n    rel physics:body1 = </arm/link" +
         std::to_string(i) + ">\n  }\n";
  s += "  def PhysicsFixedJoint \"hand_joint\"\n  {\n    rel physics:body0 = </arm/link6>\n"
       "    rel physics:body1 = </arm/hand>\n  }\n";
  if (fingers)
    for (const char* f : {"finger_left", "finger_right"})
      s += std::string("  def PhysicsPrismaticJoint \"") + f + "_joint\"\n  {\n    rel physics:body0 = </arm/hand>\n"
           "    rel physics:body1 = </arm/" + f + ">\n  }\n";
  return s + "}\n";
}

// The file is closed at the end of the statement and can be opened at once. The name matters to
// the mounting test, where the stem is what the table's pairs are matched against.
std::string write(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Structure, ArmWithAndWithoutFingers) {
  {
    const auto stage = usd::Stage::open(write("arm6.usda", arm_usda(false)));
    const Structure s = structure(*stage);
    EXPECT_TRUE(s.fixed_base);
    // Base, six links and the hand make 8 bodies. The two fixed joints are not movable, which
    // leaves 6.
    EXPECT_EQ(s.bodies, 8);
    EXPECT_EQ(s.movable, 6);
    ASSERT_EQ(s.leaves.size(), 1u);
    const Leaf& leaf = s.leaves[0];
    EXPECT_EQ(leaf.joints, 6);
    EXPECT_EQ(leaf.revolute, 6);
    EXPECT_TRUE(leaf.serial);
    // The welded hand's group is represented by the hand; its entry body is link6.
    EXPECT_EQ(leaf.group, "/arm/hand");
    EXPECT_EQ(leaf.link, "link6");
    // The site is a plain frame inside link6, so its offset is given relative to that body and not
    // to the hand.
    EXPECT_EQ(leaf.frame["site"], "tool0");
    EXPECT_EQ(leaf.frame["offset"], Json::array({0.0, 0.0, 0.05}));
    EXPECT_EQ(s.root_body, "base");
  }
  {
    const auto stage = usd::Stage::open(write("arm6_fingers.usda", arm_usda(true)));
    const Structure s = structure(*stage);
    ASSERT_EQ(s.leaves.size(), 2u);
    for (const Leaf& leaf : s.leaves) {
      // Each path runs through the six revolute joints and ends in its own prismatic one, 6 + 1 =
      // 7. The revolute count stays at 6 for both.
      EXPECT_EQ(leaf.joints, 7);
      EXPECT_EQ(leaf.revolute, 6);
      EXPECT_FALSE(leaf.serial);
    }
    EXPECT_EQ(s.leaves[0].link, "finger_left");
  }
}

TEST(Mounting, TablePairsBeforeGenericFlangeAlignment) {
  const std::string arm = write("armx.usda", arm_usda(false));
  const std::string tool = write("grip2.usda",
                                 "#usda 1.0\n(\n    defaultPrim = \"g\"\n)\ndef Xform \"g\" (prepend apiSchemas = "
                                 "[\"PhysicsRigidBodyAPI\"])\n{\n}\n");
  const std::string table = write("mounts.json", R"({"pairs": [
      {"arm": "armx", "end_effector": "grip*", "body": "link6", "offset": [0, 0, 0.1], "source": "wild"},
      {"arm": "armx", "end_effector": "grip2", "link": "tool0", "rpy_deg": [0, 0, -0.0]}]})");
  // The table must be in place before mount_spec is called. Its wildcard pair differs in offset
  // and source, so the result shows which pair was used.
  set_mounts_json(table);
  Json spec = mount_spec({{"arm", arm}, {"tool", tool}});
  // The exact pair wins although it comes later; without "body" it mounts at the chain end.
  EXPECT_EQ(spec["link"], "link6");
  EXPECT_EQ(spec["site"], "tool0");
  EXPECT_EQ(spec["offset"], Json::array({0.0, 0.0, 0.05}));
  EXPECT_EQ(spec["rpy_deg"], Json::array({0.0, 0.0, 0.0}));
  // The exact pair names no source, so the table's file name stands in; "wild" here would mean
  // that the earlier pair had won. A pair that does not say it is verified counts as unverified.
  EXPECT_EQ(spec["source"], "mounts.json");
  EXPECT_EQ(spec["verified"], false);
  // The title grip7 fits just the wildcard and the id fits neither pair, so the tool is tried
  // under several names and an exact match on one of them beats a wildcard on another.
  spec = mount_spec({{"arm", arm}, {"tool", tool}, {"tool_title", "grip7"}, {"tool_id", "other"}});
  EXPECT_EQ(spec["site"], "tool0");  // the file stem still matches exactly
  // An absent table is no error: the pairs are empty and the tool root goes onto the flange frame
  // found in the arm's structure.
  set_mounts_json(::testing::TempDir() + "/missing.json");
  spec = mount_spec({{"arm", arm}, {"tool", tool}});
  EXPECT_EQ(spec["source"], "generic: tool root aligned with the flange frame (tool0)");
  EXPECT_EQ(spec["offset"], Json::array({0.0, 0.0, 0.05}));
  const std::string lonely = write("lonely.usda", "#usda 1.0\ndef Xform \"x\"\n{\n}\n");
  // The message is checked as well as the type, which is why this is a try block and not
  // EXPECT_THROW.
  try {
    mount_spec({{"arm", lonely}, {"tool", tool}});
    FAIL() << "no refusal";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "the arm has no chain end to mount a tool on");
  }
}

TEST(Roles, ArmsEndEffectorsAndRigidAssets) {
  testing::use_shipped_tables();
  {
    const auto stage = usd::Stage::open(write("arm_roles.usda", arm_usda(true)));
    const Json reply = asset_articulation(*stage, "arm_roles.usda");
    // Six revolute and two prismatic joints make 8.
    EXPECT_EQ(reply["joints"], 8);  // fixed joints are not counted
    EXPECT_EQ(reply["driven"], 0);
    // The text authors no drives, so nothing counts as driven and the reply stops at a general
    // role. The call to role below, given 8, classifies the same stage as an arm.
    EXPECT_EQ(reply["role"], "articulated_object");
    const Json r = role(*stage, "arm_roles.usda", "", 8);
    EXPECT_EQ(r["role"], "arm");
    EXPECT_EQ(r["serial"], false);
    // The chain ends in two finger leaves, and each is listed as a flange.
    EXPECT_EQ(r["flanges"].size(), 2u);
  }
  {
    const std::string box = write("crate.usda",
                                  "#usda 1.0\n(\n    defaultPrim = \"c\"\n)\ndef Xform \"c\" (prepend apiSchemas = "
                                  "[\"PhysicsRigidBodyAPI\"])\n{\n}\n");
    const Json reply = asset_articulation(*usd::Stage::open(box), box);
    // The whole object is compared, so an additional key in the reply for a rigid asset would fail
    // here.
    EXPECT_EQ(reply, Json::parse(R"({"articulated": false, "controllable": false, "joints": 0, "driven": 0,
                                     "role": "rigid"})"));
  }
}

TEST(UsdAssets, AnArmFromUsdAssemblesWithItsAuthoredSpeedLimit) {
  testing::use_shipped_tables();
  const std::string path = write("arm6_usd.usda", arm_usda(false));
  const auto stage = usd::Stage::open(path);
  // The attribute is in degrees per second, 180, and comes back in radians per second. A joint
  // without the attribute, an unknown path and a null stage give no value, not 0, which would read
  // as a joint that may not move.
  EXPECT_NEAR(*usd_max_velocity(stage.get(), "/arm/j2", true), M_PI, 1e-9);
  EXPECT_EQ(usd_max_velocity(stage.get(), "/arm/j3", true), std::nullopt);
  EXPECT_EQ(usd_max_velocity(stage.get(), "/nowhere", true), std::nullopt);
  EXPECT_EQ(usd_max_velocity(nullptr, "/arm/j2", true), std::nullopt);
  auto b = engine_builder();
  const AssemblyResult r = add_articulated(*b, {{"usd", path}});
  // This must hold before the governor's rows are indexed below. The fixed joints add no DOF, so
  // row i belongs to joint i + 1 and j2 is row 1.
  ASSERT_EQ(r.dof_count, 6);
  EXPECT_FALSE(r.floating);
  const Json& governor = r.ranges["governor"];
  ASSERT_EQ(governor.size(), 6u);
  EXPECT_NEAR(governor[1][2].get<double>(), M_PI, 1e-6);  // j2's authored 180 deg/s
  EXPECT_EQ(governor[0][2], 2.0);                          // the others: ARM_SPEED
  EXPECT_NO_THROW(b->finalize());
}

}  // namespace
}  // namespace yarvel::engine::robots
