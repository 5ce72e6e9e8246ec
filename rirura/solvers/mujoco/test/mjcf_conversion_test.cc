// The MuJoCo conversion against MuJoCo 2.2.2's compile of what it writes: real robots keep their
// bodies, joints, geoms and actuators under consistent maps, and each converted feature shows in
// the compiled model's fields.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/importers/usd.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace rirura {
namespace {

namespace fs = std::filesystem;

SolverMuJoCoOptions cpu() {
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  return o;
}

std::string testdata(const std::string& relative) {
  return (fs::path(YARVEL_TESTDATA_DIR) / relative).string();
}

Model import(const std::string& relative) {
  ModelBuilder b;
  const std::string path = testdata(relative);
  const std::string ext = fs::path(path).extension().string();
  if (ext == ".urdf") {
    b.add_urdf(path);
  } else if (ext == ".xml") {
    b.add_mjcf(path);
  } else {
    b.add_usd(path);
  }
  return b.finalize();
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every map agrees with what MuJoCo compiled: element counts, and the body each joint, geom and
// site sits on is the MuJoCo body of the physics entity it stands for.
void expect_maps_match(const Model& model, const SolverMuJoCo& solver) {
  const mjModel* m = solver.mj_model();
  const MjcfConversion& c = solver.conversion();
  ASSERT_EQ(size_t(m->nbody), c.mjc_body_to_rirura.size());
  ASSERT_EQ(size_t(m->njnt), c.mjc_jnt_to_rirura_jnt.size());
  ASSERT_EQ(size_t(m->nv), c.mjc_dof_to_rirura_dof.size());
  ASSERT_EQ(size_t(m->ngeom), c.mjc_geom_to_rirura_shape.size());
  ASSERT_EQ(size_t(m->nsite), c.mjc_site_to_rirura_shape.size());
  ASSERT_EQ(size_t(m->nu), c.mjc_actuator_to_rirura_idx.size());
  ASSERT_EQ(size_t(m->nu), c.mjc_actuator_ctrl_source.size());
  ASSERT_EQ(size_t(m->ntendon), c.mjc_tendon_to_rirura_tendon.size());
  ASSERT_EQ(size_t(m->neq), c.mjc_eq_to_rirura_eq.size());
  const std::vector<int32_t> child = model.joint_child.numpy();
  const std::vector<int32_t> shape_body = model.shape_body.numpy();
  const std::vector<int32_t> qd_start = model.joint_qd_start.numpy();
  int32_t bodies = 0;
  for (int b = 0; b < model.body_count; ++b) {
    const int32_t mb = c.rirura_body_to_mjc_body[size_t(b)];
    if (mb < 0) continue;
    ++bodies;
    EXPECT_EQ(c.mjc_body_to_rirura[size_t(mb)], b);
  }
  EXPECT_EQ(bodies + 1, m->nbody);
  for (int j = 0; j < m->njnt; ++j) {
    const int32_t rj = c.mjc_jnt_to_rirura_jnt[size_t(j)];
    EXPECT_EQ(m->jnt_bodyid[j], c.rirura_body_to_mjc_body[size_t(child[size_t(rj)])]) << j;
    const int32_t dof = c.mjc_jnt_to_rirura_dof[size_t(j)];
    EXPECT_GE(dof, qd_start[size_t(rj)]);
    EXPECT_LT(dof, qd_start[size_t(rj) + 1]);
    EXPECT_EQ(c.mjc_dof_to_rirura_dof[size_t(m->jnt_dofadr[j])], dof);
  }
  for (int g = 0; g < m->ngeom; ++g) {
    const int32_t s = c.mjc_geom_to_rirura_shape[size_t(g)];
    EXPECT_EQ(c.rirura_shape_to_mjc_geom[size_t(s)], g);
    const int32_t body = shape_body[size_t(s)];
    EXPECT_EQ(m->geom_bodyid[g], body < 0 ? 0 : c.rirura_body_to_mjc_body[size_t(body)]) << g;
  }
  for (int s = 0; s < m->nsite; ++s) {
    const int32_t body = shape_body[size_t(c.mjc_site_to_rirura_shape[size_t(s)])];
    EXPECT_EQ(m->site_bodyid[s], body < 0 ? 0 : c.rirura_body_to_mjc_body[size_t(body)]) << s;
  }
  // Joint-drive actuators act on the MuJoCo joint of the DOF they read.
  for (int a = 0; a < m->nu; ++a) {
    if (c.mjc_actuator_ctrl_source[size_t(a)] == kCtrlDirect) continue;
    ASSERT_EQ(m->actuator_trntype[a], mjTRN_JOINT);
    const int j = m->actuator_trnid[2 * a];
    EXPECT_EQ(c.mjc_dof_to_rirura_dof[size_t(m->jnt_dofadr[j])],
              c.mjc_actuator_to_rirura_idx[size_t(a)]);
  }
}

const char* joint_type_name_for_test(JointType t) {
  static const char* kNames[] = {"PRISMATIC", "REVOLUTE", "BALL", "FIXED", "FREE", "DISTANCE", "D6"};
  return kNames[int(t)];
}

class TestRobot : public testing::TestWithParam<const char*> {};

TEST_P(TestRobot, CompilesInMuJoCoWithMatchingMaps) {
  const Model model = import(GetParam());
  SolverMuJoCo solver(model, cpu());
  expect_maps_match(model, solver);
  // A step runs and keeps the state finite.
  State a = model.state(), b = model.state();
  solver.step(a, b, nullptr, nullptr, 0.002f);
  for (float q : b.joint_q.numpy()) EXPECT_TRUE(std::isfinite(q));
}

INSTANTIATE_TEST_SUITE_P(
    Testdata, TestRobot,
    testing::Values("mjcf/humanoid.xml", "mjcf/arm26.xml", "mjcf/slider_crank.xml",
                    "mjcf/go1/go1.xml", "mjcf/go1/scene.xml",
                    "urdf/robots/double_pendulum_description/urdf/double_pendulum.urdf",
                    "urdf/robots/double_pendulum_description/urdf/double_pendulum_simple.urdf",
                    "urdf/robots/double_pendulum_description/urdf/double_pendulum_continuous.urdf",
                    "urdf/robots/simple_humanoid_description/urdf/simple_humanoid.urdf",
                    "urdf/robots/simple_humanoid_description/urdf/simple_humanoid_classical.urdf",
                    "usd/physics/usdPhysicsBoxOnBox.usda", "usd/physics/usdPhysicsBoxOnQuad.usda",
                    "usd/physics/usdPhysicsDistanceJoint.usda",
                    "usd/physics/usdPhysicsGroupFiltering.usda",
                    "usd/physics/usdPhysicsJoints.usda",
                    "usd/physics/usdPhysicsPairFiltering.usda",
                    "usd/physics/usdPhysicsSpheresWithMaterial.usda"));


using AV = AttributeValue;

Model from_mjcf(const std::string& text) {
  ModelBuilder b;
  b.add_mjcf(text);
  return b.finalize();
}

// A two-link arm, a slider and sites, with every MJCF feature the importer stores as "mujoco"
// attributes: equalities of each kind, a fixed and a spatial tendon, actuators on a joint, a
// tendon and a site, an explicit pair and an exclusion.
constexpr const char* kFeatures = R"(<mujoco model="features">
  <worldbody>
    <geom name="floor" type="plane" size="2 2 0.1"/>
    <site name="anchor" pos="0 0 2"/>
    <body name="a" pos="0 0 1">
      <joint name="ja" type="hinge" axis="0 1 0"/>
      <geom name="ga" type="capsule" size="0.05" fromto="0 0 0 0.5 0 0"/>
      <site name="sa" pos="0.5 0 0"/>
      <body name="b" pos="0.5 0 0">
        <joint name="jb" type="hinge" axis="0 1 0"/>
        <geom name="gb" type="capsule" size="0.05" fromto="0 0 0 0.5 0 0"/>
      </body>
    </body>
    <body name="c" pos="1 0 1">
      <joint name="jc" type="slide" axis="0 0 1"/>
      <geom name="gc" type="box" size="0.1 0.1 0.1"/>
    </body>
  </worldbody>
  <contact>
    <pair geom1="ga" geom2="gc" condim="1"/>
    <exclude body1="b" body2="c"/>
  </contact>
  <equality>
    <connect body1="b" body2="c" anchor="0.5 0 0"/>
    <joint joint1="jb" joint2="ja" polycoef="0 0.5 0 0 0"/>
    <weld body1="c" relpose="1 0 1 1 0 0 0"/>
    <tendon tendon1="t_fixed" polycoef="0 1 0 0 0"/>
  </equality>
  <tendon>
    <fixed name="t_fixed">
      <joint joint="ja" coef="1"/>
      <joint joint="jb" coef="-1"/>
    </fixed>
    <spatial name="t_spatial" limited="true" range="0 3">
      <site site="anchor"/>
      <site site="sa"/>
    </spatial>
  </tendon>
  <actuator>
    <motor name="m_joint" joint="jc" gear="2" ctrlrange="-1 1" ctrllimited="true"/>
    <motor name="m_tendon" tendon="t_fixed"/>
    <general name="g_site" site="sa" gear="0 0 1 0 0 0" gainprm="3"/>
  </actuator>
</mujoco>)";

TEST(MjcfConversion, ImportedFeaturesArriveInTheCompiledModel) {
  const Model model = from_mjcf(kFeatures);
  SolverMuJoCo solver(model, cpu());
  expect_maps_match(model, solver);
  const mjModel* m = solver.mj_model();
  const MjcfConversion& c = solver.conversion();
  const int a = mj_name2id(m, mjOBJ_BODY, "a"), b = mj_name2id(m, mjOBJ_BODY, "b"),
            cb = mj_name2id(m, mjOBJ_BODY, "c");
  // Equalities in row order: connect, joint, weld, then the tendon row.
  ASSERT_EQ(m->neq, 4);
  EXPECT_EQ(m->eq_type[0], mjEQ_CONNECT);
  EXPECT_EQ(m->eq_obj1id[0], b);
  EXPECT_EQ(m->eq_obj2id[0], cb);
  EXPECT_DOUBLE_EQ(m->eq_data[0], 0.5);
  EXPECT_EQ(m->eq_type[1], mjEQ_JOINT);
  EXPECT_EQ(m->eq_obj1id[1], mj_name2id(m, mjOBJ_JOINT, "jb"));
  EXPECT_EQ(m->eq_obj2id[1], mj_name2id(m, mjOBJ_JOINT, "ja"));
  EXPECT_DOUBLE_EQ(m->eq_data[mjNEQDATA + 1], 0.5);
  EXPECT_EQ(m->eq_type[2], mjEQ_WELD);
  EXPECT_EQ(m->eq_obj1id[2], cb);
  EXPECT_EQ(m->eq_obj2id[2], 0);
  EXPECT_DOUBLE_EQ(m->eq_data[2 * mjNEQDATA + 3], 1.0);  // relpose translation x
  EXPECT_EQ(m->eq_type[3], mjEQ_TENDON);
  EXPECT_EQ(m->eq_obj1id[3], mj_name2id(m, mjOBJ_TENDON, "t_fixed"));
  EXPECT_EQ(c.mjc_eq_to_rirura_eq, (std::vector<int32_t>{0, 1, 2, 3}));
  // Tendons: a fixed one over two joints, a spatial one between two sites, limited.
  ASSERT_EQ(m->ntendon, 2);
  EXPECT_EQ(m->tendon_num[0], 2);
  EXPECT_EQ(m->wrap_type[m->tendon_adr[0]], mjWRAP_JOINT);
  EXPECT_DOUBLE_EQ(m->wrap_prm[m->tendon_adr[0] + 1], -1.0);
  EXPECT_EQ(m->tendon_num[1], 2);
  EXPECT_EQ(m->wrap_type[m->tendon_adr[1]], mjWRAP_SITE);
  EXPECT_EQ(m->tendon_limited[1], 1);
  EXPECT_DOUBLE_EQ(m->tendon_range[3], 3.0);
  // Actuators with direct controls on a joint, a tendon and a site.
  ASSERT_EQ(m->nu, 3);
  EXPECT_EQ(m->actuator_trntype[0], mjTRN_JOINT);
  EXPECT_EQ(m->actuator_trnid[0], mj_name2id(m, mjOBJ_JOINT, "jc"));
  EXPECT_DOUBLE_EQ(m->actuator_gear[0], 2.0);
  EXPECT_EQ(m->actuator_ctrllimited[0], 1);
  EXPECT_DOUBLE_EQ(m->actuator_ctrlrange[1], 1.0);
  EXPECT_EQ(m->actuator_trntype[1], mjTRN_TENDON);
  EXPECT_EQ(m->actuator_trntype[2], mjTRN_SITE);
  EXPECT_DOUBLE_EQ(m->actuator_gainprm[2 * mjNGAIN], 3.0);
  EXPECT_EQ(c.mjc_actuator_ctrl_source, (std::vector<int32_t>(3, kCtrlDirect)));
  EXPECT_EQ(c.mjc_actuator_to_rirura_actuator, (std::vector<int32_t>{0, 1, 2}));
  // The explicit pair and the authored exclusion.
  ASSERT_EQ(m->npair, 1);
  EXPECT_EQ(m->pair_dim[0], 1);
  EXPECT_EQ(m->pair_geom1[0], mj_name2id(m, mjOBJ_GEOM, "ga"));
  EXPECT_EQ(m->pair_geom2[0], mj_name2id(m, mjOBJ_GEOM, "gc"));
  bool excluded = false;
  for (int e = 0; e < m->nexclude; ++e) {
    const int signature = m->exclude_signature[e];
    excluded = excluded || signature == ((std::min(b, cb) << 16) + std::max(b, cb));
  }
  EXPECT_TRUE(excluded);
  (void)a;
}

// A body of the chain a -> b closed back to the world through b: revolute loops become two
// connects on the hinge axis, ball loops one connect, fixed loops a weld; what MuJoCo has no
// closure for is worded.
TEST(MjcfConversion, LoopJointsCloseWithEqualities) {
  struct Case {
    JointType type;
    std::vector<int> eq_types;
    std::vector<int32_t> sides;
    const char* warning;
  };
  for (const Case& k : std::vector<Case>{
           {JointType::REVOLUTE, {mjEQ_CONNECT, mjEQ_CONNECT}, {-1, 1}, nullptr},
           {JointType::BALL, {mjEQ_CONNECT}, {0}, nullptr},
           {JointType::FIXED, {mjEQ_WELD}, {0}, nullptr},
           {JointType::PRISMATIC, {}, {}, "(type PRISMATIC, 1 linear + 0 angular DOFs)"}}) {
    ModelBuilder mb;
    ModelBuilder::LinkOptions link;
    link.mass = 1.0f;
    link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
    const int a = mb.add_link(link), b = mb.add_link(link);
    ModelBuilder::AxisJointOptions hinge;
    hinge.axis = ModelBuilder::AxisSpec(AxisLike(Axis::Y));
    const int j0 = mb.add_joint_revolute(-1, a, hinge);
    hinge.parent_xform = rz::transformf(rz::vec3f(1, 0, 0), rz::quatf(0, 0, 0, 1));
    const int j1 = mb.add_joint_revolute(a, b, hinge);
    mb.add_articulation({j0, j1});
    // The loop: b back to the world at (2, 0, 0).
    const rz::transformf at(rz::vec3f(2, 0, 0), rz::quatf(0, 0, 0, 1));
    const rz::transformf tip(rz::vec3f(1, 0, 0), rz::quatf(0, 0, 0, 1));
    int loop = -1;
    if (k.type == JointType::REVOLUTE) {
      ModelBuilder::AxisJointOptions o;
      o.axis = ModelBuilder::AxisSpec(AxisLike(Axis::Y)), o.parent_xform = at, o.child_xform = tip;
      loop = mb.add_joint_revolute(-1, b, o);
    } else if (k.type == JointType::PRISMATIC) {
      ModelBuilder::PrismaticOptions o;
      o.parent_xform = at, o.child_xform = tip;
      loop = mb.add_joint_prismatic(-1, b, o);
    } else if (k.type == JointType::BALL) {
      ModelBuilder::BallOptions o;
      o.parent_xform = at, o.child_xform = tip;
      loop = mb.add_joint_ball(-1, b, o);
    } else {
      ModelBuilder::FixedOptions o;
      o.parent_xform = at, o.child_xform = tip;
      loop = mb.add_joint_fixed(-1, b, o);
    }
    const Model model = mb.finalize();
    SolverMuJoCo solver(model, cpu());
    expect_maps_match(model, solver);
    const mjModel* m = solver.mj_model();
    const MjcfConversion& c = solver.conversion();
    EXPECT_EQ(c.loop_joints, std::vector<int32_t>{loop});
    ASSERT_EQ(size_t(m->neq), k.eq_types.size()) << joint_type_name_for_test(k.type);
    for (size_t e = 0; e < k.eq_types.size(); ++e) {
      EXPECT_EQ(m->eq_type[e], k.eq_types[e]);
      EXPECT_EQ(m->eq_obj1id[e], 0);  // the world
      EXPECT_EQ(m->eq_obj2id[e], c.rirura_body_to_mjc_body[size_t(b)]);
      EXPECT_EQ(c.jnt_connect_hinge_side[e], k.sides[e]);
      EXPECT_EQ(c.mjc_eq_to_rirura_jnt[e], k.type == JointType::FIXED ? -1 : loop);
    }
    if (k.type == JointType::REVOLUTE) {
      // The two connects lie on the hinge axis (y) through the anchor, either side of it.
      EXPECT_DOUBLE_EQ(m->eq_data[0], 2.0);
      EXPECT_LT(m->eq_data[1], 0.0);
      EXPECT_GT(m->eq_data[mjNEQDATA + 1], 0.0);
    }
    bool worded = k.warning == nullptr;
    for (const std::string& w : c.warnings) worded = worded || has(w, k.warning);
    EXPECT_TRUE(worded) << k.warning;
    // The closed chain holds together under gravity.
    State s0 = model.state(), s1 = model.state();
    for (int i = 0; i < 200; ++i) {
      solver.step(s0, s1, nullptr, nullptr, 0.002f);
      std::swap(s0, s1);
    }
    if (k.warning == nullptr) {
      const rz::transformf pose = s0.body_q.numpy()[size_t(b)];
      const rz::vec3f end = pose.p + rz::quat_rotate(pose.q, rz::vec3f(1, 0, 0));
      EXPECT_NEAR(end[0], 2.0f, 0.02f);
      EXPECT_NEAR(end[2], 0.0f, 0.02f);
    }
  }
}

TEST(MjcfConversion, MimicConstraintsAndMimicJointsBecomeJointEqualities) {
  ModelBuilder mb;
  ModelBuilder::LinkOptions link;
  link.mass = 1.0f;
  link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  const int a = mb.add_link(link), b = mb.add_link(link), c = mb.add_link(link);
  const int ja = mb.add_joint_revolute(-1, a), jb = mb.add_joint_revolute(a, b);
  const int jc = mb.add_joint_ball(b, c);
  mb.add_articulation({ja, jb, jc});
  mb.add_constraint_mimic(jb, ja, 0.1f, -2.0f);
  mb.add_constraint_mimic(jc, ja);  // a ball joint cannot follow
  const Model model = mb.finalize();
  SolverMuJoCo solver(model, cpu());
  const mjModel* m = solver.mj_model();
  const MjcfConversion& conv = solver.conversion();
  ASSERT_EQ(m->neq, 1);
  EXPECT_EQ(m->eq_type[0], mjEQ_JOINT);
  EXPECT_EQ(m->eq_obj1id[0], conv.rirura_joint_to_mjc_jnt[size_t(jb)]);
  EXPECT_EQ(m->eq_obj2id[0], conv.rirura_joint_to_mjc_jnt[size_t(ja)]);
  EXPECT_FLOAT_EQ(float(m->eq_data[0]), 0.1f);
  EXPECT_FLOAT_EQ(float(m->eq_data[1]), -2.0f);
  EXPECT_EQ(conv.mjc_eq_to_rirura_mimic, std::vector<int32_t>{0});
  bool worded = false;
  for (const std::string& w : conv.warnings) {
    worded = worded || has(w, "Skipping mimic constraint 1: follower joint 2 has unsupported type BALL");
  }
  EXPECT_TRUE(worded);
}
}  // namespace
}  // namespace rirura
