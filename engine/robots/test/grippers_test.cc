// Finger detection, closing directions, gripper drives and pads, calibration tables and the
// operations that apply their rows, on small builders.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/engine_constants.h"
#include "rirura/geometry/mesh.h"
#include "robot_fixtures.h"
#include "robots/articulated.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "robots/joints.h"
#include "usd/stage.h"

namespace yarvel::engine::robots {
namespace {

using rirura::ModelBuilder;

// The tests fill this by position as joint, body, axis, y, lower, upper, so a new or moved field
// changes what their braces mean. A jaw that stops after y gets 0.04 of travel.
struct Jaw {
  std::string joint, body;
  rz::vec3f axis;  // in the world (the joint and body frames are unrotated)
  float y;         // the finger's place across the palm
  float lower = 0.0f, upper = 0.04f;
};

// A palm on the world with two prismatic fingers.
struct GripperFixture {
  std::unique_ptr<ModelBuilder> b = engine_builder();
  int palm = -1;
  std::vector<int> joints, bodies;
  // The palm's weld to the world is added first and becomes joint 0, so the fingers start at joint
  // 1. FingerS tests that need a non-prismatic joint rely on that index.
  explicit GripperFixture(const std::string& palm_name, const std::vector<Jaw>& jaws) {
    ModelBuilder::LinkOptions palm_options;
    palm_options.label = "/robot/" + palm_name;
    palm_options.mass = 0.5f;
    palm = b->add_link(palm_options);
    b->add_joint_fixed(-1, palm);
    for (const Jaw& jaw : jaws) {
      ModelBuilder::LinkOptions o;
      o.label = "/robot/" + jaw.body;
      o.mass = 0.1f;
      // The link and the joint's parent frame get the same offset from a palm at the origin, so
      // the finger sits at jaw.y when its coordinate is 0. Changing one without the other would
      // pull the body away from its joint frame.
      o.xform = rz::transformf(rz::vec3f(0, jaw.y, 0), rz::quatf::identity());
      const int body = b->add_link(o);
      ModelBuilder::PrismaticOptions p;
      p.axis = ModelBuilder::AxisSpec(rirura::AxisLike(jaw.axis));
      p.parent_xform = rz::transformf(rz::vec3f(0, jaw.y, 0), rz::quatf::identity());
      p.limit_lower = jaw.lower;
      p.limit_upper = jaw.upper;
      p.label = "/robot/" + jaw.joint;
      joints.push_back(b->add_joint_prismatic(palm, body, p));
      bodies.push_back(body);
    }
  }
  // Gains, limits and modes are stored per velocity DOF and not per joint. The weld has no DOF, so
  // finger joint 1 owns DOF 0, and indexing those arrays with a joint number would hit the wrong
  // finger.
  int dof(size_t i) const { return b->joint_qd_start[joints[i]]; }
};

TEST(Fingers, NamedAndStructuralFingers) {
  struct Case {
    const char* name;
    const char* palm;
    Jaw a, b;
    bool finger;
  };
  // Against up, the dot products are -1 for down, -0.951 = cos 162 degrees for tilted and -0.940 =
  // cos 160 degrees for wider. The two tilted axes bracket the angle from which a pair counts as
  // opposite.
  const rz::vec3f up(0, 1, 0), down(0, -1, 0), tilted(0, -0.951f, 0.309f), wider(0, -0.940f, 0.342f);
  // A joint qualifies by its own name or, unnamed, by structure: a gripper-like palm name, an
  // opposing partner and short travel. The "nothing named" row has an opposing pair yet fails
  // because its palm is just "base". In the travel rows 0.15f is slightly more than 0.15 as a
  // double, so a plain comparison with the double would refuse the case that must pass.
  for (const Case& c : std::vector<Case>{
           {"named anywhere, any case", "base", {"LeftFingerSlide", "l", up, 0.01f}, {"x", "r", up, -0.01f}, true},
           {"ring inside a word", "base", {"spring_slider", "l", up, 0.01f}, {"x", "r", up, -0.01f}, true},
           {"nothing named", "base", {"hand_slide", "l", up, 0.01f}, {"slide_b", "r", down, -0.01f}, false},
           {"unnamed opposite pair", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f},
            {"slide_b", "pad_b", down, -0.01f}, true},
           {"unnamed parallel pair", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f},
            {"slide_b", "pad_b", up, -0.01f}, false},
           {"162 degrees apart", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f},
            {"slide_b", "pad_b", tilted, -0.01f}, true},
           {"160 degrees apart", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f},
            {"slide_b", "pad_b", wider, -0.01f}, false},
           {"travel exactly 0.15", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f, 0.0f, 0.15f},
            {"slide_b", "pad_b", down, -0.01f}, true},
           {"travel above 0.15", "ee_gripper_base", {"slide_a", "pad_a", up, 0.01f, 0.0f, 0.16f},
            {"slide_b", "pad_b", down, -0.01f}, false},
           {"palm not named", "wrist", {"slide_a", "pad_a", up, 0.01f}, {"slide_b", "pad_b", down, -0.01f}, false},
       }) {
    GripperFixture f(c.palm, {c.a, c.b});
    // The query is for the first joint; the second jaw matters as the partner that the structural
    // rule looks for.
    EXPECT_EQ(is_finger(*f.b, f.joints[0]), c.finger) << c.name;
  }
  GripperFixture f("base", {{"finger_joint", "l", {0, 1, 0}, 0.01f}});
  EXPECT_FALSE(is_finger(*f.b, 0));  // the fixed joint: only prismatic joints are fingers
}

