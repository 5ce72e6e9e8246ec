// The MuJoCo conversion against MuJoCo 2.2.2's compile of what it writes: real robots keep their
// bodies, joints, geoms and actuators under consistent maps, and each converted feature shows in
// the compiled model's fields.
#include "rirura/solvers/mujoco/mjcf_conversion.h"

#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "base/mujoco_vfs.h"
#include "rirura/geometry/heightfield.h"
#include "rirura/importers/errors.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/importers/usd.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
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
  static const char* kNames[] = {"PRISMATIC", "REVOLUTE", "BALL", "FIXED",
                                 "FREE",      "DISTANCE", "D6"};
  return kNames[int(t)];
}

// MuJoCo 2.2.2's key of an excluded body pair.
int exclude_signature(int b1, int b2) {
  return ((std::min(b1, b2) + 1) << 16) + std::max(b1, b2) + 1;
}

bool excluded(const mjModel* m, int b1, int b2) {
  for (int e = 0; e < m->nexclude; ++e) {
    if (m->exclude_signature[e] == exclude_signature(b1, b2)) return true;
  }
  return false;
}

class TestRobot : public testing::TestWithParam<const char*> {};

TEST_P(TestRobot, CompilesInMuJoCoWithMatchingMaps) {
  const Model model = import(GetParam());
  SolverMuJoCo solver(model, cpu());
  expect_maps_match(model, solver);
  // An MJCF robot comes back with the element counts of MuJoCo's own compile of the file.
  if (fs::path(GetParam()).extension() == ".xml") {
    char error[1000] = "";
    mjModel* original = mj_loadXML(testdata(GetParam()).c_str(), nullptr, error, sizeof(error));
    ASSERT_NE(original, nullptr) << error;
    const mjModel* m = solver.mj_model();
    EXPECT_EQ(m->nbody, original->nbody);
    EXPECT_EQ(m->nv, original->nv);
    // Servos driven by joint targets act through the DOF's drive: they are MuJoCo actuators only
    // where the model drives that DOF.
    int undriven_servos = 0;
    const auto ns = model.namespaces().find("mujoco");
    if (ns != model.namespaces().end() && ns->second.has("ctrl_source")) {
      const std::vector<int32_t> source = rz::array<int32_t>(ns->second.get("ctrl_source")).numpy();
      const std::vector<rz::vec2i> trnid =
          rz::array<rz::vec2i>(ns->second.get("actuator_trnid")).numpy();
      const std::vector<int32_t> mode = model.joint_target_mode.numpy();
      for (size_t r = 0; r < source.size(); ++r) {
        if (source[r] == int32_t(mujoco::CtrlSource::JOINT_TARGET) &&
            mode[size_t(trnid[r][0])] == int32_t(JointTargetMode::NONE)) {
          ++undriven_servos;
        }
      }
    }
    EXPECT_EQ(m->nu, original->nu - undriven_servos);
    EXPECT_EQ(m->ntendon, original->ntendon);
    // Besides the file's equalities, a weld per root that may turn kinematic.
    EXPECT_EQ(m->neq - int(solver.conversion().kinematic_weld_eq.size()), original->neq);
    EXPECT_EQ(m->nsite, original->nsite);
    mj_deleteModel(original);
  }
  // Half a second of falling and landing stays finite and within MuJoCo's contact and
  // constraint capacity.
  State a = model.state(), b = model.state();
  for (int i = 0; i < 250; ++i) {
    solver.step(a, b, nullptr, nullptr, 0.002f);
    std::swap(a, b);
  }
  for (float q : a.joint_q.numpy()) EXPECT_TRUE(std::isfinite(q));
  EXPECT_EQ(solver.mj_data()->warning[mjWARN_CONTACTFULL].number, 0);
  EXPECT_EQ(solver.mj_data()->warning[mjWARN_CNSTRFULL].number, 0);
  // 2.2.2 gives each data a stack and buffer that grow with njmax squared: a robot's own
  // capacities keep one world's data small enough for many worlds.
  const mjData* d = solver.mj_data();
  EXPECT_LT(double(d->nstack) * sizeof(mjtNum) + double(d->nbuffer), 64e6);
}

