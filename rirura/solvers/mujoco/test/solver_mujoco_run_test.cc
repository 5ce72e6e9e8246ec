// SolverMuJoCo's run time: imported robots stepped against raw libmujoco, forces and gravity
// compensation, body observables, the upload interval and worlds stepped on the worker pool.
#include <gtest/gtest.h>
#include <mujoco/mjxmacro.h>
#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../../featherstone/test/chain_model.h"
#include "base/mujoco_vfs.h"
#include "rirura/importers/mjcf.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using test::BodySpec;
using test::diag3;
using test::joint;
using test::make_model;
using test::translate;
using test::values;

constexpr float kDt = 0.002f;

SolverMuJoCoOptions cpu() {
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  return o;
}

// Raw libmujoco on a solver's generated text, starting from the solver's data.
struct RawMuJoCo {
  explicit RawMuJoCo(const SolverMuJoCo& solver) {
    const yarvel::MjcfCompileResult raw = yarvel::compile_mjcf_in_vfs(solver.conversion().xml);
    model = raw.model;
    EXPECT_NE(model, nullptr) << raw.error;
    data = mj_makeData(model);
  }
  ~RawMuJoCo() {
    mj_deleteData(data);
    mj_deleteModel(model);
  }
  void copy_state_of(const mjData* d) {
    mju_copy(data->qpos, d->qpos, model->nq);
    mju_copy(data->qvel, d->qvel, model->nv);
    mju_copy(data->qacc_warmstart, d->qacc_warmstart, model->nv);
    mju_copy(data->act, d->act, model->na);
    data->time = d->time;
  }
  mjModel* model = nullptr;
  mjData* data = nullptr;
};

// Every array and option of the compiled text's model is the solver's, bit for bit: what the
// solver derives after compiling (limit softness, resolved damping) the text says too.
void expect_same_model(const mjModel* text, const mjModel* solver) {
  const mjModel* m = text;
  MJMODEL_POINTERS_PREAMBLE(m)
#define X(type, name, rows, cols)                                                           \
  if (std::memcmp(text->name, solver->name, sizeof(type) * size_t(m->rows) * size_t(cols))) \
    ADD_FAILURE() << #name " differs";
  MJMODEL_POINTERS
#undef X
  EXPECT_EQ(std::memcmp(&text->opt, &solver->opt, sizeof(mjOption)), 0);
}

std::string robot_file(const std::string& name) {
  return (std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf" / name).string();
}

// The testdata robots imported through the MJCF importer step through SolverMuJoCo exactly as raw
// libmujoco steps the generated model, with the joint targets reaching MuJoCo's controls.
TEST(SolverMuJoCoRun, ImportedRobotsStepLikeRawMuJoCoBitForBit) {
  for (const char* name : {"humanoid.xml", "arm26.xml", "go1/go1.xml"}) {
    SCOPED_TRACE(name);
    ModelBuilder b;
    SolverMuJoCo::register_custom_attributes(b);
    b.add_mjcf(robot_file(name));
    test::add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
    const Model m = b.finalize();
    SolverMuJoCo solver(m, cpu());
    RawMuJoCo raw(solver);
    ASSERT_NE(raw.model, nullptr);
    expect_same_model(raw.model, solver.mj_model());
    ASSERT_GT(m.joint_dof_count, 1);
    State s0 = m.state(), s1 = m.state();
    Control control = m.control();
    // Targets away from the start so that every actuator works, laid out like the coordinates,
    // past a free base's seven.
    std::vector<float> target(size_t(m.joint_coord_count), 0.0f);
    const size_t first = m.joint_type.numpy()[0] == int32_t(JointType::FREE) ? 7 : 0;
    for (size_t q = first; q < target.size(); ++q) target[q] = 0.1f * float(q % 3);
    control.joint_target_q = values(target);
    // The coordinate of each single-axis DOF.
    const std::vector<int32_t> q_start = m.joint_q_start.numpy(),
                               qd_start = m.joint_qd_start.numpy();
    std::vector<size_t> coord_of(size_t(m.joint_dof_count), 0);
    for (size_t j = 0; j + 1 < q_start.size(); ++j)
      for (int32_t d = qd_start[j]; d < qd_start[j + 1]; ++d)
        coord_of[size_t(d)] = size_t(q_start[j] + d - qd_start[j]);
    // The file's own actuators read the direct controls, one per actuator row.
    std::vector<float> direct;
    if (auto it = control.custom.find("mujoco:ctrl"); it != control.custom.end()) {
      direct.resize(size_t(it->second.size()));
      for (size_t r = 0; r < direct.size(); ++r) direct[r] = 0.05f * float(r % 5);
      rz::array<float>(it->second).assign(std::span<const float>(direct));
    }
    for (int i = 0; i < 200; ++i) {
      solver.step(s0, s1, &control, nullptr, kDt);
      std::swap(s0, s1);
      if (i == 0) {
        raw.copy_state_of(solver.mj_data());
        continue;
      }
      // Control round trip: raw MuJoCo gets the controls the solver applied.
      mju_copy(raw.data->ctrl, solver.mj_data()->ctrl, raw.model->nu);
      raw.model->opt.timestep = kDt;
      mj_step(raw.model, raw.data);
    }
    const mjData* ours = solver.mj_data();
    for (int k = 0; k < raw.model->nq; ++k) ASSERT_EQ(ours->qpos[k], raw.data->qpos[k]) << k;
    for (int k = 0; k < raw.model->nv; ++k) ASSERT_EQ(ours->qvel[k], raw.data->qvel[k]) << k;
    // Each joint-target actuator's control is its DOF's target.
    const MjcfConversion& c = solver.conversion();
    int direct_count = 0;
    for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
      const size_t idx = size_t(c.mjc_actuator_to_rirura_idx[a]);
      if (c.mjc_actuator_ctrl_source[a] == kCtrlFromTargetQ) {
        EXPECT_EQ(float(ours->ctrl[a]), target[coord_of[idx]]) << a;
      } else if (c.mjc_actuator_ctrl_source[a] == kCtrlDirect) {
        ASSERT_LT(idx, direct.size());
        EXPECT_EQ(float(ours->ctrl[a]), direct[idx]) << a;
        ++direct_count;
      }
    }
    if (std::string(name) != "go1/go1.xml") {
      EXPECT_GT(direct_count, 0);
    }
    if (raw.model->na > 0) {
      for (int k = 0; k < raw.model->na; ++k) ASSERT_EQ(ours->act[k], raw.data->act[k]) << k;
      EXPECT_GT(*std::max_element(ours->act, ours->act + raw.model->na), 0.0);  // muscles worked
    }
  }
}

// A horizontal three-link arm on hinges about y, no actuators.
Model arm() {
  std::vector<BodySpec> links(3);
  for (BodySpec& l : links) {
    l.com = rz::vec3f(0.15f, 0, 0);
    l.inertia = diag3(1e-3f, 1e-2f, 1e-2f);
  }
  return make_model(
      links, {joint(JointType::REVOLUTE).along({{0, 1, 0}}),
              joint(JointType::REVOLUTE).child_of(0).at(translate(0.3f, 0, 0)).along({{0, 1, 0}}),
              joint(JointType::REVOLUTE).child_of(1).at(translate(0.3f, 0, 0)).along({{0, 1, 0}})});
}

TEST(SolverMuJoCoRun, GravityCompensatedArmHoldsItsPose) {
  auto run = [](const std::vector<float>& gravcomp) {
    Model m = arm();
    if (!gravcomp.empty()) {
      m.set_custom_attribute("mujoco:gravcomp", values(gravcomp), AttributeFrequency::BODY);
    }
    SolverMuJoCo solver(m, cpu());
    State a = m.state(), b = m.state();
    for (int i = 0; i < 500; ++i) {
      solver.step(a, b, nullptr, nullptr, kDt);
      std::swap(a, b);
    }
    return a.joint_q.numpy();
  };
  const std::vector<float> held = run({1.0f, 1.0f, 1.0f});
  for (float q : held) EXPECT_NEAR(q, 0.0f, 1e-5f);
  const std::vector<float> fallen = run({});
  EXPECT_GT(std::abs(fallen[0]), 0.5f);
  // Compensating only the last link still lets the arm fall, less the tip's weight.
  const std::vector<float> partly = run({0.0f, 0.0f, 1.0f});
  EXPECT_GT(std::abs(partly[0]), 0.1f);
  EXPECT_NE(partly, fallen);
}

