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

[[maybe_unused]] bool has(const std::string& text, const std::string& part) {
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
  ASSERT_EQ(size_t(m->nbody), c.mjc_body_gravcomp.size());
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

}  // namespace
}  // namespace rirura
