// The simulation wrapper of a world without bodies and joint coordinates: its period does
// nothing, and its state and control are one set of small zero-filled arrays, so that the
// engine reports addresses and the application reads an empty world like any other.
// Engine thread only.
#pragma once

#include "core/sim_base.h"

namespace yarvel::engine::core {

class EmptySim : public SimBase {
 public:
  // Seven separately allocated float32 arrays on DEV: a pose's 7 and a velocity's 6 elements,
  // every other array 8.
  struct Arrays {
    Arrays();
    rz::array<float> body_q, body_qd, joint_q, joint_qd, joint_target_q, joint_target_qd, joint_f;
  };

  EmptySim() = default;
  void period() override {}
  StateView s0_arrays() const override;
  ControlView ctl_arrays() const override;

  // `s0` and `ctl` are this one object.
  Arrays& s0() { return arrays_; }
  Arrays& ctl() { return arrays_; }

 private:
  Arrays arrays_;
};

}  // namespace yarvel::engine::core