// A force on a free joint acts like the same wrench given as a body force (world force at the
// centre of mass, then torque), wherever the body frame and centre of mass sit.
TEST(SolverMuJoCoRun, FreeJointForcesActAsBodyWrenches) {
  BodySpec body;
  body.com = rz::vec3f(0.1f, -0.05f, 0.02f);
  body.inertia = diag3(0.02f, 0.03f, 0.04f);
  const rz::quatf tilt = rz::quat_from_axis_angle(rz::normalize(rz::vec3f(1, 2, 3)), 0.7f);
  const Model m =
      make_model({body}, {joint(JointType::FREE).coords({0, 0, 1, tilt.x, tilt.y, tilt.z, tilt.w})},
                 {}, rz::vec3f());
  const std::vector<float> wrench = {0.5f, -1.0f, 2.0f, 0.3f, 0.2f, -0.4f};
  auto run = [&](bool as_joint_f) {
    SolverMuJoCo solver(m, cpu());
    State a = m.state(), b = m.state();
    Control control = m.control();
    for (int i = 0; i < 100; ++i) {
      if (as_joint_f) {
        control.joint_f.assign(std::span<const float>(wrench));
      } else {
        a.body_f.assign(std::vector<rz::spatial_vectorf>{
            rz::spatial_vectorf(wrench[0], wrench[1], wrench[2], wrench[3], wrench[4], wrench[5])});
      }
      solver.step(a, b, &control, nullptr, kDt);
      std::swap(a, b);
    }
    return a.joint_qd.numpy();
  };
  const std::vector<float> by_joint = run(true), by_body = run(false);
  ASSERT_EQ(by_joint.size(), 6u);
  for (size_t k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(by_joint[k], by_body[k]) << k;
  // The centre of mass accelerates at F / m (up to MuJoCo's discretisation of the spin, which
  // its origin-based coordinates couple in).
  EXPECT_NEAR(by_joint[2], 2.0 * 100 * kDt, 1e-3);
}

// Body accelerations and parent forces, through the observables record and the state's arrays.
TEST(SolverMuJoCoRun, BodyObservablesMatchClosedForms) {
  // A resting pendulum hangs straight down: no acceleration; the joint carries its weight.
  BodySpec bob;
  bob.mass = 2.0f;
  bob.com = rz::vec3f(0, 0, -1);
  const Model hanging = make_model({bob}, {joint(JointType::REVOLUTE).along({{0, 1, 0}})});
  SolverMuJoCo solver(hanging, cpu());
  ASSERT_TRUE(solver.supported_observables().count(SolverBase::ObservableKind::BODY_PARENT_F));
  SolverBase::Observables record = solver.observables(
      {SolverBase::ObservableKind::BODY_QDD, SolverBase::ObservableKind::BODY_PARENT_F});
  State a = hanging.state(), b = hanging.state();
  solver.step(a, b, nullptr, nullptr, kDt, &record);
  const auto qdd = rz::array<rz::spatial_vectorf>(record.values.at("body_qdd")).numpy()[0];
  const auto parent = rz::array<rz::spatial_vectorf>(record.values.at("body_parent_f")).numpy()[0];
  for (unsigned k = 0; k < 6; ++k) EXPECT_NEAR(qdd[k], 0.0f, 1e-4f) << k;
  EXPECT_NEAR(parent[2], 2.0f * 9.81f, 1e-3f);
  for (unsigned k : {0u, 1u, 3u, 4u, 5u}) EXPECT_NEAR(parent[k], 0.0f, 1e-3f) << k;

  // A free body falls at g; the state's own array is filled without a record.
  Model falling = make_model({BodySpec{}}, {joint(JointType::FREE).coords({0, 0, 5, 0, 0, 0, 1})});
  falling._requested_state_attributes.insert("body_qdd");
  SolverMuJoCo free_solver(falling, cpu());
  State c = falling.state(), d = falling.state();
  ASSERT_TRUE(d.body_qdd.has_device());
  free_solver.step(c, d, nullptr, nullptr, kDt);
  const auto fall = d.body_qdd.numpy()[0];
  EXPECT_NEAR(fall[2], -9.81f, 1e-4f);
  EXPECT_NEAR(fall[0], 0.0f, 1e-6f);
  // The staged step is mj_step: the trajectory equals a plain solver's bit for bit.
  Model plain_model =
      make_model({BodySpec{}}, {joint(JointType::FREE).coords({0, 0, 5, 0, 0, 0, 1})});
  SolverMuJoCo plain(plain_model, cpu());
  State e = plain_model.state(), f = plain_model.state();
  plain.step(e, f, nullptr, nullptr, kDt);
  EXPECT_EQ(f.joint_q.numpy(), d.joint_q.numpy());
}

// The generalized forces come back in the library's joint conventions: a body at rest under
// gravity is held by its weight, a free joint's at the centre of mass with no torque there, a
// ball joint's as the weight's moment about the pivot in the parent's axes.
TEST(SolverMuJoCoRun, GeneralizedForceObservablesFollowTheLibrarysJointConventions) {
  using Kind = SolverMuJoCo::ObservableKind;
  BodySpec body;
  body.mass = 1.5f;
  body.com = rz::vec3f(0.1f, -0.05f, 0.2f);
  body.inertia = diag3(0.02f, 0.03f, 0.04f);
  const rz::quatf tilt = rz::quat_from_axis_angle(rz::normalize(rz::vec3f(1, 2, 3)), 0.7f);
  const rz::transformf child_frame(rz::vec3f(0.0f, 0.0f, 0.1f),
                                   rz::quat_from_axis_angle(rz::vec3f(0, 0, 1), 0.9f));
  struct Case {
    const char* name;
    test::JointSpec joint;
  };
  const std::vector<Case> cases = {
      {"free", joint(JointType::FREE).coords({0, 0, 1, tilt.x, tilt.y, tilt.z, tilt.w})},
      {"ball",
       joint(JointType::BALL).child_frame(child_frame).coords({tilt.x, tilt.y, tilt.z, tilt.w})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = make_model({body}, {c.joint});
    SolverMuJoCo solver(m, cpu());
    ASSERT_TRUE(solver.supported_observables().count(Kind::QFRC_BIAS));
    SolverMuJoCo::Observables record(solver.observables({Kind::QFRC_BIAS}));
    EXPECT_FALSE(record.qfrc_actuator().has_device());  // only what was asked for
    State a = m.state(), b = m.state();
    solver.step(a, b, nullptr, nullptr, kDt, &record);
    const std::vector<float> bias = record.qfrc_bias().numpy();
    ASSERT_EQ(bias.size(), size_t(m.joint_dof_count));
    const rz::vec3f weight(0.0f, 0.0f, body.mass * 9.81f);
    const rz::transformf pose = b.body_q.numpy()[0];
    const rz::vec3f com = rz::transform_point(pose, body.com);
    const bool free = c.joint.type == JointType::FREE;
    const rz::vec3f torque = free ? rz::vec3f() : rz::cross(com, weight);
    if (!free) {
      ASSERT_GT(rz::length(torque), 0.1f);  // the pivot is not under the centre of mass
    }
    const size_t t0 = free ? 3 : 0;
    for (unsigned k = 0; k < t0; ++k) EXPECT_NEAR(bias[k], weight[k], 1e-4f) << k;
    for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(bias[t0 + k], torque[k], 1e-3f) << k;
  }
}

// Friction loss is the DOF friction rows of the constraint force: DOFs without friction read 0;
// hinge forces are MuJoCo's own values.
TEST(SolverMuJoCoRun, FrictionLossAndHingeForcesAreMuJoCosRows) {
  using Kind = SolverMuJoCo::ObservableKind;
  Model m = arm();
  m.joint_friction = values(std::vector<float>{0.0f, 0.4f, 0.0f});
  SolverMuJoCo solver(m, cpu());
  SolverMuJoCo::Observables record(solver.observables(
      {Kind::QFRC_FRICTIONLOSS, Kind::QFRC_CONSTRAINT, Kind::QFRC_BIAS, Kind::QFRC_ACTUATOR}));
  State a = m.state(), b = m.state();
  for (int i = 0; i < 20; ++i) {
    solver.step(a, b, nullptr, nullptr, kDt, &record);
    std::swap(a, b);
  }
  const mjData* data = solver.mj_data();
  const std::vector<float> friction = record.qfrc_frictionloss().numpy();
  const std::vector<float> constraint = record.qfrc_constraint().numpy();
  const std::vector<float> bias = record.qfrc_bias().numpy();
  const std::vector<float> actuator = record.qfrc_actuator().numpy();
  ASSERT_EQ(friction.size(), 3u);
  EXPECT_EQ(friction[0], 0.0f);
  EXPECT_EQ(friction[2], 0.0f);
  // Gravity drives the middle hinge against its friction: the row holds at most 0.4.
  EXPECT_GT(std::abs(friction[1]), 0.05f);
  EXPECT_LE(std::abs(friction[1]), 0.4f + 1e-5f);
  for (size_t d = 0; d < 3; ++d) {
    const int v = solver.mj_model()->jnt_dofadr[d];
    EXPECT_EQ(constraint[d], float(data->qfrc_constraint[v])) << d;
    EXPECT_EQ(bias[d], float(data->qfrc_bias[v])) << d;
    EXPECT_EQ(actuator[d], 0.0f) << d;
  }
  // No other constraint acts, so the friction rows are the whole constraint force.
  EXPECT_FLOAT_EQ(friction[1], constraint[1]);
  EXPECT_NE(bias[0], 0.0f);
}

// With an interval of N the input state is uploaded on steps 0, N, 2N, ...; between them MuJoCo
// goes on from its own data. An interval of 0 never uploads.
TEST(SolverMuJoCoRun, UpdateDataIntervalDecidesWhenTheInputIsUploaded) {
  for (int64_t interval : {int64_t(3), int64_t(0)}) {
    SCOPED_TRACE(interval);
    BodySpec bob;
    bob.com = rz::vec3f(0, 0, -1);
    const Model m =
        make_model({bob}, {joint(JointType::REVOLUTE).along({{0, 1, 0}}).coords({0.3f})});
    SolverMuJoCoOptions o = cpu();
    o.update_data_interval = interval;
    SolverMuJoCo solver(m, o);
    State in = m.state(), out = m.state();
    std::vector<bool> uploaded;
    for (int i = 0; i < 7; ++i) {
      in.joint_q.assign(std::vector<float>{1.0f + float(i)});
      in.joint_qd.assign(std::vector<float>{0.0f});
      const double before = solver.mj_data()->qpos[0];
      solver.step(in, out, nullptr, nullptr, kDt);
      // An upload starts the step from the input: the result lies near it.
      uploaded.push_back(std::abs(solver.mj_data()->qpos[0] - (1.0 + i)) < 1e-3 &&
                         std::abs(before - (1.0 + i)) > 1e-3);
    }
    const std::vector<bool> expected =
        interval == 3 ? std::vector<bool>{true, false, false, true, false, false, true}
                      : std::vector<bool>(7, false);
    EXPECT_EQ(uploaded, expected);
  }
}

// Many worlds, each started differently, step on the worker pool exactly as each world alone.
TEST(SolverMuJoCoRun, WorldsOnThePoolStepLikeEachWorldAlone) {
  constexpr int kWorlds = 16;
  ModelBuilder b;
  for (int w = 0; w < kWorlds; ++w) {
    b.begin_world();
    test::add_robot(b, test::cube_mesh());
    b.end_world();
  }
  test::add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  const Model worlds = b.finalize();
  ModelBuilder one_builder;
  test::add_robot(one_builder, test::cube_mesh());
  test::add_shape(one_builder, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  const Model one = one_builder.finalize();
  const std::vector<int32_t> coord_start = worlds.joint_coord_world_start.numpy();
  const std::vector<int32_t> dof_start = worlds.joint_dof_world_start.numpy();
  const size_t nq = size_t(one.joint_coord_count), nv = size_t(one.joint_dof_count);
  // World w starts w centimetres higher and spinning w/10 rad/s about z.
  State a = worlds.state(), a_next = worlds.state();
  std::vector<float> q = a.joint_q.numpy(), qd = a.joint_qd.numpy();
  for (int w = 0; w < kWorlds; ++w) {
    q[size_t(coord_start[size_t(w)]) + 2] += 0.01f * float(w);
    qd[size_t(dof_start[size_t(w)]) + 5] = 0.1f * float(w);
  }
  a.joint_q.assign(std::span<const float>(q));
  a.joint_qd.assign(std::span<const float>(qd));
  SolverMuJoCo many(worlds, cpu());
  // The compiled model is one world: its capacities (and every world's scratch) are one world's.
  {
    const SolverMuJoCo alone(one, cpu());
    EXPECT_EQ(many.mj_model()->njmax, alone.mj_model()->njmax);
    EXPECT_EQ(many.mj_model()->nconmax, alone.mj_model()->nconmax);
  }
  // Each world's generalized forces land in its own DOFs.
  const std::vector<SolverBase::ObservableKind> forces = {
      SolverMuJoCo::ObservableKind::QFRC_BIAS, SolverMuJoCo::ObservableKind::QFRC_CONSTRAINT};
  SolverMuJoCo::Observables many_forces(many.observables(forces));
  for (int i = 0; i < 150; ++i) {
    many.step(a, a_next, nullptr, nullptr, kDt, &many_forces);
    std::swap(a, a_next);
  }
  const std::vector<float> q_many = a.joint_q.numpy();
  const std::vector<float> bias_many = many_forces.qfrc_bias().numpy();
  const std::vector<float> constraint_many = many_forces.qfrc_constraint().numpy();
  for (int w = 0; w < kWorlds; ++w) {
    SolverMuJoCo single(one, cpu());
    SolverMuJoCo::Observables single_forces(single.observables(forces));
    State s = one.state(), s_next = one.state();
    const auto q0 = q.begin() + coord_start[size_t(w)];
    const auto qd0 = qd.begin() + dof_start[size_t(w)];
    s.joint_q.assign(std::vector<float>(q0, q0 + long(nq)));
    s.joint_qd.assign(std::vector<float>(qd0, qd0 + long(nv)));
    for (int i = 0; i < 150; ++i) {
      single.step(s, s_next, nullptr, nullptr, kDt, &single_forces);
      std::swap(s, s_next);
    }
    const std::vector<float> q_one = s.joint_q.numpy();
    for (size_t k = 0; k < nq; ++k) {
      ASSERT_EQ(q_many[size_t(coord_start[size_t(w)]) + k], q_one[k]) << "world " << w << " " << k;
    }
    const std::vector<float> bias_one = single_forces.qfrc_bias().numpy();
    const std::vector<float> constraint_one = single_forces.qfrc_constraint().numpy();
    for (size_t k = 0; k < nv; ++k) {
      const size_t d = size_t(dof_start[size_t(w)]) + k;
      ASSERT_EQ(bias_many[d], bias_one[k]) << "world " << w << " " << k;
      ASSERT_EQ(constraint_many[d], constraint_one[k]) << "world " << w << " " << k;
    }
  }
}

// Without the GPU port there are no overflow flags, and without MuJoCo's own contacts no contact
// forces: neither can be asked for, nor slipped in through a record made elsewhere.
TEST(SolverMuJoCoRun, ObservablesOnlyTheGpuPortFillsAreRefused) {
  const Model m = make_model({BodySpec{}}, {joint(JointType::FREE).coords({0, 0, 1, 0, 0, 0, 1})});
  SolverMuJoCoOptions own_contacts = cpu(), library_contacts = cpu();
  library_contacts.use_mujoco_contacts = false;
  const SolverBase::ObservableKind overflow = SolverBase::ObservableKind::OVERFLOW;
  const SolverBase::ObservableKind contact_f = SolverBase::ObservableKind::CONTACT_F;
  for (const auto& [options, refused] :
       {std::pair{own_contacts, std::vector{overflow}},
        std::pair{library_contacts, std::vector{overflow, contact_f}}}) {
    SolverMuJoCo solver(m, options);
    for (const SolverBase::ObservableKind& kind : refused) {
      SCOPED_TRACE(kind.value);
      EXPECT_FALSE(solver.supported_observables().count(kind));
      const std::string said = "SolverMuJoCo does not support observable '" + kind.value + "'";
      EXPECT_EQ(test::refusal([&] { solver.observables({kind}); }), said);
      SolverBase::Observables elsewhere;
      elsewhere.values[kind.value] = rz::zeros<int32_t>({1});
      State a = m.state(), b = m.state();
      EXPECT_EQ(test::refusal([&] { solver.step(a, b, nullptr, nullptr, kDt, &elsewhere); }), said);
    }
  }
}

// A ball of radius r, mass 1 whatever its size, on a free joint above the ground.
void add_ball(ModelBuilder& b, float r) {
  const int body =
      test::add_body(b, test::at(0.0f, 0.0f, 0.3f), 1.0f, test::diagonal(4e-3f, 4e-3f, 4e-3f));
  test::add_joint(b, JointType::FREE, -1, body);
  test::add_articulation(b, b.joint_count() - 1);
  test::add_shape(b, GeoType::SPHERE, body, rz::vec3f(r, 0.0f, 0.0f));
}

// Worlds whose balls differ in size each rest on their own ball, through a size update too,
// exactly as each world alone.
TEST(SolverMuJoCoRun, EachWorldRestsOnItsOwnBallSize) {
  const std::vector<float> radii = {0.05f, 0.1f, 0.05f};
  ModelBuilder b;
  for (float r : radii) {
    b.begin_world();
    add_ball(b, r);
    b.end_world();
  }
  test::add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  Model worlds = b.finalize();
  auto alone = [](float r) {
    ModelBuilder one;
    add_ball(one, r);
    test::add_shape(one, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
    return one.finalize();
  };
  SolverMuJoCo many(worlds, cpu());
  State a = worlds.state(), a_next = worlds.state();
  auto step = [](SolverMuJoCo& solver, State& s, State& next, int n) {
    for (int i = 0; i < n; ++i) {
      solver.step(s, next, nullptr, nullptr, kDt);
      std::swap(s, next);
    }
  };
  auto expect_alone = [&](const std::vector<float>& sizes, int steps) {
    const std::vector<float> q = a.joint_q.numpy();
    for (size_t w = 0; w < sizes.size(); ++w) {
      const Model one = alone(sizes[w]);
      SolverMuJoCo single(one, cpu());
      State s = one.state(), s_next = one.state();
      step(single, s, s_next, steps);
      const std::vector<float> q_one = s.joint_q.numpy();
      for (size_t k = 0; k < q_one.size(); ++k) ASSERT_EQ(q[7 * w + k], q_one[k]) << w << " " << k;
      EXPECT_NEAR(q[7 * w + 2], sizes[w], 2e-3f) << w;  // resting on its own ball
    }
  };
  step(many, a, a_next, 400);
  expect_alone(radii, 400);
  // World 0's ball grows to world 1's: the worlds' sizes follow the update.
  std::vector<rz::vec3f> scale = worlds.shape_scale.numpy();
  scale[0] = rz::vec3f(0.1f, 0.0f, 0.0f);
  worlds.shape_scale.assign(std::span<const rz::vec3f>(scale));
  many.notify_model_changed(uint32_t(ModelFlags::SHAPE_PROPERTIES));
  many.reset(worlds.state());
  a = worlds.state();
  step(many, a, a_next, 400);
  expect_alone({0.1f, 0.1f, 0.05f}, 400);
}

// Worlds whose balls differ in contact gains and friction each move as that world alone, also
// after a gain update; the softer contact lets its ball sink deeper.
TEST(SolverMuJoCoRun, EachWorldTouchesWithItsOwnMaterial) {
  struct Material {
    double ke, kd, mu;
  };
  auto add_world = [](ModelBuilder& b, const Material& mat) {
    b.default_shape_cfg.ke = mat.ke, b.default_shape_cfg.kd = mat.kd,
    b.default_shape_cfg.mu = mat.mu;
    add_ball(b, 0.1f);
  };
  auto finish = [](ModelBuilder& b) {
    b.default_shape_cfg = ShapeConfig{};
    test::add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
    return b.finalize();
  };
  const std::vector<Material> materials = {{2500, 100, 0.8}, {100, 20, 2.5}, {2500, 100, 0.8}};
  ModelBuilder b;
  for (const Material& mat : materials) {
    b.begin_world();
    add_world(b, mat);
    b.end_world();
  }
  Model worlds = finish(b);
  // Every ball starts rolling sideways, so friction shows.
  auto start = [](const Model& m) {
    State s = m.state();
    std::vector<float> qd = s.joint_qd.numpy();
    for (size_t k = 0; k < qd.size(); k += 6) qd[k] = 0.5f;
    s.joint_qd.assign(std::span<const float>(qd));
    return s;
  };
  auto run = [](SolverMuJoCo& solver, State s, int n) {
    State next = s;
    for (int i = 0; i < n; ++i) {
      solver.step(s, next, nullptr, nullptr, kDt);
      std::swap(s, next);
    }
    return s.joint_q.numpy();
  };
  auto expect_alone = [&](SolverMuJoCo& many, const std::vector<Material>& mats) {
    const std::vector<float> q = run(many, start(worlds), 300);
    for (size_t w = 0; w < mats.size(); ++w) {
      ModelBuilder one_b;
      add_world(one_b, mats[w]);
      const Model one = finish(one_b);
      SolverMuJoCo single(one, cpu());
      const auto from = q.begin() + std::ptrdiff_t(7 * w);
      EXPECT_EQ(std::vector<float>(from, from + 7), run(single, start(one), 300)) << w;
    }
    return q;
  };
  SolverMuJoCo many(worlds, cpu());
  const std::vector<float> q = expect_alone(many, materials);
  EXPECT_LT(q[7 + 2], q[2] - 1e-3f) << "world 1's softer contact lets its ball sink deeper";
  // World 2's ball takes world 1's gains.
  std::vector<float> ke = worlds.shape_material_ke.numpy(), kd = worlds.shape_material_kd.numpy();
  ke[2] = 100.0f, kd[2] = 20.0f;
  worlds.shape_material_ke.assign(std::span<const float>(ke));
  worlds.shape_material_kd.assign(std::span<const float>(kd));
  many.notify_model_changed(uint32_t(ModelFlags::SHAPE_PROPERTIES));
  expect_alone(many, {materials[0], materials[1], {100, 20, 0.8}});
}

// Separate worlds must hold the same entities: the first difference is worded, in a fixed order.
TEST(SolverMuJoCoRun, SeparateWorldsMustBeAlike) {
  auto two_worlds = [] {
    ModelBuilder b;
    for (int w = 0; w < 2; ++w) {
      b.begin_world();
      test::add_robot(b, test::cube_mesh());
      b.end_world();
    }
    return b.finalize();
  };
  // Robot: 12 bodies and 12 joints per world (free, 8 hinges, ball, slider, D6).
  auto set = [](rz::array<rz::int32>& a, size_t i, int32_t v) {
    std::vector<int32_t> h = a.numpy();
    h[i] = v;
    a.assign(std::span<const int32_t>(h));
  };
  struct Refusal {
    const char* what;
    std::function<void(Model&)> edit;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"no world", [](Model& m) { m.world_count = 0; },
       "SolverMuJoCo with separate_worlds=True requires at least one world (world_count >= 1). "
       "Found world_count=0 (all entities in global world -1)."},
      {"global bodies",
       [&](Model& m) {
         m.body_label[13] = "ground";
         for (size_t b : {13, 14, 20, 21}) set(m.body_world, b, -1);
       },
       "Global world (-1) cannot contain bodies. Found 4 body(ies) with world == -1: ['ground', "
       "'" +
           two_worlds().body_label[14] + "', '" + two_worlds().body_label[20] + "']"},
      {"global mimic constraint",
       [](Model& m) {
         m.constraint_mimic_count = 1;
         m.constraint_mimic_world = values(std::vector<int32_t>{-1});
       },
       "Global world (-1) cannot contain mimic constraints. Found 1 constraint(s) with world == "
       "-1"},
      {"body counts", [&](Model& m) { set(m.body_world, 23, 0); },
       "SolverMuJoCo requires homogeneous worlds. World 0 has 13 bodies, but world 1 has 11."},
      {"joint types", [&](Model& m) { set(m.joint_type, 12 + 9, int32_t(JointType::REVOLUTE)); },
       "SolverMuJoCo requires homogeneous worlds. Joint types mismatch at position 9: world 0 has "
       "type 2, but other worlds have types [1]."},
      {"joint DOF counts", [&](Model& m) { set(m.joint_dof_dim, 2 * (12 + 11), 2); },
       "SolverMuJoCo requires homogeneous worlds. Joint DOF counts mismatch at position 11: world "
       "0 has [1, 2] (linear, angular) DOFs, but other worlds have [[2, 2]]."},
      {"joint parents", [&](Model& m) { set(m.joint_parent, 12 + 2, 12 + 3); },
       "SolverMuJoCo requires matching joint_parent: world 1, joint 2 references body 3, "
       "expected 1."},
      {"mimic references",
       [&](Model& m) {
         set(m.joint_mimic_joint, 3, 2);
         set(m.joint_mimic_joint, 12 + 3, 12 + 4);
       },
       "SolverMuJoCo requires homogeneous worlds. Mimic reference mismatch at joint position 3: "
       "world 0 references 2, but other worlds reference [4]."},
  };
  const Model alike = two_worlds();
  EXPECT_NO_THROW(SolverMuJoCo::validate_model_for_separate_worlds(alike));
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Model m = two_worlds();
    r.edit(m);
    try {
      SolverMuJoCo::validate_model_for_separate_worlds(m);
      ADD_FAILURE() << "accepted";
    } catch (const rz::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // The global checks hold for one world too; the comparisons between worlds need two.
  ModelBuilder one;
  one.begin_world();
  test::add_robot(one, test::cube_mesh());
  one.end_world();
  Model single = one.finalize();
  set(single.joint_type, 9, int32_t(JointType::REVOLUTE));
  EXPECT_NO_THROW(SolverMuJoCo::validate_model_for_separate_worlds(single));
  single.body_world.assign(std::vector<int32_t>(size_t(single.body_count), -1));
  EXPECT_THROW(SolverMuJoCo::validate_model_for_separate_worlds(single), rz::InvalidValue);
}

// A box on a free joint resting on the ground, carrying a driven, limited, damped hinged link.
Model driven_box() {
  BodySpec box, link;
  box.inertia = diag3(0.02f, 0.03f, 0.04f);
  link.mass = 0.5f;
  link.com = rz::vec3f(0.2f, 0, 0);
  link.inertia = diag3(1e-3f, 5e-3f, 5e-3f);
  Model m = make_model(
      {box, link},
      {joint(JointType::FREE).coords({0, 0, 0.1f, 0, 0, 0, 1}),
       joint(JointType::REVOLUTE).child_of(0).at(translate(0.1f, 0, 0.1f)).along({{0, 1, 0}})});
  m.joint_target_ke.assign(std::vector<float>(7, 0.0f));
  std::vector<float> ke(7, 0.0f), kd(7, 0.0f), lower(7, -1e6f), upper(7, 1e6f);
  ke[6] = 20.0f, kd[6] = 1.0f, lower[6] = -0.5f, upper[6] = 0.8f;
  m.joint_target_ke = values(ke);
  m.joint_target_kd = values(kd);
  m.joint_limit_lower = values(lower);
  m.joint_limit_upper = values(upper);
  m.joint_friction = values(std::vector<float>(7, 0.0f));
  m.joint_effort_limit = values(std::vector<float>(7, 0.0f));
  m.joint_stiffness = values(std::vector<float>(7, 0.0f));
  m.joint_armature = values(std::vector<float>(7, 0.0f));
  m.joint_damping = values(std::vector<float>(7, 0.0f));
  const int n = 2;
  m.shape_count = n;
  m.shape_type = values(std::vector<int32_t>{int32_t(GeoType::BOX), int32_t(GeoType::PLANE)});
  m.shape_body = values(std::vector<int32_t>{0, -1});
  const int32_t collide = int32_t(ShapeFlags::COLLIDE_SHAPES) | int32_t(ShapeFlags::VISIBLE);
  m.shape_flags = values(std::vector<int32_t>(n, collide));
  m.shape_scale = values(std::vector<rz::vec3f>{rz::vec3f(0.1f, 0.1f, 0.1f), rz::vec3f()});
  m.shape_transform = values(std::vector<rz::transformf>(n));
  m.shape_material_mu = values(std::vector<float>(n, 0.8f));
  m.shape_material_mu_torsional = values(std::vector<float>(n, 0.0f));
  m.shape_material_mu_rolling = values(std::vector<float>(n, 0.0f));
  m.shape_world = values(std::vector<int32_t>(n, 0));
  m.shape_collision_group = values(std::vector<int32_t>(n, 1));
  m.shape_margin = values(std::vector<float>(n, 0.0f));
  return m;
}

// 60 steps toward a hinge target of 1.2 with a sideways push on the box.
std::vector<float> drive(SolverMuJoCo& solver, const Model& m) {
  State a = m.state(), b = m.state();
  Control control = m.control();
  std::vector<float> target(8, 0.0f);  // one per coordinate: the hinge is coordinate 7
  target[7] = 1.2f;
  control.joint_target_q = values(target);
  std::vector<float> push(7, 0.0f);
  push[0] = 3.0f;
  control.joint_f = values(push);
  solver.reset(a);
  for (int i = 0; i < 60; ++i) {
    solver.step(a, b, &control, nullptr, kDt);
    std::swap(a, b);
  }
  std::vector<float> out = a.joint_q.numpy();
  for (float v : a.joint_qd.numpy()) out.push_back(v);
  return out;
}

// A state carrying "mujoco:qfrc_actuator" gets the actuator forces with or without a record; with
// one, both hold the same values.
TEST(SolverMuJoCoRun, StateActuatorForceOutputFollowsTheRecord) {
  Model m = driven_box();
  m.set_custom_attribute("mujoco:qfrc_actuator", rz::zeros<float>({7}),
                         AttributeFrequency::JOINT_DOF, AttributeAssignment::STATE);
  SolverMuJoCo solver(m, cpu());
  Control control = m.control();
  std::vector<float> target(8, 0.0f);
  target[7] = 1.2f;
  control.joint_target_q = values(target);
  const int hinge = solver.mj_model()->jnt_dofadr[1];
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record);
    SolverMuJoCo::Observables record(
        solver.observables({SolverMuJoCo::ObservableKind::QFRC_ACTUATOR}));
    State a = m.state(), b = m.state();
    solver.reset(a);
    solver.step(a, b, &control, nullptr, kDt, with_record ? &record : nullptr);
    const std::vector<float> own = rz::array<float>(b.custom.at("mujoco:qfrc_actuator")).numpy();
    EXPECT_EQ(own[6], float(solver.mj_data()->qfrc_actuator[hinge]));
    EXPECT_GT(own[6], 1.0f);  // the drive pulls toward 1.2
    const std::vector<float> observed = record.qfrc_actuator().numpy();
    EXPECT_EQ(observed, with_record ? own : std::vector<float>(7, 0.0f));
  }
}

// Every model update: the solver changed in place steps like a solver built from the changed
// model (the update reached the next step and nothing else moved), and unlike the unchanged one.
TEST(SolverMuJoCoRun, ModelUpdatesStepLikeARebuiltSolver) {
  struct Update {
    const char* what;
    ModelFlags flag;
    std::function<void(Model&)> edit;
  };
  auto set_dof = [](rz::array<float>& a, size_t i, float v) {
    std::vector<float> h = a.numpy();
    h[i] = v;
    a.assign(std::span<const float>(h));
  };
  const std::vector<Update> updates = {
      {"box mass", ModelFlags::BODY_INERTIAL_PROPERTIES,
       [](Model& m) {
         m.body_mass.assign(std::vector<float>{3.0f, 0.5f});
       }},
      {"link centre of mass", ModelFlags::BODY_INERTIAL_PROPERTIES,
       [](Model& m) {
         m.body_com.assign(std::vector<rz::vec3f>{rz::vec3f(), rz::vec3f(0.3f, 0.0f, 0.05f)});
       }},
      {"box inertia", ModelFlags::BODY_INERTIAL_PROPERTIES,
       [](Model& m) {
         m.body_inertia.assign(
             std::vector<rz::mat33f>{diag3(0.12f, 0.05f, 0.1f), diag3(1e-3f, 5e-3f, 5e-3f)});
       }},
      {"armature", ModelFlags::JOINT_DOF_INERTIAL_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_armature, 6, 0.05f); }},
      {"damping", ModelFlags::JOINT_DOF_FORCE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_damping, 6, 2.0f); }},
      {"friction loss", ModelFlags::JOINT_DOF_FORCE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_friction, 6, 0.5f); }},
      {"stiffness", ModelFlags::JOINT_DOF_FORCE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_stiffness, 6, 5.0f); }},
      {"target gain", ModelFlags::JOINT_DOF_FORCE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_target_ke, 6, 60.0f); }},
      {"target damping", ModelFlags::JOINT_DOF_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_target_kd, 6, 4.0f); }},
      {"effort limit", ModelFlags::JOINT_DOF_FORCE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_effort_limit, 6, 1.0f); }},
      {"upper limit", ModelFlags::JOINT_REFERENCE_POSE_PROPERTIES,
       [&](Model& m) { set_dof(m.joint_limit_upper, 6, 0.3f); }},
      {"limits held at one value", ModelFlags::JOINT_REFERENCE_POSE_PROPERTIES,
       [&](Model& m) {
         set_dof(m.joint_limit_lower, 6, 0.2f);
         set_dof(m.joint_limit_upper, 6, 0.2f);
       }},
      {"limits removed", ModelFlags::JOINT_DOF_PROPERTIES,
       [&](Model& m) {
         set_dof(m.joint_limit_lower, 6, -1e6f);
         set_dof(m.joint_limit_upper, 6, 1e6f);
       }},
      {"friction", ModelFlags::SHAPE_PROPERTIES,
       [](Model& m) {
         m.shape_material_mu.assign(std::vector<float>{0.05f, 0.05f});
       }},
      {"contact margin", ModelFlags::SHAPE_PROPERTIES,
       [](Model& m) {
         m.shape_margin.assign(std::vector<float>{0.02f, 0.0f});
       }},
      {"box size", ModelFlags::SHAPE_PROPERTIES,
       [](Model& m) {
         m.shape_scale.assign(std::vector<rz::vec3f>{rz::vec3f(0.15f, 0.1f, 0.12f), rz::vec3f()});
       }},
      {"box pose in its body", ModelFlags::SHAPE_PROPERTIES,
       [](Model& m) {
         m.shape_transform.assign(std::vector<rz::transformf>{
             rz::transformf(rz::vec3f(0.02f, 0.0f, -0.03f),
                            rz::quat_from_axis_angle(rz::vec3f(0, 1, 0), 0.3f)),
             rz::transformf()});
       }},
      {"gravity", ModelFlags::MODEL_PROPERTIES,
       [](Model& m) { m.gravity.assign(std::vector<rz::vec3f>{rz::vec3f(1.0f, 0.0f, -4.0f)}); }},
      {"gravity compensation", ModelFlags::BODY_INERTIAL_PROPERTIES,
       [](Model& m) {
         m.set_custom_attribute("mujoco:gravcomp", values(std::vector<float>{0.0f, 1.0f}),
                                AttributeFrequency::BODY);
       }},
  };
  // Crossed limits are refused as the conversion refuses them.
  {
    Model m = driven_box();
    SolverMuJoCo solver(m, cpu());
    set_dof(m.joint_limit_lower, 6, 0.5f);
    set_dof(m.joint_limit_upper, 6, 0.1f);
    EXPECT_THROW(solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_PROPERTIES)),
                 MuJoCoConversionError);
  }
  Model unchanged_model = driven_box();
  unchanged_model.set_custom_attribute("mujoco:gravcomp", values(std::vector<float>{0.0f, 0.0f}),
                                       AttributeFrequency::BODY);
  SolverMuJoCo unchanged(unchanged_model, cpu());
  const std::vector<float> before = drive(unchanged, unchanged_model);
  for (const Update& u : updates) {
    SCOPED_TRACE(u.what);
    Model m = driven_box();
    m.set_custom_attribute("mujoco:gravcomp", values(std::vector<float>{0.0f, 0.0f}),
                           AttributeFrequency::BODY);
    SolverMuJoCo updated(m, cpu());
    drive(updated, m);  // stepped before the change: warm starts must not matter
    u.edit(m);
    updated.notify_model_changed(uint32_t(u.flag));
    SolverMuJoCo rebuilt(m, cpu());
    const std::vector<float> after = drive(updated, m), expected = drive(rebuilt, m);
    ASSERT_EQ(after.size(), expected.size());
    float change = 0.0f;
    for (size_t k = 0; k < after.size(); ++k) {
      EXPECT_NEAR(after[k], expected[k], 1e-4f * (1.0f + std::abs(expected[k]))) << k;
      change = std::max(change, std::abs(after[k] - before[k]));
    }
    EXPECT_GT(change, 1e-3f) << "the update changed nothing in the step";
    // The fields of the compiled model that no update derives differently stay the compiler's.
    const mjModel* x = updated.mj_model();
    const mjModel* y = rebuilt.mj_model();
    auto near_all = [](const mjtNum* a, const mjtNum* b, int n, const char* field) {
      for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-6 * (1.0 + std::abs(b[i]))) << field << "[" << i << "]";
      }
    };
    near_all(x->body_mass, y->body_mass, x->nbody, "body_mass");
    near_all(x->body_ipos, y->body_ipos, 3 * x->nbody, "body_ipos");
    near_all(x->dof_armature, y->dof_armature, x->nv, "dof_armature");
    near_all(x->dof_damping, y->dof_damping, x->nv, "dof_damping");
    near_all(x->dof_frictionloss, y->dof_frictionloss, x->nv, "dof_frictionloss");
    near_all(x->jnt_stiffness, y->jnt_stiffness, x->njnt, "jnt_stiffness");
    near_all(x->jnt_range, y->jnt_range, 2 * x->njnt, "jnt_range");
    near_all(x->actuator_gainprm, y->actuator_gainprm, mjNGAIN * x->nu, "actuator_gainprm");
    near_all(x->actuator_biasprm, y->actuator_biasprm, mjNBIAS * x->nu, "actuator_biasprm");
    near_all(x->actuator_forcerange, y->actuator_forcerange, 2 * x->nu, "actuator_forcerange");
    near_all(x->geom_friction, y->geom_friction, 3 * x->ngeom, "geom_friction");
    near_all(x->geom_margin, y->geom_margin, x->ngeom, "geom_margin");
    near_all(x->geom_size, y->geom_size, 3 * x->ngeom, "geom_size");
    near_all(x->geom_pos, y->geom_pos, 3 * x->ngeom, "geom_pos");
    near_all(x->geom_quat, y->geom_quat, 4 * x->ngeom, "geom_quat");
    near_all(x->geom_rbound, y->geom_rbound, x->ngeom, "geom_rbound");
    for (int g = 0; g < x->ngeom; ++g) EXPECT_EQ(x->geom_sameframe[g], y->geom_sameframe[g]) << g;
    near_all(x->opt.gravity, y->opt.gravity, 3, "gravity");
    near_all(x->dof_invweight0, y->dof_invweight0, x->nv, "dof_invweight0");
    for (int j = 0; j < x->njnt; ++j) EXPECT_EQ(x->jnt_limited[j], y->jnt_limited[j]) << j;
    for (int a = 0; a < x->nu; ++a) {
      EXPECT_EQ(x->actuator_forcelimited[a], y->actuator_forcelimited[a]) << a;
    }
  }
}

