#include "app/world/locomotion_policy_controller.h"

#include <chrono>

#include "app/policy/errors.h"
#include "app/policy/strict_json.h"

namespace yarvel::app::world {

using policy::StrictJsonReader;

LocomotionPolicyController::Config LocomotionPolicyController::Config::load(
    const std::filesystem::path& configURL) {
  try {
    using R = StrictJsonReader;
    const R r(policy::read_json_object(configURL, "init.json"), "init.json");
    Config c;
    c.timestep = r.number("timestep");
    c.decimation = r.integer("decimation");
    c.action_scale = static_cast<float>(r.number("action_scale"));
    c.default_joint_pos = r.doubles("default_joint_pos");
    c.init_qpos = r.doubles("init_qpos");
    c.command = r.optional<std::vector<float>>("command", &R::floats);
    if (r.present("reference")) {
      const R ref = r.child("reference");
      c.reference = Reference{ref.float_lists("obs_first3"), ref.float_lists("act_first3"),
                              ref.doubles("rirura_final_base"), ref.number("seconds")};
    }
    return c;
  } catch (const policy::SidecarError& error) {
    throw PolicyControllerError(error.what());
  }
}

LocomotionPolicyController::LocomotionPolicyController(
    std::shared_ptr<policy::PolicyInference> runner, const std::filesystem::path& configURL)
    : runner_(std::move(runner)), config_(Config::load(configURL)) {
  nj_ = static_cast<int>(config_.default_joint_pos.size());
  obs_.assign(static_cast<std::size_t>(runner_->obsSize()), 0.0f);
  action_.assign(static_cast<std::size_t>(runner_->actionSize()), 0.0f);
  prevAction_ = action_;
  const std::int64_t expected = 12 + 3 * static_cast<std::int64_t>(nj_);
  if (runner_->obsSize() != expected || runner_->actionSize() != nj_) {
    throw PolicyControllerError(
        "init.json: the policy maps " + std::to_string(runner_->obsSize()) + " observations to " +
        std::to_string(runner_->actionSize()) + " actions, but " + std::to_string(nj_) +
        " joints need " + std::to_string(expected) + " observations and " + std::to_string(nj_) +
        " actions");
  }
  if (config_.decimation < 1) throw PolicyControllerError("init.json: decimation must be at least 1");
  if (config_.init_qpos.size() < static_cast<std::size_t>(7 + nj_)) {
    throw PolicyControllerError("init.json: init_qpos holds " +
                                std::to_string(config_.init_qpos.size()) + " values, fewer than the " +
                                std::to_string(7 + nj_) + " of a free joint and " +
                                std::to_string(nj_) + " joints");
  }
}

void LocomotionPolicyController::check_model(const MuJoCoWorld& world) const {
  const mjModel* m = world.model();
  if (static_cast<std::size_t>(m->nq) < config_.init_qpos.size() || m->nv < 6 + nj_ ||
      m->nu < nj_ || m->nbody < 2) {
    throw PolicyControllerError(
        "init.json: the model (" + std::to_string(m->nq) + " positions, " + std::to_string(m->nu) +
        " actuators) is too small for " + std::to_string(config_.init_qpos.size()) +
        " initial positions and " + std::to_string(nj_) + " policy joints");
  }
}

void LocomotionPolicyController::reset(MuJoCoWorld& world) {
  check_model(world);
  mjModel* m = world.model();
  mjData* d = world.data();
  m->opt.timestep = config_.timestep;
  mj_resetData(m, d);
  std::copy(config_.init_qpos.begin(), config_.init_qpos.end(), d->qpos);
  mj_forward(m, d);
  std::fill(prevAction_.begin(), prevAction_.end(), 0.0f);
  counter_ = 0;
}

void LocomotionPolicyController::resetRobot(MuJoCoWorld& world) {
  check_model(world);
  mjData* d = world.data();
  std::copy_n(config_.init_qpos.begin(), 7 + nj_, d->qpos);
  std::fill_n(d->qvel, 6 + nj_, 0.0);
  mj_forward(world.model(), d);
  std::fill(prevAction_.begin(), prevAction_.end(), 0.0f);
  counter_ = 0;
}

void LocomotionPolicyController::computeObservation(const MuJoCoWorld& world) {
  const mjData* d = world.data();
  const double* q = d->qpos;
  const double* v = d->qvel;
  mjtNum R[9];
  mju_quat2Mat(R, q + 3);
  const double wb[3] = {v[3], v[4], v[5]};
  double ww[3];
  for (int i = 0; i < 3; ++i) ww[i] = R[3 * i] * wb[0] + R[3 * i + 1] * wb[1] + R[3 * i + 2] * wb[2];
  const double* com = d->xipos + 3 * kRootBody;
  const double* origin = d->xpos + 3 * kRootBody;
  const double r[3] = {com[0] - origin[0], com[1] - origin[1], com[2] - origin[2]};
  const double u[3] = {v[0] + ww[1] * r[2] - ww[2] * r[1], v[1] + ww[2] * r[0] - ww[0] * r[2],
                       v[2] + ww[0] * r[1] - ww[1] * r[0]};
  float* o = obs_.data();
  for (int i = 0; i < 3; ++i) {
    o[i] = static_cast<float>(R[i] * u[0] + R[3 + i] * u[1] + R[6 + i] * u[2]);  // Rᵀ·u
    o[3 + i] = static_cast<float>(wb[i]);
    o[6 + i] = static_cast<float>(-R[6 + i]);
    o[9 + i] = command[static_cast<std::size_t>(i)];
  }
  for (int i = 0; i < nj_; ++i) {
    o[12 + i] = static_cast<float>(q[7 + i] - config_.default_joint_pos[static_cast<std::size_t>(i)]);
    o[12 + nj_ + i] = static_cast<float>(v[6 + i]);
    o[12 + 2 * nj_ + i] = prevAction_[static_cast<std::size_t>(i)];
  }
}

void LocomotionPolicyController::policyStep(MuJoCoWorld& world) {
  computeObservation(world);
  const auto start = std::chrono::steady_clock::now();
  runner_->act(obs_, action_);
  lastPolicyMicros_ =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  mjData* d = world.data();
  for (int i = 0; i < nj_; ++i) {
    const float scaled = config_.action_scale * action_[static_cast<std::size_t>(i)];
    d->ctrl[i] = config_.default_joint_pos[static_cast<std::size_t>(i)] + static_cast<double>(scaled);
  }
  prevAction_ = action_;
}

void LocomotionPolicyController::beforeStep(MuJoCoWorld& world) {
  if (counter_ % config_.decimation == 0) {
    try {
      policyStep(world);
    } catch (const std::exception&) {
      // The robot keeps its previous targets; the next policy step comes decimation steps later.
    }
  }
  ++counter_;
}

std::function<void(MuJoCoWorld&)> LocomotionPolicyController::hook(
    const std::weak_ptr<LocomotionPolicyController>& controller) {
  return [controller](MuJoCoWorld& world) {
    if (const auto alive = controller.lock()) alive->beforeStep(world);
  };
}

}  // namespace yarvel::app::world
