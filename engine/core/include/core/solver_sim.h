// What the two solver wrappers (Sim, MjSim) share: the model, two states exchanged after every
// solver step, the control, the engine's picking interaction and external body forces, and the
// body forces written before every step.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "core/picking_interaction.h"
#include "core/sim_base.h"
#include "rirura/sim/control.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"

namespace yarvel::engine::core {

class SolverSim : public SimBase {
 public:
  const rirura::Model& model() const { return model_; }
  rirura::State& s0() { return states_[current_]; }
  rirura::State& s1() { return states_[1 - current_]; }
  rirura::Control& ctl() { return ctl_; }
  std::optional<double> dt() const override { return dt_; }
  StateView s0_arrays() const override;
  ControlView ctl_arrays() const override;

  // Set by the engine after construction; both are read again before every solver step.
  std::shared_ptr<PickingInteraction> picking;
  // One spatial force per body, copied into the bodies' forces before every step; an array
  // without device stands for none.
  rz::array<rz::spatial_vectorf> ext_f;

 protected:
  // Makes both states and the control, evaluates the first state's body poses and velocities
  // and sets the joint targets (one per joint coordinate).
  SolverSim(const rirura::Model& model, double dt, std::span<const float> targets);
  // The forces of the coming step on the current state: cleared, then ext_f, then the pick.
  void apply_body_forces();
  // The solver wrote s1: it becomes the current state.
  void exchange() { current_ = 1 - current_; }
  // Which of the two states is current (0: the one created first).
  int current() const { return current_; }

  const rirura::Model& model_;
  double dt_;

 private:
  std::array<rirura::State, 2> states_;
  rirura::Control ctl_;
  int current_ = 0;
};

}  // namespace yarvel::engine::core