TEST(SolverMuJoCoRun, SleepPoliciesEnableFlagsAndAnglesParse) {
  EXPECT_EQ(SolverMuJoCo::parse_sleep_policy("mjSLEEP_AUTO_NEVER"), 3);
  EXPECT_EQ(SolverMuJoCo::parse_sleep_policy("SleepPolicy.AUTO"), 0);
  EXPECT_EQ(SolverMuJoCo::parse_sleep_policy(" Init "), 5);
  EXPECT_TRUE(SolverMuJoCo::parse_enable_disable("1"));
  try {
    SolverMuJoCo::parse_enable_disable("1.0");
    ADD_FAILURE() << "1.0 accepted";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Expected enable or disable, got '1.0'.");
  }
  EXPECT_NEAR(SolverMuJoCo::angle_value_transformer("90", "hinge", true), M_PI / 2, 1e-6);
  EXPECT_FLOAT_EQ(SolverMuJoCo::angle_value_transformer("90", "slide", true), 90.0f);
  EXPECT_FLOAT_EQ(SolverMuJoCo::angle_value_transformer("90", "ball", false), 90.0f);
}

// Warnings the library emits while alive.
struct WarningLog {
  WarningLog() {
    set_warning_sink(
        [this](WarningCategory, const std::string& message, int) { messages.push_back(message); });
  }
  ~WarningLog() { set_warning_sink(nullptr); }
  bool has(const std::string& part) const {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  }
  std::vector<std::string> messages;
};

