// Figures of the articulated-body solver:
//   - a floating 12-joint quadruped (a box trunk, four legs of hip abduction, hip pitch and knee),
//     the Unitree Go1 of testdata/mjcf/go1 and the 27-degree-of-freedom MJCF humanoid under
//     gravity without contacts, and the Go1 standing on the floor of testdata/mjcf/go1/scene.xml
//     with its contacts: seconds per Featherstone step and per 20 ms period of 16 substeps (the
//     states alternating as the engine's do) with the solver's options printed beside them (the
//     mass matrix rebuilt every substep, and once a period as a user may set it), beside
//     libmujoco stepping the same robot at a 5 ms step, and the ratio of the real-time factors;
//   - 1,024 quadrupeds in one model: per-copy cost of a step on 1, 2, 4, ... threads up to the
//     machine's cores, and the speed-up over one thread.
// An argument (quadruped, go1, humanoid, contacts, batch, then optionally the batch's copies)
// runs that part alone; "steps" followed by a robot (quadruped, go1, humanoid, go1-floor: the Go1
// with contacts) and optionally the steps per timed batch (five batches) only steps it, for a
// profiler; "digest" prints SHA-256 digests of the Go1 on the floor after 800 substeps (its
// body_q and joint_qd, and every contact the pipeline wrote on the way), so that a change meant
// to keep the results can be checked bit for bit.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "bench/best_of.h"
#include "rirura/collision/collision_pipeline.h"
#include "rirura/importers/mjcf.h"
#include "rirura/sim/model.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/state.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "ruzu/array.h"
#include "ruzu/worker_pool.h"

