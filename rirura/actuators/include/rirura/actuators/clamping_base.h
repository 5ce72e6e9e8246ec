// The interface of actuator clamps: stages that take the forces produced before them and write
// limited forces, given the positions and velocities of the actuated DOFs.
#pragma once

#include <string>

#include "rirura/sim/actuator_entry.h"
#include "ruzu/array.h"

namespace rirura {

class ClampingBase {
 public:
  virtual ~ClampingBase() = default;
  virtual std::string type_name() const { return "ClampingBase"; }
  // Resolving throws rz::NotSupported "{name} must implement resolve_arguments".
  static ActuatorClassRef base_class(const std::string& name = "ClampingBase");

  virtual void finalize(const rz::Device& device, int num_actuators);
  // Parameter columns the clamp needs for implicit actuation; none in the base.
  virtual int param_width() const { return 0; }
  // Throws rz::NotSupported "{type} does not support implicit actuation".
  virtual void bind_params(const rz::array_base& block);
  // Throws rz::NotSupported "{type} must implement modify_forces".
  virtual void modify_forces(const rz::array_base& src_forces, rz::array_base& dst_forces,
                             const rz::array_base& positions, const rz::array_base& velocities,
                             const rz::array<rz::uint32>& pos_indices,
                             const rz::array<rz::uint32>& vel_indices,
                             const rz::Device* device = nullptr);
};

}  // namespace rirura
