// Kinematic roots with mass: a weld to the world holds a root where the state puts it while its
// KINEMATIC flag is set, switched at body-property notifications; what cannot be held is refused.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "rirura/importers/mjcf.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

constexpr int32_t kDynamic = int32_t(BodyFlags::DYNAMIC),
                  kKinematic = int32_t(BodyFlags::KINEMATIC);

// A free box a metre up, and a hinged arm whose link has a child link.
std::string scene(const std::string& option = "") {
  return "<mujoco>" + option + R"(<worldbody>
      <body name="box" pos="0 0 1"><freejoint/><geom type="box" size="0.1 0.1 0.1" mass="1"/></body>
      <body name="arm" pos="2 0 1"><joint name="shoulder" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05" mass="1"/>
        <body name="forearm" pos="0.5 0 0"><joint axis="0 1 0"/>
          <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05" mass="1"/></body></body>
    </worldbody></mujoco>)";
}

Model finalized(const std::string& text) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf(text);
  return b.finalize();
}

SolverMuJoCoOptions cpu(bool switchable = true) {
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  o.disable_contacts = true;
  o.kinematic_switchable_roots = switchable;
  return o;
}

// Body flags box, arm, forearm.
void set_flags(Model& m, std::vector<int32_t> flags) {
  rz::array<rz::int32> array = m.body_flags;
  array.assign(std::span<const int32_t>(flags));
}

struct Stepper {
  Model& m;
  SolverMuJoCo& solver;
  State s0 = m.state(), s1 = m.state();
  void steps(int n) {
    for (int i = 0; i < n; ++i) {
      solver.step(s0, s1, nullptr, nullptr, 0.002f);
      std::swap(s0, s1);
    }
  }
  std::vector<float> q() const { return s0.joint_q.numpy(); }
};

TEST(KinematicWelds, AKinematicRootStaysWhereTheStatePutsIt) {
  Model m = finalized(scene());
  set_flags(m, {kDynamic, kKinematic, kDynamic});
  SolverMuJoCo solver(m, cpu());
  ASSERT_EQ(solver.conversion().kinematic_weld_eq.size(), 2u);  // the box and the arm
  Stepper run{m, solver};
  run.steps(250);
  // The box (dynamic) falls half a second; the arm (kinematic) stays level against gravity, up
  // to the sag of MuJoCo's soft weld.
  EXPECT_NEAR(run.q()[2], 1.0 - 0.5 * 9.81 * 0.25, 0.02);
  EXPECT_NEAR(run.q()[7], 0.0, 5e-3);
  EXPECT_GT(std::abs(run.q()[8]), 0.1);  // its child swings

  // Made dynamic it swings; kinematic again it is held where it then stands.
  set_flags(m, {kDynamic, kDynamic, kDynamic});
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_PROPERTIES));
  run.steps(100);
  const float swung = run.q()[7];
  EXPECT_GT(std::abs(swung), 0.05);
  set_flags(m, {kKinematic, kKinematic, kDynamic});
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_PROPERTIES));
  std::vector<float> q = run.q();
  q[0] = 5.0f;  // the box is moved by the state
  run.s0.joint_q.assign(std::span<const float>(q));
  run.s0.joint_qd.assign(std::vector<float>(size_t(m.joint_dof_count), 0.0f));
  run.steps(100);
  EXPECT_NEAR(run.q()[0], 5.0, 5e-3);
  EXPECT_NEAR(run.q()[2], q[2], 5e-3);  // falling, it would have dropped 0.2 m
  EXPECT_NEAR(run.q()[7], q[7], 5e-3);
}