INSTANTIATE_TEST_SUITE_P(
    Testdata, TestRobot,
    testing::Values(
        "mjcf/humanoid.xml", "mjcf/arm26.xml", "mjcf/slider_crank.xml", "mjcf/go1/go1.xml",
        "mjcf/go1/scene.xml", "urdf/robots/double_pendulum_description/urdf/double_pendulum.urdf",
        "urdf/robots/double_pendulum_description/urdf/double_pendulum_simple.urdf",
        "urdf/robots/double_pendulum_description/urdf/double_pendulum_continuous.urdf",
        "urdf/robots/simple_humanoid_description/urdf/simple_humanoid.urdf",
        "urdf/robots/simple_humanoid_description/urdf/simple_humanoid_classical.urdf",
        "usd/physics/usdPhysicsBoxOnBox.usda", "usd/physics/usdPhysicsBoxOnQuad.usda",
        "usd/physics/usdPhysicsDistanceJoint.usda", "usd/physics/usdPhysicsGroupFiltering.usda",
        "usd/physics/usdPhysicsJoints.usda", "usd/physics/usdPhysicsPairFiltering.usda",
        "usd/physics/usdPhysicsSpheresWithMaterial.usda", "authored/yarvel_gripper.urdf",
        "authored/yarvel_gripper.xml", "authored/yarvel_hand.urdf", "authored/yarvel_hand.xml"));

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
  // Equalities in row order: connect, joint, weld, then the tendon row (and the welds that hold
  // roots while they are kinematic).
  ASSERT_EQ(m->neq - int(c.kinematic_weld_eq.size()), 4);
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
  EXPECT_EQ(c.mjc_eq_to_rirura_eq, (std::vector<int32_t>{0, 1, 2, 3, -1, -1}));
  EXPECT_EQ(c.kinematic_weld_eq, (std::vector<int32_t>{4, 5}));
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
  EXPECT_TRUE(excluded(m, b, cb));
  EXPECT_FALSE(excluded(m, a, cb));
}

// A position actuator's kv (MuJoCo 3's damping) reaches the compiled actuator as -kv in its
// velocity bias: as a joint drive's damping when it drives the DOF alone, as a control of its own
// beside a velocity actuator of the same DOF, and from a default class.
TEST(MjcfConversion, PositionActuatorDampingReachesTheCompiledModel) {
  const Model model = from_mjcf(R"(<mujoco>
  <default><default class="damped"><position kv="1.5"/></default></default>
  <worldbody><body name="a"><joint name="alone" axis="0 1 0"/><geom size="0.1"/>
    <body name="b" pos="0 0 1"><joint name="shared" type="slide"/><geom size="0.1"/>
      <body name="c" pos="0 0 1"><joint name="classed"/><geom size="0.1"/></body></body></body>
  </worldbody>
  <actuator><position joint="alone" kp="40" kv="3"/>
    <position joint="shared" kp="20" kv="2"/><velocity joint="shared" kv="5"/>
    <position class="damped" joint="classed" kp="10"/></actuator></mujoco>)");
  SolverMuJoCo solver(model, cpu());
  const mjModel* m = solver.mj_model();
  struct Expected {
    const char* joint;
    std::vector<std::array<double, 3>> actuators;  // gain, position bias, velocity bias
  };
  const Expected cases[] = {{"alone", {{40, -40, -3}}},
                            {"shared", {{20, -20, -2}, {5, 0, -5}}},
                            {"classed", {{10, -10, -1.5}}}};
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.joint);
    const int joint = mj_name2id(m, mjOBJ_JOINT, c.joint);
    std::vector<std::array<double, 3>> got;
    for (int a = 0; a < m->nu; ++a)
      if (m->actuator_trntype[a] == mjTRN_JOINT && m->actuator_trnid[2 * a] == joint)
        got.push_back({m->actuator_gainprm[mjNGAIN * a], m->actuator_biasprm[mjNBIAS * a + 1],
                       m->actuator_biasprm[mjNBIAS * a + 2]});
    std::sort(got.begin(), got.end(), std::greater<>());
    ASSERT_EQ(got.size(), c.actuators.size());
    for (size_t k = 0; k < got.size(); ++k)
      for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(got[k][i], c.actuators[k][i], 1e-6) << k << ":" << i;
  }
  try {
    from_mjcf(R"(<mujoco><worldbody><body><joint name="j"/><geom size="0.1"/></body></worldbody>
      <actuator><position joint="j" kv="-1"/></actuator></mujoco>)");
    ADD_FAILURE() << "a negative kv was accepted";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("<position>: kv must not be negative"), std::string::npos)
        << e.what();
  }
}

