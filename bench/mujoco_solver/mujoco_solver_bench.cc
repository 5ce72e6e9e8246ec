// Wrapper overhead of SolverMuJoCo: steps per second of the solver (state written when changed,
// controls applied, mj_step, state and body poses read back) against raw mj_step on the same
// generated model, for the imported testdata humanoid (27 DOFs) and twelve-joint quadruped (Go1),
// both on a ground plane (target: overhead under 10 %); and 64 separate worlds of the quadruped on
// the machine's cores against 64 single-world steps.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mujoco_vfs.h"
#include "rirura/importers/mjcf.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/runtime.h"

namespace {

constexpr int kContactCapacity = 500;

// A testdata robot imported with the solver's MuJoCo attributes.
rirura::ModelBuilder imported(const char* relative) {
  rirura::ModelBuilder b;
  rirura::SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf((std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf" / relative).string());
  return b;
}

rirura::Model on_ground(rirura::ModelBuilder b) {
  b.add_ground_plane();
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
  // Two states stepped into each other in turn, as the engine keeps them: swapping the objects
  // would time the moves of their arrays, which raw stepping has no counterpart of.
  std::array<rirura::State, 2> states = {model.state(), model.state()};
  rirura::State &a = states[0], &b = states[1];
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
      solver.step(states[size_t(i % 2)], states[size_t(1 - i % 2)], &control, nullptr, kDt);
    }
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start_time).count());
    mj_resetData(m, d);
    mju_copy(d->qpos, start.data(), m->nq);
    mju_copy(d->ctrl, ctrl.data(), m->nu);
    start_time = Clock::now();
    for (int i = 0; i < kSteps; ++i) mj_step(m, d);
    raw = std::min(raw, std::chrono::duration<double>(Clock::now() - start_time).count());
  }
  std::printf(
      "%-22s %4d DOFs  SolverMuJoCo %9.0f steps/s  raw mj_step %9.0f steps/s  "
      "overhead %5.1f %%\n",
      name, m->nv, kSteps / ours, kSteps / raw, 100.0 * (ours - raw) / raw);
  mj_deleteData(d);
  mj_deleteModel(m);
}

// Seconds per step of `model` through SolverMuJoCo with its own capacities: the fastest of three
// runs of 100 steps from the model's initial state (the reset is not timed). `data_bytes` gets the
// size of one world's MuJoCo data.
double seconds_per_step(const rirura::Model& model, double& data_bytes) {
  rirura::SolverMuJoCoOptions options;
  options.use_mujoco_cpu = true;
  rirura::SolverMuJoCo solver(model, options);
  const mjData* d = solver.mj_data();
  data_bytes = double(d->nstack) * sizeof(mjtNum) + double(d->nbuffer);
  std::array<rirura::State, 2> states = {model.state(), model.state()};
  constexpr int kSteps = 100;
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    solver.reset(model.state());
    states[0] = model.state();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
      solver.step(states[size_t(i % 2)], states[size_t(1 - i % 2)], nullptr, nullptr, 0.002f);
    }
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best / kSteps;
}

}  // namespace

int main() {
  rz::init();
  run("humanoid", on_ground(imported("humanoid.xml")));
  const rirura::ModelBuilder go1 = imported("go1/go1.xml");
  run("quadruped (Go1)", on_ground(go1));
  // 64 separate worlds of the quadruped against 64 times one world.
  rirura::ModelBuilder worlds;
  rirura::ModelBuilder::ReplicateOptions copies;
  copies.copy_count = 64;
  copies.spacing = {2.0f, 2.0f, 0.0f};
  worlds.replicate(go1, copies);
  double data_bytes = 0.0;
  const double one = seconds_per_step(on_ground(go1), data_bytes);
  const double many = seconds_per_step(on_ground(worlds), data_bytes);
  std::printf(
      "64 worlds of the quadruped: %.3f ms per step, %.3f ms for 64 single-world "
      "steps, speed-up %.1fx on %u threads, %.1f MB of MuJoCo data per world\n",
      1e3 * many, 64e3 * one, 64 * one / many, std::thread::hardware_concurrency(),
      data_bytes / 1e6);
  return 0;
}
