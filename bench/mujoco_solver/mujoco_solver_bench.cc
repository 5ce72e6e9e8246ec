// Wrapper overhead of SolverMuJoCo: steps per second of the solver (state written when changed,
// controls applied, mj_step, state and body poses read back) against raw mj_step on the same
// generated model, for a 21-DOF humanoid and the builder fixture's twelve-joint robot, both
// standing on a ground plane (target: overhead under 10 %); and 64 separate worlds of the robot
// on the machine's cores against 64 single-world steps.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mujoco_vfs.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/runtime.h"

namespace {

constexpr int kContactCapacity = 500;

using rirura::GeoType;
using rirura::JointType;
using rirura::test::add_body;
using rirura::test::add_joint;
using rirura::test::add_shape;
using rirura::test::at;
using rirura::test::diagonal;

// A torso on a free joint; legs of ball hip, knee and two-axis ankle; arms of ball shoulder and
// elbow; a hinged head: 6 + 2 * (3 + 1 + 2) + 2 * (3 + 1) + 1 = 27 DOFs.
rirura::Model humanoid() {
  rirura::ModelBuilder b;
  const rz::mat33f limb = diagonal(0.02f, 0.02f, 0.005f);
  const int torso = add_body(b, at(0, 0, 1.3f), 10.0f, diagonal(0.3f, 0.3f, 0.2f));
  const int first = add_joint(b, JointType::FREE, -1, torso);
  add_shape(b, GeoType::CAPSULE, torso, rz::vec3f(0.12f, 0.2f, 0.0f));
  for (float side : {-1.0f, 1.0f}) {
    const int thigh = add_body(b, at(0, 0.1f * side, 0.9f), 4.0f, limb);
    add_joint(b, JointType::BALL, torso, thigh);
    add_shape(b, GeoType::CAPSULE, thigh, rz::vec3f(0.06f, 0.18f, 0.0f));
    const int shin = add_body(b, at(0, 0.1f * side, 0.5f), 3.0f, limb);
    add_joint(b, JointType::REVOLUTE, thigh, shin);
    add_shape(b, GeoType::CAPSULE, shin, rz::vec3f(0.05f, 0.18f, 0.0f));
    const int foot = add_body(b, at(0.05f, 0.1f * side, 0.08f), 1.0f, limb);
    add_joint(b, JointType::D6, shin, foot, "", 0, 2);
    add_shape(b, GeoType::BOX, foot, rz::vec3f(0.1f, 0.05f, 0.03f));
    const int arm = add_body(b, at(0, 0.25f * side, 1.4f), 2.0f, limb);
    add_joint(b, JointType::BALL, torso, arm);
    add_shape(b, GeoType::CAPSULE, arm, rz::vec3f(0.04f, 0.14f, 0.0f));
    const int forearm = add_body(b, at(0, 0.25f * side, 1.1f), 1.5f, limb);
    add_joint(b, JointType::REVOLUTE, arm, forearm);
    add_shape(b, GeoType::CAPSULE, forearm, rz::vec3f(0.035f, 0.12f, 0.0f));
  }
  const int head = add_body(b, at(0, 0, 1.65f), 2.0f, diagonal(0.01f, 0.01f, 0.01f));
  add_joint(b, JointType::REVOLUTE, torso, head);
  add_shape(b, GeoType::SPHERE, head, rz::vec3f(0.1f, 0.0f, 0.0f));
  rirura::test::add_articulation(b, first);
  add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  return b.finalize();
}

rirura::Model twelve_joint_robot() {
  rirura::ModelBuilder b;
  rirura::test::add_robot(b, rirura::test::cube_mesh());
  add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  return b.finalize();
}

mjModel* compile(const std::string& xml) {
  const yarvel::MjcfCompileResult compiled = yarvel::compile_mjcf_in_vfs(xml);
  if (compiled.model == nullptr) std::printf("compile failed: %s\n", compiled.error.c_str());
  return compiled.model;
}

// Steps per second of SolverMuJoCo and of raw mj_step on the same generated model from the same
// start with the same controls. The two alternate batch by batch and each keeps its fastest
// batch, so a busy spell of the shared machine does not fall on one side only.
void run(const char* name, const rirura::Model& model) {
  rirura::SolverMuJoCoOptions options;
  options.use_mujoco_cpu = true;
  // Room for every contact the fallen humanoid makes: an overflowing buffer drops contacts and
  // makes the step cheaper than it is.
  options.nconmax = kContactCapacity;
  rirura::SolverMuJoCo solver(model, options);
  rirura::State a = model.state(), b = model.state();
  rirura::Control control = model.control();
  constexpr int kSteps = 200;
  constexpr int kBatches = 15;
  constexpr float kDt = 0.002f;
  solver.step(a, b, &control, nullptr, kDt);
  // The controls the solver applies (the joint targets, constant here).
  const std::vector<mjtNum> ctrl(solver.mj_data()->ctrl,
                                 solver.mj_data()->ctrl + solver.mj_model()->nu);
  solver.reset(model.state());
  const std::vector<mjtNum> start(solver.mj_data()->qpos,
                                  solver.mj_data()->qpos + solver.mj_model()->nq);
  mjModel* m = compile(solver.conversion().xml);
  if (m == nullptr) return;
  mjData* d = mj_makeData(m);
  m->opt.timestep = kDt;
  using Clock = std::chrono::steady_clock;
  double ours = 1e30, raw = 1e30;
  for (int batch = 0; batch < kBatches; ++batch) {
    solver.reset(model.state());
    a = model.state();
    auto start_time = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      solver.step(a, b, &control, nullptr, kDt);
      std::swap(a, b);
    }
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start_time).count());
    mj_resetData(m, d);
    mju_copy(d->qpos, start.data(), m->nq);
    mju_copy(d->ctrl, ctrl.data(), m->nu);
    start_time = Clock::now();
    for (int i = 0; i < kSteps; ++i) mj_step(m, d);
    raw = std::min(raw, std::chrono::duration<double>(Clock::now() - start_time).count());
  }
  std::printf("%-22s %4d DOFs  SolverMuJoCo %9.0f steps/s  raw mj_step %9.0f steps/s  "
              "overhead %5.1f %%\n",
              name, m->nv, kSteps / ours, kSteps / raw, 100.0 * (ours - raw) / raw);
  mj_deleteData(d);
  mj_deleteModel(m);
}

