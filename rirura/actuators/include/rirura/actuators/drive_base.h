// The interface every actuator drive offers: the part of an actuator that turns positions,
// velocities and targets of its DOFs into forces. Concrete drives derive from DriveBase; the
// builder registers them through their ActuatorClass (name, shared parameters, resolution).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rirura/sim/actuator_entry.h"
#include "ruzu/array.h"

namespace rirura {

class DriveBase {
 public:
  // What a stateful drive keeps between steps; the base keeps nothing.
  struct State {
    virtual ~State() = default;
    virtual void reset(const rz::array<bool>* mask = nullptr) { (void)mask; }
  };
  struct Inputs {
    rz::array_base positions, velocities, target_pos, target_vel;
    std::optional<rz::array_base> feedforward;
    rz::array<rz::uint32> pos_indices, vel_indices, target_pos_indices, target_vel_indices;
  };

  virtual ~DriveBase() = default;
  // The class name used in messages.
  virtual std::string type_name() const { return "DriveBase"; }
  // The builder's view of a drive class with no resolution of its own: resolving throws
  // rz::NotSupported "{name} must implement resolve_arguments".
  static ActuatorClassRef base_class(const std::string& name = "DriveBase");

  virtual void finalize(const rz::Device& device, int num_actuators);
  // Throws rz::NotSupported "{type} must implement compute".
  virtual void compute(const Inputs& inputs, rz::array_base& forces, State* state, double dt,
                       const rz::Device* device = nullptr);
  // The parameter block for implicit actuation; none in the base.
  virtual std::optional<rz::array_base> bind_params();
  virtual void prepare_implicit(const Inputs& inputs, State* drive_state, double dt,
                                const rz::array_base* inv_mass = nullptr,
                                const rz::Device* device = nullptr);
  // Both throw rz::NotSupported "{type} must implement is_stateful" / "... is_graphable".
  virtual bool is_stateful() const;
  virtual bool is_graphable() const;
  // A new state for `num_actuators` on `device`; none for a drive without state.
  virtual std::unique_ptr<State> state(int num_actuators, const rz::Device& device);
  virtual void update_state(State& current, State& next);
};

// Zeroes the entries of the 1-D array `values` whose `mask` entry is set, or every entry without
// a mask (how a stateful drive resets the state of chosen actuators). Throws rz::InvalidValue
// "_masked_zero_1d needs a mask of {n} entries, got {m}" and rz::WrongType for a non-1-D array.
void _masked_zero_1d(rz::array_base& values, const rz::array<bool>* mask = nullptr);

}  // namespace rirura