namespace {

constexpr float kPeriod = 0.02f, kMujocoStep = 0.005f;
constexpr int kSubsteps = 16;
constexpr float kTrunkMass = 10.0f, kLinkMass = 1.0f, kLink = 0.3f;
constexpr float kHipX = 0.3f, kHipY = 0.15f;

template <class T>
rz::array<T> values(const std::vector<T>& v) {
  return rz::from_values<T>(std::span<const T>(v));
}

rz::mat33f diagonal(float x, float y, float z) {
  return rz::mat33f(x, 0.0f, 0.0f, 0.0f, y, 0.0f, 0.0f, 0.0f, z);
}

// `copies` quadrupeds side by side, one articulation each; joint j moves body j.
rirura::Model quadrupeds(int copies) {
  rirura::Model m;
  std::vector<int32_t> type, parent, child, ancestor, q_start{0}, qd_start{0}, dof_dim, art_start,
      art_end, body_world, flags, mimic;
  std::vector<rz::transformf> x_p, x_c, body_q;
  std::vector<rz::vec3f> axis, com;
  std::vector<rz::mat33f> inertia;
  std::vector<float> mass, q;
  for (int r = 0; r < copies; ++r) {
    const int32_t base = int32_t(type.size());
    art_start.push_back(base);
    auto add = [&](rirura::JointType kind, int32_t p, rz::vec3f at, rz::vec3f a, float body_mass,
                   rz::vec3f body_com, rz::mat33f body_inertia) {
      const int32_t j = int32_t(type.size());
      type.push_back(int32_t(kind));
      parent.push_back(p);
      child.push_back(j);
      ancestor.push_back(p);
      mimic.push_back(-1);
      x_p.push_back(rz::transformf(at, rz::quatf::identity()));
      x_c.push_back(rz::transformf());
      body_q.push_back(rz::transformf());
      mass.push_back(body_mass);
      com.push_back(body_com);
      inertia.push_back(body_inertia);
      body_world.push_back(0);
      flags.push_back(0);
      if (kind == rirura::JointType::FREE) {
        const float y = 2.0f * float(r);
        q.insert(q.end(), {0.0f, y, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f});
        for (int k = 0; k < 6; ++k) axis.push_back(rz::vec3f());
        dof_dim.insert(dof_dim.end(), {3, 3});
        q_start.push_back(q_start.back() + 7);
        qd_start.push_back(qd_start.back() + 6);
      } else {
        q.push_back(0.3f);
        axis.push_back(a);
        dof_dim.insert(dof_dim.end(), {0, 1});
        q_start.push_back(q_start.back() + 1);
        qd_start.push_back(qd_start.back() + 1);
      }
      return j;
    };
    const float trunk = kTrunkMass / 12.0f;
    const int32_t body = add(rirura::JointType::FREE, -1, {}, {}, kTrunkMass, {},
                             diagonal(trunk * 0.1125f, trunk * 0.3825f, trunk * 0.45f));
    const float link = kLinkMass * kLink * kLink / 12.0f;
    const rz::mat33f leg = diagonal(link, link, 1e-3f);
    for (int side = 0; side < 4; ++side) {
      const float sx = side < 2 ? kHipX : -kHipX, sy = side % 2 ? kHipY : -kHipY;
      const int32_t hip = add(rirura::JointType::REVOLUTE, body, {sx, sy, 0}, {1, 0, 0}, 0.5f, {},
                              diagonal(1e-3f, 1e-3f, 1e-3f));
      const int32_t thigh =
          add(rirura::JointType::REVOLUTE, hip, {}, {0, 1, 0}, kLinkMass, {0, 0, -kLink / 2}, leg);
      add(rirura::JointType::REVOLUTE, thigh, {0, 0, -kLink}, {0, 1, 0}, kLinkMass,
          {0, 0, -kLink / 2}, leg);
    }
    art_end.push_back(int32_t(type.size()));
  }
  const int32_t joints = int32_t(type.size()), dofs = qd_start.back();
  art_start.push_back(joints);
  m.world_count = 1;
  m.body_count = m.joint_count = joints;
  m.joint_coord_count = q_start.back();
  m.joint_dof_count = dofs;
  m.articulation_count = copies;
  m.body_q = values(body_q);
  m.body_qd = rz::zeros<rz::spatial_vectorf>({joints});
  m.body_com = values(com);
  m.body_inertia = values(inertia);
  m.body_mass = values(mass);
  m.body_flags = values(flags);
  m.body_world = values(body_world);
  m.joint_type = values(type);
  m.joint_parent = values(parent);
  m.joint_child = values(child);
  m.joint_ancestor = values(ancestor);
  m.joint_mimic_joint = values(mimic);
  m.joint_X_p = values(x_p);
  m.joint_X_c = values(x_c);
  m.joint_dof_dim = rz::array<int32_t>(values(dof_dim).reshape({joints, 2}));
  m.joint_q_start = values(q_start);
  m.joint_qd_start = values(qd_start);
  m.articulation_start = values(art_start);
  m.articulation_end = values(art_end);
  m.gravity = values(std::vector<rz::vec3f>{rz::vec3f(0, 0, -9.81f)});
  m.joint_q = values(q);
  m.joint_rest_q = rz::zeros<float>({m.joint_coord_count});
  m.joint_target_q = rz::zeros<float>({m.joint_coord_count});
  m.joint_axis = values(axis);
  m.joint_qd = rz::zeros<float>({dofs});
  m.joint_armature = rz::full<float>({dofs}, 0.01f);
  for (rz::array<float>* a :
       {&m.joint_target_ke, &m.joint_target_kd, &m.joint_stiffness, &m.joint_damping,
        &m.joint_target_qd, &m.joint_f, &m.joint_limit_ke, &m.joint_limit_kd}) {
    *a = rz::zeros<float>({dofs});
  }
  m.joint_limit_lower = rz::full<float>({dofs}, -1e6f);
  m.joint_limit_upper = rz::full<float>({dofs}, 1e6f);
  return m;
}

rirura::Model from_mjcf(const std::string& path) {
  rirura::ModelBuilder builder;
  builder.add_mjcf(path);
  return builder.finalize();
}

std::string testdata(const char* relative) {
  return (std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf" / relative).string();
}

// The same robot for libmujoco.
std::string quadruped_mjcf() {
  std::string legs;
  for (int side = 0; side < 4; ++side) {
    const float sx = side < 2 ? kHipX : -kHipX, sy = side % 2 ? kHipY : -kHipY;
    char leg[1024];
    std::snprintf(leg, sizeof(leg), R"(
      <body pos="%g %g 0"><joint type="hinge" axis="1 0 0" armature="0.01"/>
        <inertial pos="0 0 0" mass="0.5" diaginertia="0.001 0.001 0.001"/>
        <body><joint type="hinge" axis="0 1 0" armature="0.01"/>
          <inertial pos="0 0 -0.15" mass="1" diaginertia="0.0075 0.0075 0.001"/>
          <body pos="0 0 -0.3"><joint type="hinge" axis="0 1 0" armature="0.01"/>
            <inertial pos="0 0 -0.15" mass="1" diaginertia="0.0075 0.0075 0.001"/>
          </body>
        </body>
      </body>)",
                  sx, sy);
    legs += leg;
  }
  return R"(<mujoco><option timestep="0.005"/><worldbody>
    <body pos="0 0 0.5"><freejoint/>
      <inertial pos="0 0 0" mass="10" diaginertia="0.09375 0.31875 0.375"/>)" +
         legs + "\n    </body></worldbody></mujoco>";
}

