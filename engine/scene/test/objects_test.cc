// Objects, fixtures, the scene loader and robot assembly on the small USD files of test/data and
// the MJCF robots of the test data.
#include "scene/objects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>

#include "rirura/solvers/mujoco/custom_attributes.h"
#include "scene/errors.h"
#include "scene/robot_assembly.h"
#include "scene/shape_bounds.h"
#include "scene/solver_settings.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {
namespace {

// Builds an absolute path from the source directory compiled into the test, so the result does not
// depend on the working directory.
std::string data(const std::string& name) {
  return std::string(YARVEL_SOURCE_DIR) + "/engine/scene/test/data/" + name;
}
std::string mjcf(const std::string& name) {
  return std::string(YARVEL_TESTDATA_DIR) + "/mjcf/" + name;
}

// Shared by the tests below and passed to every loader call in this file that needs asset
// services.
const AssetServices kAssets = default_asset_services();

// A stage whose default prim is a 0.4 m x 0.2 m box centred at (cx, cy).
StagePtr footprint(double cx, double cy) {
  // The centre goes into the file name, so footprints with different centres get separate files:
  // (0, 0) gives "scene_footprint_0.000000_0.000000.usda". The same centre overwrites its earlier
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("scene_footprint_" + std::to_string(cx) + "_" + std::to_string(cy) + ".usda");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened as a stage. The cube has edge 1; the scale applies before the
  // translation, so the offsets stay in metres and the box spans z from 0 to 1.
  std::ofstream(path)
      << "#usda 1.0\n(\n    defaultPrim = \"A\"\n    upAxis = \"Z\"\n    metersPerUnit = 1\n)\n"
      << "def Xform \"A\"\n{\n    def Cube \"C\"\n    {\n        double size = 1\n"
      << "        double3 xformOp:translate = (" << cx << ", " << cy << ", 0.5)\n"
      << "        float3 xformOp:scale = (0.4, 0.2, 1)\n"
      << "        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n    "
         "}\n}\n";
  return usd::Stage::open(path.string());
}

TEST(ClearOf, PushesTheFootprintOutOfTheCircle) {
  const StagePtr centred = footprint(0, 0);
  // x, y and yaw (radians) are the requested pose, ax, ay and r the circle to keep clear of, ex
  // and ey the expected position.
  struct Case {
    double x, y, yaw, ax, ay, r, ex, ey;
  };
  const double half_pi = std::numbers::pi / 2;
  // The push adds the footprint's half extent along the push direction to the radius: 1 + 0.2 at
  // yaw 0, 1 + 0.1 once a quarter turn puts the short side along X. At 2.0, and at exactly 1.2,
  // the box is already clear and stays. With the box on the circle's centre there is no direction
  // to follow, and +X is used.
  for (const Case& c : {Case{1.0, 0, 0, 0, 0, 1, 1.2, 0}, Case{1.0, 0, half_pi, 0, 0, 1, 1.1, 0},
                        Case{2.0, 0, 0, 0, 0, 1, 2.0, 0}, Case{1.2, 0, 0, 0, 0, 1, 1.2, 0},
                        Case{0, 0, 0, 0, 0, 1, 1.2, 0}}) {
    const auto [x, y] = _clear_of(kAssets, *centred, c.x, c.y, c.yaw, Json{c.ax, c.ay, c.r});
    EXPECT_NEAR(x, c.ex, 1e-6) << c.x << " yaw " << c.yaw;
    EXPECT_NEAR(y, c.ey, 1e-6);
  }
  // Bounds off the origin push along the line through the footprint's centre.
  // Footprint centre (1, 1), circle (1, 0) of 1.5 m: pushed by 1.5 + 0.1 - 1 along +Y.
  const auto [x, y] = _clear_of(kAssets, *footprint(0, 1), 1.0, 0.0, 0.0, Json{1.0, 0.0, 1.5});
  EXPECT_NEAR(x, 1.0, 1e-6);
  EXPECT_NEAR(y, 0.6, 1e-6);
  // A circle needs three values; a centre without a radius is refused rather than given a default.
  EXPECT_THROW(_clear_of(kAssets, *centred, 0, 0, 0, Json{1, 2}), InvalidValue);
}

TEST(Objects, UsdAssetOnEachSolver) {
  // The same asset is added for both solvers because contact settings end up in different places:
  // a per-shape stiffness for featherstone, a custom attribute for mujoco.
  for (const std::string solver : {"featherstone", "mujoco"}) {
    rirura::ModelBuilder b;
    // Registered before the object is added, so that the mujoco pass can read "mujoco:condim" back
    // from the builder.
    rirura::mujoco::register_custom_attributes(b);
    const ObjectResult r =
        _add_object(b, Json{{"usd", data("mug.usda")}, {"x", 0.5}, {"z0", 0.1}}, solver, kAssets);
    // Each pass starts with a fresh builder, so the object's body and its shape both have index 0.
    // The entry gives no y, which is recorded as 0.0.
    EXPECT_EQ(r.record["bodies"], Json({0})) << solver;
    EXPECT_EQ(r.record["hulls"], 1);
    EXPECT_EQ(r.record["position"], Json({0.5, 0.0}));
    EXPECT_EQ(r.record["can_scale"], true);
    EXPECT_NEAR(r.record["mass"].get<double>(), 0.3, 1e-5);
    EXPECT_EQ(b.shape_type[0], int32_t(rirura::GeoType::CONVEX_MESH));
    // The lowest point stands 2 mm above z0.
    const auto box = _builder_aabbs(b, {0})[0].second;
    // box.first is the lower corner, so index 2 is the lowest z: 0.1 + 0.002 = 0.102.
    EXPECT_NEAR(box.first[2], 0.102, 1e-5);
    if (solver == "featherstone") {
      // The expected contact stiffness is 20000 per kilogram, which makes 6000 for the 0.3 kg mug.
      EXPECT_NEAR(b.shape_material_ke[0], 20000 * 0.3, 1e-2);
    } else {
      // In MuJoCo a condim of 4 adds torsional friction to the normal force and the two sliding
      // directions.
      EXPECT_EQ(attr_value(b, "mujoco:condim", 0)->flatten()[0], 4.0);
    }
  }
}

// Takes the body and shape counts before three refused entries and compares them afterwards, so a
// refusal that came after a partial insertion would show up.
TEST(Objects, RefusalsLeaveTheBuilderAsItWas) {
  rirura::ModelBuilder b;
  // Captures the builder by reference, so each call counts what it holds at that moment.
  const auto count = [&] { return std::make_pair(b.body_count(), b.shape_count()); };
  const auto before = count();
  try {
    _add_object(b, Json{{"usd", data("crate.usda")}, {"fixed", true}, {"_scale", 2.0}},
                "featherstone", kAssets);
    // Reached only if nothing was thrown; without it a silently accepted entry would pass the
    // test.
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "This fixed asset does not support uniform scaling");
  }
  // Only the standard base class is expected here, so the test does not tie a missing asset to one
  // error type.
  EXPECT_THROW(_add_object(b, Json{{"usd", data("no_such_asset.usda")}}, "featherstone", kAssets),
               std::exception);
  EXPECT_THROW(_add_object(b, Json{{"x", 1}}, "featherstone", kAssets), MissingKey);
  // This has to come before the primitive below, which is accepted and does change the counts.
  EXPECT_EQ(count(), before);
  // A primitive entry never reads `usd`; its title is kept.
  const ObjectResult prim = _add_object(
      b,
      Json::parse(
          R"({"primitive": {"shape": "box", "size": 0.1, "mass": 1}, "usd": "x", "title": "Block"})"),
      "featherstone", kAssets);
  EXPECT_EQ(prim.record["title"], "Block");
}