// A floor of resting boxes: without requested capacities every contact and all of its rows fit,
// for the cone and contact dimension in use; capacities given are kept, and a contact buffer
// that runs full says so while stepping.
TEST(SolverMuJoCoRun, ManyContactsFitTheDefaultCapacities) {
  auto floor_of_boxes = [](int condim) {
    std::string xml = "<mujoco><worldbody><geom type=\"plane\" size=\"5 5 0.1\"/>";
    // Towers of two, the upper box turned so that the boxes meet in up to eight points.
    for (int i = 0; i < 20; ++i) {
      xml += "<body pos=\"" + std::to_string(0.3 * (i / 2 % 5)) + " " +
             std::to_string(0.3 * (i / 10)) + " " + (i % 2 ? "0.3\" euler=\"0 0 45" : "0.1") +
             "\"><freejoint/><geom type=\"box\" size=\"0.1 0.1 0.1\" condim=\"" +
             std::to_string(condim) + "\"/></body>";
    }
    ModelBuilder b;
    SolverMuJoCo::register_custom_attributes(b);
    b.add_mjcf(xml + "</worldbody></mujoco>");
    return b.finalize();
  };
  auto settle = [](const Model& m, SolverMuJoCo& solver) {
    State a = m.state(), b = m.state();
    for (int i = 0; i < 100; ++i) {
      solver.step(a, b, nullptr, nullptr, kDt);
      std::swap(a, b);
    }
  };
  struct Case {
    const char* cone;
    int condim;
  };
  for (const Case& c : {Case{"pyramidal", 3}, Case{"pyramidal", 6}, Case{"elliptic", 6}}) {
    SCOPED_TRACE(std::string(c.cone) + " " + std::to_string(c.condim));
    const Model m = floor_of_boxes(c.condim);
    SolverMuJoCoOptions o = cpu();
    o.cone = c.cone;
    SolverMuJoCo solver(m, o);
    settle(m, solver);
    EXPECT_GE(solver.mj_data()->ncon, 80);
    EXPECT_EQ(solver.mj_data()->warning[mjWARN_CONTACTFULL].number, 0);
    EXPECT_EQ(solver.mj_data()->warning[mjWARN_CNSTRFULL].number, 0);
  }
  const Model m = floor_of_boxes(3);
  SolverMuJoCoOptions small = cpu();
  small.nconmax = 10;
  small.njmax = 60;
  SolverMuJoCo solver(m, small);
  EXPECT_EQ(solver.mj_model()->nconmax, 10);
  EXPECT_EQ(solver.mj_model()->njmax, 60);
  WarningLog log;
  settle(m, solver);
  EXPECT_TRUE(log.has("contact buffer is full")) << ::testing::PrintToString(log.messages);
}

