// Stepping, reset and the state report on an engine whose world is assembled here: one hinge arm
// driven by MuJoCo towards a target and a loose crate.
#include <gtest/gtest.h>

#include <cmath>

#include "core/command_errors.h"
#include "core/empty_sim.h"
#include "core/engine.h"
#include "core/mj_sim.h"
#include "yarvel/mujoco_errors.h"

namespace yarvel::engine::core {
namespace {

// In radians, and inside the hinge limits of -1 to 1, so the arm can reach it.
constexpr float kTarget = 0.6f;

// The order of the calls fixes the indices the tests rely on: the ground is shape 0, the arm is
// body 0 with shape 1 and coordinate 0, and the crate is body 1. The crate's free joint adds seven
// more coordinates and six velocities.
std::shared_ptr<rirura::ModelBuilder> arm_world() {
  auto b = std::make_shared<rirura::ModelBuilder>();
  b->add_ground_plane();
  rirura::ModelBuilder::LinkOptions link;
  link.xform = rz::transformf(rz::vec3f(0, 0, 0.5f), rz::quatf::identity());
  const int arm = b->add_link(link);
  rirura::ShapeOptions offset;
  // Shifting the box by its half-length of 0.2 puts the hinge at one end of the arm and not in its
  // middle.
  offset.xform = rz::transformf(rz::vec3f(0.2f, 0, 0), rz::quatf::identity());
  b->add_shape_box(arm, 0.2f, 0.03f, 0.03f, offset);
  rirura::ModelBuilder::AxisJointOptions hinge;
  hinge.parent_xform = link.xform;
  // The axis is vertical, so gravity has no turning effect on the arm and it can settle on the
  // target without sagging.
  hinge.axis = rirura::ModelBuilder::AxisSpec(rirura::AxisLike(rz::vec3f(0, 0, 1)));
  hinge.limit_lower = -1.0f;
  hinge.limit_upper = 1.0f;
  hinge.target_ke = 40.0f;
  hinge.target_kd = 4.0f;
  b->add_articulation({b->add_joint_revolute(-1, arm, hinge)});
  rirura::ModelBuilder::LinkOptions crate;
  crate.xform = rz::transformf(rz::vec3f(1, 0, 0.1f), rz::quatf::identity());
  crate.mass = 2.0f;
  // The half-extent 0.1 equals the height of the centre, so the crate starts resting on the
  // ground. The box adds 0.2 x 0.2 x 0.2 m at the default density, 8 kg, to the 2 kg given above.
  b->add_shape_box(b->add_body(crate), 0.1f, 0.1f, 0.1f);
  return b;
}

struct ArmEngine {
  std::shared_ptr<Engine> e = std::make_shared<Engine>(Json::object());

  ArmEngine() {
    e->builder = arm_world();
    e->model = std::make_unique<rirura::Model>(e->builder->finalize());
    // The ranges are half-open: bodies {0, 1} is body 0 alone, and shapes {1, 2} is shape 1, since
    // the ground comes first.
    e->robots = {{{"name", "arm"},
                  {"floating", false},
                  {"q_index", {0}},
                  {"qd_index", {0}},
                  {"attached", nullptr},
                  {"ranges",
                   {{"bodies", {0, 1}}, {"coords", {0, 1}}, {"dofs", {0, 1}}, {"shapes", {1, 2}}, {"joints", {0, 1}},
                    {"dof_names", {"hinge"}}}}}};
    e->objects = {{{"usd", "crate.usda"}, {"bodies", {1}}}};
    e->spawn_q = e->model->joint_q.numpy();
    // Targets start as a copy of the spawn coordinates and differ only at the hinge, so the arm
    // spawns at 0 and is pulled towards kTarget from the first period.
    e->initial_targets = e->spawn_q;
    e->initial_targets[0] = kTarget;
    e->sim = std::make_unique<MjSim>(*e->model, 1, e->initial_targets);
  }