// libmujoco stepping a loaded model at `step` seconds (its own when 0), its contacts switched off
// unless asked for; with contacts, one second is stepped first so that the robot rests on the
// floor.
class MujocoSteps {
 public:
  MujocoSteps(mjModel* model, double step, bool with_contacts) : model_(model) {
    if (model_ == nullptr) return;
    if (step > 0) model_->opt.timestep = step;
    if (!with_contacts) model_->opt.disableflags |= mjDSBL_CONTACT;
    data_ = mj_makeData(model_);
    if (with_contacts) {
      while (data_->time < 1.0) mj_step(model_, data_);
    }
  }
  ~MujocoSteps() {
    if (data_ != nullptr) mj_deleteData(data_);
    if (model_ != nullptr) mj_deleteModel(model_);
  }
  MujocoSteps(const MujocoSteps&) = delete;
  MujocoSteps& operator=(const MujocoSteps&) = delete;

  bool loaded() const { return data_ != nullptr; }
  double timestep() const { return model_->opt.timestep; }
  int contacts() const { return data_->ncon; }
  // Seconds per mj_step, the best of five batches.
  double step_seconds() {
    return bench::best_of_five(2000, [&] { mj_step(model_, data_); });
  }

 private:
  mjModel* model_;
  mjData* data_ = nullptr;
};

mjModel* mujoco_from_text(const std::string& xml) {
  mjVFS vfs;
  mj_defaultVFS(&vfs);
  mj_makeEmptyFileVFS(&vfs, "quadruped.xml", int(xml.size()));
  const int file = mj_findFileVFS(&vfs, "quadruped.xml");
  std::copy(xml.begin(), xml.end(), static_cast<char*>(vfs.filedata[file]));
  char error[1000] = "";
  mjModel* model = mj_loadXML("quadruped.xml", &vfs, error, sizeof(error));
  mj_deleteVFS(&vfs);
  if (model == nullptr) std::printf("libmujoco could not load the quadruped: %s\n", error);
  return model;
}

mjModel* mujoco_from_file(const std::string& path) {
  char error[1000] = "";
  mjModel* model = mj_loadXML(path.c_str(), nullptr, error, sizeof(error));
  if (model == nullptr) std::printf("libmujoco could not load %s: %s\n", path.c_str(), error);
  return model;
}

std::string options_text(const rirura::SolverFeatherstoneOptions& o) {
  char text[200];
  std::snprintf(text, sizeof(text),
                "update_mass_matrix_interval %d, use_tile_gemm %s, fuse_cholesky %s, "
                "angular_damping %g",
                o.update_mass_matrix_interval, o.use_tile_gemm ? "true" : "false",
                o.fuse_cholesky ? "true" : "false", double(o.angular_damping));
  return text;
}

