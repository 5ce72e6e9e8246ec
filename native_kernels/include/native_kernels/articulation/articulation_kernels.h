// The articulated-body (Featherstone) kernels, registered with the kernel runtime under module
// kArticulationModule. Launch dimensions: per body (compute_com_transforms,
// compute_spatial_inertia, compute_body_parent_f, zero_kinematic_body_forces), per joint
// (integrate_generalized_joints, zero_kinematic_joint_qdd, the FREE/DISTANCE conversions), per
// articulation (forward kinematics, inverse dynamics, eval_rigid_tau, Jacobian, mass, dense
// solve, mimic reductions), per batch entry (dense GEMM and Cholesky), and per listed joint (the
// FREE/DISTANCE pose corrections).
// Argument orders are those of the kernels' signatures in articulation_kernels.cc.
#pragma once

#include "ruzu/kernel.h"

namespace rirura::native_kernels {

inline constexpr const char* kArticulationModule = "rirura.solvers.featherstone.kernels";

struct ArticulationKernels {
  const rz::Kernel& compute_com_transforms;
  const rz::Kernel& eval_rigid_fk;
  const rz::Kernel& eval_articulation_fk_with_velocity_conversion;
  // Its joint_qd holds public FREE and DISTANCE velocities (no adjoint).
  const rz::Kernel& eval_articulation_fk_from_public_joint_qd;
  const rz::Kernel& integrate_generalized_joints;
  const rz::Kernel& eval_rigid_id;
  const rz::Kernel& compute_body_parent_f;
  const rz::Kernel& compute_spatial_inertia;
  const rz::Kernel& eval_rigid_jacobian;
  const rz::Kernel& eval_rigid_mass;
  const rz::Kernel& eval_dense_solve_batched;
  const rz::Kernel& zero_kinematic_body_forces;
  const rz::Kernel& zero_kinematic_joint_qdd;
  const rz::Kernel& convert_free_distance_joint_qd_internal_to_public;
  const rz::Kernel& convert_free_distance_joint_qd_public_to_internal;
  const rz::Kernel& convert_free_distance_joint_f_public_to_internal;
  const rz::Kernel& convert_free_distance_joint_f_internal_to_public;
  const rz::Kernel& eval_rigid_tau;
  const rz::Kernel& eval_dense_gemm_batched;
  const rz::Kernel& eval_dense_cholesky_batched;
  const rz::Kernel& accumulate_free_distance_joint_f_to_body_force;
  const rz::Kernel& convert_body_force_com_to_origin;
  const rz::Kernel& copy_kinematic_joint_state;
  const rz::Kernel& eval_articulation_fk_with_velocity_conversion_from_joint;
  const rz::Kernel& correct_free_distance_body_pose_from_world_twist;
  const rz::Kernel& reconstruct_free_distance_joint_q_from_body_pose;
  const rz::Kernel& reduce_mimic_forces;
  const rz::Kernel& reduce_mimic_inertia;
  const rz::Kernel& expand_mimic_accelerations;
};

// Registers the kernels on first use.
const ArticulationKernels& articulation_kernels();

}  // namespace rirura::native_kernels