// A fixture adds shapes but no body: its five shapes, four of them hulls, hang on body -1, the
// world. The second half checks how fixture_top chooses the height the table stands on.
TEST(Fixtures, StaticTableWithHullLegsAndItsTop) {
  rirura::ModelBuilder b;
  const Json fx = {{"usd", data("table.usda")}, {"x", 2}, {"yaw_deg", 90}};
  const ObjectResult r = _add_fixture(b, fx, 0.0, kAssets);
  EXPECT_EQ(b.body_count(), 0);
  EXPECT_EQ(r.record["hulls"], 4);
  EXPECT_EQ(r.record["shapes"].size(), 5u);
  EXPECT_EQ(r.record["position"], Json({2, 0.0}));
  EXPECT_EQ(r.record["yaw_deg"], 90.0);
  // The table is 0.74 high and stands on the given height 0.0 with the same 2 mm gap as objects,
  // so its top is at 0.742.
  EXPECT_NEAR(r.record["top"].get<double>(), 0.74 + 0.002, 1e-6);
  for (int s = 0; s < b.shape_count(); ++s) EXPECT_EQ(b.shape_body[s], -1);
  const Json placed = {{"usd", data("table.usda")},
                       {"layout_state", {{"placement", {0, 0, 0.5, 0, 0, 0, 1}}}}};
  // Seven placement values are a position and a quaternion, so the placement's z of 0.5 is the
  // base height: 0.5 + 0.742 = 1.242.
  EXPECT_NEAR(fixture_top(kAssets, placed, 0.0), 0.5 + 0.742, 1e-6);
  const Json six = {{"usd", data("table.usda")},
                    {"layout_state", {{"placement", {0, 0, 0.5, 0, 0, 0}}}}};
  // Six values do not make a full placement. The z of 0.5 is ignored and the height passed as the
  // last argument counts: 0.1 + 0.742 = 0.842.
  EXPECT_NEAR(fixture_top(kAssets, six, 0.1), 0.1 + 0.742, 1e-6);
}