TEST(Fingers, ClosingDirectionPointsTowardsTheOtherFingers) {
  // Both fingers slide along -Y: the one at +Y closes with increasing coordinate.
  GripperFixture f("base", {{"finger_l", "l", {0, -1, 0}, 0.03f}, {"finger_r", "r", {0, -1, 0}, -0.03f}});
  EXPECT_EQ(finger_closing(*f.b, f.joints[0], f.joints), 1.0);
  // The finger at -0.03 has to move towards +Y to meet the other, which is against its -Y axis, so
  // its coordinate must fall.
  EXPECT_EQ(finger_closing(*f.b, f.joints[1], f.joints), -1.0);
  // With no other finger in the list there is nothing to point at, and the result falls back to
  // -1, even though this same joint gave +1 with its partner present.
  EXPECT_EQ(finger_closing(*f.b, f.joints[0], {f.joints[0]}), -1.0);
}

TEST(Fingers, MimicFollowersAndPassiveDofs) {
  GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
  // The second joint follows the first with offset 0 and factor -1. The axes are opposed here as
  // well, so the follower's DOF is the key of the map and the leader's DOF with the factor is the
  // value; the offset is not part of the entry.
  f.b->set_joint_mimic(f.joints[1], f.joints[0], {0.0, -1.0});
  const IndexList js{f.joints[0], f.joints[1]}, qd{f.dof(0), f.dof(1)};
  const MimicMap followers = mimic_followers(*f.b, js, qd);
  ASSERT_EQ(followers.size(), 1u);
  EXPECT_EQ(followers.at(f.dof(1)), (std::pair<int, double>{f.dof(0), -1.0}));
  // A value unlike the default makes it visible whether make_passive touches the armature: without
  // a third argument 0.3 must survive.
  f.b->joint_armature[f.dof(1)] = 0.3f;
  make_passive(*f.b, f.dof(1));
  EXPECT_EQ(f.b->joint_target_mode[f.dof(1)], int(rirura::JointTargetMode::NONE));
  // The effort limit ends at a tiny positive number and not at zero, so code that looks for
  // passive DOFs must not test for an exact 0.
  EXPECT_FLOAT_EQ(f.b->joint_effort_limit[f.dof(1)], 1e-6f);
  EXPECT_FLOAT_EQ(f.b->joint_armature[f.dof(1)], 0.3f);
  // An explicit 0.0 is a real value and overwrites the 0.3; it must not be treated like an
  // argument left out.
  make_passive(*f.b, f.dof(1), 0.0);
  EXPECT_EQ(f.b->joint_armature[f.dof(1)], 0.0f);
}

// Here efforts are the builder's limits before the call, force is the grip force reported for the
// finger, and limit is what the call writes back as the joint's effort limit. The last two differ
// when a row gives a range.
struct DriveCase {
  const char* name;
  std::vector<float> efforts;
  std::optional<Json> cal;
  double force, limit;
};

