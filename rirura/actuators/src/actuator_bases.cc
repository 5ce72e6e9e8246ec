#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/drive_base.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {
ActuatorClassRef unresolvable(const std::string& name) {
  auto cls = std::make_shared<ActuatorClass>();
  cls->name = name;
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

bool DriveBase::is_stateful() const {
  throw rz::NotSupported(type_name() + " must implement is_stateful");
}

bool DriveBase::is_graphable() const {
  throw rz::NotSupported(type_name() + " must implement is_graphable");
}

std::unique_ptr<DriveBase::State> DriveBase::state(int, const rz::Device&) { return nullptr; }

void DriveBase::update_state(State&, State&) {}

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