// Substeps of one solver over two states that take turns as input and output, as the engine
// steps them; with a pipeline, each substep first collides its input state.
class Substeps {
 public:
  Substeps(const rirura::Model& model, const rirura::SolverFeatherstoneOptions& options,
           rirura::CollisionPipeline* pipeline = nullptr)
      : solver_(model, options), states_{model.state(), model.state()}, pipeline_(pipeline) {
    if (pipeline_ != nullptr) contacts_ = pipeline_->contacts();
  }
  void substep() {
    rirura::State& in = states_[current_];
    if (pipeline_ != nullptr) pipeline_->collide(in, *contacts_);
    solver_.step(in, states_[1 - current_], nullptr, contacts_ ? &*contacts_ : nullptr,
                 kPeriod / kSubsteps);
    current_ = 1 - current_;
  }
  void period() {
    for (int i = 0; i < kSubsteps; ++i) substep();
  }
  const rirura::State& state() const { return states_[current_]; }
  const rirura::SolverFeatherstoneOptions& options() const { return solver_.options(); }

 private:
  rirura::SolverFeatherstone solver_;
  rirura::State states_[2];
  rirura::CollisionPipeline* pipeline_;
  std::optional<rirura::Contacts> contacts_;
  int current_ = 0;
};

double featherstone_step_seconds(const rirura::Model& model, int calls,
                                 const rirura::SolverFeatherstoneOptions& options = {}) {
  Substeps steps(model, options);
  return bench::best_of_five(calls, [&] { steps.substep(); });
}

// Where a step's time goes: the solver's stages, each launched over all articulations, timed one
// after another (the single-pass step runs the same stages within one launch).
void print_stage_split(const rirura::Model& model, int calls) {
  rirura::SolverFeatherstone solver(model);
  rirura::SolverFeatherstone::StageClock clock;
  solver.set_stage_clock(&clock);
  rirura::State a = model.state(), b = model.state();
  for (int i = 0; i < calls; ++i) {
    solver.step(a, b, nullptr, nullptr, 0.02f / 16);
    std::swap(a, b);
  }
  double total = 0.0;
  for (const auto& stage : clock.seconds) total += stage.second;
  std::printf("  stages, launched one by one: %.2f us per step\n", total / calls * 1e6);
  for (const auto& [name, seconds] : clock.seconds) {
    std::printf("    %-34s %7.2f us  %5.1f %%\n", name.c_str(), seconds / calls * 1e6,
                100.0 * seconds / total);
  }
}

// The period of 16 substeps with the mass matrix rebuilt every substep, then once a period,
// each after `settle` periods, beside libmujoco's step. On a shared machine the figures wander, so
// three rounds of the three take turns and each keeps its best.
void print_periods(const rirura::Model& model, rirura::CollisionPipeline* pipeline, int settle,
                   MujocoSteps& mujoco) {
  constexpr int kIntervals[] = {1, kSubsteps};
  std::vector<std::unique_ptr<Substeps>> runs;
  for (const int interval : kIntervals) {
    runs.push_back(std::make_unique<Substeps>(
        model, rirura::SolverFeatherstoneOptions{.update_mass_matrix_interval = interval},
        pipeline));
    for (int i = 0; i < settle; ++i) runs.back()->period();
  }
  double reference = 1e30, periods[2] = {1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    if (mujoco.loaded()) reference = std::min(reference, mujoco.step_seconds());
    for (size_t r = 0; r < runs.size(); ++r) {
      periods[r] = std::min(periods[r], bench::best_of_five(125, [&] { runs[r]->period(); }));
    }
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    const double period = periods[r];
    std::printf("  options: %s\n", options_text(runs[r]->options()).c_str());
    std::printf("    featherstone step          %8.2f us  (%9.0f steps/s)\n",
                period / kSubsteps * 1e6, kSubsteps / period);
    std::printf("    featherstone 20 ms period  %8.2f us  real-time factor %8.1f (16 substeps)\n",
                period * 1e6, kPeriod / period);
    if (mujoco.loaded()) {
      std::printf("    featherstone / mujoco real-time factor: %.3f (goal: at least 2)\n",
                  (kPeriod / period) / (mujoco.timestep() / reference));
    }
  }
  if (mujoco.loaded()) {
    std::printf("  libmujoco 2.2.2 step         %8.2f us  real-time factor %8.1f (%g ms step)\n",
                reference * 1e6, mujoco.timestep() / reference, mujoco.timestep() * 1e3);
  }
}

