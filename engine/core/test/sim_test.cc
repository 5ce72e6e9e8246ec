// The simulation wrappers on a small world: a one-joint arm above a ground plane with a free
// box resting on it. Each solver makes the joint follow its target; the Featherstone drive's
// guard mask, substeps and body forces; a recorded period (live and saved) replays like eager
// stepping; MuJoCo's capacities and options; joint equalities stiffened; the empty world.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/empty_sim.h"
#include "core/engine_constants.h"
#include "core/mj_sim.h"
#include "core/sim.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"

namespace {

using namespace yarvel::engine::core;
using rirura::Model;
using rirura::ModelBuilder;

// Radians; it lies inside the hinge's limits of -1 to 1, so the arm can reach it without touching
// a limit.
constexpr float kTarget = 0.6f;

// The arm turns about the vertical axis at (0, 0, 0.5); its gains live in the model only for
// MuJoCo, which drives the targets itself. The box (body 1) rests on the plane at x = 1.
Model arm_world(float target_ke = 0.0f, float target_kd = 0.0f) {
  ModelBuilder b;
  b.add_ground_plane();
  ModelBuilder::LinkOptions link;
  link.xform = rz::transformf(rz::vec3f(0, 0, 0.5f), rz::quatf::identity());
  const int arm = b.add_link(link);
  rirura::ShapeOptions offset;
  offset.xform = rz::transformf(rz::vec3f(0.2f, 0, 0), rz::quatf::identity());
  // The box is centred 0.2 from the hinge with a half length of 0.2, so the arm reaches from 0 to
  // 0.4 at height 0.5. The crate starts at x = 0.9 and is 0.2 high, so the two never touch.
  b.add_shape_box(arm, 0.2f, 0.03f, 0.03f, offset);
  ModelBuilder::AxisJointOptions hinge;
  // The same pose as the link's, so that at joint angle 0 the joint and the link's placement
  // agree.
  hinge.parent_xform = link.xform;
  hinge.axis = ModelBuilder::AxisSpec(rirura::AxisLike(rz::vec3f(0, 0, 1)));
  hinge.limit_lower = -1.0f;
  hinge.limit_upper = 1.0f;
  hinge.target_ke = target_ke;
  hinge.target_kd = target_kd;
  b.add_articulation({b.add_joint_revolute(-1, arm, hinge)});
  ModelBuilder::LinkOptions crate;
  crate.xform = rz::transformf(rz::vec3f(1, 0, 0.1f), rz::quatf::identity());
  // add_body also gives the crate a free joint. The hinge comes first and takes coordinate 0 and
  // DOF 0; the crate follows with coordinates 1-7 and DOFs 1-6.
  const int box = b.add_body(crate);
  b.add_shape_box(box, 0.1f, 0.1f, 0.1f);
  return b.finalize();
}

template <class T>
rz::array<T> values(std::vector<T> v) {
  return rz::from_values<T>(std::span<const T>(v));
}

// One drive on the arm's coordinate and DOF 0.
std::unique_ptr<Sim> arm_sim(const Model& m, const SimOptions& options = {}, float kp = 40.0f) {
  // The targets cover every coordinate of the model, so they start from the initial pose and only
  // the arm's entry changes.
  std::vector<float> targets = m.joint_q.numpy();
  targets[0] = kTarget;
  return std::make_unique<Sim>(m, targets, values<rz::int32>({0}), values<rz::int32>({0}),
                               values<float>({kp}), values<float>({4.0f}),
                               values<float>({100.0f}), options);
}

std::unique_ptr<MjSim> arm_mj_sim(const Model& m, bool grasp = false) {
  std::vector<float> targets = m.joint_q.numpy();
  targets[0] = kTarget;
  // MjSim receives no drive arrays, so the model must carry the gains: with a plain arm_world()
  // nothing would pull the joint to its target. The 1 is the number of objects, the crate.
  return std::make_unique<MjSim>(m, 1, targets, grasp);
}

// Each solver runs 100 periods of 0.02 s, two simulated seconds, which is enough for the arm to
// settle within 0.01 rad of its target.
TEST(SimulationWrappers, TheJointFollowsItsTargetOnEverySolver) {
  const Model fs_world = arm_world(), mj_world = arm_world(40.0f, 4.0f);
  struct Case {
    const char* name;
    std::unique_ptr<SolverSim> sim;
    int exchanges_per_period;
  };
  SimOptions grasp;
  grasp.object_bodies = {{1}};
  grasp.substep_multiplier = FS_GRASP_SUBSTEP_MULTIPLIER;
  grasp.normal_gain_factor = FS_GRASP_NORMAL_GAIN;
  // The last number is how often the current and next state are exchanged in one period: 4 frames
  // of 4 substeps make 16 for Featherstone, and the grasp multiplier of 4 makes 64.
  Case cases[] = {{"featherstone", arm_sim(fs_world), 16},
                  {"featherstone with object contacts", arm_sim(fs_world, grasp), 64},
                  {"mujoco", arm_mj_sim(mj_world), 4},
                  {"mujoco for grasping", arm_mj_sim(mj_world, true), 8}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Addresses are taken before the first step. Anything that holds on to these arrays between
    // periods relies on the current state being back in the same memory after each period.
    const void* first_q = c.sim->s0().joint_q.ptr();
    const void* first_body_q = c.sim->s0_arrays().body_q.ptr();
    EXPECT_NEAR(*c.sim->dt() * c.exchanges_per_period, PERIOD_DT, 1e-12);
    for (int p = 0; p < 100; ++p) c.sim->period();
    EXPECT_NEAR(c.sim->s0().joint_q.numpy()[0], kTarget, 0.01);
    EXPECT_NEAR(c.sim->s0().joint_qd.numpy()[0], 0.0, 0.01);
    // The box stays on the plane.
    EXPECT_NEAR(c.sim->s0().body_q.numpy()[1].p[2], 0.1f, 0.01f);
    // An even number of exchanges: the first-created state is current again.
    EXPECT_EQ(c.sim->s0().joint_q.ptr(), first_q);
    EXPECT_EQ(c.sim->s0_arrays().body_q.ptr(), first_body_q);
  }
}

TEST(FeatherstoneWrapper, SubstepsStepAndMassIntervalFollowTheMultiplier) {
  const Model m = arm_world();
  for (const int multiplier : {1, 4}) {
    SimOptions o;
    o.substep_multiplier = multiplier;
    const std::unique_ptr<Sim> sim = arm_sim(m, o);
    // A frame lasts 0.005 s. Multiplier 1 gives 4 substeps of 0.00125 s, multiplier 4 gives 16 of
    // 0.0003125 s. The mass matrix interval grows alike, to 16 and 64 substeps, so it stays at one
    // period of simulated time.
    EXPECT_EQ(sim->substeps(), 4 * multiplier);
    EXPECT_DOUBLE_EQ(*sim->dt(), 0.005 / (4 * multiplier));
    EXPECT_EQ(sim->solver().options().update_mass_matrix_interval, 16 * multiplier);
    EXPECT_EQ(sim->object_contacts(), nullptr);
  }
  SimOptions zero;
  zero.substep_multiplier = 0;
  EXPECT_THROW(arm_sim(m, zero), std::invalid_argument);
}

TEST(FeatherstoneWrapper, OnlyStiffDrivesOfDofsNotForceControlledAreLimitGuarded) {
  const Model m = arm_world();
  SimOptions o;
  o.force_controlled_dofs = {7};
  const std::vector<float> targets = m.joint_q.numpy();
  // kp > 0, kp = 0, kp < 0, kp > 0 on a force-controlled DOF.
  Sim sim(m, targets, values<rz::int32>({0, 0, 0, 0}), values<rz::int32>({0, 0, 0, 7}),
          values<float>({10.0f, 0.0f, -1.0f, 10.0f}), values<float>({1, 1, 1, 1}),
          values<float>({5, 5, 5, 5}), o);
  // The simulation is built but not stepped, so only the mask is tested. Just the first drive
  // passes both conditions, a positive kp and a DOF that is not force-controlled.
  EXPECT_EQ(sim.n(), 4);
  EXPECT_EQ(sim.limit_guard().numpy(), (std::vector<rz::int32>{1, 0, 0, 0}));
}

TEST(FeatherstoneWrapper, WithoutDrivesTheJointEffortsAreNeverWritten) {
  const Model m = arm_world();
  Sim sim(m, m.joint_q.numpy(), values<rz::int32>({}), values<rz::int32>({}), values<float>({}),
          values<float>({}), values<float>({}));
  // 3.5 is a marker. A period that cleared or rewrote joint_f would lose it even with no drives to
  // apply.
  const std::vector<float> f(size_t(m.joint_dof_count), 3.5f);
  sim.ctl().joint_f.assign(std::span<const float>(f));
  sim.period();
  EXPECT_EQ(sim.ctl().joint_f.numpy(), f);
}

TEST(FeatherstoneWrapper, AGuardedDriveStopsPushingAtTheLimitAnUnguardedOneIsOnlyClamped) {
  // The arm starts at its upper limit (1 rad) with a target beyond it.
  Model m = arm_world();
  // The model's own initial coordinates are changed, because the simulation takes its starting
  // state from the model.
  std::vector<float> q = m.joint_q.numpy();
  q[0] = 1.0f;
  m.joint_q.assign(std::span<const float>(q));
  std::vector<float> targets = q;
  targets[0] = 5.0f;
  for (const bool force_controlled : {false, true}) {
    SimOptions o;
    if (force_controlled) o.force_controlled_dofs = {0};
    // The drive asks for 100 * (5 - 1) = 400, far above its effort limit of 2. Force-controlled,
    // it is cut to 2 and keeps pushing; guarded, it gives 0 because the joint is already at its
    // limit and the push points further out.
    Sim sim(m, targets, values<rz::int32>({0}), values<rz::int32>({0}), values<float>({100.0f}),
            values<float>({0.0f}), values<float>({2.0f}), o);
    sim.frame();
    EXPECT_FLOAT_EQ(sim.ctl().joint_f.numpy()[0], force_controlled ? 2.0f : 0.0f);
  }
}

// Records the body forces it finds on the state and adds a pull of its own.
struct RecordingPick : PickingInteraction {
  std::vector<std::vector<rz::spatial_vectorf>> seen;
  int released = 0;
  void apply_force(rirura::State& state) override {
    std::vector<rz::spatial_vectorf> f = state.body_f.numpy();
    seen.push_back(f);
    // Left on the state on purpose: if a step did not clear the forces first, the next record
    // would show this 1.0 and fail the comparison.
    f[1][2] += 1.0f;
    state.body_f.assign(std::span<const rz::spatial_vectorf>(f));
  }
  void release() override { ++released; }
};

TEST(SimulationWrappers, EveryStepStartsFromClearedForcesThenExternalForcesThenThePick) {
  const Model fs_world = arm_world(), mj_world = arm_world(40.0f, 4.0f);
  std::unique_ptr<SolverSim> sims[] = {arm_sim(fs_world), arm_mj_sim(mj_world)};
  const int steps[] = {16, 4};
  for (int k = 0; k < 2; ++k) {
    SolverSim& sim = *sims[k];
    auto pick = std::make_shared<RecordingPick>();
    sim.picking = pick;
    sim.period();
    // One call per solver step: 16 substeps for Featherstone, 4 steps for MuJoCo.
    ASSERT_EQ(int(pick->seen.size()), steps[k]);
    for (const auto& f : pick->seen) EXPECT_EQ(f[1], rz::spatial_vectorf());  // cleared
    const rz::spatial_vectorf push(0.5f, 0, 0, 0, 0, 0.25f);
    // One entry per body, the arm's first and zero, then the crate's. The records must equal the
    // push exactly, which shows that it is set anew each step and is already there when the pick
    // runs.
    sim.ext_f = values<rz::spatial_vectorf>({rz::spatial_vectorf(), push});
    pick->seen.clear();
    sim.period();
    for (const auto& f : pick->seen) EXPECT_EQ(f[1], push);
    sim.picking = nullptr;
    sim.period();
    // The count is still that of the second period, so a period without picking made no calls to
    // the old object.
    EXPECT_EQ(int(pick->seen.size()), steps[k]);
  }
}

TEST(FeatherstoneWrapper, AFailingObjectContactModelIsWorded) {
  const Model m = arm_world();
  SimOptions o;
  o.object_bodies = {{42}};  // no such body
  try {
    arm_sim(m, o);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Featherstone object contacts could not be initialized");
    // The original error travels as a nested exception. rethrow_if_nested does nothing when there
    // is none, so reaching FAIL means the cause was lost.
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const rz::InvalidValue&) {
    }
  }
}

