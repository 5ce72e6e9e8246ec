// Forward kinematics of a model's articulations on the articulated-body kernels: body poses and
// body velocities from joint coordinates and joint velocities.
#pragma once

#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"

namespace rirura {

// Writes state.body_q and state.body_qd from `joint_q` (model.joint_coord_count entries) and
// `joint_qd` (model.joint_dof_count entries, public convention: FREE and DISTANCE joints give the
// velocity of the child's centre of mass and the angular velocity in the joint's parent frame),
// for the articulations whose `mask` entry is true (all when the mask is absent). Throws
// rz::InvalidValue when an array has the wrong length.
void eval_fk(const Model& model, const rz::array<float>& joint_q, const rz::array<float>& joint_qd,
             State& state, const rz::array<bool>* mask = nullptr);

}  // namespace rirura