// Seconds per step of `model` through SolverMuJoCo: the fastest of three runs of 100 steps from
// the model's initial state (the reset is not timed).
double seconds_per_step(const rirura::Model& model) {
  rirura::SolverMuJoCoOptions options;
  options.use_mujoco_cpu = true;
  options.nconmax = kContactCapacity;
  rirura::SolverMuJoCo solver(model, options);
  rirura::State a = model.state(), b = model.state();
  constexpr int kSteps = 100;
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    solver.reset(model.state());
    a = model.state();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
      solver.step(a, b, nullptr, nullptr, 0.002f);
      std::swap(a, b);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count());
  }
  return best / kSteps;
}

}  // namespace

int main() {
  rz::init();
  run("humanoid", humanoid());
  run("twelve-joint robot", twelve_joint_robot());
  // 64 separate worlds of the robot against 64 times one world.
  rirura::ModelBuilder b;
  for (int w = 0; w < 64; ++w) {
    b.begin_world();
    rirura::test::add_robot(b, rirura::test::cube_mesh());
    b.end_world();
  }
  add_shape(b, GeoType::PLANE, -1, rz::vec3f(0.0f, 0.0f, 0.0f));
  const double one = seconds_per_step(twelve_joint_robot());
  const double many = seconds_per_step(b.finalize());
  std::printf("64 worlds of the twelve-joint robot: %.3f ms per step, %.3f ms for 64 single-world "
              "steps, speed-up %.1fx on %u threads\n",
              1e3 * many, 64e3 * one, 64 * one / many, std::thread::hardware_concurrency());
  return 0;
}