TEST(GripperDrives, ForceAndLimitFromEffortsAndRows) {
  // Without a row the usable effort is held to 70..140, so 30 gives 70 and 500 gives 140, while
  // 100000 is passed over and leaves 70. With a row, the default of 150 is clamped to the range's
  // top of 100. A range alone keeps the force at 70 but opens the limit to 100, and a default
  // alone sets both to 50.
  for (const DriveCase& c : std::vector<DriveCase>{
           {"30 and 0: raised to 70", {30, 0}, std::nullopt, 70, 70},
           {"500: capped at 140", {500, 500}, std::nullopt, 140, 140},
           {"100000 is skipped", {100000, 100000}, std::nullopt, 70, 70},
           {"row default clamped into the range", {30, 30},
            Json{{"spec", {{"force_n", {20, 100}}}}, {"default", {{"force_n", 150}}}}, 100, 100},
           {"row range without a default", {30, 30}, Json{{"spec", {{"force_n", {20, 100}}}}}, 70, 100},
           {"row without a range", {30, 30}, Json{{"default", {{"force_n", 50}}}}, 50, 50},
       }) {
    GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
    // The efforts go in before gripper_drives runs, because it reads joint_effort_limit as its
    // input and then overwrites the same entries.
    for (size_t i = 0; i < 2; ++i) f.b->joint_effort_limit[f.dof(i)] = c.efforts[i];
    const IndexList js{f.joints[0], f.joints[1]}, qd{f.dof(0), f.dof(1)};
    // A null pointer means that the gripper has no row. That is a different case from a row that
    // is present but empty, so the optional is turned into a pointer here and not into a default
    // Json.
    const GripperDrives r = gripper_drives(*f.b, js, qd, {}, c.cal ? &*c.cal : nullptr);
    ASSERT_EQ(r.out.size(), 2u) << c.name;
    EXPECT_DOUBLE_EQ(r.out.at(f.dof(0)).first, c.force) << c.name;
    EXPECT_FLOAT_EQ(f.b->joint_effort_limit[f.dof(0)], float(c.limit)) << c.name;
    EXPECT_EQ(f.b->joint_target_mode[f.dof(0)], int(rirura::JointTargetMode::POSITION));
  }
}

TEST(GripperDrives, StabilityBoundFollowersAndWheels) {
  // The spec is empty, but the pointer passed below is not null, so this still selects the
  // calibrated path.
  const Json cal = Json::object({{"spec", Json::object()}});
  {
    // Lightest finger 0.05 kg + 0.1 armature: bound 0.15 * 19600 = 2940 caps a builder gain of 10000.
    GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
    for (int body : f.bodies) f.b->body_mass[body] = 0.05f;
    // The starting gain has to lie above the bound of 2940, or the cap would have nothing to cut
    // and the check below would prove nothing.
    f.b->joint_target_ke[f.dof(0)] = 10000.0f;
    gripper_drives(*f.b, {f.joints[0], f.joints[1]}, {f.dof(0), f.dof(1)}, {}, &cal);
    EXPECT_NEAR(f.b->joint_target_ke[f.dof(0)], 2940.0f, 0.05f);
  }
  {
    // Uncalibrated, builder damping 1: kd0 = 0.05 * 2000 = 100 beats 2 sqrt(2000 * 0.2) = 40.
    GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
    // The larger of two dampings wins. Each finger has 0.1 kg plus 0.1 armature, hence the 0.2
    // under the root; with a builder damping of 0 the 40 would be the one left.
    f.b->joint_target_kd[f.dof(0)] = 1.0f;
    f.b->set_joint_mimic(f.joints[1], f.joints[0], {0.0, -1.0});
    const IndexList js{f.joints[0], f.joints[1]}, qd{f.dof(0), f.dof(1)};
    // The map is built before the drives and handed over, so gripper_drives can give the
    // follower's share to its leader.
    const MimicMap followers = mimic_followers(*f.b, js, qd);
    const GripperDrives r = gripper_drives(*f.b, js, qd, {}, nullptr, &followers);
    // The leader acts for itself and for one follower, which makes 2.
    EXPECT_EQ(r.mults.at(f.dof(0)), 2.0);
    EXPECT_FLOAT_EQ(f.b->joint_target_kd[f.dof(0)], 200.0f);  // 100, doubled by the follower
    // The base gain of 2000 is doubled. The result is above 0.2 * 19600 = 3920, the bound of one
    // finger by the formula above, so the doubling must not be cut back to that figure.
    EXPECT_FLOAT_EQ(f.b->joint_target_ke[f.dof(0)], 4000.0f);
    // The follower gets no drive of its own; the mimic relation moves it, and a second position
    // drive would work against the leader.
    EXPECT_EQ(f.b->joint_target_mode[f.dof(1)], int(rirura::JointTargetMode::NONE));
  }
  {
    GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
    // Both joints have finger names, so the set in the fourth argument is the one thing that keeps
    // the first of them out. The other must still get its drive.
    const GripperDrives r = gripper_drives(*f.b, {f.joints[0], f.joints[1]}, {f.dof(0), f.dof(1)},
                                           {f.dof(0)});
    EXPECT_EQ(r.out.count(f.dof(0)), 0u);  // a wheel DOF is never a finger
    EXPECT_EQ(r.out.count(f.dof(1)), 1u);
  }
}