TEST(SceneLoader, RoomFileContract) {
  rirura::ModelBuilder b;
  rirura::mujoco::register_custom_attributes(b);
  const ObjectResult r = _add_scene(b, Json{{"usd", data("room.usda")}}, "mujoco", kAssets);
  const Json& rec = r.record;
  ASSERT_EQ(rec["cones"].size(), 1u);
  // The record holds indices into the builder's shape arrays, which is why the size is asserted
  // before the first entry is used.
  const int cone = rec["cones"][0];
  EXPECT_EQ(b.shape_type[cone], int32_t(rirura::GeoType::CONVEX_MESH));
  EXPECT_EQ(b.shape_scale[cone][0], 1.0f);
  ASSERT_EQ(rec["materials"].size(), 1u);
  // Takes the single entry by position, so the test does not depend on the key it is stored under.
  const Json mat = rec["materials"].begin().value();
  EXPECT_NEAR(mat["mu"].get<double>(), 0.9, 1e-6);
  EXPECT_NEAR(mat["restitution"].get<double>(), 0.5, 1e-6);
  EXPECT_EQ(mat["material"], "/World/Rubber");
  ASSERT_TRUE(rec["spawn_prim"].is_array());
  EXPECT_NEAR(rec["spawn_prim"][0].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(rec["spawn_prim"][1].get<double>(), 2.0, 1e-9);
  // Index 3 is the heading in radians, here a quarter turn, unlike the yaw_deg of fixture entries,
  // which is in degrees.
  EXPECT_NEAR(rec["spawn_prim"][3].get<double>(), std::numbers::pi / 2, 1e-9);
  ASSERT_EQ(rec["objects"].size(), 1u);
  EXPECT_EQ(rec["objects"][0]["title"], "Kitchen Table 02");
  EXPECT_EQ(rec["has_floor"], true);
  EXPECT_EQ(rec["bodies"].size(), 1u);
  // The floor quad is now a 4 mm slab below z = 0, kept flat for drawing.
  for (const auto& [s, parts] : r.render_meshes) EXPECT_EQ(parts.size(), 1u);
  for (int s = 0; s < b.shape_count(); ++s)
    if (b.shape_label[s] == "/World/Guide") {
      // The guide still gets a collision shape; only its VISIBLE flag is cleared, so it is not
      // drawn.
      EXPECT_FALSE(b.shape_flags[s] & rirura::to_int(rirura::ShapeFlags::VISIBLE));
    }
  EXPECT_THROW(_add_scene(b, Json::object(), "mujoco", kAssets), MissingKey);
}

TEST(RobotAssembly, MjcfQuadrupedHeldAndDrivesOff) {
  rirura::ModelBuilder b;
  Json robot = {{"mjcf", mjcf("go1/go1.xml")}};
  const RobotAssembly r = _add_robot(b, robot, nullptr, kAssets, default_robot_services());
  EXPECT_TRUE(r.floating);
  EXPECT_EQ(r.dof_count, 12);
  // The range is half open and includes the floating base: 7 base coordinates and 12 joints make
  // 19, while dof_count and dof_names cover the joints alone.
  EXPECT_EQ(r.ranges["coords"], Json({0, 19}));
  EXPECT_EQ(r.ranges["dof_names"].size(), 12u);
  // The keyframe's base height and joint values, its quaternion reordered.
  EXPECT_NEAR(b.joint_q[2], 0.27, 1e-6);
  // The base takes coordinates 0 to 6, position first and then the quaternion with w last, so an
  // upright base has its 1 at index 6. Joints start at 7, which makes index 8 the second joint.
  EXPECT_NEAR(b.joint_q[6], 1.0, 1e-6);
  EXPECT_NEAR(b.joint_q[8], 0.9, 1e-6);
  // The builder's own drives are left without stiffness and in effort mode; the gains are returned
  // in r.kp instead.
  for (int d : r.qd_idx) {
    EXPECT_EQ(b.joint_target_ke[d], 0.0f);
    EXPECT_EQ(b.joint_target_mode[d], int32_t(rirura::JointTargetMode::EFFORT));
  }
  for (float kp : r.kp) EXPECT_GT(kp, 0.0f);
  EXPECT_FALSE(r.policy);
}

TEST(RobotAssembly, FixedBaseKeyframeKeepsTheFilePlacement) {
  // The arm's keyframe starts "0 0.35 -1.1": its third value is the elbow's, not a base height.
  rirura::ModelBuilder b;
  Json robot = {
      {"mjcf", std::string(YARVEL_SOURCE_DIR) + "/assets/RobotLibrary/yarvel_arm/scene.xml"},
      {"keyframe", "home"}};
  const RobotAssembly r = _add_robot(b, robot, nullptr, kAssets, default_robot_services());
  EXPECT_FALSE(r.floating);
  const int b0 = r.ranges["bodies"][0];
  // Had the keyframe's third value been taken as a base height, these z values would be shifted by
  // -1.1. World-attached shapes are checked below for the same reason.
  EXPECT_FLOAT_EQ(b.body_q[size_t(b0)].p[2], 0.0f);      // base
  EXPECT_FLOAT_EQ(b.body_q[size_t(b0 + 1)].p[2], 0.1f);  // turret
  for (int s = 0; s < b.shape_count(); ++s) {
    if (b.shape_body[size_t(s)] < 0) {
      EXPECT_FLOAT_EQ(b.shape_transform[size_t(s)].p[2], 0.0f);
    }
  }
}

// Writes the text into the test's temporary directory, replacing any file of that name, and closes
// it before returning the path.
std::string policy_file(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(RobotAssembly, PolicyFallbackStandAndRefusals) {
  rirura::ModelBuilder b;
  // The quadruped has the first joint but no "tail", so the policy is refused because of one name.
  const std::string tail = policy_file("tail.yaml", "mjrz_joint_names: [FR_hip_joint, tail]\n");
  Json robot = {{"mjcf", mjcf("go1/go1.xml")}, {"policy_yaml", tail}};
  const RobotAssembly r = _add_robot(b, robot, nullptr, kAssets, default_robot_services());
  // The policy cannot be fitted: hold gains, the reason kept, the policy's stand pose applied.
  EXPECT_FALSE(r.policy);
  // _add_robot writes the reason into the entry it was given, so the entry cannot be const and is
  // inspected after the call.
  EXPECT_EQ(robot["_policy_off"], "tail.yaml drives joint(s) ['tail'] this robot doesn't have");
  EXPECT_NEAR(b.joint_q[2], 0.42, 1e-6);
  // Index 5 is the quaternion's z. 0.7071 is sin 45°, a quarter turn about the vertical, and the
  // height of 0.42 replaces the keyframe's 0.27, so both values come from the stand pose.
  EXPECT_NEAR(b.joint_q[5], 0.7071, 1e-6);
  // A configuration that cannot be read at all is the reader's error, not a held robot.
  rirura::ModelBuilder a;
  Json absent = {{"mjcf", mjcf("go1/go1.xml")},
                 {"policy_yaml", testing::TempDir() + "absent.yaml"}};
  EXPECT_ANY_THROW(_add_robot(a, absent, nullptr, kAssets, default_robot_services()));

  rirura::ModelBuilder c;
  Json wrong = {{"mjcf", mjcf("go1/go1.xml")}, {"default_joint_pos", {0, 0, 0, 0, 0}}};
  try {
    _add_robot(c, wrong, nullptr, kAssets, default_robot_services());
    FAIL();
  } catch (const Inconsistent& e) {
    // The message counts the 12 driven joints, not the 19 coordinates with the base.
    EXPECT_STREQ(e.what(), "default_joint_pos has 5 values, robot 12 dofs");
  }
  rirura::ModelBuilder d;
  Json none = Json::object();
  EXPECT_THROW(_add_robot(d, none, nullptr, kAssets, default_robot_services()), MissingKey);
}

TEST(RobotAssembly, DeploymentMappingBindsThePolicy) {
  // The policy lists the front legs in its own order; the rear legs take one stiffness.
  const std::string cfg = policy_file("walker.yaml",
                                      "num_dofs: 6\n"
                                      "mjrz_joint_names: [FL_hip_joint, FL_thigh_joint, "
                                      "FL_calf_joint, FR_hip_joint, FR_thigh_joint, "
                                      "FR_calf_joint]\n"
                                      "mjrz_joint_pos: [0.1, 0.8, -1.5, -0.1, 0.8, -1.5]\n"
                                      "mjrz_joint_stiffness: 30\n"
                                      "mjrz_joint_armature: 0.02\n"
                                      "action_scale: 0.25\n"
                                      "height_scan: {body: FR_hip}\n");
  rirura::ModelBuilder b;
  Json robot = {
      {"mjcf", mjcf("go1/go1.xml")},
      {"policy", {{"config", cfg}, {"onnx", "walker.onnx"}, {"overrides", {{"damping", 0.7}}}}}};
  const RobotAssembly r = _add_robot(b, robot, nullptr, kAssets, default_robot_services());
  // If the policy was not bound, the failure prints the stored reason. The assertion must come
  // first because the next line dereferences the optional.
  ASSERT_TRUE(r.policy) << robot.value("_policy_off", Json());
  const Json& p = *r.policy;
  // go1 lists FR before FL: the policy's first joint is the robot's fourth.
  EXPECT_EQ(p["joint_map"], Json({3, 4, 5, 0, 1, 2}));
  EXPECT_EQ(p["num_dofs"], 6);
  EXPECT_EQ(p["action_scale"], 0.25);
  EXPECT_EQ(p["convention"], "mjrz");
  EXPECT_EQ(p["joint_names"][0], "FL_hip_joint");
  EXPECT_NEAR(p["default_joint_pos"][0].get<double>(), 0.1, 1e-6);
  EXPECT_EQ(p["q_index"][0], r.q_idx[3]);
  EXPECT_NEAR(b.joint_q[size_t(r.q_idx[3])], 0.1, 1e-6);
  EXPECT_NEAR(b.joint_armature[size_t(r.qd_idx[3])], 0.02, 1e-6);
  // Gains are in robot order, so index 0 is FR_hip_joint, the policy's fourth joint. Its stiffness
  // is the file's single 30 and its damping the 0.7 of the overrides.
  EXPECT_FLOAT_EQ(r.kp[0], 30.0f);
  EXPECT_FLOAT_EQ(r.kd[0], 0.7f);
  EXPECT_GT(r.kp[6], 0.0f);  // the rear legs keep the description's or the hold gains
  const Json& obs = p["obs"];
  EXPECT_EQ(obs["layout"], "rirura_locomotion_heightscan");
  // 12 fixed values, 3 for each of the 6 policy joints, then 187 height samples: 217 in all.
  EXPECT_EQ(obs["size"], 12 + 18 + 187);
  EXPECT_EQ(obs["height_scan"]["body_name"], "FR_hip");
  // The body is resolved to a builder index; FR_hip comes directly after the base. With 17 rays
  // along x, the 187 rays make 11 rows.
  EXPECT_EQ(obs["height_scan"]["body"], r.ranges["bodies"][0].get<int>() + 1);
  EXPECT_EQ(obs["height_scan"]["rays"], 187);
  EXPECT_EQ(obs["height_scan"]["nx"], 17);
}

TEST(RobotAssembly, MountedRobotIsFixedAndRunsNoPolicy) {
  rirura::ModelBuilder b;
  Json base = {{"mjcf", mjcf("go1/go1.xml")}};
  const RobotAssembly first = _add_robot(b, base, nullptr, kAssets, default_robot_services());
  AttachTarget at;
  at.body = first.ranges["bodies"][0];
  at.xform = rz::transformf(rz::vec3f(0, 0, 0.1f), rz::quatf::identity());
  // "p.yaml" is never created. A mounted robot leaves its policy keys unread, so the name neither
  // throws nor leaves a "_policy_off" reason.
  Json arm = {{"mjcf", mjcf("arm26.xml")}, {"policy_yaml", "p.yaml"}};
  const RobotAssembly mounted = _add_robot(b, arm, &at, kAssets, default_robot_services());
  EXPECT_FALSE(mounted.floating);
  EXPECT_EQ(arm["policy_yaml"], "p.yaml");
  EXPECT_FALSE(arm.contains("_policy_off"));
  // The end of the first robot's joint range is the index of the first joint added after it, the
  // one that must hang the arm on the quadruped's base.
  EXPECT_EQ(b.joint_parent[first.ranges["joints"][1].get<int>()], at.body);
}

}  // namespace
}  // namespace yarvel::engine::scene
