#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "rirura/importers/mjcf.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using Owners = std::vector<int>;
using S = SolverMuJoCo;
using mujoco::TrnType;

AttributeValue integer(int64_t v) { return AttributeValue::number(double(v), true); }
AttributeValue text(std::string v) { return AttributeValue::of_text(std::move(v)); }
AttributeValue pair(int64_t a, int64_t b) {
  return AttributeValue::components({double(a), double(b)});
}

// A builder whose element lists are written directly (the resolvers only read them), with the
// MuJoCo attributes registered.
struct Elements {
  ModelBuilder b;
  Elements() { SolverMuJoCo::register_custom_attributes(b); }
  void bodies(std::vector<std::string> labels) {
    b.body_q.resize(labels.size());
    b.body_label = std::move(labels);
  }
  // A joint of `articulation` into `child` with `dofs` angular DOFs from `first_dof`.
  void joint(int articulation, int child, int first_dof, int dofs, std::string label = "") {
    b.joint_type.push_back(int(JointType::D6));
    b.joint_articulation.push_back(articulation);
    b.joint_child.push_back(child);
    b.joint_qd_start.push_back(first_dof);
    b.joint_dof_dim.push_back(rz::vec2i(0, dofs));
    b.joint_label.push_back(std::move(label));
  }
  void shape(int body, std::string label = "") {
    b.shape_body.push_back(body);
    b.shape_label.push_back(std::move(label));
  }
  void dof_label(int dof, std::string label) {
    b.custom_attribute("mujoco:joint_dof_label").assign(dof, text(std::move(label)));
  }
  void tendon_joints(std::vector<int> joints) {
    const int64_t adr = b._custom_frequency_counts["mujoco:tendon_joint"];
    for (int j : joints) b.add_custom_values({{"mujoco:tendon_joint", integer(j)}});
    tendon(adr, int64_t(joints.size()), 0, 0);
  }
  // Wrap entries by shape (-1: a pulley).
  void tendon_wraps(std::vector<int> shapes) {
    const int64_t adr = b._custom_frequency_counts["mujoco:tendon_wrap"];
    for (int s : shapes) b.add_custom_values({{"mujoco:tendon_wrap_shape", integer(s)}});
    tendon(0, 0, adr, int64_t(shapes.size()));
  }
  void tendon(int64_t joint_adr, int64_t joint_num, int64_t wrap_adr, int64_t wrap_num,
              std::string label = "") {
    b.add_custom_values({{"mujoco:tendon_joint_adr", integer(joint_adr)},
                         {"mujoco:tendon_joint_num", integer(joint_num)},
                         {"mujoco:tendon_wrap_adr", integer(wrap_adr)},
                         {"mujoco:tendon_wrap_num", integer(wrap_num)},
                         {"mujoco:tendon_label", text(std::move(label))}});
  }
  void actuator(TrnType type, int64_t target, int64_t second, std::string label) {
    b.add_custom_values({{"mujoco:actuator_trntype", integer(int64_t(type))},
                         {"mujoco:actuator_trnid", pair(target, second)},
                         {"mujoco:actuator_target_label", text(std::move(label))}});
  }
};

// Bodies: 0 under articulation 2; 1 under joints of 5 and 2; 2 under two joints of 2; 3 under a
// joint outside every articulation; 4 under no joint.
Elements articulated() {
  Elements e;
  e.bodies({"b0", "b1", "b2", "b3", "b4"});
  e.joint(2, 0, 0, 1, "j0");
  e.joint(5, 1, 1, 1, "j1");
  e.joint(2, 1, 2, 1, "j2");
  e.joint(2, 2, 3, 1, "j3");
  e.joint(2, 2, 4, 1, "j4");
  e.joint(-1, 3, 5, 1, "j5");
  e.b.joint_dof_count = 6;
  return e;
}

TEST(ArticulationOwners, ElementOwnersFollowTheSingleArticulationOfTheIncomingJoints) {
  Elements e = articulated();
  e.shape(0);
  e.shape(-1);
  e.shape(4);
  e.shape(9);
  EXPECT_EQ(S::_body_owners(e.b), (Owners{2, -1, 2, -1, -1}));
  EXPECT_EQ(S::_shape_owners(e.b), (Owners{2, -1, -1, -1}));
  EXPECT_EQ(S::_shape_owners(e.b, Owners{}), (Owners{-1, -1, -1, -1}));
  EXPECT_EQ(S::_shape_owners(e.b, Owners{7}), (Owners{7, -1, -1, -1}));
  EXPECT_EQ(S::_dof_owners(e.b), (Owners{2, 5, 2, 2, 2, -1}));
  for (const int64_t outside : {-1, 6}) EXPECT_EQ(S::_joint_owner(e.b, outside), -1);
  EXPECT_EQ(S::_joint_owner(e.b, 1), 5);
}

