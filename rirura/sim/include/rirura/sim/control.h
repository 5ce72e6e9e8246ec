// What the user drives: joint forces and targets, triangle, tetrahedron and muscle
// activations. Made by Model::control(). Thread-safety: none.
#pragma once

#include <map>
#include <string>

#include "ruzu/array.h"

namespace rirura {

class Control {
 public:
  rz::array<float> joint_f;             // joint DOFs: generalised forces
  rz::array<float> joint_target_q;      // joint DOFs: position targets
  rz::array<float> joint_target_qd;     // joint DOFs: velocity targets
  rz::array<float> tri_activations;     // triangles
  rz::array<float> tet_activations;     // tetrahedra
  rz::array<float> muscle_activations;  // muscles
  // Custom attributes assigned to the control, by key.
  std::map<std::string, rz::array_base> custom;

  // Zeroes joint_f and the activations; targets keep their values.
  void clear();
  Control clone(const rz::Device* device = nullptr) const;
};

}  // namespace rirura
