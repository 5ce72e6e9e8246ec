/*
 * Keeps the two states and the control arrays that a solver simulation steps between, and prepares
 * the body forces of the current state.
 */
#include "core/solver_sim.h"

#include "rirura/sim/articulation.h"
#include "ruzu/copy.h"

namespace yarvel::engine::core {

SolverSim::SolverSim(const rirura::Model& model, double dt, std::span<const float> targets)
    : model_(model), dt_(dt), states_{model.state(), model.state()}, ctl_(model.control()) {
  rirura::State& first = states_[0];
  rirura::eval_fk(model, first.joint_q, first.joint_qd, first);
  ctl_.joint_target_q.assign(targets);
}

StateView SolverSim::s0_arrays() const {
  const rirura::State& s = states_[current_];
  return {s.body_q, s.body_qd, s.joint_q, s.joint_qd};
}

ControlView SolverSim::ctl_arrays() const {
  return {ctl_.joint_target_q, ctl_.joint_target_qd, ctl_.joint_f};
}

void SolverSim::apply_body_forces() {
  rirura::State& s = s0();
  // Clearing removes the last step's forces. The copy of ext_f overwrites body_f, so picking must
  // come after it.
  s.clear_forces();
  if (ext_f.has_device()) rz::copy(s.body_f, ext_f);
  if (picking) picking->apply_force(s);
}

}  // namespace yarvel::engine::core