TEST(ArticulationOwners, DofRangesStopAtTheDofCountAndLaterJointsWin) {
  Elements e;
  e.bodies({"a", "b"});
  e.joint(0, 0, 0, 3);
  e.joint(1, 1, 2, 4);  // overlaps DOF 2 and runs past the count
  e.b.joint_dof_count = 4;
  EXPECT_EQ(S::_dof_owners(e.b), (Owners{0, 0, 1, 1}));
  EXPECT_TRUE(S::_dof_owners(Elements().b).empty());
  EXPECT_TRUE(S::_body_owners(Elements().b).empty());
}

TEST(ArticulationOwners, DenseValuesFillUnsetRowsWithTheDefault) {
  Elements e;
  EXPECT_TRUE(S::_dense_custom_attribute_values(e.b, "mujoco:tendon_joint").empty());
  for (int j : {4, 5, 6}) e.b.add_custom_values({{"mujoco:tendon_joint", integer(j)}});
  e.b.add_custom_values({{"mujoco:tendon_coef", AttributeValue::number(1.0)}});
  e.b.add_custom_values({{"mujoco:tendon_coef", AttributeValue::number(1.0)}});
  e.b.custom_attribute("mujoco:tendon_joint").dense_values[1] = AttributeValue::none();
  const std::vector<AttributeValue> rows =
      S::_dense_custom_attribute_values(e.b, "mujoco:tendon_joint");
  EXPECT_EQ(rows, (std::vector<AttributeValue>{integer(4), integer(-1), integer(6), integer(-1),
                                               integer(-1)}));
  // A built-in frequency has no rows here.
  EXPECT_TRUE(S::_dense_custom_attribute_values(e.b, "mujoco:gravcomp").empty());
  EXPECT_THROW(S::_dense_custom_attribute_values(e.b, "mujoco:nothing"), rz::NotFound);
}

TEST(ArticulationOwners, TendonsTakeTheOneArticulationOfTheirEntries) {
  Elements e;
  e.bodies({"b0", "b1", "b2", "b3", "b4"});
  e.joint(3, 0, 0, 1);
  e.joint(-1, 1, 1, 1);
  e.joint(4, 2, 2, 1);
  e.joint(1, 3, 3, 1);
  e.joint(2, 4, 4, 1);
  e.b.joint_dof_count = 5;
  for (int body : {3, 3, -1, 4}) e.shape(body);  // shapes 0, 1 on art. 1; 2 on the world; 3 on 2
  e.tendon_joints({0});                          // 3
  e.tendon_joints({0, 1});                       // 3: an unarticulated joint adds nothing
  e.tendon_joints({0, 2});                       // spans 3 and 4
  e.tendon_joints({-1});                         // no joint
  e.tendon_wraps({0, -1, 1});                    // sites on 1 with a pulley between them
  e.tendon_wraps({0, 2});                        // one site on the world
  e.tendon_wraps({0, -1, 3});                    // spans 1 and 2: the pulley stays unowned
  e.tendon(0, 0, 0, 0);                          // no entries
  e.tendon(4, 5, 0, 0);                          // joint range past the rows
  EXPECT_EQ(S::_resolve_mujoco_tendon_joint_owners(e.b), (Owners{3, 3, -1, 3, 4, -1}));
  EXPECT_EQ(S::_resolve_mujoco_tendon_wrap_owners(e.b), (Owners{1, 1, 1, 1, -1, 1, -1, 2}));
  EXPECT_EQ(S::_resolve_mujoco_tendon_owners(e.b), (Owners{3, 3, -1, -1, 1, 1, -1, -1, -1}));
}

TEST(ArticulationOwners, WrapRangesPastTheRowsKeepTheirShapeOwners) {
  Elements e;
  e.bodies({"b"});
  e.joint(0, 0, 0, 1);
  e.b.joint_dof_count = 1;
  e.shape(0);
  e.b.add_custom_values({{"mujoco:tendon_wrap_shape", integer(0)}});
  e.b.add_custom_values({{"mujoco:tendon_wrap_shape", integer(-1)}});
  e.tendon(0, 0, 0, 3);  // runs one row past the wraps
  EXPECT_EQ(S::_resolve_mujoco_tendon_wrap_owners(e.b), (Owners{0, -1}));
  EXPECT_EQ(S::_resolve_mujoco_tendon_owners(e.b), (Owners{-1}));
}