TEST(KinematicWelds, BodiesThatCannotBeKinematicAreRefused) {
  struct Case {
    const char* what;
    std::string option;
    bool switchable;
    std::vector<int32_t> flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a child link",
       "",
       true,
       {kDynamic, kDynamic, kKinematic},
       "Body 'forearm' cannot be kinematic: only root bodies, whose joint parent is the world, can "
       "be kinematic."},
      {"a root without a weld",
       "",
       false,
       {kDynamic, kKinematic, kDynamic},
       "Body 'arm' cannot be switched to kinematic: with kinematic_switchable_roots=False"},
      {"welds switched off",
       R"(<option><flag equality="disable"/></option>)",
       true,
       {kKinematic, kDynamic, kDynamic},
       "Body 'box' cannot be kinematic: SolverMuJoCo holds kinematic roots with a weld "
       "constraint, which MuJoCo's 'equality' disable flag turns off. Enable the 'equality' flag "
       "or make the body dynamic."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m = finalized(scene(c.option));
    SolverMuJoCo solver(m, cpu(c.switchable));
    set_flags(m, c.flags);
    try {
      solver.notify_model_changed(uint32_t(ModelFlags::BODY_PROPERTIES));
      ADD_FAILURE() << "accepted";
    } catch (const rz::InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Roots of every kind beside each other: a free box with mass, a massless free plate, a
// massless hinged vane, a massless free carrier welded to a load with mass, and a post fixed to
// the world.
std::string mixed_roots() {
  return R"(<mujoco><worldbody>
      <body name="box" pos="0 0 1"><freejoint/><geom type="box" size="0.1 0.1 0.1" mass="1"/></body>
      <body name="plate" pos="1 0 1"><freejoint/><geom type="box" size="0.2 0.2 0.02" mass="0"/></body>
      <body name="vane" pos="2 0 1"><joint name="spin" axis="0 0 1"/>
        <geom type="box" size="0.3 0.02 0.1" mass="0"/></body>
      <body name="carrier" pos="3 0 1"><freejoint/><geom type="sphere" size="0.05" mass="0"/>
        <body name="load" pos="0 0 -0.2"><geom type="sphere" size="0.1" mass="2"/></body></body>
      <body name="post" pos="4 0 0.5"><geom type="box" size="0.1 0.1 0.5" mass="3"/></body>
    </worldbody></mujoco>)";
}

int32_t body_named(const Model& m, const std::string& label) {
  for (size_t b = 0; b < m.body_label.size(); ++b) {
    if (m.body_label[b].ends_with(label)) return int32_t(b);
  }
  ADD_FAILURE() << "no body " << label;
  return -1;
}

// Every root kinematic (the load hangs from the carrier).
std::vector<int32_t> all_kinematic(const Model& m) {
  std::vector<int32_t> flags(size_t(m.body_count), kKinematic);
  for (size_t b = 0; b < flags.size(); ++b) {
    if (m.body_label[b].ends_with("load")) flags[b] = kDynamic;
  }
  return flags;
}

TEST(KinematicWelds, KinematicRootsWithoutMassAreMocapBodiesAndTheOthersWelded) {
  Model m = finalized(mixed_roots());
  set_flags(m, all_kinematic(m));
  SolverMuJoCo solver(m, cpu(false));
  const MjcfConversion& c = solver.conversion();
  const mjModel* mj = solver.mj_model();
  auto mocap = [&](const char* label) {
    return mj->body_mocapid[c.rirura_body_to_mjc_body[size_t(body_named(m, label))]] >= 0;
  };
  EXPECT_FALSE(mocap("box"));      // mass: held by a weld
  EXPECT_TRUE(mocap("plate"));     // no mass
  EXPECT_TRUE(mocap("vane"));      // no mass, whatever its joint
  EXPECT_FALSE(mocap("carrier"));  // its welded load lends it mass
  EXPECT_TRUE(mocap("post"));      // fixed to the world
  std::vector<int32_t> welded;
  for (int32_t j : c.kinematic_weld_jnt) welded.push_back(m.joint_child.numpy()[size_t(j)]);
  EXPECT_EQ(welded, (std::vector<int32_t>{body_named(m, "box"), body_named(m, "carrier")}));
  ASSERT_EQ(c.kinematic_mocap_root_joints.size(), 2u);
  for (int32_t j : c.kinematic_mocap_root_joints) {
    EXPECT_LT(c.rirura_joint_to_mjc_jnt[size_t(j)], 0);  // no MuJoCo joint
  }

  // The mocap roots stand where the coordinates put them; their coordinates pass through.
  Stepper run{m, solver};
  std::vector<float> q = run.q();
  const int32_t spin = m.joint_q_start.numpy()[size_t(c.kinematic_mocap_root_joints[1])];
  const int32_t plate = m.joint_q_start.numpy()[size_t(c.kinematic_mocap_root_joints[0])];
  q[size_t(spin)] = 0.7f;
  q[size_t(plate) + 2] = 1.5f;
  run.s0.joint_q.assign(std::span<const float>(q));
  run.steps(3);
  EXPECT_EQ(run.q()[size_t(spin)], 0.7f);
  EXPECT_EQ(run.q()[size_t(plate) + 2], 1.5f);
  const int vane = c.rirura_body_to_mjc_body[size_t(body_named(m, "vane"))];
  const mjtNum* turn = solver.mj_data()->xquat + 4 * vane;
  EXPECT_NEAR(turn[0], std::cos(0.35), 1e-6);
  EXPECT_NEAR(turn[3], std::sin(0.35), 1e-6);
  const int plate_body = c.rirura_body_to_mjc_body[size_t(body_named(m, "plate"))];
  EXPECT_NEAR(solver.mj_data()->xpos[3 * plate_body + 2], 1.5, 1e-6);
}

TEST(KinematicWelds, AMocapRootMustStayKinematic) {
  Model m = finalized(mixed_roots());
  set_flags(m, all_kinematic(m));
  SolverMuJoCo solver(m, cpu());
  std::vector<int32_t> flags = all_kinematic(m);
  flags[size_t(body_named(m, "post"))] = kDynamic;  // a fixed root may be either
  set_flags(m, flags);
  EXPECT_NO_THROW(solver.notify_model_changed(uint32_t(ModelFlags::BODY_PROPERTIES)));
  flags[size_t(body_named(m, "plate"))] = kDynamic;
  set_flags(m, flags);
  EXPECT_THROW(
      {
        try {
          solver.notify_model_changed(uint32_t(ModelFlags::BODY_PROPERTIES));
        } catch (const rz::InvalidValue& e) {
          EXPECT_NE(std::string(e.what()).find("Body 'plate' cannot be dynamic"), std::string::npos)
              << e.what();
          throw;
        }
      },
      rz::InvalidValue);
}

Model replicated(const std::string& text, int copies) {
  ModelBuilder robot;
  SolverMuJoCo::register_custom_attributes(robot);
  robot.add_mjcf(text);
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  ModelBuilder::ReplicateOptions options;
  options.copy_count = copies;
  b.replicate(robot, options);
  return b.finalize();
}

// Mass in one world but not in another cannot be both a mocap body and a welded body.
TEST(KinematicWelds, ARootWithoutMassInSomeWorldsOnlyIsRefused) {
  Model m = replicated(mixed_roots(), 2);
  set_flags(m, all_kinematic(m));
  const size_t plate = size_t(body_named(m, "plate")) + size_t(m.body_count / 2);
  std::vector<float> mass = m.body_mass.numpy();
  std::vector<rz::mat33f> inertia = m.body_inertia.numpy();
  mass[plate] = 1.0f;
  inertia[plate] = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.01f);
  m.body_mass.assign(std::span<const float>(mass));
  m.body_inertia.assign(std::span<const rz::mat33f>(inertia));
  try {
    SolverMuJoCo solver(m, cpu());
    ADD_FAILURE() << "accepted";
  } catch (const MuJoCoConversionError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "is kinematic without mass or inertia in some worlds but not in others. "
                  "SolverMuJoCo drives such a root as a MuJoCo mocap body in every world; give "
                  "it mass and inertia in every world or in none."),
              std::string::npos)
        << e.what();
  }
  std::vector<int32_t> flags = all_kinematic(m);
  for (const char* label : {"box", "carrier"}) {
    for (size_t b = 0; b < flags.size(); ++b) {
      if (m.body_label[b].ends_with(label)) flags[b] = kDynamic;
    }
  }
  set_flags(m, flags);
  // Mass without inertia is no mass: the plate, the vane and the post are mocap bodies.
  inertia[plate] = rz::mat33f(0.01f, 0, 0, 0, 0.01f, 0, 0, 0, 0.0f);
  m.body_inertia.assign(std::span<const rz::mat33f>(inertia));
  SolverMuJoCo solver(m, cpu());
  EXPECT_EQ(solver.mj_model()->nmocap, 3);
  EXPECT_EQ(solver.conversion().kinematic_mocap_root_joints.size(), 2u);
}