TEST(GripperDrives, UsdDeclaredEffortsWithoutARow) {
  const std::string path = ::testing::TempDir() + "/declared.usda";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the stage opens it. The prim path /robot/finger_l equals the joint's label in the
  // fixture, and that is how the declaration finds its joint.
  std::ofstream(path) << "#usda 1.0\ndef Xform \"robot\"\n{\n"
                         "  def PhysicsPrismaticJoint \"finger_l\"\n  {\n    float urdf:limit:effort = 25\n"
                         "    float drive:linear:physics:maxForce = 40\n  }\n}\n";
  const auto stage = usd::Stage::open(path);
  GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
  const IndexList js{f.joints[0], f.joints[1]}, qd{f.dof(0), f.dof(1)};
  const GripperDrives r = gripper_drives(*f.b, js, qd, {}, nullptr, nullptr, stage.get());
  // Of the two declared numbers, 25 from the effort attribute is used and not 40 from the drive.
  // It is also not raised to the 70 that a builder effort of 30 would get.
  EXPECT_DOUBLE_EQ(r.out.at(f.dof(0)).first, 25.0);
  // The stage declares nothing for finger_r, yet it gets 25 too: the fingers of one gripper share
  // one force.
  EXPECT_FLOAT_EQ(f.b->joint_effort_limit[f.dof(1)], 25.0f);
  // With a row the stage is not read.
  const Json cal = Json::object();
  // A fresh fixture is needed because the call above rewrote the limits in f. The indices js and
  // qd can be reused, since both fixtures add the same joints in the same order.
  GripperFixture g("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, -1, 0}, -0.01f}});
  EXPECT_DOUBLE_EQ(gripper_drives(*g.b, js, qd, {}, &cal, nullptr, stage.get()).out.at(g.dof(0)).first, 70.0);
}

// Builds a closed box of 8 vertices and 12 triangles. The nested loops give vertex 4 * ix + 2 * iy
// + iz, so vertex 6 is (x1, y1, z0). The triangle list depends on that order, and its winding
// faces outward as long as each lower bound comes first.
std::shared_ptr<rirura::Mesh> slab(float x0, float x1, float y0, float y1, float z0, float z1) {
  std::vector<rz::vec3f> v;
  for (float x : {x0, x1})
    for (float y : {y0, y1})
      for (float z : {z0, z1}) v.emplace_back(x, y, z);
  const std::vector<int32_t> t{0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                               2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
  return std::make_shared<rirura::Mesh>(v, t);
}

TEST(FingerPads, APadOnTheInnerFaceOfAMeshFinger) {
  // Fingers at y = +-0.03 slide along -Y / +Y; each carries a 0.05 m long mesh collider and the
  // same mesh as its visual.
  GripperFixture f("base", {{"finger_l", "l", {0, -1, 0}, 0.03f}, {"finger_r", "r", {0, 1, 0}, -0.03f}});
  for (int body : f.bodies) {
    // The collider is hidden and the visual does not collide, so a finger carries two shapes with
    // equal geometry. The label goes on the collider, and the pad's name is built from it.
    rirura::ShapeOptions col;
    col.label = "finger_col";
    col.cfg = f.b->default_shape_cfg;
    col.cfg->is_visible = false;
    f.b->add_shape_mesh(body, slab(-0.01f, 0.01f, -0.005f, 0.005f, 0.0f, 0.05f), std::nullopt, col);
    rirura::ShapeOptions vis;
    vis.cfg = f.b->default_shape_cfg;
    vis.cfg->has_shape_collision = false;
    f.b->add_shape_mesh(body, slab(-0.01f, 0.01f, -0.005f, 0.005f, 0.0f, 0.05f), std::nullopt, vis);
  }
  // Taken after the finger shapes are added: it serves both to count the new pads and as the
  // number of older shapes a pad has to be filtered against.
  const int before = f.b->shape_count();
  // Both fingers go in together, because the closing direction, and with it the inner face,
  // follows from where the other finger is.
  const std::vector<int> pads = add_pad_boxes(*f.b, {{f.bodies[0], f.joints[0]}, {f.bodies[1], f.joints[1]}});
  ASSERT_EQ(pads.size(), 2u);
  EXPECT_EQ(f.b->shape_count(), before + 2);
  const int pad = pads[0];
  EXPECT_EQ(f.b->shape_label[pad], "finger_col_pad");
  EXPECT_EQ(f.b->shape_type[pad], int(rirura::GeoType::BOX));
  EXPECT_FALSE(f.b->shape_flags[pad] & int(rirura::ShapeFlags::VISIBLE));
  // 0.0015 along the closing axis, 0.01 (half the 0.02 pad) along the finger, flush with the tip.
  EXPECT_NEAR(f.b->shape_scale[pad][1], 0.0015f, 1e-7);
  EXPECT_NEAR(f.b->shape_scale[pad][2], 0.01f, 1e-7);
  // The mesh ends at z = 0.05 and the pad's half length is 0.01, so its centre lies at 0.05 - 0.01
  // = 0.04.
  EXPECT_NEAR(f.b->shape_transform[pad].p[2], 0.04f, 1e-6);
  // The finger at +0.03 closes towards -Y, so its inner face is y = -0.005. The centre is one half
  // thickness inside it, -0.005 + 0.0015 = -0.0035; the pad sits within the finger and does not
  // narrow the grip.
  EXPECT_NEAR(f.b->shape_transform[pad].p[1], -0.0035f, 1e-6);  // inner face on y = -0.005
  // The pad never touches its own robot.
  const auto& filters = f.b->shape_collision_filter_pairs()->pairs;
  int filtered = 0;
  // A pair may hold the pad in either place, so both are compared. The count may exceed the older
  // shapes, because the pads can be filtered against each other as well.
  for (const auto& [a, c] : filters) filtered += (a == pad || c == pad);
  EXPECT_GE(filtered, before);
  // A box collider gets no pad.
  GripperFixture boxes("base", {{"finger_l", "l", {0, -1, 0}, 0.03f}, {"finger_r", "r", {0, 1, 0}, -0.03f}});
  // The box has about the same size as the mesh finger, so the kind of collider is what makes the
  // difference.
  boxes.b->add_shape_box(boxes.bodies[0], 0.01f, 0.005f, 0.025f);
  EXPECT_TRUE(add_pad_boxes(*boxes.b, {{boxes.bodies[0], boxes.joints[0]}}).empty());
}

TEST(FingerPads, TorsionAndContactDimensionOfFingerShapes) {
  GripperFixture f("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}});
  const int s0 = f.b->add_shape_box(f.bodies[0], 0.01f, 0.01f, 0.01f);
  const int s1 = f.b->add_shape_box(f.bodies[0], 0.01f, 0.01f, 0.01f);
  // One value lies above the floor of 0.01 and one below. The first must stay and the second must
  // rise, so the floor acts as a maximum and not as an assignment.
  f.b->shape_material_mu_torsional[s0] = 0.05f;
  f.b->shape_material_mu_torsional[s1] = 0.0f;
  finger_pads(*f.b, {{f.bodies[0], f.joints[0]}});
  EXPECT_FLOAT_EQ(f.b->shape_material_mu_torsional[s0], 0.05f);
  EXPECT_FLOAT_EQ(f.b->shape_material_mu_torsional[s1], 0.01f);
  const auto& condim = f.b->custom_attribute("mujoco:condim").sparse_values;
  // In MuJoCo, contact dimension 4 adds torsional friction to the two sliding directions; with the
  // usual 3 the torsion set above would have no effect. The attribute is sparse and keyed by shape
  // index.
  EXPECT_EQ(condim.at(s1).numbers[0], 4.0);
}

TEST(RobotBodies, TheWholeTreeOfOneRobotOnly) {
  GripperFixture a("base", {{"finger_l", "l", {0, 1, 0}, 0.01f}, {"finger_r", "r", {0, 1, 0}, -0.01f}});
  const int lone = a.b->add_link();
  // The search starts at a finger, so it has to climb to the palm and come down to the sibling.
  // The palm's parent is the world, which is not a body and must not join this robot to others.
  EXPECT_EQ(robot_bodies_of(*a.b, a.bodies[1]), (IndexSet{a.palm, a.bodies[0], a.bodies[1]}));
  EXPECT_EQ(robot_bodies_of(*a.b, lone), (IndexSet{lone}));
}

// ---- calibration tables ----

class Tables : public ::testing::Test {
 protected:
  // The path is set before the cached tables are dropped, so the next lookup loads this text.
  // Tests that change the text must come through here, since rewriting the file alone has no
  // effect on tables already loaded.
  void use(const std::string& text) {
    const std::string path = ::testing::TempDir() + "/grippers.json";
    std::ofstream(path) << text;
    set_grippers_json(path);
    reset_cal_tables_for_testing();
  }
  // The path and the tables belong to the whole process, so a test's small table would otherwise
  // leak into the tests that run after it.
  void TearDown() override { testing::use_shipped_tables(); }
};

TEST_F(Tables, MatchingByFilesJointsAndPatterns) {
  // The row with an empty match stands first on purpose: if no condition counted as a match, it
  // would win in every case below.
  use(R"({"grippers": [
      {"id": "none", "match": {}},
      {"id": "files", "match": {"files": ["*gripper_a*.usd"]}},
      {"id": "joints", "match": {"joints": ["j1", "j2"]}},
      {"id": "re", "match": {"joints_re": ["finger_.*"]}},
      {"id": "both", "match": {"files": ["combo.usd"], "joints": ["k"]}}]})");
  struct Case {
    std::optional<std::string> path;
    std::vector<std::string> joints;
    const char* id;
  };
  // File patterns are compared with the file name, without regard to case and without the
  // directories. Joint names are exact, and the asset must have all that are listed but may have
  // more. Patterns must cover a whole joint name, so left_finger_1 fails against finger_.*. A row
  // with both files and joints needs both.
  for (const Case& c : std::vector<Case>{{"/assets/x/Gripper_A_v2.USD", {}, "files"},
                                         {"/gripper_a/other.usd", {}, nullptr},
                                         {std::nullopt, {"j1", "j2", "j3"}, "joints"},
                                         {std::nullopt, {"J1", "j2"}, nullptr},
                                         {std::nullopt, {"finger_1"}, "re"},
                                         {std::nullopt, {"left_finger_1"}, nullptr},
                                         {"combo.usd", {}, nullptr},
                                         {"combo.usd", {"k"}, "both"}}) {
    const Json* row = gripper_calibration(c.path, c.joints);
    if (c.id) {
      ASSERT_NE(row, nullptr) << c.path.value_or("-");
      EXPECT_EQ((*row)["id"], c.id);
    } else {
      EXPECT_EQ(row, nullptr) << c.path.value_or("-");
    }
  }
  // The text has a grippers section alone; absent sections read as empty tables and not as errors.
  EXPECT_TRUE(arm_table().empty());
  EXPECT_TRUE(hand_table().empty());
}

TEST_F(Tables, AMissingOrMalformedFileGivesEmptyTablesForTheProcess) {
  use("{not json");
  EXPECT_TRUE(gripper_table().empty());
  const std::string path = grippers_json();
  // The file now holds a valid row that fits any file name, but without a reset the empty result
  // of the first load still stands.
  std::ofstream(path) << R"({"grippers": [{"match": {"files": ["*"]}}]})";
  EXPECT_TRUE(gripper_table().empty());  // the failed load is kept
}

TEST(RowsApplied, RowForPublicRecordsAndPoses) {
  // Patterns must cover the whole name, so "shoulder" does not take shoulder_x. Both elbow rows
  // fit elbow_2 and the earlier one wins, so a specific row has to be placed before a general one.
  const Json rows = Json::parse(R"([{"re": "shoulder"}, {"re": "elbow.*", "id": 1}, {"re": "elbow_2", "id": 2}])");
  EXPECT_EQ(row_for(rows, "shoulder_x"), nullptr);
  EXPECT_EQ((*row_for(rows, "elbow_2"))["id"], 1);
  EXPECT_EQ(row_for(Json(nullptr), "x"), nullptr);
  // A row without "re" fits the empty name; the size of 0 shows that the empty row itself came
  // back and not a null.
  EXPECT_EQ(row_for(Json::array({Json::object()}), "")->size(), 0u);
  const Json spec = Json::parse(R"({"wr.*": "mid", "wrist": 2.0})");
  // The pattern "wr.*" comes before "wrist" and takes the name, giving the middle of -1..1. Had
  // the exact key won, 2.0 would have been clamped to 1.0.
  EXPECT_EQ(pose_value(spec, "wrist", -1.0, 1.0), 0.0);
  EXPECT_EQ(pose_value(Json::parse(R"({"wrist": 2.0})"), "wrist", 0.0, 1.5), 1.5);
  // "wr" does not cover "wrist", so there is no value at all; callers must tell that apart from a
  // pose of 0.
  EXPECT_EQ(pose_value(Json::parse(R"({"wr": "lower"})"), "wrist", 0.0, 1.5), std::nullopt);
  EXPECT_EQ(pose_value(Json(nullptr), "wrist", 0.0, 1.5), std::nullopt);
  const Json one = Json::parse(R"({"actuated": ["a"], "open": [0.1]})");
  Json pub = gripper_public(one, 30.0);
  // The force is the one handed in, so a record can show what the drives really got and not what
  // the row says.
  EXPECT_EQ(pub["force_n"], 30.0);
  EXPECT_EQ(pub["joints"], Json::array({"a"}));
  EXPECT_TRUE(pub["closed"].is_null());
  EXPECT_EQ(hand_public(Json::parse(R"({"name": "h", "spec": {"dof": 16}})"))["dof_actuated"], 16);
  const std::vector<double> efforts{0.5, 1.23456};
  const std::vector<std::string> names{"a", "b"};
  // The three null arguments stand for data that is not given. Torques are rounded to four
  // decimals, so 1.23456 becomes 1.2346.
  EXPECT_EQ(hand_public(Json::object(), &names, nullptr, nullptr, nullptr, &efforts)["joint_torque_n_m"],
            Json::array({0.5, 1.2346}));
}

TEST(RowsApplied, LinkageGripperDrivesHardStopsAndPads) {
  auto b = engine_builder();
  const int palm = b->add_link();
  b->add_joint_fixed(-1, palm);
  ModelBuilder::LinkOptions o;
  o.mass = 0.1f;
  const int left = b->add_link(o), right = b->add_link(o), idler = b->add_link(o);
  ModelBuilder::AxisJointOptions rev;
  rev.limit_lower = 0.0f;
  rev.limit_upper = 0.8f;
  rev.label = "drive_joint";
  const int j1 = b->add_joint_revolute(palm, left, rev);
  rev.label = "other_drive";
  const int j2 = b->add_joint_revolute(palm, right, rev);
  rev.label = "idler";
  const int j3 = b->add_joint_revolute(palm, idler, rev);
  // js, qd, q and names run in parallel: entry i of each describes the same joint, and
  // calibrate_linkage_gripper depends on that order.
  const IndexList js{j1, j2, j3};
  const IndexList qd{b->joint_qd_start[j1], b->joint_qd_start[j2], b->joint_qd_start[j3]};
  const IndexList q{b->joint_q_start[j1], b->joint_q_start[j2], b->joint_q_start[j3]};
  const std::vector<std::string> names{"drive_joint", "other_drive", "idler"};
  // The closed and open lists follow the order of "actuated". The sign of closed minus open gives
  // the direction: 0.8 - 0 is +1 and -0.02 - 0 is -1. The default of 120 is above the range and
  // comes out as 100.
  const Json cal = Json::parse(R"({"actuated": ["drive_joint", "other_drive"], "closed": [0.8, -0.02],
      "open": [0.0, 0.0], "drive": {"ke": 500, "kd": 0}, "spec": {"force_n": [20, 100]},
      "default": {"force_n": 120}, "passive": "rest", "passive_armature": 0.002})");
  const LinkageResult r = calibrate_linkage_gripper(*b, cal, js, qd, q, names);
  EXPECT_FLOAT_EQ(b->joint_target_ke[qd[0]], 500.0f);
  EXPECT_FLOAT_EQ(b->joint_target_kd[qd[0]], 50.0f);  // a zero damping becomes 0.1 ke
  ASSERT_EQ(r.grips.size(), 2u);
  EXPECT_EQ(r.grips[0]["force"], 100.0);
  EXPECT_EQ(r.grips[0]["dir"], 1.0);
  EXPECT_EQ(r.grips[1]["dir"], -1.0);
  // The idler is not in "actuated", and "passive": "rest" turns such leftover joints passive, here
  // with the row's own armature.
  EXPECT_EQ(r.passive, (IndexSet{qd[2]}));
  EXPECT_FLOAT_EQ(b->joint_armature[qd[2]], 0.002f);
  // Effort limit: rated 100 N x largest lever (0.085 / 0.8) x 1.05.
  EXPECT_NEAR(b->joint_effort_limit[qd[0]], 100.0 * (0.085 / 0.8) * 1.05, 1e-4);
  // A row naming no joint of the asset changes nothing.
  const Json absent = Json::parse(R"({"actuated": ["missing"], "passive": "rest"})");
  const float before = b->joint_effort_limit[qd[2]];
  EXPECT_TRUE(calibrate_linkage_gripper(*b, absent, js, qd, q, names).fingers.empty());
  EXPECT_EQ(b->joint_effort_limit[qd[2]], before);
  // Hard stops, and a DOF whose limit mode is authored 1 keeps its own.
  b->joint_limit_ke[qd[0]] = 1000.0f;
  b->joint_limit_kd[qd[0]] = 50.0f;
  hard_stop(*b, qd[0]);
  EXPECT_FLOAT_EQ(b->joint_limit_ke[qd[0]], 100000.0f);
  EXPECT_FLOAT_EQ(b->joint_limit_kd[qd[0]], 200.0f);
  set_attr(*b, "mujoco:solreflimit_mode", qd[1], rirura::AttributeValue::number(1, true));
  b->joint_limit_ke[qd[1]] = 1000.0f;
  hard_stop(*b, qd[1]);
  EXPECT_FLOAT_EQ(b->joint_limit_ke[qd[1]], 1000.0f);
  // Pads: friction when given, torsion raised, contact dimension and priority always.
  const int shape = b->add_shape_box(left, 0.01f, 0.01f, 0.01f);
  calibrate_pads(*b, Json::parse(R"({"pads": {"mu": 0.9}})"), {left});
  EXPECT_FLOAT_EQ(b->shape_material_mu[shape], 0.9f);
  // MuJoCo takes the contact parameters of the geom with the higher priority, so the pad's
  // friction holds whatever the gripped object is made of.
  EXPECT_EQ(b->custom_attribute("mujoco:geom_priority").sparse_values.at(shape).numbers[0], 1.0);
  // The row gives no solimp, so no entry is written and the default stays in force; an entry of
  // zeros would be something else.
  EXPECT_EQ(b->custom_attribute("mujoco:geom_solimp").sparse_values.count(shape), 0u);
}

