// The per-body arrays of the articulated-body passes over a model's articulations and the
// launches that fill them, with their argument lists in one place: the Featherstone solver's
// step and eval_articulation_matrices run the same passes.
#pragma once

#include "rirura/sim/model.h"
#include "ruzu/array.h"

namespace rirura {

struct ArticulationPasses {
  // Zeroed arrays on the model's device: per body, and joint_S_s per degree of freedom.
  explicit ArticulationPasses(const Model& model);

  // Centre-of-mass frames and body-frame spatial inertias of the bodies.
  rz::array<rz::transformf> body_com_transform;
  rz::array<rz::spatial_matrixf> body_I_m;
  // Forward kinematics: body frames and centre-of-mass frames.
  rz::array<rz::transformf> body_q, body_q_com;
  // The outward pass of inverse dynamics: public body velocities, motion subspaces, reference
  // points, world inertias, spatial velocities, net forces and accelerations.
  rz::array<rz::spatial_vectorf> body_qd, joint_S_s;
  rz::array<rz::vec3f> body_origin;
  rz::array<rz::spatial_matrixf> body_I_s;
  rz::array<rz::spatial_vectorf> body_v_s, body_f_s, body_a_s;

  // body_com_transform and body_I_m from the model's bodies.
  void update_inertia(const Model& model) const;
  // body_q and body_q_com of the coordinates joint_q.
  void eval_fk(const Model& model, const rz::array<float>& joint_q) const;
  // The outward pass at joint_q with internal velocities joint_qd and accelerations joint_qdd
  // (none: zero).
  void eval_id(const Model& model, const rz::array<float>& joint_q,
               const rz::array<float>& joint_qd, const rz::array<float>& joint_qdd) const;
};

}  // namespace rirura
