// The control delay of an actuator group: how many steps each actuated DOF's targets lag behind,
// and the longest such lag, which sizes the history the actuator keeps.
#pragma once

#include <memory>

#include "rirura/sim/actuator_entry.h"
#include "ruzu/array.h"

namespace rirura {

class Delay {
 public:
  // Throws rz::WrongType "Delay delay_steps must be a 1-D int32 array" and rz::InvalidValue
  // "Delay max_delay must be >= every delay_steps value, got {max_delay}" (also for a negative
  // step count).
  Delay(rz::array<rz::int32> delay_steps, int max_delay);

  // Built from keyword arguments "delay_steps" (an array) and "max_delay" (an integer). Throws
  // rz::WrongType "Delay() got an unexpected keyword argument '{key}'" and "Delay() missing
  // required argument: '{key}'".
  static std::shared_ptr<Delay> from_arguments(const ActuatorArguments& arguments);

  const rz::array<rz::int32>& delay_steps() const { return delay_steps_; }
  int max_delay() const { return max_delay_; }
  int num_actuators() const { return int(delay_steps_.size()); }

 private:
  rz::array<rz::int32> delay_steps_;
  int max_delay_;
};

}  // namespace rirura
