// The adjoint bodies of the articulated-body kernels that live in files of their own; the
// registration in articulation_kernels.cc pairs each with its forward. Each takes its forward's
// arguments, then one adjoint per argument.
#pragma once

#include "native_kernels/kernel_types.h"

namespace rirura::native_kernels {

using rz::Tid;

void eval_rigid_id_adj(Tid t, const boola& articulation_mask, const i32a& articulation_start,
                       const i32a& articulation_end, const i32a& joint_type,
                       const i32a& joint_parent, const i32a& joint_child, const i32a& joint_q_start,
                       const i32a& joint_qd_start, const f32a& joint_q, const f32a& joint_qd,
                       const f32a& joint_qdd, const vec3a& joint_axis, const i32a& joint_dof_dim,
                       const spma& body_spatial_inertia, const xforma& body_q,
                       const xforma& body_q_com, const xforma& joint_X_p, const i32a& body_world,
                       const vec3a& gravity, const spva& body_velocity_com,
                       const spva& joint_motion_subspace, const vec3a& body_reference_point,
                       const spma& body_spatial_inertia_world, const spva& body_velocity,
                       const spva& body_bias_force, const spva& body_acceleration, const boola&,
                       const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                       const i32a&, const f32a& adj_q, const f32a& adj_qd, const f32a& adj_qdd,
                       const vec3a& adj_axis, const i32a&, const spma& adj_inertia,
                       const xforma& adj_body_q, const xforma& adj_q_com, const xforma& adj_X_p,
                       const i32a&, const vec3a& adj_gravity, const spva& adj_velocity_com,
                       const spva& adj_motion_subspace, const vec3a& adj_reference_point,
                       const spma& adj_inertia_world, const spva& adj_velocity,
                       const spva& adj_bias_force, const spva& adj_acceleration);

void eval_rigid_tau_adj(
    Tid t, const boola& articulation_mask, const i32a& articulation_start,
    const i32a& articulation_end, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_target_q_start, const i32a& joint_dof_dim, const f32a& joint_target_q,
    const f32a& joint_target_qd, const f32a& joint_q, const f32a& joint_qd, const f32a& joint_f,
    const f32a& joint_target_ke, const f32a& joint_target_kd, const f32a& joint_limit_lower,
    const f32a& joint_limit_upper, const f32a& joint_limit_ke, const f32a& joint_limit_kd,
    const f32a& joint_damping, const f32a& joint_stiffness, const f32a& joint_rest_q,
    const spva& joint_S_s, const xforma& body_q_com, const vec3a& body_articulation_origin,
    const spva& body_f_s, const spva& body_f_ext, const spva& body_ft_s, const f32a& tau,
    const boola&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
    const i32a&, const i32a&, const i32a&, const f32a& adj_target_q, const f32a& adj_target_qd,
    const f32a& adj_q, const f32a& adj_qd, const f32a& adj_f, const f32a& adj_target_ke,
    const f32a& adj_target_kd, const f32a& adj_limit_lower, const f32a& adj_limit_upper,
    const f32a& adj_limit_ke, const f32a& adj_limit_kd, const f32a& adj_damping,
    const f32a& adj_stiffness, const f32a& adj_rest_q, const spva& adj_S_s, const xforma& adj_q_com,
    const vec3a& adj_origin, const spva& adj_f_s, const spva& adj_f_ext, const spva& adj_ft_s,
    const f32a& adj_tau);

void reduce_mimic_inertia_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                              const i32a& mass_matrix_start, const i32a& articulation_dof_count,
                              const i32a& articulation_dof_start, const i32a& joint_qd_start,
                              const i32a& joint_mimic_joint, const vec2a& joint_mimic_coeffs,
                              const f32a& joint_armature, const f32a& mass_matrix,
                              const f32a& reduced_mass_matrix, const i32a&, const i32a&,
                              const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                              const vec2a& adj_coeffs, const f32a& adj_armature,
                              const f32a& adj_mass_matrix, const f32a& adj_reduced);

void eval_articulation_fk_with_velocity_conversion_adj(
    Tid t, const i32a& articulation_start, const i32a& articulation_end, int32_t articulation_count,
    const boola& articulation_mask, const i32a& articulation_indices, const f32a& joint_q,
    const f32a& joint_qd, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const xforma& joint_X_p, const xforma& joint_X_c, const vec3a& joint_axis,
    const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q, const spva& body_qd,
    const i32a&, const i32a&, int32_t, const boola&, const i32a&, const f32a& adj_q,
    const f32a& adj_qd, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
    const xforma& adj_X_p, const xforma& adj_X_c, const vec3a& adj_axis, const i32a&,
    const vec3a& adj_com, const xforma& adj_body_q, const spva& adj_body_qd);

void eval_articulation_fk_with_velocity_conversion_from_joint_adj(
    Tid t, const i32a& articulation_start, const i32a& articulation_end,
    const i32a& start_articulation, const i32a& start_joint, const f32a& joint_q,
    const f32a& joint_qd, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const xforma& joint_X_p, const xforma& joint_X_c, const vec3a& joint_axis,
    const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q, const spva& body_qd,
    const i32a&, const i32a&, const i32a&, const i32a&, const f32a& adj_q, const f32a& adj_qd,
    const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const xforma& adj_X_p,
    const xforma& adj_X_c, const vec3a& adj_axis, const i32a&, const vec3a& adj_com,
    const xforma& adj_body_q, const spva& adj_body_qd);

void correct_free_distance_body_pose_from_world_twist_adj(
    Tid t, const i32a& free_distance_joints, const i32a& joint_child, const vec3a& body_com,
    const xforma& body_q_in, const spva& body_qd, const xforma& body_q_out, float dt, const i32a&,
    const i32a&, const vec3a& adj_com, const xforma& adj_q_in, const spva& adj_qd,
    const xforma& adj_q_out, float);

void reconstruct_free_distance_joint_q_from_body_pose_adj(
    Tid t, const i32a& free_distance_joints, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_q_start, const xforma& joint_X_p, const xforma& joint_X_c,
    const xforma& body_q, const f32a& joint_q, const i32a&, const i32a&, const i32a&, const i32a&,
    const xforma& adj_X_p, const xforma& adj_X_c, const xforma& adj_body_q,
    const f32a& adj_joint_q);

}  // namespace rirura::native_kernels
