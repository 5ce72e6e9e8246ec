/*
 * Zeroes or duplicates control arrays, passing over those without a device; clone copies the whole
 * object first, then replaces its arrays with clones on the requested device.
 */
#include "rirura/sim/control.h"

namespace rirura {

void Control::clear() {
  for (rz::array<float>* a : {&joint_f, &tri_activations, &tet_activations, &muscle_activations}) {
    if (a->has_device()) a->zero_();
  }
}

Control Control::clone(const rz::Device* device) const {
  Control c = *this;
  for (rz::array<float>* a : c.arrays()) {
    if (a->has_device()) *a = a->clone(device);
  }
  for (auto& [key, value] : c.custom) value = value.clone(device);
  return c;
}

}  // namespace rirura
