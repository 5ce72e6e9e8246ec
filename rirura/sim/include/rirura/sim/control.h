// What the user drives: joint forces and targets, triangle, tetrahedron and muscle
// activations. Made by Model::control(). Thread-safety: none.
#pragma once

#include <array>
#include <map>
#include <string>

#include "ruzu/array.h"

namespace rirura {

class Control {
 public:
  rz::array<float> joint_f;             // joint DOFs: generalised forces
  rz::array<float> joint_target_q;      // position targets, laid out like the joint coordinates
  rz::array<float> joint_target_qd;     // joint DOFs: velocity targets
  rz::array<float> tri_activations;     // triangles
  rz::array<float> tet_activations;     // tetrahedra
  rz::array<float> muscle_activations;  // muscles
  // Custom attributes assigned to the control, by key.
  std::map<std::string, rz::array_base> custom;

  // The six arrays above, in declaration order.
  std::array<rz::array<float>*, 6> arrays() {
    return {&joint_f,         &joint_target_q,  &joint_target_qd,
            &tri_activations, &tet_activations, &muscle_activations};
  }

  // Zeroes joint_f and the activations; targets keep their values.
  void clear();
  Control clone(const rz::Device* device = nullptr) const;
};

}  // namespace rirura