// What MuJoCo 2.2.2 lacks is worded in the conversion's warnings of the model that asks for it,
// and MuJoCo runs without it: an actuator 2.2.2 has no form for is left out, the rest is kept.
TEST(SolverMuJoCoRun, EachMuJoCoLossIsWordedWhereTheModelAsksForIt) {
  auto options = [](std::function<void(SolverMuJoCoOptions&)> set) {
    SolverMuJoCoOptions o = cpu();
    set(o);
    return o;
  };
  const char* kTwoHinges = R"(<mujoco><worldbody>
    <body name="a"><joint name="ja" axis="0 1 0"/><geom name="ga" size="0.1" mass="1"/>
      <body name="b" pos="0.3 0 0"><joint name="jb" axis="0 1 0"/><geom name="gb" size="0.1" mass="1"/></body>
    </body></worldbody>%s</mujoco>)";
  struct Case {
    const char* what;
    std::string extra;  // MJCF after the world body
    SolverMuJoCoOptions options;
    const char* loss;
    int actuators;  // MuJoCo actuators kept
  };
  const std::vector<Case> cases = {
      {"implicitfast", "", options([](auto& o) { o.integrator = "implicitfast"; }),
       "has no implicitfast integrator; SolverMuJoCo uses implicit instead", 0},
      {"ls_iterations", "", options([](auto& o) { o.ls_iterations = 20; }),
       "has no option ls_iterations", 0},
      {"ls_tolerance", "", options([](auto& o) { o.ls_tolerance = 1e-3; }),
       "has no option ls_tolerance", 0},
      {"ccd_iterations", "", options([](auto& o) { o.ccd_iterations = 30; }),
       "has no option ccd_iterations", 0},
      {"ccd_tolerance", "", options([](auto& o) { o.ccd_tolerance = 1e-6; }),
       "has no option ccd_tolerance", 0},
      {"sdf_initpoints", "", options([](auto& o) { o.sdf_initpoints = 8; }),
       "has no option sdf_initpoints", 0},
      {"njmax_nnz", "", options([](auto& o) { o.njmax_nnz = 1000; }), "has no njmax_nnz capacity",
       0},
      {"dcmotor",
       R"(<actuator><general joint="ja" gaintype="dcmotor"/><motor joint="jb"/></actuator>)", cpu(),
       "has no dcmotor actuators; SolverMuJoCo leaves out MuJoCo actuator", 1},
      {"actuator armature", R"(<actuator><general joint="ja" armature="0.1"/></actuator>)", cpu(),
       "has no actuator armature or damping", 1},
      {"filterexact",
       R"(<actuator><general joint="ja" dyntype="filterexact" dynprm="0.1"/></actuator>)", cpu(),
       "has no filterexact dynamics", 1},
      {"tendon armature",
       R"(<tendon><fixed name="t" armature="0.1"><joint joint="ja" coef="1"/></fixed></tendon>)",
       cpu(), "has no tendon armature", 0},
      {"pair solreffriction",
       R"(<contact><pair geom1="ga" geom2="gb" solreffriction="0.05 1"/></contact>)", cpu(),
       "contact pairs have no solreffriction", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char xml[2000];
    std::snprintf(xml, sizeof(xml), kTwoHinges, c.extra.c_str());
    ModelBuilder b;
    SolverMuJoCo::register_custom_attributes(b);
    b.add_mjcf(std::string(xml));
    const Model m = b.finalize();
    SolverMuJoCo solver(m, c.options);
    const std::vector<std::string>& said = solver.conversion().warnings;
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& w) {
      return w.find(c.loss) != std::string::npos;
    })) << ::testing::PrintToString(said);
    EXPECT_EQ(solver.mj_model()->nu, c.actuators);
    State a = m.state(), s = m.state();
    solver.step(a, s, nullptr, nullptr, kDt);
    for (float q : s.joint_q.numpy()) EXPECT_TRUE(std::isfinite(q));
  }
  SolverMuJoCoOptions fast = cpu();
  fast.integrator = "implicitfast";
  ModelBuilder b;
  b.add_mjcf(std::string(
      R"(<mujoco><worldbody><body><joint/><geom size="0.1"/></body></worldbody></mujoco>)"));
  const Model m = b.finalize();
  WarningLog log;
  SolverMuJoCo first(m, fast), second(m, fast);
  EXPECT_EQ(first.mj_model()->opt.integrator, mjINT_IMPLICIT);
  EXPECT_LE(std::count_if(
                log.messages.begin(), log.messages.end(),
                [](const std::string& w) { return w.find("implicitfast") != std::string::npos; }),
            1);
}