// One robot without contacts: the Featherstone step and period beside libmujoco's 5 ms step.
void compare(const char* name, const rirura::Model& model, mjModel* mujoco_model) {
  std::printf("%s, %d joints, %d degrees of freedom, no contacts\n", name, model.joint_count,
              model.joint_dof_count);
  MujocoSteps mujoco(mujoco_model, kMujocoStep, false);
  print_periods(model, nullptr, 0, mujoco);
  print_stage_split(model, 2000);
}

// The Go1 on the floor of its scene with contacts, colliding before every substep, after one
// second of settling; beside libmujoco stepping the same scene with its contacts at the scene's
// own 4 ms step (at 5 ms it falls unstable before the second is over).
void compare_with_contacts(const std::string& scene) {
  const rirura::Model model = from_mjcf(scene);
  rirura::CollisionPipeline pipeline(model);
  std::printf("go1 on the floor, %d joints, %d degrees of freedom, %d shapes, contacts\n",
              model.joint_count, model.joint_dof_count, model.shape_count);
  const int settle = int(1.0f / kPeriod);
  MujocoSteps mujoco(mujoco_from_file(scene), 0, true);
  print_periods(model, &pipeline, settle, mujoco);
  Substeps settled(model, {}, &pipeline);
  for (int i = 0; i < settle; ++i) settled.period();
  rirura::Contacts contacts = pipeline.contacts();
  const double collide =
      bench::best_of_five(2000, [&] { pipeline.collide(settled.state(), contacts); });
  std::printf("  of which collide()           %8.2f us per substep\n", collide * 1e6);
  std::printf("  after 1 s: %d contacts (libmujoco %d), contact capacity %d, trunk height %.3f m\n",
              pipeline.contact_count(), mujoco.loaded() ? mujoco.contacts() : 0,
              pipeline.rigid_contact_max(), double(settled.state().body_q.numpy()[0].p[2]));
}

// Seconds per step of `model` on `threads` threads of the worker pool.
double pooled_step_seconds(const rirura::Model& model, int32_t threads) {
  const int32_t kept = rz::config::cpu_threads;
  rz::config::cpu_threads = threads;
  const double seconds = featherstone_step_seconds(model, 20);
  rz::config::cpu_threads = kept;
  return seconds;
}

void batch(int copies) {
  const rirura::Model many = quadrupeds(copies);
  const int32_t cores = rz::machine_cores();
  double load[1] = {0.0};
  getloadavg(load, 1);
  std::printf("%d quadrupeds in one model (machine load average %.1f on %d cores)\n", copies,
              load[0], cores);
  const double serial = pooled_step_seconds(many, 1);
  std::printf("  %4d thread   %8.2f ms per step, %6.2f us per copy\n", 1, serial * 1e3,
              serial / copies * 1e6);
  std::vector<int32_t> ladder;
  for (int32_t threads = 2; threads < cores; threads *= 2) ladder.push_back(threads);
  if (cores > 1) ladder.push_back(cores);
  for (const int32_t threads : ladder) {
    const std::clock_t cpu_start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    const double pooled = pooled_step_seconds(many, threads);
    const double busy =
        double(std::clock() - cpu_start) / CLOCKS_PER_SEC /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf(
        "  %4d threads  %8.2f ms per step, %6.2f us per copy, speed-up %5.2f (goal %4.1f), "
        "%.1f cores busy\n",
        threads, pooled * 1e3, pooled / copies * 1e6, serial / pooled, 0.6 * threads, busy);
  }
}

// Steps a robot for a profiler, printing nothing but its step time.
void steps_only(const rirura::Model& model, int calls) {
  std::printf("featherstone step %.2f us (%s)\n", featherstone_step_seconds(model, calls) * 1e6,
              options_text({}).c_str());
}

