// One actuator of a finished model: a group of actuated DOFs that share one drive, an optional
// control delay and a chain of clamps, with the DOF indices the drive writes and the coordinate
// indices it reads positions from. Finalisation builds one per builder actuator group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/delay.h"
#include "rirura/actuators/drive_base.h"
#include "rirura/sim/actuator_entry.h"
#include "rirura/sim/control.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"

namespace rirura {

class ModelBuilder;

class Actuator {
 public:
  struct Options {
    rz::array<rz::uint32> indices;
    std::shared_ptr<DriveBase> drive;
    std::shared_ptr<Delay> delay;  // none: targets act at once
    // none (or empty): forces are not limited; else the clamps in the order they apply.
    std::optional<std::vector<std::shared_ptr<ClampingBase>>> clamping;
    std::optional<rz::array<rz::uint32>> pos_indices;  // none: the same as indices
    bool requires_grad = false;
  };
  // What the actuator keeps between steps: the delay's target history and the drive's state.
  struct State {
    int num_actuators = 0;
    std::optional<Delay::State> delay;
    std::unique_ptr<DriveBase::State> drive;

    // Starts the actuators whose `mask` entry is set (every one without a mask) afresh: the
    // delay forgets their targets, so each acts on its newest target until its delay has filled
    // again, and the drive resets their state. Throws rz::InvalidValue "Actuator.State.reset
    // needs a mask of {n} entries, got {m}" (nothing is reset then).
    void reset(const rz::array<bool>* mask = nullptr);
  };

  // Finalises the drive and the clamps for the group's size on the indices' device. Throws
  // rz::InvalidValue "Actuator requires a drive", "Actuator clamping entries must not be None"
  // and "Actuator {name} has {n} entries, expected {count}" for pos_indices or a delay of another
  // length.
  explicit Actuator(Options options);
  virtual ~Actuator() = default;

  const rz::array<rz::uint32>& indices() const { return options_.indices; }
  const std::optional<rz::array<rz::uint32>>& pos_indices() const { return options_.pos_indices; }
  // The coordinate indices the drive reads: pos_indices when given, else indices.
  const rz::array<rz::uint32>& position_indices() const {
    return options_.pos_indices ? *options_.pos_indices : options_.indices;
  }
  const std::shared_ptr<DriveBase>& drive() const { return options_.drive; }
  const std::shared_ptr<Delay>& delay() const { return options_.delay; }
  const std::optional<std::vector<std::shared_ptr<ClampingBase>>>& clamping() const {
    return options_.clamping;
  }
  bool requires_grad() const { return options_.requires_grad; }
  int num_actuators() const { return int(options_.indices.size()); }

  // A fresh state; none when the actuator keeps nothing between steps (no delay and a drive
  // without state).
  std::unique_ptr<State> state() const;

  // One control step: the drive turns the joint positions and velocities of `sim_state` and the
  // targets of `control` (position targets at the coordinate indices, velocity targets at the DOF
  // indices; through the delay when there is one) into forces, the clamps limit them in order,
  // and the result replaces control.joint_f at the actuated DOFs. A stateful actuator reads
  // `current` and writes `next` (which may be the same state). Throws rz::InvalidValue
  // "Actuator.step needs a positive dt, got {dt}", "Actuator.step needs the current and next
  // states of an actuator with a delay or a stateful drive; make them with state()", "Actuator.step
  // got a {current|next} state made for another actuator" and "Actuator index {i} is outside
  // {array} of {n} entries".
  void step(const ::rirura::State& sim_state, Control& control, State* current, State* next,
            double dt);

  // Declares on `builder` the custom attributes this actuator reads from the model; the plain
  // actuator reads none.
  virtual void register_custom_attributes(ModelBuilder& builder);

 private:
  Options options_;
  // Largest DOF and coordinate index, -1 for none: checked against the arrays of every step.
  int64_t max_index_ = -1;
  int64_t max_position_index_ = -1;
  std::vector<rz::uint32> host_indices_, host_position_indices_;
};

// The keyword arguments a class is built with: `arrays`, then `shared`. Throws rz::WrongType
// "{name}() got multiple values for keyword argument '{key}'" for a name in both.
ActuatorArguments actuator_arguments(
    const std::string& name, const std::vector<std::pair<std::string, rz::array_base>>& arrays,
    const ActuatorParams& shared);

}  // namespace rirura
