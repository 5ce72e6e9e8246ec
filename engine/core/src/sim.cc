/*
 * Runs a rirura model with the Featherstone solver and drives the robot's joints towards their
 * targets. A period is a fixed number of frames, and each frame runs its substeps in a set order:
 * collision, body forces, joint drive, object contacts if present, solver step, exchange of the
 * two states. A higher substep multiplier gives more and shorter substeps over the same frame
 * time.
 */
#include "core/sim.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/engine_constants.h"
#include "native_kernels/articulation/drive_kernels.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::core {

namespace {

rirura::SolverFeatherstoneOptions solver_options(int substep_multiplier) {
  rirura::SolverFeatherstoneOptions o;
  // Once per period whatever the substeps: MASS_INTERVAL / SUB frames.
  o.update_mass_matrix_interval = MASS_INTERVAL * substep_multiplier;
  return o;
}

// Hands the value back so that it can be checked inside the constructor's initialiser list, before
// it is used as a divisor.
int checked_multiplier(int substep_multiplier) {
  if (substep_multiplier < 1) {
    throw std::invalid_argument("substep_multiplier must be at least 1, got " +
                                std::to_string(substep_multiplier));
  }
  return substep_multiplier;
}

std::unique_ptr<rirura::ObjectContacts> object_contact_model(const rirura::Model& model,
                                                             const SimOptions& options,
                                                             float dt) {
  // A null result makes frame() pass the pipe's contacts to the solver instead.
  if (options.object_bodies.empty()) return nullptr;
  try {
    return std::make_unique<rirura::ObjectContacts>(
        model, options.object_bodies, dt,
        std::array<float, 3>{float(OBJ_KE_PER_KG), float(OBJ_KD_PER_KG), float(OBJ_KF_PER_KG)},
        float(OBJ_GAIN_MASS_MAX), float(options.normal_gain_factor));
  } catch (const std::exception&) {
    // The original error stays nested inside the new one, so its cause can still be read.
    std::throw_with_nested(
        std::runtime_error("Featherstone object contacts could not be initialized"));
  }
}

// 1 where the joint-limit guard applies: a positive stiffness on a DOF that is not force
// controlled.
rz::array<rz::int32> guard_mask(const rz::array<float>& kp, const rz::array<rz::int32>& qd_index,
                                const std::set<int>& exempt, const rz::Device& device) {
  const std::vector<float> k = kp.numpy();
  const std::vector<rz::int32> d = qd_index.numpy();
  std::vector<rz::int32> guard(k.size());
  // `exempt` holds DOF numbers, not positions in kp: with d = {6, 7} and 7 exempt, the second
  // entry becomes 0 whatever its stiffness.
  for (size_t i = 0; i < k.size(); ++i) guard[i] = k[i] > 0.0f && !exempt.count(int(d[i])) ? 1 : 0;
  return rz::from_values<rz::int32>(std::span<const rz::int32>(guard), &device);
}

}  // namespace

// The base class comes first, so a bad multiplier throws before the solver is built. Order matters
// among the members too: n_ reads kp before kp_ takes it over, and limit_guard_ needs kp_ and
// qd_index_ filled.
Sim::Sim(const rirura::Model& model, std::span<const float> targets,
         rz::array<rz::int32> robot_q_index, rz::array<rz::int32> robot_qd_index,
         rz::array<float> kp, rz::array<float> kd, rz::array<float> lim, const SimOptions& options)
    : SolverSim(model, FRAME_DT / (SUB * checked_multiplier(options.substep_multiplier)), targets),
      substeps_(SUB * options.substep_multiplier),
      solver_(model, solver_options(options.substep_multiplier)),
      pipe_(model),
      contacts_(pipe_.contacts()),
      object_contacts_(object_contact_model(model, options, float(dt_))),
      n_(int(kp.size())),
      q_index_(std::move(robot_q_index)),
      qd_index_(std::move(robot_qd_index)),
      kp_(std::move(kp)),
      kd_(std::move(kd)),
      lim_(std::move(lim)),
      limit_guard_(guard_mask(kp_, qd_index_, options.force_controlled_dofs, model.device())) {}

void Sim::drive() {
  if (n_ == 0) return;
  // Each of the two states has its own launch, because the bound arrays differ. It is built on the
  // first use of that state and then repeated.
  std::optional<rz::Launch>& launch = drive_[size_t(current())];
  if (!launch) {
    const rirura::State& s = s0();
    const rirura::Control& c = ctl();
    launch.emplace(rirura::native_kernels::drive_kernels().guarded_pd, rz::LaunchDim{n_},
                   std::vector<rz::Arg>{s.joint_q, s.joint_qd, c.joint_target_q, q_index_,
                                        qd_index_, kp_, kd_, lim_, model_.joint_limit_lower,
                                        model_.joint_limit_upper, limit_guard_, c.joint_f},
                   rz::LaunchOptions{.device = &rz::get_device(DEV)});
  }
  launch->launch();
}

void Sim::frame() {
  for (int i = 0; i < substeps_; ++i) {
    pipe_.collide(s0(), contacts_);
    // This clears the body forces first, so a force added to them earlier in the substep would be
    // lost.
    apply_body_forces();
    drive();
    if (object_contacts_) {
      object_contacts_->apply(s0(), contacts_);
      // The solver gets no contacts here, since object_contacts_ has already dealt with them.
      solver_.step(s0(), s1(), &ctl(), nullptr, float(dt_));
    } else {
      solver_.step(s0(), s1(), &ctl(), &contacts_, float(dt_));
    }
    // The state just written becomes the input of the next substep.
    exchange();
  }
}

void Sim::period() {
  for (int f = 0; f < PERIOD_FRAMES; ++f) frame();
}

}  // namespace yarvel::engine::core