TEST(FeatherstoneWrapper, ARecordedPeriodReplaysLikeEagerPeriodsLiveAndFromItsFile) {
  const Model m = arm_world();
  SimOptions o;
  o.object_bodies = {{1}};
  const std::unique_ptr<Sim> eager = arm_sim(m, o), recorded = arm_sim(m, o);
  // A recording is tied to the arrays it was made with. It can be launched repeatedly because a
  // period has 16 exchanges, an even number, and so ends with the current state in the arrays it
  // began with.
  rz::capture_begin(rz::get_device(DEV), true);
  recorded->period();
  const std::shared_ptr<rz::Graph> graph = rz::capture_end(rz::get_device(DEV));
  const std::string path = testing::TempDir() + "yarvel_period";
  graph->save(path, {{"joint_q", recorded->s0().joint_q}, {"body_q", recorded->s0().body_q}});
  const std::shared_ptr<rz::Graph> loaded = rz::capture_load(path, rz::get_device(DEV));
  // Recording must not advance the state itself: after 30 launches it has to equal 30 eager
  // periods exactly, not 31. The loaded graph runs on arrays of its own, or its launches would
  // push the recorded simulation further along too.
  for (int p = 0; p < 30; ++p) {
    eager->period();
    rz::capture_launch(*graph);
    rz::capture_launch(*loaded);
  }
  EXPECT_NEAR(eager->s0().joint_q.numpy()[0], kTarget, 0.02);
  EXPECT_EQ(recorded->s0().joint_q.numpy(), eager->s0().joint_q.numpy());
  EXPECT_EQ(recorded->s0().body_q.numpy(), eager->s0().body_q.numpy());
  std::vector<float> q(m.joint_coord_count);
  // The loaded graph's result is reached by the name given to save(), not through the simulation
  // object.
  loaded->get_param("joint_q", q.data(), q.size() * sizeof(float));
  EXPECT_EQ(q, eager->s0().joint_q.numpy());
  std::filesystem::remove(path + ".rzg");
  std::filesystem::remove_all(path + "_modules");
}