// What the compiled model decides (limit softness, resolved damping, length ranges) is written
// into the converted text in place of what it said before; values not given keep the earlier
// text, and a second write replaces the first one's.
TEST(MjcfConversion, CompiledValuesReplaceWhatTheTextSaidOfThem) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf(R"(<mujoco><worldbody>
    <body name="a"><joint name="h" axis="0 1 0" range="-1 1" limited="true" solreflimit="0.05 1"/>
      <geom size="0.1" mass="1"/>
      <body name="b" pos="0 0 1"><joint name="g" axis="0 1 0" range="-1 1" limited="true"/>
        <geom size="0.1" mass="1"/></body></body></worldbody>
    <tendon><fixed name="t" limited="true" range="-1 1" solreflimit="0.03 1">
      <joint joint="h" coef="1"/></fixed></tendon>
    <actuator><position joint="h" kp="40" dampratio="1"/>
      <general joint="g" biastype="affine" gainprm="40" biasprm="0 -40 1"/>
      <general tendon="t" lengthrange="0.1 0.2"/></actuator></mujoco>)");
  const Model model = b.finalize();
  const MuJoCoFlags flags = resolve_mujoco_flags(model, cpu());
  MjcfConversion c = convert_to_mjcf(model, cpu(), flags.disableflags, flags.enableflags);
  // The MuJoCo actuators: the drive of DOF 0, the ratio row on g, the tendon row.
  int drive = -1, ratio = -1, tendon = -1;
  for (size_t a = 0; a < c.mjc_actuator_ctrl_source.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] == kCtrlFromTargetQ)
      drive = int(a);
    else if (ratio < 0)
      ratio = int(a);
    else
      tendon = int(a);
  }
  ASSERT_GE(drive, 0);
  ASSERT_GE(tendon, 0);
  struct Compiled {
    std::array<double, 2> h, g, tendon_solref, lengthrange;
    double drive_bias, ratio_bias;
  };
  auto compiled = [&](const MjcfConversion& conversion) {
    const yarvel::MjcfCompileResult r = yarvel::compile_mjcf_in_vfs(conversion.xml);
    EXPECT_NE(r.model, nullptr) << r.error;
    const mjModel* m = r.model;
    const int h = mj_name2id(m, mjOBJ_JOINT, "h"), g = mj_name2id(m, mjOBJ_JOINT, "g");
    Compiled out{{m->jnt_solref[2 * h], m->jnt_solref[2 * h + 1]},
                 {m->jnt_solref[2 * g], m->jnt_solref[2 * g + 1]},
                 {m->tendon_solref_lim[0], m->tendon_solref_lim[1]},
                 {m->actuator_lengthrange[2 * tendon], m->actuator_lengthrange[2 * tendon + 1]},
                 m->actuator_biasprm[mjNBIAS * drive + 2],
                 m->actuator_biasprm[mjNBIAS * ratio + 2]};
    mj_deleteModel(r.model);
    return out;
  };
  // Authored values come through the importer's single precision.
  auto expect_pair = [](const std::array<double, 2>& got, const std::array<double, 2>& want) {
    EXPECT_NEAR(got[0], want[0], 1e-7);
    EXPECT_NEAR(got[1], want[1], 1e-7);
  };
  const Compiled before = compiled(c);
  expect_pair(before.h, {0.05, 1});
  expect_pair(before.g, {0.02, 1});  // MuJoCo's default
  expect_pair(before.tendon_solref, {0.03, 1});
  expect_pair(before.lengthrange, {0.1, 0.2});
  EXPECT_EQ(before.drive_bias, 0.0);
  EXPECT_EQ(before.ratio_bias, 0.0);  // the ratio is no velocity feedback

  const int32_t ratio_row = c.mjc_actuator_to_rirura_actuator[size_t(ratio)];
  const int32_t tendon_row = c.mjc_actuator_to_rirura_actuator[size_t(tendon)];
  CompiledValues values;
  values.limit_solref[1] = {0.1, 2};
  values.tendon_solref[0] = {0.2, 1};
  values.resolved_damping[ratio_row] = -7.5;
  values.drive_damping[0] = 3.25f;
  values.lengthrange[tendon_row] = {0.3, 0.4};
  write_compiled_values(c, values);
  const Compiled after = compiled(c);
  expect_pair(after.h, {0.05, 1});
  expect_pair(after.g, {0.1, 2});
  expect_pair(after.tendon_solref, {0.2, 1});
  expect_pair(after.lengthrange, {0.3, 0.4});
  EXPECT_EQ(after.drive_bias, -3.25);
  EXPECT_EQ(after.ratio_bias, -7.5);

  CompiledValues more;
  more.limit_solref[0] = {0.07, 1};
  more.lengthrange[tendon_row] = {0.5, 0.6};
  write_compiled_values(c, more);
  const Compiled again = compiled(c);
  expect_pair(again.h, {0.07, 1});
  expect_pair(again.lengthrange, {0.5, 0.6});
  expect_pair(again.g, {0.1, 2});
  expect_pair(again.tendon_solref, {0.2, 1});
  EXPECT_EQ(again.ratio_bias, -7.5);
}

