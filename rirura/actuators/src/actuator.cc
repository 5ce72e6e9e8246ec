/*
 * Runs the control step of one actuator group and makes, checks and resets the state it keeps
 * between steps. The constructor checks the group's sizes and stores host copies of the index
 * arrays with their largest entries, which step() compares with the simulation arrays before
 * indexing them. In a step the targets pass through the delay if there is one, the drive turns
 * them into one force per actuator, the clamps rework those forces in list order, and the result
 * overwrites joint_f. A separate helper merges keyword arguments and refuses a repeated name.
 */
#include "rirura/actuators/actuator.h"

#include <algorithm>
#include <cmath>

#include "rirura/sim/attribute_value.h"
#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {

void expect_length(const std::string& name, int64_t size, int64_t count) {
  if (size != count) {
    throw rz::InvalidValue("Actuator " + name + " has " + std::to_string(size) +
                           " entries, expected " + std::to_string(count));
  }
}

// The largest entry, -1 for none.
int64_t largest(const std::vector<rz::uint32>& values) {
  // Widening to 64 bits keeps the full uint32 range apart from -1, which stands for an empty list
  // and passes expect_reach against an array of any size.
  return values.empty() ? -1 : int64_t(*std::max_element(values.begin(), values.end()));
}

void expect_reach(int64_t index, const rz::array_base& array, const char* name) {
  // An array without a device counts as having no entries, so even index 0 is refused. Index 7
  // into 7 entries fails too, as the last valid index is 6.
  const int64_t size = array.has_device() ? array.size() : 0;
  if (index >= size) {
    throw rz::InvalidValue("Actuator index " + std::to_string(index) + " is outside " + name +
                           " of " + std::to_string(size) + " entries");
  }
}

std::vector<float> gathered(const rz::array<float>& values,
                            const std::vector<rz::uint32>& indices) {
  // Copies the whole array to the host, then indexes it unchecked, so expect_reach must have
  // passed first. Values {5, 6, 7} with indices {2, 0} give {7, 5}.
  const std::vector<float> all = values.numpy();
  std::vector<float> out;
  out.reserve(indices.size());
  for (const rz::uint32 i : indices) out.push_back(all[i]);
  return out;
}

}  // namespace

Actuator::Actuator(Options options) : options_(std::move(options)) {
  if (!options_.drive) throw rz::InvalidValue("Actuator requires a drive");
  // An empty list becomes none, so "no limits" has a single form for step() and for callers of
  // clamping().
  if (options_.clamping && options_.clamping->empty()) options_.clamping.reset();
  const int64_t count = options_.indices.size();
  if (options_.pos_indices) expect_length("pos_indices", options_.pos_indices->size(), count);
  if (options_.delay) expect_length("delay", options_.delay->num_actuators(), count);
  // Indices without a device end the construction here: both maxima stay at -1 and neither the
  // drive nor the clamps are finalised.
  if (!options_.indices.has_device()) return;
  host_indices_ = options_.indices.numpy();
  host_position_indices_ = position_indices().numpy();
  max_index_ = largest(host_indices_);
  max_position_index_ = largest(host_position_indices_);
  const rz::Device& device = options_.indices.device();
  options_.drive->finalize(device, int(count));
  if (options_.clamping) {
    for (const auto& clamp : *options_.clamping) {
      if (!clamp) throw rz::InvalidValue("Actuator clamping entries must not be None");
      clamp->finalize(device, int(count));
    }
  }
}

std::unique_ptr<Actuator::State> Actuator::state() const {
  const rz::Device& device =
      options_.indices.has_device() ? options_.indices.device() : rz::get_device();
  auto out = std::make_unique<State>();
  out->num_actuators = num_actuators();
  if (options_.delay) out->delay = options_.delay->state(device);
  out->drive = options_.drive->state(num_actuators(), device);
  // The drive tells that it keeps nothing by returning null. With no delay either, the caller gets
  // null and may pass null states to step().
  if (!out->delay && !out->drive) return nullptr;
  return out;
}

void Actuator::State::reset(const rz::array<bool>* mask) {
  // Checked before either part is touched, so a wrong mask cannot leave the delay reset and the
  // drive not.
  if (mask && (mask->ndim() != 1 || mask->size() != num_actuators)) {
    throw rz::InvalidValue("Actuator.State.reset needs a mask of " + std::to_string(num_actuators) +
                           " entries, got " + std::to_string(mask->size()));
  }
  if (delay) {
    std::vector<bool> chosen(size_t(num_actuators), true);
    if (mask && num_actuators > 0) {
      const std::vector<rz::uint8> given = mask->view<rz::uint8>().numpy();
      chosen.assign(given.begin(), given.end());
    }
    delay->reset(chosen);
  }
  if (drive) drive->reset(mask);
}