TEST(MuJoCoWrapper, CapacitiesStepsAndOptionsFollowObjectsAndGrasping) {
  const Model m = arm_world(40.0f, 4.0f);
  struct Case {
    int n_objects;
    bool grasp, vbd;
    int64_t nconmax, njmax;
    double dt;
    int steps;
    bool elliptic;
  };
  // Each object adds 120 contacts to a base of 200, and njmax is three times nconmax: 3 objects
  // give 200 + 360 = 560 and 1680. Grasping halves the step and doubles the step count, so a
  // period still lasts 0.02 s. Either flag, grasp or vbd, brings the elliptic cone, but vbd keeps
  // the normal step.
  const Case cases[] = {{0, false, false, 200, 600, 0.005, 4, false},
                        {3, false, false, 560, 1680, 0.005, 4, false},
                        {0, true, false, 200, 600, 0.0025, 8, true},
                        {0, false, true, 200, 600, 0.005, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_objects << c.grasp << c.vbd);
    MjSim sim(m, c.n_objects, m.joint_q.numpy(), c.grasp, c.vbd);
    const rirura::SolverMuJoCoOptions& o = sim.solver().options();
    EXPECT_EQ(o.nconmax, c.nconmax);
    EXPECT_EQ(o.njmax, c.njmax);
    EXPECT_EQ(o.enable_multiccd, true);
    EXPECT_TRUE(o.use_mujoco_contacts);
    EXPECT_EQ(o.cone.has_value(), c.elliptic);
    EXPECT_EQ(o.impratio.has_value(), c.elliptic);
    EXPECT_DOUBLE_EQ(*sim.dt(), c.dt);
    EXPECT_EQ(sim.steps(), c.steps);
    EXPECT_EQ(sim.contacts(), nullptr);
    EXPECT_EQ(sim.solver().mj_model()->opt.cone, c.elliptic ? mjCONE_ELLIPTIC : mjCONE_PYRAMIDAL);
  }
}