// Compensation routed through the actuators (actuatorgravcomp) does not exist in 2.2.2: the arm
// is still held, through the applied forces, and the loss is worded.
TEST(SolverMuJoCoRun, ActuatorGravityCompensationIsWordedAndStillHolds) {
  Model m = arm();
  m.set_custom_attribute("mujoco:gravcomp", values(std::vector<float>{1.0f, 1.0f, 1.0f}),
                         AttributeFrequency::BODY);
  m.set_custom_attribute("mujoco:jnt_actgravcomp", rz::full<bool>({3}, true),
                         AttributeFrequency::JOINT_DOF);
  WarningLog log;
  SolverMuJoCo solver(m, cpu());
  EXPECT_TRUE(log.has("MuJoCo 2.2.2 has no actuatorgravcomp"))
      << ::testing::PrintToString(log.messages);
  State a = m.state(), b = m.state();
  for (int i = 0; i < 200; ++i) {
    solver.step(a, b, nullptr, nullptr, kDt);
    std::swap(a, b);
  }
  for (float q : a.joint_q.numpy()) EXPECT_NEAR(q, 0.0f, 1e-5f);
}

// A box resting on the ground: its contacts come back with MuJoCo's points and their wrenches
// carry its weight, through the observables record and (deprecated) update_contacts.
TEST(SolverMuJoCoRun, ContactWrenchesCarryTheRestingBoxsWeight) {
  BodySpec box;
  box.mass = 2.0f;
  box.inertia = diag3(0.01f, 0.01f, 0.01f);
  Model m = make_model({box}, {joint(JointType::FREE).coords({0, 0, 0.1f, 0, 0, 0, 1})});
  m.shape_count = 2;
  m.shape_type = values(std::vector<int32_t>{int32_t(GeoType::BOX), int32_t(GeoType::PLANE)});
  m.shape_body = values(std::vector<int32_t>{0, -1});
  const int32_t collide = int32_t(ShapeFlags::COLLIDE_SHAPES) | int32_t(ShapeFlags::VISIBLE);
  m.shape_flags = values(std::vector<int32_t>(2, collide));
  m.shape_scale = values(std::vector<rz::vec3f>{rz::vec3f(0.1f, 0.1f, 0.1f), rz::vec3f()});
  m.shape_transform = values(std::vector<rz::transformf>(2));
  m.shape_material_mu = values(std::vector<float>(2, 0.8f));
  m.shape_world = values(std::vector<int32_t>(2, 0));
  m.shape_collision_group = values(std::vector<int32_t>(2, 1));
  SolverMuJoCo solver(m, cpu());
  ASSERT_TRUE(solver.supported_observables().count(SolverBase::ObservableKind::CONTACT_F));
  State a = m.state(), b = m.state();
  for (int i = 0; i < 300; ++i) {
    solver.step(a, b, nullptr, nullptr, kDt);
    std::swap(a, b);
  }
  Contacts contacts(16, 0);
  SolverBase::Observables record = solver.observables({SolverBase::ObservableKind::CONTACT_F});
  EXPECT_THROW(solver.step(a, b, nullptr, nullptr, kDt, &record), rz::InvalidValue);
  record.contacts = &contacts;
  record.values["contact_f"] = rz::zeros<rz::spatial_vectorf>({16});
  solver.step(a, b, nullptr, nullptr, kDt, &record);
  const mjData* d = solver.mj_data();
  ASSERT_EQ(d->ncon, 4);
  ASSERT_EQ(contacts.rigid_contact_count.numpy()[0], 4);
  const auto forces = rz::array<rz::spatial_vectorf>(record.values.at("contact_f")).numpy();
  const auto shape0 = contacts.rigid_contact_shape0.numpy();
  const auto point0 = contacts.rigid_contact_point0.numpy();
  const auto point1 = contacts.rigid_contact_point1.numpy();
  const rz::transformf pose = b.body_q.numpy()[0];
  double weight = 0.0;
  for (int i = 0; i < 4; ++i) {
    const mjContact& k = d->contact[i];
    // Each side's point lies half the signed distance from MuJoCo's contact position.
    const bool box_first = shape0[size_t(i)] == 0;
    const rz::vec3f box_point = box_first ? point0[size_t(i)] : point1[size_t(i)];
    const rz::vec3f on_box = rz::transform_point(pose, box_point);
    const double side = box_first ? -0.5 : 0.5;
    for (unsigned a2 = 0; a2 < 3; ++a2) {
      EXPECT_NEAR(on_box[a2], k.pos[a2] + side * k.dist * k.frame[a2], 1e-5) << i;
    }
    // The wrench acts on the first shape.
    weight += (box_first ? 1.0 : -1.0) * forces[size_t(i)][2];
  }
  EXPECT_NEAR(weight, 2.0 * 9.81, 0.02 * 2.0 * 9.81);
  // The deprecated path gives the same wrenches and says so.
  Contacts with_force(16, 0, false, nullptr, {"force"});
  {
    WarningLog log;
    solver.update_contacts(with_force);
    EXPECT_TRUE(log.has("update_contacts() force export is deprecated"));
  }
  EXPECT_EQ(with_force.rigid_contact_force.numpy()[0][2], forces[0][2]);
  // A smaller buffer takes the first contacts and says how many were left out.
  Contacts small(3, 0);
  WarningLog log;
  solver.update_contacts(small);
  EXPECT_EQ(small.rigid_contact_count.numpy()[0], 3);
  EXPECT_TRUE(log.has("MuJoCo contact count (4) exceeds contact export capacity (3)"));
}