// The damper, adhesion, cylinder and intvelocity shortcuts compile to the actuators libmujoco
// makes of the same file; what libmujoco refuses of them, the importer refuses too.
TEST(MjcfConversion, ActuatorShortcutsCompileLikeMuJoCo) {
  const std::string head = R"(<mujoco><compiler autolimits="true"/><worldbody>
    <body name="b"><joint name="j" range="-1 1"/><geom size="0.1"/></body>
    <body name="c" pos="1 0 0"><freejoint/><geom size="0.1"/></body></worldbody><actuator>)";
  const std::string tail = "</actuator></mujoco>";
  const std::string text = head + R"(<damper joint="j" kv="4" ctrlrange="0 2"/>
    <adhesion body="c" gain="5" ctrlrange="0 1"/>
    <cylinder joint="j" timeconst="0.3" diameter="2" bias="1 2 3"/><cylinder joint="j" area="3"/>
    <intvelocity joint="j" kp="7" actrange="-1 1"/>)" +
                           tail;
  const auto load = [](const std::string& xml, char* error) {
    const fs::path file = fs::path(::testing::TempDir()) / "shortcuts.xml";
    std::ofstream(file) << xml;
    return mj_loadXML(file.string().c_str(), nullptr, error, 1000);
  };
  char error[1000] = "";
  mjModel* reference = load(text, error);
  ASSERT_NE(reference, nullptr) << error;
  const Model model = from_mjcf(text);
  SolverMuJoCo solver(model, cpu());
  const mjModel* m = solver.mj_model();
  ASSERT_EQ(m->nu, reference->nu);
  for (int a = 0; a < m->nu; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(m->actuator_dyntype[a], reference->actuator_dyntype[a]);
    EXPECT_EQ(m->actuator_gaintype[a], reference->actuator_gaintype[a]);
    EXPECT_EQ(m->actuator_biastype[a], reference->actuator_biastype[a]);
    EXPECT_EQ(m->actuator_ctrllimited[a], reference->actuator_ctrllimited[a]);
    EXPECT_EQ(m->actuator_actlimited[a], reference->actuator_actlimited[a]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(m->actuator_dynprm[mjNDYN * a + i], reference->actuator_dynprm[mjNDYN * a + i],
                  1e-6);
      EXPECT_NEAR(m->actuator_gainprm[mjNGAIN * a + i],
                  reference->actuator_gainprm[mjNGAIN * a + i], 1e-6);
      EXPECT_NEAR(m->actuator_biasprm[mjNBIAS * a + i],
                  reference->actuator_biasprm[mjNBIAS * a + i], 1e-6);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(m->actuator_ctrlrange[2 * a + i], reference->actuator_ctrlrange[2 * a + i], 1e-6);
      EXPECT_NEAR(m->actuator_actrange[2 * a + i], reference->actuator_actrange[2 * a + i], 1e-6);
    }
  }
  EXPECT_EQ(m->actuator_trntype[1], mjTRN_BODY);
  mj_deleteModel(reference);
  const std::pair<const char*, const char*> refused[] = {
      {R"(<damper joint="j" kv="4"/>)", "a <damper> actuator needs a 'ctrlrange'"},
      {R"(<damper joint="j" kv="-1" ctrlrange="0 1"/>)", "kv must not be negative"},
      {R"(<damper joint="j" ctrlrange="-1 1"/>)", "control range of a <damper> actuator must not"},
      {R"(<adhesion body="c"/>)", "a <adhesion> actuator needs a 'ctrlrange'"},
      {R"(<adhesion body="c" ctrlrange="-1 1"/>)",
       "control range of a <adhesion> actuator must not"},
      {R"(<intvelocity joint="j"/>)",
       "an <intvelocity> actuator needs an 'actrange' or an 'inheritrange'"}};
  for (const auto& [actuator, message] : refused) {
    SCOPED_TRACE(actuator);
    mjModel* refused_by_mujoco = load(head + actuator + tail, error);
    EXPECT_EQ(refused_by_mujoco, nullptr);
    if (refused_by_mujoco) mj_deleteModel(refused_by_mujoco);
    try {
      from_mjcf(head + actuator + tail);
      ADD_FAILURE() << "accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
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
    ASSERT_EQ(size_t(m->neq) - c.kinematic_weld_eq.size(), k.eq_types.size())
        << joint_type_name_for_test(k.type);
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

// A hanging parallelogram (two cranks and a coupler, the second crank closed back to the world
// by a hinge): it keeps its one degree of freedom and swings, the coupler level, the cranks
// parallel and the closing pivot in place.
TEST(MjcfConversion, HingeLoopClosureKeepsAFourBarsMotion) {
  ModelBuilder mb;
  ModelBuilder::LinkOptions link;
  link.mass = 1.0f;
  link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  const int a = mb.add_link(link), c = mb.add_link(link), b = mb.add_link(link);
  auto hinge = [](const rz::vec3f& at, const rz::vec3f& in_child = rz::vec3f()) {
    ModelBuilder::AxisJointOptions o;
    o.axis = ModelBuilder::AxisSpec(AxisLike(Axis::Y));
    o.parent_xform = rz::transformf(at, rz::quatf(0, 0, 0, 1));
    o.child_xform = rz::transformf(in_child, rz::quatf(0, 0, 0, 1));
    return o;
  };
  const int ja = mb.add_joint_revolute(-1, a, hinge(rz::vec3f(0, 0, 0)));
  const int jc = mb.add_joint_revolute(a, c, hinge(rz::vec3f(0, 0, -1)));
  const int jb = mb.add_joint_revolute(c, b, hinge(rz::vec3f(1, 0, 0)));
  mb.add_articulation({ja, jc, jb});
  mb.add_joint_revolute(-1, b, hinge(rz::vec3f(1, 0, 0), rz::vec3f(0, 0, 1)));
  const Model model = mb.finalize();
  SolverMuJoCo solver(model, cpu());
  ASSERT_EQ(solver.mj_model()->neq - int(solver.conversion().kinematic_weld_eq.size()), 2);
  State s0 = model.state(), s1 = model.state();
  std::vector<float> q = s0.joint_q.numpy();
  q[0] = 0.4f, q[1] = -0.4f, q[2] = 0.4f;  // a parallelogram, tilted
  s0.joint_q.assign(std::span<const float>(q));
  float lowest = 0.4f;
  for (int i = 0; i < 500; ++i) {
    solver.step(s0, s1, nullptr, nullptr, 0.002f);
    std::swap(s0, s1);
    const std::vector<rz::transformf> pose = s0.body_q.numpy();
    const rz::vec3f pivot =
        pose[size_t(b)].p + rz::quat_rotate(pose[size_t(b)].q, rz::vec3f(0, 0, 1));
    ASSERT_NEAR(pivot[0], 1.0f, 0.01f) << "step " << i;
    ASSERT_NEAR(pivot[2], 0.0f, 0.01f) << "step " << i;
    // The coupler stays level; the second crank turns with the first.
    const rz::vec3f coupler = rz::quat_rotate(pose[size_t(c)].q, rz::vec3f(1, 0, 0));
    ASSERT_NEAR(coupler[2], 0.0f, 0.01f) << "step " << i;
    const rz::vec3f crank_a = rz::quat_rotate(pose[size_t(a)].q, rz::vec3f(0, 0, -1));
    const rz::vec3f crank_b = rz::quat_rotate(pose[size_t(b)].q, rz::vec3f(0, 0, -1));
    ASSERT_NEAR(rz::length(crank_a - crank_b), 0.0f, 0.02f) << "step " << i;
    lowest = std::min(lowest, s0.joint_q.numpy()[0]);
  }
  EXPECT_LT(lowest, 0.0f) << "the four-bar swung through its lowest point";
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
  ASSERT_EQ(m->neq - int(conv.kinematic_weld_eq.size()), 1);
  EXPECT_EQ(m->eq_type[0], mjEQ_JOINT);
  EXPECT_EQ(m->eq_obj1id[0], conv.rirura_joint_to_mjc_jnt[size_t(jb)]);
  EXPECT_EQ(m->eq_obj2id[0], conv.rirura_joint_to_mjc_jnt[size_t(ja)]);
  EXPECT_FLOAT_EQ(float(m->eq_data[0]), 0.1f);
  EXPECT_FLOAT_EQ(float(m->eq_data[1]), -2.0f);
  EXPECT_EQ(conv.mjc_eq_to_rirura_mimic, (std::vector<int32_t>{0, -1}));  // then the root's weld
  bool worded = false;
  for (const std::string& w : conv.warnings) {
    worded =
        worded || has(w, "Skipping mimic constraint 1: follower joint 2 has unsupported type BALL");
  }
  EXPECT_TRUE(worded);
}

// Whether MuJoCo 2.2.2 lets two geoms collide: different bodies not welded together, the
// contype/conaffinity rule, no exclusion and (filterparent) not parent and child.
bool mujoco_may_collide(const mjModel* m, int g1, int g2) {
  const int b1 = m->geom_bodyid[g1], b2 = m->geom_bodyid[g2];
  const int w1 = m->body_weldid[b1], w2 = m->body_weldid[b2];
  if (w1 == w2) return false;
  if (!((m->geom_contype[g1] & m->geom_conaffinity[g2]) ||
        (m->geom_contype[g2] & m->geom_conaffinity[g1]))) {
    return false;
  }
  if (excluded(m, b1, b2)) return false;
  const bool filterparent = !(m->opt.disableflags & mjDSBL_FILTERPARENT);
  if (filterparent && w1 != 0 && w2 != 0 &&
      (w1 == m->body_weldid[m->body_parentid[w2]] || w2 == m->body_weldid[m->body_parentid[w1]])) {
    return false;
  }
  return true;
}

// Collision groups and filter pairs: every pair the physics model lets collide collides in
// MuJoCo, group 0 collides with nothing, and bodies whose shapes are all filtered are excluded.
TEST(MjcfConversion, CollisionFilteringBecomesMasksAndExclusions) {
  ModelBuilder mb;
  mb.add_ground_plane();  // shape 0, group 1
  std::vector<int> shapes;
  const int groups[] = {1, 1, 1, -1, 0, 2};
  for (int i = 0; i < 6; ++i) {
    ModelBuilder::LinkOptions link;
    link.xform = rz::transformf(rz::vec3f(float(i), 0, 1), rz::quatf(0, 0, 0, 1));
    link.mass = 1.0f;
    link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
    const int body = mb.add_body(link);
    ShapeOptions o;
    ShapeConfig cfg;
    cfg.collision_group = groups[i];
    o.cfg = cfg;
    shapes.push_back(mb.add_shape_sphere(body, 0.1f, o));
    shapes.push_back(mb.add_shape_box(body, 0.05f, 0.05f, 0.05f, o));
  }
  // Bodies 0 and 1 never collide; one pair of bodies 1 and 2 is filtered, the other not.
  std::vector<ShapePair> filtered;
  for (int a : {shapes[0], shapes[1]}) {
    for (int b : {shapes[2], shapes[3]}) filtered.emplace_back(a, b);
  }
  filtered.emplace_back(shapes[2], shapes[4]);
  mb.set_shape_collision_filter_pairs(filtered);
  const Model model = mb.finalize();
  SolverMuJoCo solver(model, cpu());
  expect_maps_match(model, solver);
  const mjModel* m = solver.mj_model();
  const MjcfConversion& c = solver.conversion();
  for (int g1 = 0; g1 < m->ngeom; ++g1) {
    for (int g2 = g1 + 1; g2 < m->ngeom; ++g2) {
      const int32_t s1 = c.mjc_geom_to_rirura_shape[size_t(g1)];
      const int32_t s2 = c.mjc_geom_to_rirura_shape[size_t(g2)];
      if (model.shapes_may_collide(s1, s2)) {
        EXPECT_TRUE(mujoco_may_collide(m, g1, g2)) << "shapes " << s1 << ", " << s2;
      }
    }
  }
  // Group 0 (body 4): no bits at all.
  for (int s : {shapes[8], shapes[9]}) {
    const int g = c.rirura_shape_to_mjc_geom[size_t(s)];
    EXPECT_EQ(m->geom_contype[g], 0);
    EXPECT_EQ(m->geom_conaffinity[g], 0);
  }
  // Bodies 0 and 1: excluded; bodies 1 and 2 still collide through their unfiltered pair.
  for (int k = 0; k < 2; ++k) {
    for (int l = 2; l < 4; ++l) {
      EXPECT_FALSE(mujoco_may_collide(m, c.rirura_shape_to_mjc_geom[size_t(shapes[size_t(k)])],
                                      c.rirura_shape_to_mjc_geom[size_t(shapes[size_t(l)])]));
    }
  }
  EXPECT_TRUE(mujoco_may_collide(m, c.rirura_shape_to_mjc_geom[size_t(shapes[3])],
                                 c.rirura_shape_to_mjc_geom[size_t(shapes[5])]));
}

// Flags and options come from the model's "mujoco" attributes unless the solver's options say
// otherwise; a spring or damper switched off alone keeps the other (2.2.2 has one switch).
TEST(MjcfConversion, FlagsAndOptionsFollowTheModelThenTheArguments) {
  struct Case {
    const char* flags;
    int disabled;  // MuJoCo disable bits expected
    double stiffness, damping;
  };
  for (const Case& k :
       std::vector<Case>{{"", 0, 3.0, 0.5},
                         {"spring=\"disable\"", 0, 0.0, 0.5},
                         {"damper=\"disable\"", 0, 3.0, 0.0},
                         {"spring=\"disable\" damper=\"disable\"", mjDSBL_PASSIVE, 3.0, 0.5},
                         {"contact=\"disable\" equality=\"disable\"",
                          mjDSBL_CONTACT | mjDSBL_EQUALITY, 3.0, 0.5}}) {
    const std::string text =
        std::string("<mujoco><option iterations=\"7\" impratio=\"3\" integrator=\"RK4\"><flag ") +
        k.flags +
        "/></option><worldbody><body><joint type=\"hinge\" stiffness=\"3\" damping=\"0.5\"/>"
        "<geom size=\"0.1\"/></body></worldbody></mujoco>";
    const Model model = from_mjcf(text);
    SolverMuJoCo solver(model, cpu());
    const mjModel* m = solver.mj_model();
    EXPECT_EQ(m->opt.disableflags, k.disabled) << k.flags;
    EXPECT_DOUBLE_EQ(m->jnt_stiffness[0], k.stiffness) << k.flags;
    EXPECT_DOUBLE_EQ(m->dof_damping[0], k.damping) << k.flags;
    // A change notification keeps the imported spring and the switched-off coefficients.
    solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_PROPERTIES));
    EXPECT_DOUBLE_EQ(m->jnt_stiffness[0], k.stiffness) << k.flags;
    EXPECT_DOUBLE_EQ(m->dof_damping[0], k.damping) << k.flags;
    EXPECT_EQ(m->opt.iterations, 7);
    EXPECT_DOUBLE_EQ(m->opt.impratio, 3.0);
    EXPECT_EQ(m->opt.integrator, mjINT_RK4);
  }
  // Arguments win over the model's values, and the solver's switches over its flags.
  const Model model = from_mjcf(
      "<mujoco><option iterations=\"7\"><flag contact=\"disable\"/></option><worldbody><body>"
      "<joint type=\"hinge\"/><geom size=\"0.1\"/></body></worldbody></mujoco>");
  SolverMuJoCoOptions o = cpu();
  o.iterations = 9;
  o.disable_contacts = false;
  o.integrator = "euler";
  SolverMuJoCo solver(model, o);
  EXPECT_EQ(solver.mj_model()->opt.iterations, 9);
  EXPECT_EQ(solver.mj_model()->opt.disableflags & mjDSBL_CONTACT, 0);
  EXPECT_EQ(solver.mj_model()->opt.integrator, mjINT_EULER);
}

