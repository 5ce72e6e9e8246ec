// The adjoint bodies of the articulated-body kernels that live in files of their own; the
// registration in articulation_kernels.cc pairs each with its forward. Each takes its forward's
// arguments, then one adjoint per argument.
#pragma once

#include "native_kernels/kernel_types.h"

namespace rirura::native_kernels {

using rz::Tid;

void eval_rigid_id_adj(Tid t, boola articulation_mask, i32a articulation_start,
                       i32a articulation_end, i32a joint_type, i32a joint_parent, i32a joint_child,
                       i32a joint_q_start, i32a joint_qd_start, f32a joint_q, f32a joint_qd,
                       f32a joint_qdd, vec3a joint_axis, i32a joint_dof_dim,
                       spma body_spatial_inertia, xforma body_q, xforma body_q_com,
                       xforma joint_X_p, i32a body_world, vec3a gravity, spva body_velocity_com,
                       spva joint_motion_subspace, vec3a body_reference_point,
                       spma body_spatial_inertia_world, spva body_velocity, spva body_bias_force,
                       spva body_acceleration, boola, i32a, i32a, i32a, i32a, i32a, i32a, i32a,
                       f32a adj_q, f32a adj_qd, f32a adj_qdd, vec3a adj_axis, i32a,
                       spma adj_inertia, xforma adj_body_q, xforma adj_q_com, xforma adj_X_p, i32a,
                       vec3a adj_gravity, spva adj_velocity_com, spva adj_motion_subspace,
                       vec3a adj_reference_point, spma adj_inertia_world, spva adj_velocity,
                       spva adj_bias_force, spva adj_acceleration);

void eval_rigid_tau_adj(
    Tid t, boola articulation_mask, i32a articulation_start, i32a articulation_end, i32a joint_type,
    i32a joint_parent, i32a joint_child, i32a joint_q_start, i32a joint_qd_start,
    i32a joint_target_q_start, i32a joint_dof_dim, f32a joint_target_q, f32a joint_target_qd,
    f32a joint_q, f32a joint_qd, f32a joint_f, f32a joint_target_ke, f32a joint_target_kd,
    f32a joint_limit_lower, f32a joint_limit_upper, f32a joint_limit_ke, f32a joint_limit_kd,
    f32a joint_damping, f32a joint_stiffness, f32a joint_rest_q, spva joint_S_s, xforma body_q_com,
    vec3a body_articulation_origin, spva body_f_s, spva body_f_ext, spva body_ft_s, f32a tau, boola,
    i32a, i32a, i32a, i32a, i32a, i32a, i32a, i32a, i32a, f32a adj_target_q, f32a adj_target_qd,
    f32a adj_q, f32a adj_qd, f32a adj_f, f32a adj_target_ke, f32a adj_target_kd,
    f32a adj_limit_lower, f32a adj_limit_upper, f32a adj_limit_ke, f32a adj_limit_kd,
    f32a adj_damping, f32a adj_stiffness, f32a adj_rest_q, spva adj_S_s, xforma adj_q_com,
    vec3a adj_origin, spva adj_f_s, spva adj_f_ext, spva adj_ft_s, f32a adj_tau);

void reduce_mimic_inertia_adj(Tid t, i32a articulation_start, i32a articulation_end,
                              i32a mass_matrix_start, i32a articulation_dof_count,
                              i32a articulation_dof_start, i32a joint_qd_start,
                              i32a joint_mimic_joint, vec2a joint_mimic_coeffs, f32a joint_armature,
                              f32a mass_matrix, f32a reduced_mass_matrix, i32a, i32a, i32a, i32a,
                              i32a, i32a, i32a, vec2a adj_coeffs, f32a adj_armature,
                              f32a adj_mass_matrix, f32a adj_reduced);

void eval_articulation_fk_with_velocity_conversion_adj(
    Tid t, i32a articulation_start, i32a articulation_end, int32_t articulation_count,
    boola articulation_mask, i32a articulation_indices, f32a joint_q, f32a joint_qd,
    i32a joint_q_start, i32a joint_qd_start, i32a joint_type, i32a joint_parent, i32a joint_child,
    xforma joint_X_p, xforma joint_X_c, vec3a joint_axis, i32a joint_dof_dim, vec3a body_com,
    xforma body_q, spva body_qd, i32a, i32a, int32_t, boola, i32a, f32a adj_q, f32a adj_qd, i32a,
    i32a, i32a, i32a, i32a, xforma adj_X_p, xforma adj_X_c, vec3a adj_axis, i32a, vec3a adj_com,
    xforma adj_body_q, spva adj_body_qd);

void eval_articulation_fk_with_velocity_conversion_from_joint_adj(
    Tid t, i32a articulation_start, i32a articulation_end, i32a start_articulation,
    i32a start_joint, f32a joint_q, f32a joint_qd, i32a joint_q_start, i32a joint_qd_start,
    i32a joint_type, i32a joint_parent, i32a joint_child, xforma joint_X_p, xforma joint_X_c,
    vec3a joint_axis, i32a joint_dof_dim, vec3a body_com, xforma body_q, spva body_qd, i32a, i32a,
    i32a, i32a, f32a adj_q, f32a adj_qd, i32a, i32a, i32a, i32a, i32a, xforma adj_X_p,
    xforma adj_X_c, vec3a adj_axis, i32a, vec3a adj_com, xforma adj_body_q, spva adj_body_qd);

void correct_free_distance_body_pose_from_world_twist_adj(Tid t, i32a free_distance_joints,
                                                          i32a joint_child, vec3a body_com,
                                                          xforma body_q_in, spva body_qd,
                                                          xforma body_q_out, float dt, i32a, i32a,
                                                          vec3a adj_com, xforma adj_q_in,
                                                          spva adj_qd, xforma adj_q_out, float);

void reconstruct_free_distance_joint_q_from_body_pose_adj(
    Tid t, i32a free_distance_joints, i32a joint_parent, i32a joint_child, i32a joint_q_start,
    xforma joint_X_p, xforma joint_X_c, xforma body_q, f32a joint_q, i32a, i32a, i32a, i32a,
    xforma adj_X_p, xforma adj_X_c, xforma adj_body_q, f32a adj_joint_q);

}  // namespace rirura::native_kernels
