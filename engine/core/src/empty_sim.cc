/*
 * Backs an empty world with zero-filled float arrays on DEV and hands them out through the state
 * and control views that the engine also reads from a solver.
 */
#include "core/empty_sim.h"

#include "core/engine_constants.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::core {

namespace {

rz::array<float> z(int64_t n = 8) { return rz::zeros<float>({n}, &rz::get_device(DEV)); }

}  // namespace

// Seven floats make one transform and six one spatial velocity.
EmptySim::Arrays::Arrays()
    : body_q(z(7)),
      body_qd(z(6)),
      joint_q(z()),
      joint_qd(z()),
      joint_target_q(z()),
      joint_target_qd(z()),
      joint_f(z()) {}

StateView EmptySim::s0_arrays() const {
  return {arrays_.body_q, arrays_.body_qd, arrays_.joint_q, arrays_.joint_qd};
}

ControlView EmptySim::ctl_arrays() const {
  return {arrays_.joint_target_q, arrays_.joint_target_qd, arrays_.joint_f};
}

}  // namespace yarvel::engine::core
