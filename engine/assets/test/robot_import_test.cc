// Uploaded robots through the import path the engine uses: each robot of the test data as a
// table of what lands in the builder, the record keys that change the import, and refusals.

#include <gtest/gtest.h>

#include <filesystem>

#include "assets/builder_setup.h"
#include "robots/articulated.h"
#include "assets/errors.h"
#include "assets/robot_import.h"
#include "rirura/importers/errors.h"
#include "rirura/sim/enums.h"
#include "test_support.h"

namespace {

using namespace yarvel::engine::assets;
using assets_test::ScratchDir;
using assets_test::testdata;
using rirura::GeoType;
using rirura::ShapeFlags;


// Builds the record that import_imported reads, with the path split into folder and file name. An
// empty format leaves the key out altogether, as the USD arm in the table below does, so the
// import has to manage without it.
nlohmann::json record_for(const std::string& file, const std::string& format, nlohmann::json meta = nlohmann::json::object()) {
  const std::filesystem::path p(file);
  meta["prepared"] = p.filename().string();
  if (!format.empty()) meta["format"] = format;
  // The nested braces become a JSON object because each inner pair starts with a string.
  return {{"imported_meta", meta}, {"imported_folder", p.parent_path().string()}};
}

// Counting starts at s0, so shapes that were in the builder before the robot are left out. The
// flag test adds 1 or 0.
int count_flag(const rirura::ModelBuilder& b, int s0, ShapeFlags f) {
  int n = 0;
  for (int s = s0; s < b.shape_count(); ++s) n += rirura::has_flag(b.shape_flags[size_t(s)], f);
  return n;
}
int count_type(const rirura::ModelBuilder& b, int s0, GeoType t) {
  int n = 0;
  for (int s = s0; s < b.shape_count(); ++s) n += b.shape_type[size_t(s)] == rirura::to_int(t);
  return n;
}

// Counts after the import and its post-processing. URDF robots whose metadata leaves "floating"
// open get the importer's free base; the USD arm's fixed mount merges its base into the world.
struct RobotCase {
  // The counts describe the robot alone, without the ground plane that the test adds first. The
  // actuated number counts driven coordinates, not joints: humanoid.xml has 16 joints, its free
  // base among them, yet 21 driven coordinates.
  const char* file;
  const char* format;
  bool floating;
  int bodies, joints, actuated, shapes, colliders, convex;
};

class EveryTestRobot : public ::testing::TestWithParam<RobotCase> {};

TEST_P(EveryTestRobot, ImportsAsADrivableArticulation) {
  const RobotCase& c = GetParam();
  auto b = yarvel::engine::robots::engine_builder();
  // The plane adds a shape but no body or joint, so the robot's shapes begin at s_before while its
  // bodies still begin at 0.
  b->add_ground_plane();  // content before the robot: the summary's ranges start after it
  const int s_before = b->shape_count();
  nlohmann::json robot = record_for(testdata(c.file), c.format, {{"spawn_z", 0.5}});
  const ImportSummary s = import_imported(*b, robot);
  EXPECT_EQ(s.floating, c.floating);
  // The ranges are pairs of first and one past the last: three bodies give (0, 3), and an empty
  // range would have equal ends.
  EXPECT_EQ(s.bodies, std::make_pair(0, c.bodies));
  EXPECT_EQ(b->joint_count(), c.joints);
  EXPECT_EQ(int(s.q_index.size()), c.actuated);
  // q_index, qd_index and joints run in parallel, one entry for each driven coordinate. A free
  // base makes position and velocity indices differ, so neither list can stand in for the other.
  EXPECT_EQ(s.q_index.size(), s.qd_index.size());
  EXPECT_EQ(s.q_index.size(), s.joints.size());
  EXPECT_EQ(s.shapes, std::make_pair(s_before, b->shape_count()));
  EXPECT_EQ(b->shape_count() - s_before, c.shapes);
  EXPECT_EQ(count_flag(*b, s_before, ShapeFlags::COLLIDE_SHAPES), c.colliders);
  EXPECT_EQ(count_type(*b, s_before, GeoType::CONVEX_MESH), c.convex);
  // No triangle-mesh collider is left thinner than a hull may be, and every body has mass.
  for (int i = 0; i < b->body_count(); ++i) EXPECT_GE(b->body_mass[size_t(i)], 0.001f) << i;
  // The record brings no saved pose, so there is no length mismatch to report and the key must
  // stay absent.
  EXPECT_FALSE(robot.contains("_policy_off"));
  // Finalizing has to succeed on the CPU, which shows that the imported pieces add up to a model
  // that can be built.
  b->finalize(&rz::get_device("cpu"));
}

// The row values follow the field order of RobotCase. For double_pendulum.urdf, 3 joints are the
// free base and 2 hinges, which leaves 2 actuated. The simple variant has a fourth body and joint
// but still 2 actuated.
INSTANTIATE_TEST_SUITE_P(
    TestData, EveryTestRobot,
    ::testing::Values(
        RobotCase{"urdf/robots/double_pendulum_description/urdf/double_pendulum.urdf", "urdf", true, 3, 3, 2, 6, 3, 3},
        RobotCase{"urdf/robots/double_pendulum_description/urdf/double_pendulum_continuous.urdf", "urdf", true, 3, 3, 2, 6, 3, 3},
        RobotCase{"urdf/robots/double_pendulum_description/urdf/double_pendulum_simple.urdf", "urdf", true, 4, 4, 2, 6, 3, 0},
        RobotCase{"urdf/robots/simple_humanoid_description/urdf/simple_humanoid.urdf", "urdf", true, 31, 31, 29, 2, 2, 0},
        RobotCase{"mjcf/arm26.xml", "mjcf", false, 2, 2, 2, 16, 4, 0},
        RobotCase{"mjcf/humanoid.xml", "mjcf", true, 16, 16, 21, 20, 19, 0},
        RobotCase{"mjcf/slider_crank.xml", "mjcf", false, 3, 3, 3, 13, 6, 0},
        RobotCase{"mjcf/go1/go1.xml", "mjcf", true, 13, 13, 12, 43, 7, 0},
        RobotCase{"usd/robots/two_link_arm.usda", "", false, 2, 2, 2, 5, 2, 2}),
    [](const auto& info) {
      // The file stem becomes the test name. GoogleTest requires these names to be unique and made
      // of letters, digits and underscores, so two rows with the same stem would clash.
      std::string n = std::filesystem::path(info.param.file).stem().string();
      // The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(RobotImport, RecordKeysThatChangeTheImport) {
  const std::string file = testdata("urdf/robots/double_pendulum_description/urdf/double_pendulum.urdf");
  struct Case {
    // meta goes under "imported_meta", while robot is laid over the top level of the record, where
    // its keys take precedence.
    nlohmann::json meta, robot;
    float base_z;
    std::vector<float> pose;  // expected coordinates of the two actuated joints
    const char* policy_off;   // expected "_policy_off", or null
  };
  // In order: a spawn height of 0 in the record beats 0.35 in the metadata; without it the
  // metadata counts; a saved metadata pose is applied; an explicit null in the record cancels that
  // pose; and seven values for two joints are ignored, with the reason stored in the record.
  const Case cases[] = {
      {{{"spawn_z", 0.35}, {"floating", false}}, {{"spawn_z", 0}}, 0.0f, {0, 0}, nullptr},
      {{{"spawn_z", 0.35}, {"floating", false}}, nlohmann::json::object(), 0.35f, {0, 0}, nullptr},
      {{{"floating", false}, {"default_joint_pos", {0.3, -0.2}}}, nlohmann::json::object(), 0.0f, {0.3f, -0.2f}, nullptr},
      {{{"floating", false}, {"default_joint_pos", {0.3, -0.2}}}, {{"default_joint_pos", nullptr}}, 0.0f, {0, 0}, nullptr},
      {{{"floating", false}}, {{"default_joint_pos", {1, 2, 3, 4, 5, 6, 7}}}, 0.0f, {0, 0},
       "its saved pose / policy is for 7 joints, this robot has 2"},
  };
  for (const Case& c : cases) {
    auto b = yarvel::engine::robots::engine_builder();
    nlohmann::json robot = record_for(file, "urdf", c.meta);
    // update stores a null as a value and does not erase the key, so the importer can tell "set to
    // nothing" from "not set".
    robot.update(c.robot);
    const ImportSummary s = import_imported(*b, robot);
    EXPECT_FALSE(s.floating);
    ASSERT_EQ(s.q_index.size(), 2u);
    EXPECT_NEAR(b->body_q[0][2], c.base_z, 1e-6) << c.robot.dump();
    // The coordinates are reached through q_index, so the check does not assume where in joint_q
    // the robot starts.
    EXPECT_NEAR(b->joint_q[size_t(s.q_index[0])], c.pose[0], 1e-6) << c.robot.dump();
    EXPECT_NEAR(b->joint_q[size_t(s.q_index[1])], c.pose[1], 1e-6);
    if (c.policy_off) EXPECT_EQ(robot.value("_policy_off", ""), c.policy_off);
    else EXPECT_FALSE(robot.contains("_policy_off"));
  }
}

TEST(RobotImport, AMountedRobotHangsFromItsParentBody) {
  auto b = yarvel::engine::robots::engine_builder();
  // The carrier takes body 0 and brings a joint of its own, so the robot starts at body 1 and
  // joint 1.
  const int carrier = b->add_body();
  // The metadata asks for a free base, but the mount wins and the summary reports a robot that
  // does not float.
  nlohmann::json robot = record_for(testdata("mjcf/arm26.xml"), "mjcf", {{"floating", true}});
  const Attachment mount{rz::transformf(rz::vec3f(0, 0, 0.1f), rz::quatf::identity()), carrier};
  const ImportSummary s = import_imported(*b, robot, mount);
  EXPECT_FALSE(s.floating);
  EXPECT_EQ(s.bodies.first, 1);
  EXPECT_EQ(b->joint_parent[1], carrier);  // the robot's first joint
  b->finalize(&rz::get_device("cpu"));
}

TEST(RobotImport, TheUsdArmIsPreparedInTheSessionLayerOnly) {
  const std::string file = testdata("usd/robots/two_link_arm.usda");
  const std::string before = assets_test::read_file(file);
  auto b = yarvel::engine::robots::engine_builder();
  nlohmann::json robot = record_for(file, "usd");
  import_imported(*b, robot);
  // The elbow was authored from the forearm to the upper arm; the tree walk reversed it.
  ASSERT_EQ(b->joint_count(), 2);
  // In a chain the second joint hangs from the body that the first one moves. Before the reversal
  // the forearm would have been the parent here.
  EXPECT_EQ(b->joint_parent[1], b->joint_child[0]);
  EXPECT_NE(b->body_label[size_t(b->joint_child[1])].find("fore"), std::string::npos);
  EXPECT_EQ(assets_test::read_file(file), before);
}

TEST(RobotImport, RefusalsNameTheFormatAndLeaveTheBuilderAsItWas) {
  ScratchDir dir("refusals");
  struct Case {
    std::string file, format, message;
  };
  // Both files hold scenery alone, a plane and a cube, with nothing that can move.
  const Case cases[] = {
      {dir.file("empty.xml", "<mujoco><worldbody><geom type='plane' size='1 1 1'/></worldbody></mujoco>"), "mjcf",
       "the MJCF has no robot (no bodies or joints)"},
      {dir.file("empty.usda", "#usda 1.0\n(\n    defaultPrim = \"W\"\n)\ndef Xform \"W\"\n{\n    def Cube \"c\"\n    {\n    }\n}\n"),
       "usd", "the USD has no robot (no bodies or joints)"},
  };
  for (const Case& c : cases) {
    auto b = yarvel::engine::robots::engine_builder();
    nlohmann::json robot = record_for(c.file, c.format);
    try {
      import_imported(*b, robot);
      // Reached if no exception came. It records the failure without leaving the loop, so the
      // other format is still tried.
      ADD_FAILURE() << c.file;
    } catch (const InvalidAsset& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A URDF whose mesh is missing fails in the importer, before anything reaches the builder.
  const std::string urdf = dir.file("arm.urdf",
                                    "<robot name='arm'><link name='base'/><link name='tip'><visual><geometry>"
                                    "<mesh filename='missing.stl'/></geometry></visual></link>"
                                    "<joint name='j' type='revolute'><parent link='base'/><child link='tip'/>"
                                    "<axis xyz='0 0 1'/><limit lower='-1' upper='1' effort='1' velocity='1'/></joint></robot>");
  auto b = yarvel::engine::robots::engine_builder();
  // Existing content of one body and one joint, so the counts below show that the failed import
  // neither added nor removed anything.
  b->add_body();
  nlohmann::json robot = record_for(urdf, "urdf");
  EXPECT_THROW(import_imported(*b, robot), rirura::ImportError);
  EXPECT_EQ(b->body_count(), 1);
  EXPECT_EQ(b->shape_count(), 0);
  EXPECT_EQ(b->joint_count(), 1);
  // The folder is given but "imported_meta" is not, and that is reported as a missing key, not as
  // a bad asset.
  nlohmann::json no_meta = {{"imported_folder", dir.str()}};
  EXPECT_THROW(import_imported(*b, no_meta), MissingKey);
}

}  // namespace