// ---- joints ----

TEST(Joints, ClampNamedPositionsAndLockedRanges) {
  auto b = engine_builder();
  const int link = b->add_link();
  ModelBuilder::AxisJointOptions rev;
  rev.limit_lower = -1.0f;
  rev.limit_upper = 1.0f;
  rev.label = "/arm/elbow";
  b->add_joint_revolute(-1, link, rev);
  b->joint_q[0] = 2.0f;
  clamp_into_limits(*b, 0);
  EXPECT_EQ(b->joint_q[0], 1.0f);
  // The key is compared with the last part of the label /arm/elbow, and a key that fits no joint
  // is ignored. The -3 is clamped to the lower limit of -1.
  set_joint_pos(*b, 0, {{"elbow", -3.0}, {"nothing", 1.0}});
  EXPECT_EQ(b->joint_q[0], -1.0f);
  b->joint_limit_lower[0] = b->joint_limit_upper[0] = 0.5f;
  set_joint_pos(*b, 0, {{"elbow", 3.0}});
  EXPECT_EQ(b->joint_q[0], 3.0f);  // a locked joint takes a named position unbounded
  // The coordinate goes back to the locked value and the range is opened by a hair, so lower stays
  // below upper. Floats near 0.5 are 3e-8 to 6e-8 apart, so a width of 2e-7 cannot be met exactly,
  // hence the tolerance.
  preserve_locked_ranges(*b, 0);
  EXPECT_EQ(b->joint_q[0], 0.5f);
  EXPECT_NEAR(b->joint_limit_upper[0] - b->joint_limit_lower[0], 2e-7, 2e-8);
}