// Cones become convex meshes, heightfields MuJoCo heightfields raised to their lowest point, and
// kinematic bodies without mass on the world mocap bodies.
TEST(MjcfConversion, ConesHeightfieldsAndKinematicBodies) {
  ModelBuilder mb;
  auto field =
      std::make_shared<Heightfield>(std::vector<float>{-1, 0, 1, 2, 3, 4}, 2, 3, 1.5f, 0.5f);
  const int hfield = mb.add_shape_heightfield(field);
  ModelBuilder::LinkOptions link;
  link.mass = 1.0f;
  link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  link.xform = rz::transformf(rz::vec3f(0, 0, 2), rz::quatf(0, 0, 0, 1));
  const int body = mb.add_body(link);
  const int cone = mb.add_shape_cone(body, 0.2f, 0.3f);
  ModelBuilder::LinkOptions platform = link;
  platform.is_kinematic = true;
  platform.mass = 0.0f;
  platform.xform = rz::transformf(rz::vec3f(3, 0, 1), rz::quatf(0, 0, 0, 1));
  const int moving = mb.add_body(platform);
  ShapeOptions weightless;
  weightless.cfg = ShapeConfig();
  weightless.cfg->density = 0.0;
  mb.add_shape_box(moving, 0.5f, 0.5f, 0.1f, weightless);
  const Model model = mb.finalize();
  SolverMuJoCo solver(model, cpu());
  expect_maps_match(model, solver);
  const mjModel* m = solver.mj_model();
  const MjcfConversion& c = solver.conversion();
  const int gh = c.rirura_shape_to_mjc_geom[size_t(hfield)];
  ASSERT_EQ(m->geom_type[gh], mjGEOM_HFIELD);
  ASSERT_EQ(m->nhfield, 1);
  EXPECT_EQ(m->hfield_nrow[0], 2);
  EXPECT_EQ(m->hfield_ncol[0], 3);
  EXPECT_FLOAT_EQ(float(m->hfield_size[0]), 1.5f);
  EXPECT_FLOAT_EQ(float(m->hfield_size[2]), 5.0f);  // highest minus lowest elevation
  EXPECT_FLOAT_EQ(float(m->geom_pos[3 * gh + 2]), -1.0f);
  EXPECT_FLOAT_EQ(float(m->hfield_data[m->hfield_adr[0] + 5]), 1.0f);  // normalised
  EXPECT_FLOAT_EQ(float(m->hfield_data[m->hfield_adr[0] + 1]), 0.2f);
  EXPECT_EQ(c.hfield_shapes, std::vector<int32_t>{hfield});
  const int gc = c.rirura_shape_to_mjc_geom[size_t(cone)];
  ASSERT_EQ(m->geom_type[gc], mjGEOM_MESH);
  const int mesh = m->geom_dataid[gc];
  EXPECT_EQ(m->mesh_vertnum[mesh], 33);  // apex and 32 rim points
  EXPECT_EQ(c.compiled_mesh_shapes, std::vector<int32_t>{cone});
  bool worded = false;
  for (const std::string& w : c.warnings) worded = worded || has(w, "no cone geometry");
  EXPECT_TRUE(worded);
  const int mb_moving = c.rirura_body_to_mjc_body[size_t(moving)];
  EXPECT_EQ(m->body_mocapid[mb_moving], 0);
  EXPECT_EQ(c.mjc_mocap_to_rirura_body, std::vector<int32_t>{moving});
  EXPECT_LT(m->body_mocapid[c.rirura_body_to_mjc_body[size_t(body)]], 0);
}