TEST(ArticulationOwners, ActuatorsResolveByLabelThenByTransmissionIndex) {
  Elements e = articulated();
  e.b.joint_label[5] = "j0";  // a duplicate without owner: the first joint's label wins
  e.dof_label(0, "shared");
  e.b.joint_label[1] = "shared";  // also a joint's (articulation 5): the DOF comes first
  for (int body : {0, 2, -1}) e.shape(body);
  e.b.shape_label = {"crank", "slider", "world_site"};
  e.tendon_joints({0});     // tendon 0: articulation 2
  e.tendon_joints({0, 1});  // tendon 1: spans 2 and 5
  struct Case {
    TrnType type;
    int64_t target, second;
    std::string label;
    int owner;
  };
  const std::vector<Case> cases = {
      {TrnType::JOINT, 1, -1, "shared", 2},      // DOF label before joint label
      {TrnType::JOINT, 1, -1, "crank", 2},       // a shape's label decides whatever the type
      {TrnType::JOINT, 1, -1, "j0", 2},          // first of the duplicate joint labels
      {TrnType::JOINT, 2, -1, "b3", 2},          // label without owner: the DOF index decides
      {TrnType::JOINT_IN_PARENT, 1, -1, "", 5},  // no label: the DOF index
      {TrnType::JOINT, 6, -1, "", -1},           // index outside the DOFs
      {TrnType::SITE, 0, -1, "nothing", -1},     // a label matching nothing keeps a site unowned
      {TrnType::SITE, 0, -1, "", 2},
      {TrnType::SLIDERCRANK, 0, 1, "", 2},
      {TrnType::SLIDERCRANK, 0, 2, "", 2},  // one site on the world
      {TrnType::TENDON, 0, -1, "", 2},
      {TrnType::TENDON, 1, -1, "", -1},  // the tendon spans two articulations
      {TrnType::BODY, 1, -1, "", -1},    // a body under two articulations
      {TrnType::BODY, 2, -1, "", 2},
      {TrnType::UNDEFINED, 0, -1, "", -1},
  };
  EXPECT_TRUE(S::_resolve_mujoco_actuator_owners(e.b).empty());
  Owners expected;
  for (const Case& c : cases) {
    e.actuator(c.type, c.target, c.second, c.label);
    expected.push_back(c.owner);
  }
  EXPECT_EQ(S::_resolve_mujoco_actuator_owners(e.b), expected);
}

TEST(ArticulationOwners, SliderCranksAcrossTwoArticulationsAreUnowned) {
  Elements e;
  e.bodies({"a", "b"});
  e.joint(4, 0, 0, 1);
  e.joint(5, 1, 1, 1);
  e.b.joint_dof_count = 2;
  e.shape(0);
  e.shape(1);
  e.actuator(TrnType::SLIDERCRANK, 0, 1, "");
  e.actuator(TrnType::SLIDERCRANK, 0, 0, "");
  EXPECT_EQ(S::_resolve_mujoco_actuator_owners(e.b), (Owners{-1, 4}));
}

TEST(ArticulationOwners, WithoutDofLabelsJointLabelsAreSearched) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.custom_attributes.erase("mujoco:joint_dof_label");
  b.body_q.resize(1);
  b.body_label = {"body"};
  b.joint_type = {int(JointType::REVOLUTE)};
  b.joint_articulation = {0};
  b.joint_child = {0};
  b.joint_qd_start = {0};
  b.joint_dof_dim = {rz::vec2i(0, 1)};
  b.joint_label = {"hinge"};
  b.joint_dof_count = 1;
  b.add_custom_values({{"mujoco:actuator_trntype", integer(int64_t(TrnType::JOINT))},
                       {"mujoco:actuator_trnid", pair(-1, -1)},
                       {"mujoco:actuator_target_label", text("hinge")}});
  EXPECT_EQ(S::_resolve_mujoco_actuator_owners(b), (Owners{0}));
}

// Imported robots copied into a scene: each copy's tendons and actuators belong to that copy's
// articulation, resolved in the robot's own builder before its rows are shifted in.
TEST(ArticulationOwners, ReplicatedRobotsOwnTheirTendonsAndActuators) {
  for (const char* name : {"arm26.xml", "slider_crank.xml"}) {
    SCOPED_TRACE(name);
    ModelBuilder robot;
    SolverMuJoCo::register_custom_attributes(robot);
    robot.add_mjcf((std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf" / name).string());
    ASSERT_GT(robot.articulation_count(), 0);
    ModelBuilder scene;
    SolverMuJoCo::register_custom_attributes(scene);
    ModelBuilder::ReplicateOptions copies;
    copies.copy_count = 2;
    scene.replicate(robot, copies);
    const Model m = scene.finalize();
    const int per_copy = robot.articulation_count();
    for (const char* frequency : {"mujoco:actuator", "mujoco:tendon"}) {
      const int rows =
          m.custom_frequency_counts.count(frequency) ? m.custom_frequency_counts.at(frequency) : 0;
      if (std::string(frequency) == "mujoco:actuator") {
        ASSERT_GT(rows, 0);
      }
      if (rows == 0) continue;
      const std::vector<int32_t> owners =
          rz::array<int32_t>(m.custom_frequency_articulation.at(frequency)).numpy();
      // The robot's own resolution, then the copies' shifted by the copy's articulations.
      const std::vector<int> own = std::string(frequency) == "mujoco:actuator"
                                       ? S::_resolve_mujoco_actuator_owners(robot)
                                       : S::_resolve_mujoco_tendon_owners(robot);
      ASSERT_EQ(owners.size(), 2 * own.size());
      EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](int o) { return o >= 0; }));
      for (size_t r = 0; r < own.size(); ++r) {
        EXPECT_EQ(owners[r], own[r]) << frequency << " row " << r;
        EXPECT_EQ(owners[r + own.size()], own[r] < 0 ? -1 : own[r] + per_copy);
      }
    }
  }
}

}  // namespace
}  // namespace rirura
