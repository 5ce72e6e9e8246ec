// The control delay of an actuator group: how many steps each actuated DOF's targets lag behind,
// and the longest such lag, which sizes the history the actuator keeps.
#pragma once

#include <memory>
#include <vector>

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

  // The targets of the last max_delay + 1 steps, one row per step, newest in row `head`.
  struct State {
    rz::array<float> target_pos, target_vel;  // (max_delay + 1) x num_actuators
    int head = -1;                            // -1 before the first step
    // Rows recorded for each actuator since the history began or it was reset.
    std::vector<int> filled;

    // Forgets the history of the actuators whose `chosen` entry is set (one per actuator).
    void reset(const std::vector<bool>& chosen);
  };
  struct Targets {
    rz::array<float> pos, vel;  // one entry per actuator
  };

  // An empty history on `device`.
  State state(const rz::Device& device) const;
  // Records this step's targets (one entry per actuator) into `next` on top of `current`'s
  // history and returns the targets each actuator acts on: those of delay_steps[i] steps ago, or
  // the oldest recorded for it while fewer steps have passed. `next` may be `current`.
  Targets advance(const State& current, State& next, const std::vector<float>& target_pos,
                  const std::vector<float>& target_vel) const;
  // Whether `state` is a history of this delay's shape.
  bool fits(const State& state) const;

  const rz::array<rz::int32>& delay_steps() const { return delay_steps_; }
  int max_delay() const { return max_delay_; }
  int num_actuators() const { return int(delay_steps_.size()); }

 private:
  rz::array<rz::int32> delay_steps_;
  int max_delay_;
  std::vector<rz::int32> host_steps_;
};

}  // namespace rirura