// What MuJoCo cannot take is refused with a MuJoCoConversionError, so callers can fall back to
// another solver by type.
TEST(MjcfConversion, RefusalsAreConversionErrors) {
  struct Case {
    const char* what;
    Model model;
    const char* message;
  };
  ModelBuilder jointless;
  jointless.add_ground_plane();
  ModelBuilder inverted;
  {
    ModelBuilder::LinkOptions link;
    link.mass = 1.0f;
    link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
    const int a = inverted.add_link(link);
    ModelBuilder::AxisJointOptions o;
    o.limit_lower = 1.0f, o.limit_upper = -1.0f;
    inverted.add_articulation({inverted.add_joint_revolute(-1, a, o)});
  }
  ModelBuilder orphan;
  {
    ModelBuilder::LinkOptions link;
    link.mass = 1.0f;
    link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
    const int a = orphan.add_link(link), b = orphan.add_link(link);
    orphan.add_articulation({orphan.add_joint_revolute(-1, a)});
    orphan.add_joint_revolute(a, b);  // outside any articulation, below a body
  }
  std::vector<Case> cases;
  cases.push_back({"no joints", jointless.finalize(),
                   "The model must have at least one joint to be able to convert it to MuJoCo."});
  cases.push_back({"inverted limits", inverted.finalize(), "above its upper limit"});
  FinalizeOptions loose;
  loose.skip_all_validations = true;
  cases.push_back({"orphan body", orphan.finalize(nullptr, loose),
                   "cannot convert bodies that are outside articulations and have no standalone "
                   "joint to world"});
  for (const Case& k : cases) {
    try {
      SolverMuJoCo solver(k.model, cpu());
      ADD_FAILURE() << "no refusal: " << k.what;
    } catch (const MuJoCoConversionError& e) {
      EXPECT_TRUE(has(e.what(), k.message)) << k.what << ": " << e.what();
    }
  }
}
}  // namespace
}  // namespace rirura
