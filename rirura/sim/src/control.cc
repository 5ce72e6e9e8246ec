#include "rirura/sim/control.h"

namespace rirura {

void Control::clear() {
  for (rz::array<float>* a : {&joint_f, &tri_activations, &tet_activations, &muscle_activations}) {
    if (a->has_device()) a->zero_();
  }
}

Control Control::clone(const rz::Device* device) const {
  Control c;
  const auto copy = [device](const rz::array<float>& a) {
    return a.has_device() ? a.clone(device) : rz::array<float>();
  };
  c.joint_f = copy(joint_f);
  c.joint_target_q = copy(joint_target_q);
  c.joint_target_qd = copy(joint_target_qd);
  c.tri_activations = copy(tri_activations);
  c.tet_activations = copy(tet_activations);
  c.muscle_activations = copy(muscle_activations);
  for (const auto& [key, value] : custom) c.custom.emplace(key, value.clone(device));
  return c;
}

}  // namespace rirura
