/*
 * Allocates and resets fixed-capacity buffers for rigid and soft contacts. The constructor checks
 * the capacities and attribute names before it allocates anything, so bad input throws early. Each
 * kind of contact has a one-element counter beside its per-contact arrays, and clear can reset the
 * counters alone or most of the contents too.
 */
#include "rirura/sim/contacts.h"

#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

const std::set<std::string>& Contacts::extended_attributes() {
  static const std::set<std::string> names = {"force"};
  return names;
}

// Stops at the first unknown name; an empty list passes.
void Contacts::validate_extended_attributes(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!extended_attributes().count(name)) {
      throw rz::InvalidValue("Unknown contact attribute '" + name + "'");
    }
  }
}

Contacts::Contacts(int rigid_max, int soft_max, bool grad, const rz::Device* device_or_null,
                   const std::set<std::string>& requested_attributes)
    : rigid_contact_max(rigid_max), soft_contact_max(soft_max), requires_grad(grad) {
  if (rigid_max < 0 || soft_max < 0) {
    throw rz::InvalidValue("Contact capacities must be non-negative, got rigid_contact_max=" +
                           std::to_string(rigid_max) +
                           ", soft_contact_max=" + std::to_string(soft_max));
  }
  validate_extended_attributes({requested_attributes.begin(), requested_attributes.end()});
  // A null device selects the runtime's current one.
  const rz::Device* device = device_or_null ? device_or_null : &rz::get_device();
  // The element type is read from the field itself, so one helper serves index, scalar and vector
  // arrays. Gradients are requested for contact geometry such as points, normals and margins, but
  // not for counters, indices or material values.
  const auto make = [device](auto& field, int n, bool with_grad) {
    using T = typename std::remove_reference_t<decltype(field)>::value_type;
    field = rz::zeros<T>({n}, device);
    if (with_grad) field.set_requires_grad(true);
  };
  make(rigid_contact_count, 1, false);
  make(rigid_contact_shape0, rigid_max, false);
  make(rigid_contact_shape1, rigid_max, false);
  make(rigid_contact_point0, rigid_max, grad);
  make(rigid_contact_point1, rigid_max, grad);
  make(rigid_contact_offset0, rigid_max, grad);
  make(rigid_contact_offset1, rigid_max, grad);
  make(rigid_contact_normal, rigid_max, grad);
  make(rigid_contact_margin0, rigid_max, grad);
  make(rigid_contact_margin1, rigid_max, grad);
  make(rigid_contact_tids, rigid_max, false);
  make(rigid_contact_sort_key, rigid_max, false);
  make(rigid_contact_stiffness, rigid_max, false);
  make(rigid_contact_damping, rigid_max, false);
  make(rigid_contact_friction, rigid_max, false);
  // Without the request this array stays unallocated, which is why clear tests for a device before
  // zeroing.
  if (requested_attributes.count("force")) make(rigid_contact_force, rigid_max, false);
  make(soft_contact_count, 1, false);
  make(soft_contact_particle, soft_max, false);
  make(soft_contact_shape, soft_max, false);
  make(soft_contact_body_pos, soft_max, grad);
  make(soft_contact_body_vel, soft_max, grad);
  make(soft_contact_normal, soft_max, grad);
  make(soft_contact_tids, soft_max, false);
  // Shapes -1 mark unused slots.
  rigid_contact_shape0.fill_(-1);
  rigid_contact_shape1.fill_(-1);
  soft_contact_shape.fill_(-1);
}

// With zero_arrays false only the two counters change and old entries stay in place, so readers
// must stop at the counter and not look for -1 shapes.
void Contacts::clear(bool zero_arrays) {
  rigid_contact_count.zero_();
  soft_contact_count.zero_();
  if (!zero_arrays) return;
  // Shape indices are refilled with -1 apart from the zeroed list below, because a zero would name
  // shape 0 instead of a free slot.
  rigid_contact_shape0.fill_(-1);
  rigid_contact_shape1.fill_(-1);
  soft_contact_shape.fill_(-1);
  for (rz::array_base* a : std::initializer_list<rz::array_base*>{
           &rigid_contact_point0, &rigid_contact_point1, &rigid_contact_offset0,
           &rigid_contact_offset1, &rigid_contact_normal, &rigid_contact_margin0,
           &rigid_contact_margin1, &rigid_contact_tids, &rigid_contact_sort_key,
           &rigid_contact_force, &soft_contact_particle, &soft_contact_body_pos,
           &soft_contact_body_vel, &soft_contact_normal, &soft_contact_tids}) {
    if (a->has_device()) a->zero_();
  }
}

}  // namespace rirura