template <class T>
void digest_values(yarvel::Sha256& digest, const rz::array<T>& a, int64_t count) {
  const std::vector<T> host = a.numpy();
  const size_t n = std::min(host.size(), size_t(std::max<int64_t>(count, 0)));
  digest.update(std::string_view(reinterpret_cast<const char*>(host.data()), n * sizeof(T)));
}

// The Go1 on the floor stepped `substeps` times from rest with its contacts: digests of the
// final body_q and joint_qd and of the contacts written before every substep.
void print_digests(int substeps) {
  const rirura::Model model = from_mjcf(testdata("go1/scene.xml"));
  rirura::CollisionPipeline pipeline(model);
  rirura::Contacts contacts = pipeline.contacts();
  rirura::SolverFeatherstone solver(model);
  rirura::State states[2] = {model.state(), model.state()};
  yarvel::Sha256 contact_digest;
  for (int i = 0; i < substeps; ++i) {
    rirura::State& in = states[i % 2];
    pipeline.collide(in, contacts);
    const int32_t count = contacts.rigid_contact_count.numpy().at(0);
    const int64_t used = std::min(count, contacts.rigid_contact_max);
    digest_values(contact_digest, contacts.rigid_contact_count, 1);
    digest_values(contact_digest, contacts.rigid_contact_shape0, used);
    digest_values(contact_digest, contacts.rigid_contact_shape1, used);
    digest_values(contact_digest, contacts.rigid_contact_point0, used);
    digest_values(contact_digest, contacts.rigid_contact_point1, used);
    digest_values(contact_digest, contacts.rigid_contact_offset0, used);
    digest_values(contact_digest, contacts.rigid_contact_offset1, used);
    digest_values(contact_digest, contacts.rigid_contact_normal, used);
    digest_values(contact_digest, contacts.rigid_contact_margin0, used);
    digest_values(contact_digest, contacts.rigid_contact_margin1, used);
    digest_values(contact_digest, contacts.rigid_contact_tids, used);
    digest_values(contact_digest, contacts.rigid_contact_sort_key, used);
    solver.step(in, states[1 - i % 2], nullptr, &contacts, kPeriod / kSubsteps);
  }
  const rirura::State& last = states[substeps % 2];
  yarvel::Sha256 state_digest;
  digest_values(state_digest, last.body_q, last.body_q.size());
  digest_values(state_digest, last.joint_qd, last.joint_qd.size());
  std::printf(
      "go1 on the floor after %d substeps\n  body_q, joint_qd  %s\n  contacts          %s\n",
      substeps, state_digest.finish_hex().c_str(), contact_digest.finish_hex().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "steps") {
    const std::string robot = argc > 2 ? argv[2] : "quadruped";
    const int calls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200000;
    if (robot == "quadruped") steps_only(quadrupeds(1), calls);
    if (robot == "go1") steps_only(from_mjcf(testdata("go1/go1.xml")), calls);
    if (robot == "humanoid") steps_only(from_mjcf(testdata("humanoid.xml")), calls);
    if (robot == "go1-floor") {
      const rirura::Model model = from_mjcf(testdata("go1/scene.xml"));
      rirura::CollisionPipeline pipeline(model);
      Substeps steps(model, {}, &pipeline);
      std::printf("featherstone substep with collide() %.2f us\n",
                  bench::best_of_five(calls, [&] { steps.substep(); }) * 1e6);
    }
    return 0;
  }
  if (only == "digest") {
    print_digests(800);
    return 0;
  }
  if (only.empty() || only == "quadruped") {
    compare("quadruped", quadrupeds(1), mujoco_from_text(quadruped_mjcf()));
  }
  if (only.empty() || only == "go1") {
    const std::string path = testdata("go1/go1.xml");
    compare("go1", from_mjcf(path), mujoco_from_file(path));
  }
  if (only.empty() || only == "humanoid") {
    const std::string path = testdata("humanoid.xml");
    compare("humanoid", from_mjcf(path), mujoco_from_file(path));
  }
  if (only.empty() || only == "contacts") compare_with_contacts(testdata("go1/scene.xml"));
  if (only.empty() || only == "batch") batch(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024);
  return 0;
}