// A kinematic free root without mass is a MuJoCo mocap body: it stands where the input
// coordinates put it each step, and its coordinates pass through to the output unchanged.
TEST(SolverMuJoCoRun, KinematicRootsFollowTheInputCoordinates) {
  BodySpec platform, ball;
  platform.flags = int32_t(BodyFlags::KINEMATIC);
  platform.mass = 0.0f;
  Model m = make_model({platform, ball},
                       {joint(JointType::FREE).coords({0, 0, 0.5f, 0, 0, 0, 1}),
                        joint(JointType::FREE).coords({2, 0, 1, 0, 0, 0, 1})},
                       {1});
  // The platform stands alone, outside every articulation.
  m.joint_articulation = values(std::vector<int32_t>{-1, 0});
  SolverMuJoCo solver(m, cpu());
  ASSERT_EQ(solver.mj_model()->nmocap, 1);
  State in = m.state(), out = m.state();
  const rz::quatf turn = rz::quat_from_axis_angle(rz::vec3f(0, 0, 1), 0.3f);
  for (int i = 1; i <= 5; ++i) {
    std::vector<float> q = in.joint_q.numpy();
    q[0] = 0.1f * float(i);
    q[3] = turn.x, q[4] = turn.y, q[5] = turn.z, q[6] = turn.w;
    in.joint_q.assign(std::span<const float>(q));
    solver.step(in, out, nullptr, nullptr, kDt);
    EXPECT_DOUBLE_EQ(solver.mj_data()->mocap_pos[0], double(0.1f * float(i)));
    EXPECT_NEAR(solver.mj_data()->mocap_quat[0], turn.w, 1e-7);
    const std::vector<float> q_out = out.joint_q.numpy();
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(q_out[k], q[k]) << i << " " << k;
    // The dynamic ball falls meanwhile.
    EXPECT_LT(q_out[9], 1.0f);
    std::vector<float> next = q_out;
    in.joint_q.assign(std::span<const float>(next));
    in.joint_qd.assign(std::span<const float>(out.joint_qd.numpy()));
  }
}

// The reference configuration keeps free joints where they stand and zeroes the rest; the body
// poses there follow by forward kinematics into the caller's arrays.
TEST(SolverMuJoCoRun, ReferencePosesAndTheViewerRefusal) {
  BodySpec base, arm, head;
  const Model m = make_model(
      {base, arm, head},
      {joint(JointType::FREE).coords({1, 2, 3, 0, 0, 0.6f, 0.8f}),
       joint(JointType::REVOLUTE)
           .child_of(0)
           .at(translate(0.5f, 0, 0))
           .along({{0, 0, 1}})
           .coords({0.7f}),
       joint(JointType::BALL).child_of(1).at(translate(0, 0.5f, 0)).coords({0, 0.6f, 0, 0.8f})});
  rz::array<float> given = rz::zeros<float>({m.joint_coord_count});
  const rz::array<float> ref_q = SolverMuJoCo::build_ref_q(m, given);
  EXPECT_EQ(ref_q.data(), given.data());
  EXPECT_EQ(ref_q.numpy(), (std::vector<float>{1, 2, 3, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 1}));
  rz::array<rz::transformf> poses = rz::zeros<rz::transformf>({3});
  const auto out = SolverMuJoCo::compute_body_poses_at_qref(m, ref_q, {}, poses);
  EXPECT_EQ(out.data(), poses.data());
  const std::vector<rz::transformf> p = out.numpy();
  // The base turned about z by 2 atan(0.6 / 0.8): the arm's joint offset turns with it.
  const rz::vec3f arm_at = rz::quat_rotate(rz::quatf(0, 0, 0.6f, 0.8f), rz::vec3f(0.5f, 0, 0));
  for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(p[1].p[k], rz::vec3f(1, 2, 3)[k] + arm_at[k], 1e-6);
  SolverMuJoCo solver(m, cpu());
  EXPECT_THROW(solver.render_mujoco_viewer(), rz::NotSupported);
  solver.close_mujoco_viewer();  // nothing open: nothing to do
}

// Row `row` of the "mujoco:" attribute `name` set to `value`.
template <class T>
void set_row(AttributeNamespace& ns, const char* name, size_t row, const T& value) {
  rz::array<T> a(ns.get(name));
  std::vector<T> v = a.numpy();
  v[row] = value;
  a.assign(std::span<const T>(v));
}

// The file's own actuators take changed gears, gains and ranges in place, as a rebuilt solver
// compiles them, and leave the joint-target actuators alone.
TEST(SolverMuJoCoRun, CustomActuatorUpdatesMatchARebuiltSolver) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf(robot_file("humanoid.xml"));
  Model m = b.finalize();
  SolverMuJoCo updated(m, cpu());
  const MjcfConversion& c = updated.conversion();
  ASSERT_GT(updated.mj_model()->nu, 1);
  AttributeNamespace& ns = m.namespaces().at("mujoco");
  rz::spatial_vectorf gear0 = rz::array<rz::spatial_vectorf>(ns.get("actuator_gear")).numpy()[0];
  gear0[0] *= 3.0f;
  set_row<rz::spatial_vectorf>(ns, "actuator_gear", 0, gear0);
  set_row<rz::vec2f>(ns, "actuator_ctrlrange", 1, rz::vec2f(-0.25f, 0.5f));
  set_row<rz::int32>(ns, "actuator_has_ctrlrange", 1, 1);
  updated.notify_model_changed(uint32_t(ModelFlags::ACTUATOR_PROPERTIES));
  SolverMuJoCo rebuilt(m, cpu());
  const mjModel* x = updated.mj_model();
  const mjModel* y = rebuilt.mj_model();
  for (int k = 0; k < 6 * x->nu; ++k)
    EXPECT_NEAR(x->actuator_gear[k], y->actuator_gear[k], 1e-6) << k;
  for (int k = 0; k < 2 * x->nu; ++k) {
    EXPECT_NEAR(x->actuator_ctrlrange[k], y->actuator_ctrlrange[k], 1e-6) << k;
  }
  for (int k = 0; k < mjNGAIN * x->nu; ++k) {
    EXPECT_NEAR(x->actuator_gainprm[k], y->actuator_gainprm[k], 1e-6) << k;
  }
  const size_t first = size_t(std::find(c.mjc_actuator_to_rirura_actuator.begin(),
                                        c.mjc_actuator_to_rirura_actuator.end(), 0) -
                              c.mjc_actuator_to_rirura_actuator.begin());
  ASSERT_LT(first, size_t(x->nu));
  EXPECT_NEAR(x->actuator_gear[6 * first], double(gear0[0]), 1e-5);
  EXPECT_NEAR(x->dof_invweight0[0], y->dof_invweight0[0], 1e-9);
}