void Actuator::step(const ::rirura::State& sim_state, Control& control, State* current, State* next,
                    double dt) {
  // The negated comparison also catches NaN, which `dt <= 0.0` would let through; isfinite then
  // refuses infinity.
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw rz::InvalidValue("Actuator.step needs a positive dt, got " + python_float_text(dt));
  }
  const bool stateful = options_.delay || options_.drive->is_stateful();
  if (stateful && (!current || !next)) {
    throw rz::InvalidValue(
        "Actuator.step needs the current and next states of an actuator with a delay or a "
        "stateful drive; make them with state()");
  }
  for (const auto& [given, which] : {std::pair{current, "current"}, std::pair{next, "next"}}) {
    if (!given) continue;
    // A state fits when its actuator count, the presence of a delay and the history's shape agree
    // with this group. For the drive's part, the check is that both states have one or both lack
    // one.
    const bool fits = given->num_actuators == num_actuators() &&
                      given->delay.has_value() == bool(options_.delay) &&
                      (!given->delay || options_.delay->fits(*given->delay)) &&
                      (!current || !next || bool(given->drive) == bool(current->drive));
    if (!fits) {
      throw rz::InvalidValue(std::string("Actuator.step got a ") + which +
                             " state made for another actuator");
    }
  }
  if (num_actuators() == 0) return;
  // DOF indices are checked against velocities and forces, coordinate indices against positions,
  // as the two differ in models with free joints. This has to come before the delay writes its
  // history and before the unchecked indexing below.
  expect_reach(max_index_, sim_state.joint_qd, "the state's joint_qd");
  expect_reach(max_position_index_, sim_state.joint_q, "the state's joint_q");
  expect_reach(max_index_, control.joint_f, "the control's joint_f");
  expect_reach(max_index_, control.joint_target_qd, "the control's joint_target_qd");
  expect_reach(max_position_index_, control.joint_target_q, "the control's joint_target_q");

  const rz::Device& device = options_.indices.device();
  DriveBase::Inputs inputs;
  inputs.positions = sim_state.joint_q;
  inputs.velocities = sim_state.joint_qd;
  inputs.pos_indices = position_indices();
  inputs.vel_indices = options_.indices;
  if (options_.delay) {
    const Delay::Targets acting = options_.delay->advance(
        *current->delay, *next->delay, gathered(control.joint_target_q, host_position_indices_),
        gathered(control.joint_target_qd, host_indices_));
    // The delay returns one target per actuator instead of one per DOF, so the drive must read
    // them at 0, 1, and so on. For DOFs {0, 6} the target indices become {0, 1}, while positions
    // and velocities keep the model's indices.
    std::vector<rz::uint32> own(host_indices_.size());
    for (size_t i = 0; i < own.size(); ++i) own[i] = rz::uint32(i);
    inputs.target_pos = acting.pos;
    inputs.target_vel = acting.vel;
    inputs.target_pos_indices =
        rz::from_values<rz::uint32>(std::span<const rz::uint32>(own), &device);
    inputs.target_vel_indices = inputs.target_pos_indices;
  } else {
    inputs.target_pos = control.joint_target_q;
    inputs.target_vel = control.joint_target_qd;
    inputs.target_pos_indices = position_indices();
    inputs.target_vel_indices = options_.indices;
  }
  rz::array_base forces = rz::zeros<float>({num_actuators()}, &device);
  DriveBase::State* drive_state = current ? current->drive.get() : nullptr;
  options_.drive->compute(inputs, forces, drive_state, dt, &device);
  if (options_.clamping) {
    for (const auto& clamp : *options_.clamping) {
      // A fresh buffer per clamp keeps source and destination apart; the next clamp then starts
      // from these limited forces.
      rz::array_base limited = rz::zeros<float>({num_actuators()}, &device);
      clamp->modify_forces(forces, limited, sim_state.joint_q, sim_state.joint_qd,
                           position_indices(), options_.indices, &device);
      forces = limited;
    }
  }
  // The drive computes with the current state, and update_state carries the outcome to the next
  // one. Stepping in place has nothing to carry.
  if (drive_state && next && next->drive.get() != drive_state) {
    options_.drive->update_state(*drive_state, *next->drive);
  }
  std::vector<float> joint_f = control.joint_f.numpy();
  const std::vector<float> out = rz::array<float>(forces).numpy();
  // Entries of other DOFs go back as they were read. If a DOF is listed twice, the later
  // actuator's force replaces the earlier one.
  for (size_t i = 0; i < host_indices_.size(); ++i) joint_f[host_indices_[i]] = out[i];
  control.joint_f.assign(std::span<const float>(joint_f));
}

void Actuator::register_custom_attributes(ModelBuilder&) {}

ActuatorArguments actuator_arguments(
    const std::string& name, const std::vector<std::pair<std::string, rz::array_base>>& arrays,
    const ActuatorParams& shared) {
  ActuatorArguments out;
  for (const auto& [key, array] : arrays) out.emplace_back(key, array);
  for (const auto& [key, value] : shared) {
    const bool taken = std::any_of(out.begin(), out.end(),
                                   [&key](const auto& entry) { return entry.first == key; });
    if (taken) {
      throw rz::WrongType(name + "() got multiple values for keyword argument '" + key + "'");
    }
    out.emplace_back(key, value);
  }
  return out;
}

}  // namespace rirura
