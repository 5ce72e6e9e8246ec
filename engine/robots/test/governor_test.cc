// The joint governor: construction, commands, the step's profile, mimic, grips and stops; and
// its commands moving assembled robots to their targets under both solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <cstring>

#include "core/engine_constants.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "robot_fixtures.h"
#include "robots/articulated.h"
#include "robots/errors.h"
#include "robots/governor.h"
#include "robots/joints.h"

namespace yarvel::engine::robots {
namespace {

std::vector<GovernorRow> two_rows() {
  return {{5, 4, 2.0, 3.0, 0.0, -1, 1.0, 0.0, 0.0, 0}, {6, 5, 0.5, 2.0, 0.0, 5, 2.0, 0.1, 1.0, 0}};
}

TEST(JointGovernor, ConstructionLinksLeadsAndThresholds) {
  std::vector<float> targets(8, 0.0f), q(8, 0.0f);
  targets[5] = 0.25f;
  JointGovernor g(two_rows(), targets, q);
  EXPECT_EQ(g.lead_row, (std::vector<long long>{-1, 0}));
  EXPECT_EQ(g.resync, (std::vector<double>{0.5, 0.05}));
  EXPECT_EQ(g.pos, (std::vector<double>{0.25, 0.0}));
  EXPECT_EQ(g.cmd, g.pos);
  EXPECT_EQ(g.vel, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(g.stopped, (std::vector<bool>{false, false}));
  // A lead coordinate no row governs leaves the follower unlinked.
  JointGovernor h({{5, 4, 2.0, 3.0, 0.0, 3, 1.0, 0.0, 0.0, 0}}, targets, q);
  EXPECT_EQ(h.lead_row, (std::vector<long long>{-1}));
  EXPECT_THROW(JointGovernor({{1, 2, 3}}, targets, q), InvalidValue);
}

TEST(JointGovernor, SynchroniseScalesAGroupToArriveTogether) {
  std::vector<float> t(3, 0.0f);
  JointGovernor g({{0, 0, 2.0, 3.0, 0, -1, 1, 0, 0, 0}, {1, 1, 2.0, 3.0, 0, -1, 1, 0, 0, 0},
                   {2, 2, 2.0, 3.0, 0, -1, 1, 0, 0, 0}},
                  t, t);
  g.cmd = {1.0, 0.5, 0.0};
  g._synchronise({0});
  EXPECT_NEAR(g.v_eff[0], 2.0, 1e-9);
  EXPECT_NEAR(g.v_eff[1], 1.41421356, 1e-6);
  EXPECT_NEAR(g.v_eff[2], 0.1, 1e-9);
  EXPECT_NEAR(g.a_eff[1], 1.5, 1e-6);
  EXPECT_NEAR(g.a_eff[2], 0.0075, 1e-9);
  g.cmd = {0.0, 0.0, 0.0};
  g._synchronise({0});
  EXPECT_EQ(g.v_eff, g.vmax);
  EXPECT_EQ(g.a_eff, g.amax);
}

TEST(JointGovernor, StepFollowsTheSpeedAndAccelerationProfile) {
  std::vector<float> targets(1, 0.0f), q(1, 0.0f);
  JointGovernor g({{0, 0, 2.0, 3.0, 0, -1, 1, 0, 0, 0}}, targets, q);
  targets[0] = 1.0f;
  g.apply(targets, q, 0.02);
  EXPECT_NEAR(targets[0], 0.0012, 1e-7);
  EXPECT_NEAR(g.vel[0], 0.06, 1e-12);
  // Writing back the governor's own output is not a new command.
  q[0] = targets[0];
  g.apply(targets, q, 0.02);
  EXPECT_NEAR(g.vel[0], 0.12, 1e-12);
  EXPECT_EQ(g.cmd[0], 1.0);
  for (int i = 0; i < 200; ++i) {
    q[0] = targets[0];
    g.apply(targets, q, 0.02);
    EXPECT_LE(std::abs(g.vel[0]), 2.0 + 1e-12);
  }
  EXPECT_EQ(targets[0], 1.0f);  // lands exactly on the command
  EXPECT_EQ(g.vel[0], 0.0);
}

TEST(JointGovernor, FollowersTakeTheirLeadersNewCommand) {
  std::vector<float> targets(8, 0.0f), q(8, 0.0f);
  JointGovernor g(two_rows(), targets, q);
  targets[5] = 0.5f;
  g.apply(targets, q, 0.02);
  EXPECT_NEAR(g.cmd[1], 0.1 + 2.0 * 0.5, 1e-7);
  // A follower commanded in the same call keeps its own command.
  targets[5] = 0.7f;
  targets[6] = 0.3f;
  g.apply(targets, q, 0.02);
  EXPECT_NEAR(g.cmd[1], 0.3, 1e-7);
}

TEST(JointGovernor, ProtectiveStopHoldsAGroupUntilItIsCommandedAgain) {
  std::vector<float> targets(8, 0.0f), q(8, 0.0f);
  JointGovernor g(two_rows(), targets, q);
  q[5] = 0.2f;
  EXPECT_TRUE(g.protective_stop(0, q));
  EXPECT_FALSE(g.protective_stop(0, q));  // already stopped
  EXPECT_FALSE(g.protective_stop(3, q));  // no such group
  g.sync(targets, q);                     // a reset keeps the stop
  EXPECT_EQ(g.stopped[0], true);
  targets[5] = 1.0f;
  g.cmd[0] = 1.0;
  g.apply(targets, q, 0.02);  // a new command releases the whole group
  EXPECT_EQ(g.stopped, (std::vector<bool>{false, false}));
  g.protective_stop(0, q);
  targets[0] = 0.0f;
  const float before = targets[5];
  g.apply(targets, q, 0.02);
  EXPECT_FLOAT_EQ(targets[5], 0.2f);  // held at its freeze value
  EXPECT_NE(before, 0.2f);
}

TEST(JointGovernor, GripsSqueezeClosedAndHoldWithinTheirReach) {
  std::vector<float> targets(2, 0.0f), q(2, 0.0f), qd(2, 0.0f);
  JointGovernor g({{0, 0, 0.05, 1.0, 0.035, -1, 1, 0, 1, -1}}, targets, q);
  Json grips = Json::array({{{"coord", 0}, {"dof", 0}, {"ke", 2000.0}, {"kd", 100.0}, {"force", 70.0},
                             {"mult", 1.0}, {"per_finger", true}, {"dir", 1.0}, {"closed", 0.04}},
                            {{"coord", 9}}});
  g.set_grips(grips);
  ASSERT_EQ(g.grips.size(), 1u);  // the ungoverned coordinate is left out
  EXPECT_EQ(g.grips[0]["row"], 0);
  EXPECT_FALSE(grips[0].contains("row"));
  targets[0] = 0.04f;
  g.apply(targets, q, 0.02, std::span<const float>(qd));
  EXPECT_NEAR(g.cmd[0], 0.04 + 70.0 / 2000.0, 1e-9);
  // The finger is blocked at 0: the target stays within the reach of the measured position.
  for (int i = 0; i < 50; ++i) g.apply(targets, q, 0.02, std::span<const float>(qd));
  EXPECT_LE(targets[0], 70.0 / 2000.0 + 1e-6);
  // Commanded 0.002 short of closed, the received command is the target.
  targets[0] = 0.038f;
  g.apply(targets, q, 0.02, std::span<const float>(qd));
  EXPECT_NEAR(g.cmd[0], 0.038, 1e-7);
}

TEST(JointGovernor, SetSpeedChangesOnlyTheGivenLimits) {
  std::vector<float> t(8, 0.0f);
  JointGovernor g(two_rows(), t, t);
  g.set_speed(5, 0.02);
  EXPECT_EQ(g.vmax[0], 0.02);
  EXPECT_EQ(g.v_eff[0], 0.02);
  EXPECT_EQ(g.amax[0], 3.0);
  g.set_speed(42, 9.0);
  EXPECT_EQ(g.vmax[1], 0.5);
}

// ---- commands move assembled robots under both solvers ----

struct Drive {
  const char* name;
  std::string path;
  const char* key;
  bool mujoco;
  double fraction;  // the target of each DOF: this far from its lower to its upper limit
  double tolerance;
};

class GovernedRobot : public ::testing::TestWithParam<Drive> {
 protected:
  void SetUp() override { testing::use_shipped_tables(); }
};

TEST_P(GovernedRobot, ReachesItsCommandedTargets) {
  const Drive& c = GetParam();
  auto b = engine_builder();
  const AssemblyResult r = add_articulated(*b, {{c.key, c.path}, {"floating", false}});
  rirura::Model model = b->finalize();
  rirura::State s0 = model.state(), s1 = model.state();
  rirura::Control ctl = model.control();
  std::unique_ptr<rirura::SolverBase> solver;
  if (c.mujoco) {
    rirura::SolverMuJoCoOptions o;
    o.use_mujoco_cpu = true;
    solver = std::make_unique<rirura::SolverMuJoCo>(model, o);
  } else {
    solver = std::make_unique<rirura::SolverFeatherstone>(model);
  }
  std::vector<GovernorRow> rows;
  for (const auto& row : r.ranges["governor"]) rows.push_back(row.get<std::vector<double>>());
  ASSERT_FALSE(rows.empty());
  float* targets = ctl.joint_target_q.data();
  const size_t coords = size_t(model.joint_coord_count);
  JointGovernor gov(rows, {targets, coords}, {s0.joint_q.data(), coords});
  std::map<int, double> goal;
  for (const auto& row : rows) {
    const int d = int(row[1]);
    const double lo = b->joint_limit_lower[d], hi = b->joint_limit_upper[d];
    goal[int(row[0])] = lo + c.fraction * (hi - lo);
  }
  for (const auto& [q, value] : goal) targets[q] = float(value);
  const int substeps = c.mujoco ? 4 : 16;
  const float dt = float(core::PERIOD_DT / substeps);
  for (int period = 0; period < 150; ++period) {
    gov.apply({targets, coords}, {s0.joint_q.data(), coords}, core::PERIOD_DT,
              std::span<const float>(s0.joint_qd.data(), size_t(model.joint_dof_count)));
    for (int s = 0; s < substeps; ++s) {
      solver->step(s0, s1, &ctl, nullptr, dt);
      std::swap(s0, s1);
    }
  }
  for (const auto& [q, value] : goal)
    EXPECT_NEAR(s0.joint_q.data()[q], value, c.tolerance) << "coordinate " << q;
}

std::vector<Drive> drives() {
  using testing::shipped;
  using testing::testdata;
  std::vector<Drive> out;
  for (bool mujoco : {false, true}) {
    const std::string tag = mujoco ? "_mujoco" : "_featherstone";
    out.push_back({strdup(("arm26" + tag).c_str()), testdata("mjcf/arm26.xml"), "mjcf", mujoco, 0.3, 0.05});
    out.push_back({strdup(("go1" + tag).c_str()), testdata("mjcf/go1/go1.xml"), "mjcf", mujoco, 0.4, 0.08});
    out.push_back({strdup(("pendulum" + tag).c_str()),
                   testdata("urdf/robots/double_pendulum_description/urdf/double_pendulum_continuous.urdf"), "urdf",
                   mujoco, 0.5, 0.15});  // 1 kg links on the 150 floor gain sag under gravity
  }
  // The stiff hard stops of light fingers need the Featherstone solver's own limit settings
  // (scene population); under MuJoCo the gripper and hand are driven as assembled.
  out.push_back({"hand_mujoco", testdata("authored/yarvel_hand.xml"), "mjcf", true, 0.6, 0.05});
  out.push_back({"gripper_mujoco", testdata("authored/yarvel_gripper.xml"), "mjcf", true, 0.3, 0.004});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Solvers, GovernedRobot, ::testing::ValuesIn(drives()),
                         [](const auto& info) { return std::string(info.param.name); });

// With its drives off, the calibrated arm holds a bent pose under MuJoCo only when the arm row's
// gravity compensation is applied.
double arm_drift(bool compensate) {
  testing::use_shipped_tables();
  auto b = engine_builder();
  const AssemblyResult r = add_articulated(
      *b, {{"mjcf", testing::shipped("RobotLibrary/yarvel_arm/scene.xml")}, {"floating", false}});
  if (compensate) arm_gravity_compensation(*b, {RobotEntry{r.ranges, {}, r.qd_idx, nullptr}});
  for (int d : r.qd_idx) {
    b->joint_target_mode[d] = int(rirura::JointTargetMode::NONE);
    b->joint_target_ke[d] = b->joint_target_kd[d] = 0.0f;
  }
  b->joint_q[r.q_idx[1]] = 0.6f;  // shoulder
  b->joint_q[r.q_idx[2]] = -0.9f;  // elbow
  rirura::Model model = b->finalize();
  rirura::State s0 = model.state(), s1 = model.state();
  rirura::Control ctl = model.control();
  rirura::SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  rirura::SolverMuJoCo solver(model, o);
  for (int i = 0; i < 200; ++i) {
    solver.step(s0, s1, &ctl, nullptr, float(core::MJ_DT));
    std::swap(s0, s1);
  }
  return std::abs(s0.joint_q.data()[r.q_idx[1]] - 0.6) + std::abs(s0.joint_q.data()[r.q_idx[2]] + 0.9);
}

TEST(ArmGravityCompensation, CalibratedArmHoldsItsPoseUnderMuJoCo) {
  EXPECT_LT(arm_drift(true), 0.02);
  EXPECT_GT(arm_drift(false), 0.2);
}

}  // namespace
}  // namespace yarvel::engine::robots