TEST(MuJoCoWrapper, OnlyJointEqualitiesAtTheDefaultReferenceAreStiffened) {
  // Two hinges, the second mimicking the first.
  ModelBuilder b;
  ModelBuilder::LinkOptions link;
  // These links have no shapes to take mass from, so mass and inertia are given by hand.
  link.mass = 1.0f;
  link.inertia = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  const int a = b.add_link(link), c = b.add_link(link);
  const int j0 = b.add_joint_revolute(-1, a), j1 = b.add_joint_revolute(a, c);
  b.add_articulation({j0, j1});
  b.add_constraint_mimic(j1, j0);
  const Model m = b.finalize();
  MjSim sim(m, 0, m.joint_q.numpy(), true);
  mjModel* mj = sim.solver().mj_model();
  int joint_equalities = 0;
  for (int e = 0; e < mj->neq; ++e) {
    if (mj->eq_type[e] != mjEQ_JOINT) continue;
    ++joint_equalities;
    // The sim is built for grasping, so its step is 0.0025 s and the time constant becomes two
    // steps, 0.005 s. Each equality has two reference numbers, hence the index 2 * e.
    EXPECT_DOUBLE_EQ(mj->eq_solref[2 * e], 2.0 * 0.0025);
    EXPECT_DOUBLE_EQ(mj->eq_solref[2 * e + 1], 1.0);
    mj->eq_solref[2 * e] = 0.05;  // a reference of its own stays
    // For a step of 0.005 s the stiffened value would be 0.01, so finding 0.05 afterwards shows
    // that the entry was skipped.
    _stiffen_mimic_equalities(sim.solver(), 0.005);
    EXPECT_DOUBLE_EQ(mj->eq_solref[2 * e], 0.05);
  }
  // Without this count the test would pass even if the mimic constraint never became a joint
  // equality.
  EXPECT_EQ(joint_equalities, 1);
}