// Actuators with activation state written ahead of stateless ones (MuJoCo 3 takes any order,
// 2.2.2 only stateful ones last) still compile, and each library row keeps its own MuJoCo
// actuator for its control and its property updates.
TEST(SolverMuJoCoRun, StatefulActuatorsAheadOfStatelessOnesKeepTheirRows) {
  ModelBuilder b;
  b.add_mjcf(R"(<mujoco><worldbody>
    <body name="a"><joint name="ja" range="-1 1"/><geom size="0.1"/>
      <body name="b" pos="0 0 1"><joint name="jb"/><geom size="0.1"/></body></body></worldbody>
    <actuator><intvelocity joint="ja" kp="7" actrange="-1 1"/><motor joint="jb" gear="2"/>
      <cylinder joint="jb" area="3"/><general joint="ja" gainprm="5"/></actuator></mujoco>)");
  Model m = b.finalize();
  SolverMuJoCo solver(m, cpu());
  const mjModel* x = solver.mj_model();
  const MjcfConversion& c = solver.conversion();
  struct Row {
    int dyntype;
    const char* joint;
    double gain, gear;
  };
  const Row rows[] = {{mjDYN_INTEGRATOR, "ja", 7, 1},
                      {mjDYN_NONE, "jb", 1, 2},
                      {mjDYN_FILTER, "jb", 3, 1},
                      {mjDYN_NONE, "ja", 5, 1}};
  ASSERT_EQ(x->nu, 4);
  ASSERT_EQ(c.mjc_actuator_to_rirura_actuator.size(), 4u);
  State s0 = m.state(), s1 = m.state();
  Control control = m.control();
  const std::vector<float> direct = {0.25f, -0.5f, 0.75f, -1.0f};
  rz::array<float>(control.custom.at("mujoco:ctrl")).assign(std::span<const float>(direct));
  solver.step(s0, s1, &control, nullptr, kDt);
  std::vector<bool> seen(4, false);
  for (int a = 0; a < x->nu; ++a) {
    SCOPED_TRACE(a);
    ASSERT_EQ(c.mjc_actuator_ctrl_source[size_t(a)], kCtrlDirect);
    const size_t row = size_t(c.mjc_actuator_to_rirura_actuator[size_t(a)]);
    ASSERT_LT(row, 4u);
    EXPECT_EQ(size_t(c.mjc_actuator_to_rirura_idx[size_t(a)]), row);
    seen[row] = true;
    EXPECT_EQ(x->actuator_dyntype[a], rows[row].dyntype);
    EXPECT_EQ(x->actuator_trnid[2 * a], mj_name2id(x, mjOBJ_JOINT, rows[row].joint));
    EXPECT_NEAR(x->actuator_gainprm[mjNGAIN * a], rows[row].gain, 1e-6);
    EXPECT_NEAR(x->actuator_gear[6 * a], rows[row].gear, 1e-6);
    EXPECT_EQ(float(solver.mj_data()->ctrl[a]), direct[row]);
  }
  EXPECT_EQ(seen, std::vector<bool>(4, true));
  // A changed gear lands on the row's own actuator only.
  AttributeNamespace& ns = m.namespaces().at("mujoco");
  rz::spatial_vectorf gear = rz::array<rz::spatial_vectorf>(ns.get("actuator_gear")).numpy()[1];
  gear[0] = 9.0f;
  set_row<rz::spatial_vectorf>(ns, "actuator_gear", 1, gear);
  solver.notify_model_changed(uint32_t(ModelFlags::ACTUATOR_PROPERTIES));
  for (int a = 0; a < x->nu; ++a) {
    const size_t row = size_t(c.mjc_actuator_to_rirura_actuator[size_t(a)]);
    EXPECT_NEAR(x->actuator_gear[6 * a], row == 1 ? 9.0 : rows[row].gear, 1e-6) << a;
  }
}

// Tendon changes reach the compiled tendons as a rebuilt solver compiles them.
TEST(SolverMuJoCoRun, TendonUpdatesMatchARebuiltSolver) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf(robot_file("arm26.xml"));
  Model m = b.finalize();
  SolverMuJoCo updated(m, cpu());
  ASSERT_GT(updated.mj_model()->ntendon, 1);
  AttributeNamespace& ns = m.namespaces().at("mujoco");
  set_row<float>(ns, "tendon_stiffness", 1, 40.0f);
  set_row<float>(ns, "tendon_frictionloss", 1, 0.3f);
  set_row<rz::vec2f>(ns, "tendon_range", 1, rz::vec2f(0.1f, 0.4f));
  set_row<rz::int32>(ns, "tendon_limited", 1, 1);
  updated.notify_model_changed(uint32_t(ModelFlags::TENDON_PROPERTIES));
  SolverMuJoCo rebuilt(m, cpu());
  const mjModel* x = updated.mj_model();
  const mjModel* y = rebuilt.mj_model();
  for (int t = 0; t < x->ntendon; ++t) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(x->tendon_stiffness[t], y->tendon_stiffness[t], 1e-6);
    EXPECT_NEAR(x->tendon_frictionloss[t], y->tendon_frictionloss[t], 1e-6);
    EXPECT_NEAR(x->tendon_range[2 * t], y->tendon_range[2 * t], 1e-6);
    EXPECT_NEAR(x->tendon_range[2 * t + 1], y->tendon_range[2 * t + 1], 1e-6);
    EXPECT_EQ(x->tendon_limited[t], y->tendon_limited[t]);
    EXPECT_NEAR(x->tendon_invweight0[t], y->tendon_invweight0[t],
                1e-6 * (1 + y->tendon_invweight0[t]));
  }
  EXPECT_NEAR(x->tendon_stiffness[1], 40.0, 1e-6);
}

// Two hinged links, a third beside them and a free box, tied by a connect, a weld and a joint
// equality; a mimic constraint and a joint-level mimic relation come from the builder.
constexpr const char* kEqualityRobot = R"(<mujoco>
  <worldbody>
    <body name="a" pos="0 0 1">
      <joint name="ja" type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05"/>
      <body name="b" pos="0.5 0 0">
        <joint name="jb" type="hinge" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05"/>
      </body>
    </body>
    <body name="c" pos="0 0.3 1">
      <joint name="jc" type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05"/>
      <body name="e" pos="0.5 0 0">
        <joint name="je" type="hinge" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 0.5 0 0" size="0.05"/>
      </body>
    </body>
    <body name="d" pos="1.1 0 0.9" euler="0 0 30">
      <freejoint/>
      <geom type="box" size="0.1 0.1 0.1"/>
    </body>
  </worldbody>
  <equality>
    <connect body1="b" body2="d" anchor="0.5 0 0"/>
    <weld body1="e" body2="d" anchor="0.1 0 0" relpose="0.6 -0.3 0 1 0 0 0"/>
    <joint joint1="jc" joint2="ja" polycoef="0 1 0 0 0"/>
  </equality>
</mujoco>)";

Model equality_robot(const std::function<void(Model&)>& edit = {}) {
  const std::filesystem::path file =
      std::filesystem::path(testing::TempDir()) / "equality_robot.xml";
  {
    std::ofstream out(file);
    out << kEqualityRobot;
  }
  ModelBuilder b;
  b.add_mjcf(file.string());
  b.add_constraint_mimic(1, 3, 0.1f, 0.5f);  // jb follows je
  Model m = b.finalize();
  if (edit) edit(m);
  return m;
}

std::vector<float> fall(SolverMuJoCo& solver, const Model& m) {
  State a = m.state(), b = m.state();
  solver.reset(a);
  for (int i = 0; i < 80; ++i) {
    solver.step(a, b, nullptr, nullptr, kDt);
    std::swap(a, b);
  }
  return a.joint_q.numpy();
}

// Equality, mimic and connect changes reach the compiled equalities as a rebuilt solver
// compiles them (the second connect anchor included) and the next steps follow them.
TEST(SolverMuJoCoRun, EqualityUpdatesMatchARebuiltSolver) {
  struct Update {
    const char* what;
    std::function<void(Model&)> edit;
  };
  auto ns = [](Model& m) -> AttributeNamespace& { return m.namespaces().at("mujoco"); };
  auto clear_flag = [](const rz::array_base& a, size_t row) {
    rz::array<uint8_t> bytes(a.view(rz::dtype_of<uint8_t>()));
    std::vector<uint8_t> v = bytes.numpy();
    v[row] = 0;
    bytes.assign(std::span<const uint8_t>(v));
  };
  const std::vector<Update> updates = {
      {"connect anchor",
       [&](Model& m) {
         set_row<rz::vec3f>(ns(m), "equality_constraint_anchor", 0, {0.4f, 0.05f, 0.0f});
       }},
      {"weld relative pose",
       [&](Model& m) {
         set_row<rz::transformf>(
             ns(m), "equality_constraint_relpose", 1,
             rz::transformf(rz::vec3f(0.5f, -0.3f, 0.1f), rz::quatf(0, 0, 0.2f, 0.98f)));
       }},
      {"weld disabled", [&](Model& m) { clear_flag(ns(m).get("equality_constraint_enabled"), 1); }},
      {"joint coupling",
       [&](Model& m) {
         rz::vec_t<5, float> coef{};
         coef[0] = 0.3f, coef[1] = -1.0f;
         set_row<rz::vec_t<5, float>>(ns(m), "equality_constraint_polycoef", 2, coef);
       }},
      {"softness",
       [&](Model& m) {
         set_row<rz::vec2f>(ns(m), "equality_constraint_solref", 2, rz::vec2f(0.2f, 0.3f));
       }},
      {"mimic coefficients",
       [](Model& m) { m.constraint_mimic_coef1.assign(std::vector<float>{-0.8f}); }},
      {"mimic disabled", [&](Model& m) { clear_flag(m.constraint_mimic_enabled, 0); }},
  };
  Model unchanged_model = equality_robot();
  SolverMuJoCo unchanged(unchanged_model, cpu());
  ASSERT_EQ(unchanged.mj_model()->neq - int(unchanged.conversion().kinematic_weld_eq.size()), 4);
  const std::vector<float> before = fall(unchanged, unchanged_model);
  for (const Update& u : updates) {
    SCOPED_TRACE(u.what);
    Model m = equality_robot();
    SolverMuJoCo updated(m, cpu());
    fall(updated, m);
    u.edit(m);
    updated.notify_model_changed(uint32_t(ModelFlags::CONSTRAINT_PROPERTIES));
    SolverMuJoCo rebuilt(m, cpu());
    const mjModel* x = updated.mj_model();
    const mjModel* y = rebuilt.mj_model();
    for (int k = 0; k < mjNEQDATA * x->neq; ++k) {
      EXPECT_NEAR(x->eq_data[k], y->eq_data[k], 1e-5) << "eq_data[" << k << "]";
    }
    for (int k = 0; k < mjNREF * x->neq; ++k) EXPECT_NEAR(x->eq_solref[k], y->eq_solref[k], 1e-6);
    for (int k = 0; k < mjNIMP * x->neq; ++k) EXPECT_NEAR(x->eq_solimp[k], y->eq_solimp[k], 1e-6);
    for (int e = 0; e < x->neq; ++e) EXPECT_EQ(x->eq_active[e], y->eq_active[e]) << e;
    const std::vector<float> after = fall(updated, m), expected = fall(rebuilt, m);
    float change = 0.0f;
    for (size_t k = 0; k < after.size(); ++k) {
      EXPECT_NEAR(after[k], expected[k], 1e-4f * (1.0f + std::abs(expected[k]))) << k;
      change = std::max(change, std::abs(after[k] - before[k]));
    }
    EXPECT_GT(change, 1e-3f) << "the update changed nothing in the step";
  }
}

}  // namespace
}  // namespace rirura
