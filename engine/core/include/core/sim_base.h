// The interface every simulation wrapper offers the engine: one period at a time, the arrays of
// the current state and of the control (whose addresses the load reply reports), the solver step
// and the contact buffer where the wrapper has them.
#pragma once

#include <optional>

#include "rirura/sim/contacts.h"
#include "ruzu/array.h"

namespace yarvel::engine::core {

// The state arrays the engine reports and reads: one pose and one velocity per body, one value
// per joint coordinate and per DOF.
struct StateView {
  rz::array_base body_q, body_qd;
  rz::array<float> joint_q, joint_qd;
};

// The control arrays the engine reports and writes.
struct ControlView {
  rz::array<float> joint_target_q, joint_target_qd, joint_f;
};

class SimBase {
 public:
  virtual ~SimBase() = default;
  // Advances the world by one period.
  virtual void period() = 0;
  // The current state's arrays (`s0`) and the control's (`ctl`).
  virtual StateView s0_arrays() const = 0;
  virtual ControlView ctl_arrays() const = 0;
  // The solver step in seconds; none without a solver.
  virtual std::optional<double> dt() const { return std::nullopt; }
  // The contact buffer the wrapper steps with; null when it has none.
  virtual const rirura::Contacts* contacts() const { return nullptr; }
};

}  // namespace yarvel::engine::core