  float q() const { return e->sim->s0_arrays().joint_q.numpy()[0]; }
};

// Every number of the report is finite.
void expect_finite(const Json& j, const std::string& where = "") {
  if (j.is_number()) {
    EXPECT_TRUE(std::isfinite(j.get<double>())) << where;
  }
  // For arrays, items() gives the index as the key, so a failure names a path such as
  // /robots/0/yaw_deg. Strings, booleans and nulls pass unchecked.
  if (j.is_structured())
    for (const auto& [k, v] : j.items()) expect_finite(v, where + "/" + k);
}

TEST(EngineRun, StepFollowsTheTargetAndTheStateReportShowsIt) {
  ArmEngine a;
  // Zero periods is a valid request: it returns 0 and leaves the arm at its spawn coordinate.
  EXPECT_EQ(a.e->step(0), 0);
  EXPECT_EQ(a.q(), 0.0f);
  EXPECT_EQ(a.e->step(100), 100);
  EXPECT_NEAR(a.q(), kTarget, 0.01);
  const Json report = a.e->state();
  expect_finite(report);
  const Json& arm = report["robots"][0];
  EXPECT_NEAR(arm["joints"]["hinge"].get<double>(), kTarget, 0.01);
  EXPECT_NEAR(arm["targets"]["hinge"].get<double>(), kTarget, 1e-6);
  // 0.6 rad is about 34.4 degrees; the arm turns about the vertical axis, so its hinge angle is
  // also its yaw.
  EXPECT_NEAR(arm["yaw_deg"].get<double>(), kTarget * 180 / M_PI, 1.0);
  EXPECT_EQ(arm["joint_limits"]["hinge"]["unit"], "rad");
  const Json& crate = report["objects"][0];
  EXPECT_EQ(crate["mass_kg"], 10.0) << "2 kg given and 8 kg of box at the default density";
  EXPECT_NEAR(crate["position"][2].get<double>(), 0.1, 0.01) << "the crate rests on the ground";
  EXPECT_EQ(crate["collision_bounds_m"]["size"], (Json{0.2, 0.2, 0.2}));
}

TEST(EngineRun, ResetReturnsToSpawnAndKeepsTargetsInitial) {
  ArmEngine a;
  a.e->step(50);
  ControlView ctl = a.e->sim->ctl_arrays();
  std::vector<float> targets = ctl.joint_target_q.numpy(), forces = ctl.joint_f.numpy();
  // These vectors are copies; the changes reach the simulation only through the assign calls
  // below. Both values differ from the initial ones, so a reset that forgot either would show.
  targets[0] = -0.5f;
  forces[0] = 3.0f;
  ctl.joint_target_q.assign(std::span<const float>(targets));
  ctl.joint_f.assign(std::span<const float>(forces));
  a.e->step(5);
  EXPECT_EQ(a.e->reset(7), Json::object()) << "an index of no robot still resets the rest";
  // Forces are cleared even though robot 7 does not exist, while the arm itself stays where it
  // was.
  EXPECT_EQ(ctl.joint_f.numpy()[0], 0.0f);
  EXPECT_NE(a.q(), 0.0f);
  EXPECT_EQ(a.e->reset(), Json::object());
  EXPECT_EQ(a.q(), 0.0f);
  EXPECT_EQ(a.e->sim->s0_arrays().joint_qd.numpy()[0], 0.0f);
  // The target comes back from `initial_targets`, not from the spawn coordinate 0 and not from the
  // -0.5 set above.
  EXPECT_EQ(ctl.joint_target_q.numpy()[0], kTarget);
  const auto body_q = rz::array<rz::transformf>(a.e->sim->s0_arrays().body_q).numpy();
  EXPECT_NEAR(body_q[0].q.z, 0.0f, 1e-6) << "the arm's pose follows its coordinate";
  // MuJoCo continues from the reset state, not from where it stood.
  a.e->step(1);
  EXPECT_LT(std::fabs(a.q()), 0.05f);
}

TEST(EngineRun, WriteStateRecomputesBodyPoses) {
  ArmEngine a;
  // Eight coordinates but seven velocities: one each for the hinge, then seven and six for the
  // crate's free joint.
  std::vector<float> q = a.e->spawn_q, qd(7, 0.0f);
  q[0] = 0.5f;
  a.e->_write_state(q, qd);
  const auto body_q = rz::array<rz::transformf>(a.e->sim->s0_arrays().body_q).numpy();
  // A turn by an angle about z has the quaternion component z = sin(angle / 2), so 0.5 rad gives
  // sin(0.25), about 0.247.
  EXPECT_NEAR(body_q[0].q.z, std::sin(0.25), 1e-5);
  EXPECT_NEAR(a.e->state()["robots"][0]["yaw_deg"].get<double>(), 28.6, 0.05);
}

TEST(EngineRun, CalibratedParametersAndChanges) {
  ArmEngine a;
  // The baseline has to be stored before anything is altered, because physical_changes compares
  // the model with it.
  a.e->calibrated = a.e->_calibrated_params();
  EXPECT_TRUE(a.e->physical_changes().empty());
  std::vector<float> ke = a.e->model->joint_target_ke.numpy();
  ke[0] = 80.0f;
  a.e->model->joint_target_ke.assign(std::span<const float>(ke));
  const auto lines = a.e->physical_changes();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "joint_target_ke changed on arm (arm.hinge: 40 -> 80)");
}

TEST(EngineRun, ContactGuardReadsMuJoCosContactsEveryPeriod) {
  ArmEngine a;
  auto* mj = dynamic_cast<MjSim*>(a.e->sim.get());
  a.e->telemetry = std::make_unique<Telemetry>(*a.e->builder, *a.e->model, Json::array(), a.e->objects, "mujoco",
                                               &mj->solver());
  const std::vector<float> q = a.e->spawn_q;
  a.e->governor = std::make_unique<robots::JointGovernor>(
      std::vector<robots::GovernorRow>{{0, 0, 1.0, 1.0, 0.0, -1, 1.0, 0.0, 0.0, 0}}, a.e->initial_targets, q);
  // Watching the crate: the ground carries its 10 kg, about 98 N, which a 50 N limit does not allow.
  a.e->guards = {ContactGuard{0, 0, {1}, 500.0, nullptr, std::nullopt}};
  // A contact force below a quarter of the limit counts as light. A quarter of 500 N is 125 N, so
  // the crate's 98 N lets the guard save the coordinates in `free_q`.
  a.e->step(10);
  EXPECT_TRUE(a.e->guards[0].tripped.is_null());
  ASSERT_TRUE(a.e->guards[0].free_q) << "98 N is light against 500 N";
  // The limit is read at each check, so lowering it takes effect in the very next period.
  a.e->guards[0].limit = 50.0;
  a.e->step(1);
  ASSERT_FALSE(a.e->guards[0].tripped.is_null());
  EXPECT_NEAR(a.e->guards[0].tripped["force_n"].get<double>(), 98.1, 2.0);
  EXPECT_TRUE(a.e->governor->stopped[0]);
  EXPECT_EQ(a.e->state()["robots"][0]["protective_stop"]["limit_n"], 50.0);
}

// A wrapper whose period fails the way a solver does.
struct FailingSim : EmptySim {
  // Replaceable between steps, so one engine can go through several kinds of failure and then
  // recover.
  std::function<void()> fail;
  void period() override { fail(); }
};

TEST(EngineRun, AFailedSolverPeriodBecomesOneWordedError) {
  Engine e(Json::object());
  auto sim = std::make_unique<FailingSim>();
  // Kept because the engine takes ownership of the simulation in the next line, while the test
  // still has to change `fail`.
  FailingSim* failing = sim.get();
  e.sim = std::move(sim);
  // The message has two lines; only the first is quoted in the error the caller sees.
  failing->fail = [] { throw std::runtime_error("mj_step: too many contacts\nat step 12"); };
  try {
    e.step(3);
    ADD_FAILURE();
  } catch (const CommandError& err) {
    EXPECT_STREQ(err.what(), "MuJoCo stopped (mj_step: too many contacts): too many contacts at once (things "
                             "inside each other); reset the scene or move them apart");
  }
  failing->fail = [] { throw yarvel::mujoco::FatalError("mjData is broken"); };
  EXPECT_THROW(e.step(1), yarvel::mujoco::FatalError) << "MuJoCo's fatal errors keep their kind";
  // The earlier failures leave the engine usable: once the period succeeds, stepping counts
  // normally again.
  failing->fail = [] {};
  EXPECT_EQ(e.step(2), 2);
  // With no robots reset returns no value at all, unlike the empty object it returns for the arm's
  // engine.
  EXPECT_EQ(e.reset(), std::nullopt) << "no robots";
  EXPECT_EQ(e.state(), (Json{{"robots", Json::array()}, {"objects", Json::array()}}));
}

}  // namespace
}  // namespace yarvel::engine::core