TEST(EmptyWorld, OneSetOfZeroArraysIsStateAndControlAndNothingMovesIt) {
  EmptySim sim;
  EXPECT_EQ(&sim.s0(), &sim.ctl());
  // Written through the control and read back through the state, which works only because both are
  // the same object.
  sim.ctl().joint_target_q.assign(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(sim.s0().joint_target_q.numpy(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int p = 0; p < 3; ++p) sim.period();
  EXPECT_EQ(sim.s0().joint_target_q.numpy()[7], 8.0f);
  EXPECT_EQ(sim.s0().joint_q.numpy(), std::vector<float>(8, 0.0f));
  const StateView s = sim.s0_arrays();
  const ControlView c = sim.ctl_arrays();
  EXPECT_EQ(s.body_q.size(), 7);
  EXPECT_EQ(s.body_qd.size(), 6);
  const std::vector<const void*> addresses = {s.body_q.ptr(),         s.body_qd.ptr(),
                                              s.joint_q.ptr(),        s.joint_qd.ptr(),
                                              c.joint_target_q.ptr(), c.joint_target_qd.ptr()};
  // Each address is compared with the ones before it, which covers every pair. The views must be
  // real, separate memory even with nothing in the world.
  for (size_t i = 0; i < addresses.size(); ++i) {
    ASSERT_NE(addresses[i], nullptr);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(addresses[i], addresses[j]);
  }
  EXPECT_EQ(sim.contacts(), nullptr);
  EXPECT_FALSE(sim.dt().has_value());
}

}  // namespace
