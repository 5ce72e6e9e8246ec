// An actuator's step: the drive's forces from the state and the control's targets, limited by
// the clamps in order, written to the actuated DOFs of control.joint_f; a delay makes the drive
// act on older targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/actuators/actuator.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {
namespace {

std::vector<float> host(const rz::array_base& a) { return rz::array<float>(a).numpy(); }

// Uses at(), so an index outside the array throws and fails the test instead of reading past the
// end.
std::vector<float> gather(const rz::array_base& values, const rz::array<rz::uint32>& indices) {
  const std::vector<float> all = host(values);
  std::vector<float> out;
  for (const rz::uint32 i : indices.numpy()) out.push_back(all.at(i));
  return out;
}

// kp (q* - q) + kd (qd* - qd); with `integrating`, plus the integral of the position error,
// which it keeps as its state.
struct TestDrive : DriveBase {
  // One running sum per actuator. Its reset passes the mask on, so a masked reset clears the
  // chosen sums and leaves the rest.
  struct Integral : State {
    rz::array<float> sum;
    void reset(const rz::array<bool>* mask) override { _masked_zero_1d(sum, mask); }
  };
  float kp, kd;
  bool integrating;
  TestDrive(float kp_, float kd_, bool integrating_ = false)
      : kp(kp_), kd(kd_), integrating(integrating_) {}
  std::string type_name() const override { return "TestDrive"; }
  void compute(const Inputs& in, rz::array_base& forces, State* state, double dt,
               const rz::Device*) override {
    const auto q = gather(in.positions, in.pos_indices);
    const auto qd = gather(in.velocities, in.vel_indices);
    const auto tq = gather(in.target_pos, in.target_pos_indices);
    const auto tqd = gather(in.target_vel, in.target_vel_indices);
    std::vector<float> f(q.size());
    // Without integration there may be no state to read, so a vector of zeros stands in and the
    // loop below can stay the same for both cases.
    std::vector<float> sum = integrating ? static_cast<Integral*>(state)->sum.numpy() : f;
    for (size_t i = 0; i < f.size(); ++i) {
      // The sum grows before the force is formed, so this step's error already counts: with dt 0.5
      // and an error of 1, the first force contains 0.5.
      sum[i] += float(dt) * (tq[i] - q[i]);
      f[i] = kp * (tq[i] - q[i]) + kd * (tqd[i] - qd[i]) + (integrating ? sum[i] : 0.0f);
    }
    if (integrating) static_cast<Integral*>(state)->sum.assign(std::span<const float>(sum));
    // The result goes back through the caller's array, so the typed wrapper must refer to the same
    // storage as `forces`.
    rz::array<float>(forces).assign(std::span<const float>(f));
  }
  // Follows the constructor flag, which makes Actuator::step insist on states exactly when
  // compute() is going to cast one.
  bool is_stateful() const override { return integrating; }
  bool is_graphable() const override { return false; }
  std::unique_ptr<State> state(int n, const rz::Device& device) override {
    if (!integrating) return nullptr;
    auto s = std::make_unique<Integral>();
    s->sum = rz::zeros<float>({n}, &device);
    return s;
  }
  void update_state(State& current, State& next) override {
    // Copies the sums that compute() has just updated in the current state; without this, a step
    // into a separate state would lose them.
    static_cast<Integral&>(next).sum.assign(static_cast<Integral&>(current).sum);
  }
};

// Limits every force to [-limit, limit], or scales it (to show the order clamps apply in).
struct TestClamp : ClampingBase {
  std::function<float(float)> law;
  explicit TestClamp(std::function<float(float)> l) : law(std::move(l)) {}
  void modify_forces(const rz::array_base& src, rz::array_base& dst, const rz::array_base&,
                     const rz::array_base&, const rz::array<rz::uint32>&,
                     const rz::array<rz::uint32>&, const rz::Device*) override {
    std::vector<float> f = host(src);
    // The law sees one force at a time and ignores positions and velocities, which leaves the
    // order of the clamps as the thing that matters.
    std::transform(f.begin(), f.end(), f.begin(), law);
    rz::array<float>(dst).assign(std::span<const float>(f));
  }
};
std::shared_ptr<ClampingBase> limit(float l) {
  return std::make_shared<TestClamp>([l](float f) { return std::clamp(f, -l, l); });
}

rz::array<rz::uint32> indices(std::initializer_list<rz::uint32> v) {
  return rz::from_values<rz::uint32>(v);
}

// The options of an actuator on `dofs` reading positions at `coords`, with an optional delay
// and clamps.
Actuator::Options options(rz::array<rz::uint32> dofs, std::shared_ptr<DriveBase> drive,
                          std::optional<rz::array<rz::uint32>> coords,
                          std::shared_ptr<Delay> delay = nullptr,
                          std::vector<std::shared_ptr<ClampingBase>> clamps = {}) {
  Actuator::Options o;
  o.indices = std::move(dofs);
  o.drive = std::move(drive);
  o.pos_indices = std::move(coords);
  o.delay = std::move(delay);
  // With no clamps this sets an empty list instead of none, so the tests also go through the
  // constructor's step that drops an empty list.
  o.clamping = std::move(clamps);
  return o;
}

// A free-floating base with a hinged arm: the arm's DOF is 6, its coordinate 7.
Model floating_arm() {
  ModelBuilder b;
  ModelBuilder::LinkOptions o;
  o.mass = 1.0f;
  o.inertia = rz::mat33f::identity();
  const int base = b.add_link(o);
  const int arm = b.add_link(o);
  // A free joint has seven coordinates but six DOFs. The hinge added after it therefore has
  // different coordinate and DOF indices, and a mix-up of the two would show in the tests.
  const int j0 = b.add_joint_free(base);
  const int j1 = b.add_joint_revolute(base, arm);
  b.add_articulation({j0, j1});
  // Without gravity the arm has no weight to hold, so a drive without an integral term can settle
  // on its target.
  b.set_gravity({0.0f, 0.0f, 0.0f});
  return b.finalize();
}

void set(rz::array<float>& a, size_t i, float v) {
  std::vector<float> all = a.numpy();
  // Changes one entry in a host copy and writes the whole array back; at() throws for an index
  // outside it.
  all.at(i) = v;
  a.assign(std::span<const float>(all));
}

// The position error is 1.25 - 0.25 = 1 and the velocity error 3 - 1 = 2, so gains of 10 and 2
// give a force of 14 before any clamp.
TEST(ActuatorStep, DriveReadsCoordinatesAndDofsAndClampsLimitInOrder) {
  const Model m = floating_arm();
  State s = m.state();
  Control c = m.control();
  set(s.joint_q, 7, 0.25f);
  set(s.joint_qd, 6, 1.0f);
  set(c.joint_target_q, 7, 1.25f);
  set(c.joint_target_qd, 6, 3.0f);
  set(c.joint_f, 0, 9.0f);  // an unactuated DOF keeps its force
  // The last two cases hold the same clamps in opposite order. Limiting first gives 14, 5, 2.5;
  // halving first gives 14, 7, 5.
  const struct {
    std::vector<std::shared_ptr<ClampingBase>> clamps;
    float expected;
  } cases[] = {
      {{}, 10.0f * 1.0f + 2.0f * 2.0f},
      {{limit(5.0f)}, 5.0f},
      {{limit(5.0f), std::make_shared<TestClamp>([](float f) { return f * 0.5f; })}, 2.5f},
      {{std::make_shared<TestClamp>([](float f) { return f * 0.5f; }), limit(5.0f)}, 5.0f},
  };
  for (const auto& k : cases) {
    Actuator a(options(indices({6}), std::make_shared<TestDrive>(10.0f, 2.0f), indices({7}),
                       nullptr, k.clamps));
    // With neither a delay nor a stateful drive there is nothing to keep, which is why the step
    // below may take null states.
    EXPECT_EQ(a.state(), nullptr);
    a.step(s, c, nullptr, nullptr, 0.01);
    const auto f = c.joint_f.numpy();
    // The control is reused from case to case, so this also shows that a step replaces the force
    // at DOF 6 instead of adding to it.
    EXPECT_FLOAT_EQ(f[6], k.expected) << k.clamps.size();
    EXPECT_FLOAT_EQ(f[0], 9.0f);
  }
}

// Closes the loop with a solver for 2000 steps of 1 ms, two simulated seconds. The first unclamped
// force would be 40 * 0.8 = 32, far above the limit of 3.
TEST(ActuatorStep, ClampedPdDriveBringsAJointToItsTarget) {
  const Model m = floating_arm();
  SolverFeatherstone solver(m);
  State a = m.state(), b = m.state();
  Control c = m.control();
  set(c.joint_target_q, 7, 0.8f);
  Actuator act(options(indices({6}), std::make_shared<TestDrive>(40.0f, 8.0f), indices({7}),
                       nullptr, {limit(3.0f)}));
  float largest = 0.0f;
  for (int i = 0; i < 2000; ++i) {
    // The actuator must run before the solver, which reads the joint_f written here for the same
    // step.
    act.step(a, c, nullptr, nullptr, 1e-3);
    largest = std::max(largest, std::abs(c.joint_f.numpy()[6]));
    solver.step(a, b, &c, nullptr, 1e-3);
    // After the swap `a` holds the newest state, for the next step as well as for the final check.
    std::swap(a, b);
  }
  EXPECT_NEAR(a.joint_q.numpy()[7], 0.8f, 0.02f);
  EXPECT_FLOAT_EQ(largest, 3.0f);  // the clamp held the early, large forces
}

// Gives two DOFs different lags in one group, so a mistake in choosing rows per actuator would
// show as a wrong force.
TEST(ActuatorStep, DelayedTargetsActAfterTheirStepsAndTheHistoryAdvances) {
  const Model m = floating_arm();
  State s = m.state();
  Control c = m.control();
  // DOFs 0 and 6 with delays of 2 and 0 steps; positions read at coordinates 0 and 7.
  auto delay = std::make_shared<Delay>(rz::from_values<rz::int32>({2, 0}), 2);
  // A gain of 1 and no damping, with positions that stay at zero, make each force equal to the
  // target acted on.
  Actuator a(
      options(indices({0, 6}), std::make_shared<TestDrive>(1.0f, 0.0f), indices({0, 7}), delay));
  auto current = a.state(), next = a.state();
  ASSERT_NE(current, nullptr);
  // The state exists because of the delay alone; its drive part is null as this drive does not
  // integrate.
  EXPECT_EQ(current->drive, nullptr);
  std::vector<std::vector<float>> forces;
  for (float target : {1.0f, 2.0f, 3.0f, 4.0f}) {
    set(c.joint_target_q, 0, target);
    set(c.joint_target_q, 7, target);
    a.step(s, c, current.get(), next.get(), 0.01);
    const auto f = c.joint_f.numpy();
    forces.push_back({f[0], f[6]});
    // The step wrote the advanced history to `next`, so the swap makes it the starting point of
    // the following step.
    std::swap(current, next);
  }
  // The lagging DOF holds the first target until two steps have passed.
  EXPECT_EQ(forces, (std::vector<std::vector<float>>{{1, 1}, {1, 2}, {1, 3}, {2, 4}}));
  // Four steps were taken, but the count stops at the three rows there are. The head went 0, 1, 2
  // and back to 0.
  EXPECT_EQ(current->delay->filled, (std::vector<int>{3, 3}));
  EXPECT_EQ(current->delay->head, 0);
  // Stepping in place (current as next) advances the same history.
  a.step(s, c, current.get(), current.get(), 0.01);
  // The fifth step records target 4 again in row 1. DOF 0 looks back two steps to row 2, which
  // holds target 3.
  EXPECT_EQ(current->delay->head, 1);
  EXPECT_FLOAT_EQ(c.joint_f.numpy()[0], 3.0f);
}

// With both gains at zero the force is the integral alone, so the numbers show directly whether
// the state was carried over.
TEST(ActuatorStep, StatefulDriveCarriesItsStateToTheNext) {
  const Model m = floating_arm();
  State s = m.state();
  Control c = m.control();
  set(c.joint_target_q, 7, 1.0f);
  Actuator a(options(indices({6}), std::make_shared<TestDrive>(0.0f, 0.0f, true), indices({7})));
  auto current = a.state(), next = a.state();
  a.step(s, c, current.get(), next.get(), 0.5);
  EXPECT_FLOAT_EQ(c.joint_f.numpy()[6], 0.5f);
  // The states trade places by hand. The sum of 0.5 must have reached `next` in the first step, or
  // this force would be 0.5 again instead of 1.
  a.step(s, c, next.get(), current.get(), 0.5);
  EXPECT_FLOAT_EQ(c.joint_f.numpy()[6], 1.0f);
  EXPECT_FLOAT_EQ(static_cast<TestDrive::Integral*>(current->drive.get())->sum.numpy()[0], 1.0f);
}

// Both DOFs have the same lag and the same targets, so any difference after the masked reset comes
// from the reset itself.
TEST(ActuatorStep, ResetStartsTheChosenActuatorsAfresh) {
  const Model m = floating_arm();
  State s = m.state();
  Control c = m.control();
  // Two DOFs lagging two steps behind, with an integrating drive.
  Actuator a(options(indices({0, 6}), std::make_shared<TestDrive>(1.0f, 0.0f, true),
                     indices({0, 7}),
                     std::make_shared<Delay>(rz::from_values<rz::int32>({2, 2}), 2)));
  auto state = a.state();
  const auto step_to = [&](float target) {
    set(c.joint_target_q, 0, target);
    set(c.joint_target_q, 7, target);
    // Steps in place with a dt of 1, so the integral grows by exactly the target acted on,
    // positions being zero.
    a.step(s, c, state.get(), state.get(), 1.0);
    const auto f = c.joint_f.numpy();
    return std::vector<float>{f[0], f[6]};
  };
  const auto sum = [&] {
    return static_cast<TestDrive::Integral*>(state->drive.get())->sum.numpy();
  };
  for (float target : {1.0f, 2.0f, 3.0f}) step_to(target);
  EXPECT_EQ(sum(), (std::vector<float>{3, 3}));  // both acted on the first target three times

  const rz::array<bool> first = rz::from_values<bool>({true, false});
  // The mask has to reach both parts of the state: the delay's row counts and the drive's sums,
  // checked separately below.
  state->reset(&first);
  EXPECT_EQ(state->delay->filled, (std::vector<int>{0, 3}));
  EXPECT_EQ(sum(), (std::vector<float>{0, 3}));
  // The reset DOF acts on its newest target until its history has filled again; the other keeps
  // its lag. Each force is the acting target plus the integral so far.
  EXPECT_EQ(step_to(4.0f), (std::vector<float>{4 + 4, 2 + 5}));
  // DOF 0 has two rows since its reset, so its lag is cut to 1 and it still acts on 4, with a sum
  // of 8. DOF 6 acts on 3, two steps back, and its sum goes from 5 to 8.
  EXPECT_EQ(step_to(5.0f), (std::vector<float>{4 + 8, 3 + 8}));
  // Now the full lag of 2 applies to DOF 0 again and reaches target 4, so both DOFs act on the
  // same value.
  EXPECT_EQ(step_to(6.0f), (std::vector<float>{4 + 12, 4 + 12}));

  // Without a mask every actuator starts afresh.
  state->reset();
  EXPECT_EQ(state->delay->filled, (std::vector<int>{0, 0}));
  EXPECT_EQ(sum(), (std::vector<float>{0, 0}));
  // After a full reset both act on 7 at once, and the sum restarts at 7, which makes 14.
  EXPECT_EQ(step_to(7.0f), (std::vector<float>{14, 14}));

  // A mask of another length is refused before anything is reset.
  const rz::array<bool> wrong = rz::from_values<bool>({true});
  try {
    state->reset(&wrong);
    ADD_FAILURE() << "no error";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Actuator.State.reset needs a mask of 2 entries, got 1");
  }
  // The counts and sums are those left by the step to 7, which shows that the length check comes
  // before any change.
  EXPECT_EQ(state->delay->filled, (std::vector<int>{1, 1}));
  EXPECT_EQ(sum(), (std::vector<float>{7, 7}));
}

// Makes each refusal happen in turn with its exact message, then checks that the refused calls
// left the forces and the delayed actuator's history alone.
TEST(ActuatorStep, RefusesBadSteps) {
  const Model m = floating_arm();
  State s = m.state();
  Control c = m.control();
  // The five actuators can share one drive because it keeps no state and its finalize does
  // nothing.
  const auto drive = std::make_shared<TestDrive>(1.0f, 0.0f);
  Actuator plain(options(indices({6}), drive, indices({7})));
  Actuator delayed(options(indices({6}), drive, indices({7}),
                           std::make_shared<Delay>(rz::from_values<rz::int32>({1}), 1)));
  Actuator wide(options(indices({5, 6}), drive, std::nullopt,
                        std::make_shared<Delay>(rz::from_values<rz::int32>({1, 1}), 1)));
  // Without position indices, 7 serves as both DOF and coordinate. It would be valid among the 8
  // coordinates, so the error comes from the 7 DOFs.
  Actuator past_dofs(options(indices({7}), drive, std::nullopt));
  Actuator past_coords(options(indices({6}), drive, indices({8})));
  auto own = delayed.state();
  // A state for two actuators, which the single-actuator group has to refuse whether it is given
  // as current or as next.
  auto other = wide.state();
  const auto before = c.joint_f.numpy();
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { plain.step(s, c, nullptr, nullptr, 0.0); },
       "Actuator.step needs a positive dt, got 0.0"},
      {[&] { plain.step(s, c, nullptr, nullptr, NAN); },
       "Actuator.step needs a positive dt, got nan"},
      {[&] { delayed.step(s, c, nullptr, nullptr, 0.01); },
       "Actuator.step needs the current and next states of an actuator with a delay or a "
       "stateful drive; make them with state()"},
      {[&] { delayed.step(s, c, own.get(), nullptr, 0.01); },
       "Actuator.step needs the current and next states of an actuator with a delay or a "
       "stateful drive; make them with state()"},
      {[&] { delayed.step(s, c, other.get(), own.get(), 0.01); },
       "Actuator.step got a current state made for another actuator"},
      {[&] { delayed.step(s, c, own.get(), other.get(), 0.01); },
       "Actuator.step got a next state made for another actuator"},
      {[&] { past_dofs.step(s, c, nullptr, nullptr, 0.01); },
       "Actuator index 7 is outside the state's joint_qd of 7 entries"},
      {[&] { past_coords.step(s, c, nullptr, nullptr, 0.01); },
       "Actuator index 8 is outside the state's joint_q of 8 entries"},
  };
  for (const auto& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << "no error, expected: " << k.message;
    } catch (const rz::InvalidValue& e) {
      // Compares the whole text, so the wording, the array named and the number formatting are all
      // part of what is tested.
      EXPECT_EQ(e.what(), k.message);
    }
  }
  // Exact equality is right here, since a refused step must not write joint_f at all.
  EXPECT_EQ(c.joint_f.numpy(), before);
  // This state took part in two refused calls, once as next and once as current; a count of 0
  // shows that no targets were recorded in it.
  EXPECT_EQ(own->delay->filled, std::vector<int>{0});
}

}  // namespace
}  // namespace rirura