// Each world of a model of several worlds holds its own kinematic roots: it steps exactly as a
// model of that world alone does, through switches and model updates.
TEST(KinematicWelds, EachWorldHoldsItsOwnKinematicRoots) {
  Model two = replicated(scene(), 2);
  Model alone[2] = {finalized(scene()), finalized(scene())};
  SolverMuJoCo two_solver(two, cpu());
  SolverMuJoCo alone_solver0(alone[0], cpu()), alone_solver1(alone[1], cpu());
  SolverMuJoCo* alone_solvers[2] = {&alone_solver0, &alone_solver1};
  Stepper runs[3] = {{two, two_solver}, {alone[0], alone_solver0}, {alone[1], alone_solver1}};
  // Body flags box, arm, forearm of world 0, then of world 1.
  auto flag = [&](std::vector<int32_t> world0, std::vector<int32_t> world1, uint32_t changed) {
    std::vector<int32_t> both = world0;
    both.insert(both.end(), world1.begin(), world1.end());
    set_flags(two, both);
    set_flags(alone[0], world0);
    set_flags(alone[1], world1);
    two_solver.notify_model_changed(changed);
    for (SolverMuJoCo* s : alone_solvers) s->notify_model_changed(changed);
  };
  auto expect_worlds_alone = [&] {
    const std::vector<float> q = runs[0].q(), q0 = runs[1].q(), q1 = runs[2].q();
    ASSERT_EQ(q.size(), q0.size() + q1.size());
    EXPECT_TRUE(std::equal(q0.begin(), q0.end(), q.begin()));
    EXPECT_TRUE(std::equal(q1.begin(), q1.end(), q.begin() + long(q0.size())));
  };
  const uint32_t body = uint32_t(ModelFlags::BODY_PROPERTIES);
  flag({kDynamic, kDynamic, kDynamic}, {kDynamic, kKinematic, kDynamic}, body);
  for (Stepper& run : runs) run.steps(150);
  expect_worlds_alone();
  EXPECT_NEAR(runs[0].q()[7 + 9], 0.0, 5e-3);  // world 1's arm is held
  EXPECT_GT(std::abs(runs[0].q()[7]), 0.1);    // world 0's swings

  // Switched the other way round, with a heavier forearm everywhere.
  const float box_height = runs[0].q()[2];
  for (Stepper& run : runs) run.s0.joint_qd.zero_();
  flag({kKinematic, kDynamic, kDynamic}, {kDynamic, kDynamic, kDynamic}, body);
  for (Model* m : {&two, &alone[0], &alone[1]}) {
    std::vector<float> mass = m->body_mass.numpy();
    for (size_t b = 2; b < mass.size(); b += 3) mass[b] *= 3.0f;
    m->body_mass.assign(std::span<const float>(mass));
  }
  const uint32_t inertial = uint32_t(ModelFlags::BODY_INERTIAL_PROPERTIES);
  two_solver.notify_model_changed(inertial);
  for (SolverMuJoCo* s : alone_solvers) s->notify_model_changed(inertial);
  for (Stepper& run : runs) run.steps(150);
  expect_worlds_alone();
  EXPECT_NEAR(runs[0].q()[2], box_height, 5e-3);  // world 0's box is held where it stood
}

}  // namespace
}  // namespace rirura
