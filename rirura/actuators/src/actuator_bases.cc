/*
 * Supplies the default behaviour of drives and clamps. Steps that a concrete class may leave out
 * do nothing or return none, while those without a sensible default throw NotSupported with the
 * name from type_name(), so an override of that name shows up in the message. A helper for
 * stateful drives clears chosen entries of a state array.
 */
#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/drive_base.h"
#include <cstring>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {
ActuatorClassRef unresolvable(const std::string& name) {
  auto cls = std::make_shared<ActuatorClass>();
  cls->name = name;
  // The lambda holds its own copy of the name because it is called after this function has
  // returned. Making the class succeeds; the throw comes when its arguments are resolved.
  cls->resolve_arguments = [name](const ActuatorParams&) -> ActuatorParams {
    throw rz::NotSupported(name + " must implement resolve_arguments");
  };
  return cls;
}
}  // namespace

ActuatorClassRef DriveBase::base_class(const std::string& name) { return unresolvable(name); }

void DriveBase::finalize(const rz::Device&, int) {}

void DriveBase::compute(const Inputs&, rz::array_base&, State*, double, const rz::Device*) {
  throw rz::NotSupported(type_name() + " must implement compute");
}

std::optional<rz::array_base> DriveBase::bind_params() { return std::nullopt; }

void DriveBase::prepare_implicit(const Inputs&, State*, double, const rz::array_base*,
                                 const rz::Device*) {}

// Actuator::step asks this when the group has no delay, so a drive used that way must override it
// even if it keeps no state.
bool DriveBase::is_stateful() const {
  throw rz::NotSupported(type_name() + " must implement is_stateful");
}

bool DriveBase::is_graphable() const {
  throw rz::NotSupported(type_name() + " must implement is_graphable");
}

std::unique_ptr<DriveBase::State> DriveBase::state(int, const rz::Device&) { return nullptr; }

// A drive with state must override this, or a step with separate states leaves the next one
// without the new values.
void DriveBase::update_state(State&, State&) {}

void _masked_zero_1d(rz::array_base& values, const rz::array<bool>* mask) {
  if (values.ndim() != 1) throw rz::WrongType("_masked_zero_1d needs a 1-D array");
  if (!mask) {
    values.zero_();
    return;
  }
  if (mask->size() != values.size()) {
    throw rz::InvalidValue("_masked_zero_1d needs a mask of " + std::to_string(values.size()) +
                           " entries, got " + std::to_string(mask->size()));
  }
  if (values.size() == 0) return;
  const std::vector<rz::uint8> chosen =
      mask->view<rz::uint8>().numpy();
  // The bytes are cleared in a CPU copy and assigned back, which works for any element width: with
  // 4-byte elements, entry 2 covers bytes 8 to 11.
  rz::array_base host = values.clone(&rz::runtime().cpu_device());
  const size_t width = size_t(values.dtype().size);
  auto* bytes = static_cast<unsigned char*>(host.ptr());
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i]) std::memset(bytes + i * width, 0, width);
  }
  values.assign(host);
}

ActuatorClassRef ClampingBase::base_class(const std::string& name) { return unresolvable(name); }

void ClampingBase::finalize(const rz::Device&, int) {}

void ClampingBase::bind_params(const rz::array_base&) {
  throw rz::NotSupported(type_name() + " does not support implicit actuation");
}

void ClampingBase::modify_forces(const rz::array_base&, rz::array_base&, const rz::array_base&,
                                 const rz::array_base&, const rz::array<rz::uint32>&,
                                 const rz::array<rz::uint32>&, const rz::Device*) {
  throw rz::NotSupported(type_name() + " must implement modify_forces");
}

}  // namespace rirura