TEST(Joints, CarriedMassAndCarrierGains) {
  auto b = engine_builder();
  ModelBuilder::LinkOptions o;
  std::vector<int> bodies;
  for (float m : {5.0f, 2.0f, 1.0f}) {
    o.mass = m;
    bodies.push_back(b->add_link(o));
  }
  b->add_joint_fixed(-1, bodies[0]);
  b->add_joint_revolute(bodies[0], bodies[1]);
  b->add_joint_revolute(bodies[1], bodies[2]);
  // Each body carries itself and what hangs below it: 5 + 2 + 1 = 8, then 2 + 1 = 3, then 1. The
  // range is half open, so 1 to 1 is empty.
  EXPECT_EQ(subtree_mass(*b, 0, 3), (std::map<int, double>{{0, 8.0}, {1, 3.0}, {2, 1.0}}));
  EXPECT_TRUE(subtree_mass(*b, 1, 1).empty());
  // A 20 kg robot mounted on the last link raises the carrier's gains from its new load.
  o.mass = 20.0f;
  const int tool = b->add_link(o);
  // The weld adds no DOF, so the carrier keeps DOFs 0 and 1, and the tool's entry below has none.
  b->add_joint_fixed(bodies[2], tool);
  for (int d : {0, 1}) {
    b->joint_target_mode[d] = int(rirura::JointTargetMode::POSITION);
    b->joint_target_ke[d] = 150.0f;
  }
  // The ranges are half open: the arm owns bodies and joints 0 to 2, the tool body and joint 3.
  // The "to" of the tool's mount is an index into this list and names the arm as its carrier.
  std::vector<RobotEntry> robots{
      {Json{{"articulated", true}, {"bodies", {0, 3}}, {"joints", {0, 3}}}, {150, 150}, {0, 1}, nullptr},
      {Json{{"articulated", true}, {"bodies", {3, 4}}, {"joints", {3, 4}}}, {}, {}, Json{{"to", 0}}}};
  std::vector<double> kp_all{150, 150}, kd_all{3, 3};
  regain_carriers(*b, robots, kp_all, kd_all);
  // The last link now carries 1 + 20 = 21 kg, so the wanted gain is 250 * 21 = 5250, unless the
  // stability bound for joint 2 and DOF 1 is lower.
  EXPECT_NEAR(robots[0].kp[1], std::min(250.0 * 21.0, stable_ke(*b, 2, 1)), 1e-3);
  EXPECT_EQ(kp_all[1], robots[0].kp[1]);
  // The new damping keeps the ratio it had before, 3 / 150 = 0.02. The per-robot gains and the
  // arrays over the DOFs have to change together.
  EXPECT_NEAR(kd_all[1], kp_all[1] * 0.02, 1e-9);
}

}  // namespace
}  // namespace yarvel::engine::robots
