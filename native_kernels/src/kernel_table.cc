/*
 * Builds one array of kernel names and forward addresses from five kernel families, sorts it by
 * name and registers its entries with the ruzu runtime while the library is being loaded.
 * make_table runs as the initialiser of kRiruraKernels; kRegistered, defined further down, then
 * calls register_compiled_kernels, which walks the finished array. That order rests on the rule
 * that such variables of one source file are initialised from top to bottom. The entries hold raw
 * character pointers, so the strings behind them have to stay in place after make_table returns.
 */
#include "native_kernels/kernel_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "native_kernels/articulation/articulation_kernels.h"
#include "native_kernels/articulation/drive_kernels.h"
#include "native_kernels/articulation/object_contact_kernels.h"
#include "native_kernels/collision/collision_kernels.h"
#include "native_kernels/semi_implicit/contact_kernels.h"
#include "ruzu/native/static_kernels.h"

namespace rirura::native_kernels {
namespace {

std::array<rz::CompiledKernelEntry, kRiruraKernelCount> make_table() {
  const ArticulationKernels& k = articulation_kernels();
  const CollisionKernels& c = collision_kernels();
  const DriveKernels& d = drive_kernels();
  const ObjectContactKernels& o = object_contact_kernels();
  const ContactKernels& s = contact_kernels();
  // The order of this list has no effect on the result, since the table is sorted at the end. Each
  // kernel has to stand here once: a kernel listed twice in place of another would still give the
  // right count and pass the assertion below.
  const rz::Kernel* kernels[] = {&k.compute_com_transforms,
                                 &k.eval_rigid_fk,
                                 &k.eval_articulation_fk_with_velocity_conversion,
                                 &k.integrate_generalized_joints,
                                 &k.eval_rigid_id,
                                 &k.compute_body_parent_f,
                                 &k.compute_spatial_inertia,
                                 &k.eval_rigid_jacobian,
                                 &k.eval_rigid_mass,
                                 &k.eval_dense_solve_batched,
                                 &k.zero_kinematic_body_forces,
                                 &k.zero_kinematic_joint_qdd,
                                 &k.convert_free_distance_joint_qd_internal_to_public,
                                 &k.convert_free_distance_joint_qd_public_to_internal,
                                 &k.convert_free_distance_joint_f_public_to_internal,
                                 &k.convert_free_distance_joint_f_internal_to_public,
                                 &k.eval_rigid_tau,
                                 &k.eval_dense_gemm_batched,
                                 &k.eval_dense_cholesky_batched,
                                 &k.accumulate_free_distance_joint_f_to_body_force,
                                 &k.convert_body_force_com_to_origin,
                                 &k.copy_kinematic_joint_state,
                                 &k.eval_articulation_fk_with_velocity_conversion_from_joint,
                                 &k.correct_free_distance_body_pose_from_world_twist,
                                 &k.reconstruct_free_distance_joint_q_from_body_pose,
                                 &k.reduce_mimic_forces,
                                 &k.reduce_mimic_inertia,
                                 &k.expand_mimic_accelerations,
                                 &s.eval_particle_contact,
                                 &s.eval_particle_body_contact,
                                 &s.eval_triangles_body_contact,
                                 &s.eval_triangle_contact,
                                 &s.eval_body_contact,
                                 &c.compute_shape_aabbs,
                                 &c.nxn_broadphase,
                                 &c.nxn_broadphase_precomputed_pairs,
                                 &c.sap_broadphase,
                                 &c.narrow_phase_primitive,
                                 &c.narrow_phase_gjk_mpr,
                                 &c.narrow_phase_gjk_mpr_lean,
                                 &c.narrow_phase_gjk_mpr_threads,
                                 &c.find_heightfield_triangle_overlaps,
                                 &c.split_heightfield_pairs,
                                 &c.heightfield_triangle_contacts,
                                 &c.heightfield_triangle_contacts_threads,
                                 &c.mesh_triangle_contacts,
                                 &c.mesh_triangle_contacts_threads,
                                 &c.mesh_mesh_contacts,
                                 &c.mesh_mesh_contacts_threads,
                                 &c.gather_thread_contacts,
                                 &c.mesh_plane_contacts,
                                 &c.compute_shape_velocities,
                                 &c.eval_rigid_contact_surface_velocities,
                                 &c.compute_shape_interior_points,
                                 &c.compute_mesh_plane_vert_counts,
                                 &c.verify_narrow_phase_buffers,
                                 &c.record_reduction_overflow,
                                 &d.pd_drive,
                                 &d.pd,
                                 &d.guarded_pd,
                                 &d.sphere_witness_at_centre,
                                 &d.rolling_resistance,
                                 &o.zero_counts,
                                 &o.count_object_contacts,
                                 &o.eval_contacts,
                                 &o.count_anchors,
                                 &o.stiction};
  // Ties the list to the constant that sizes the table, so adding or removing a kernel without
  // changing kRiruraKernelCount stops the build.
  static_assert(std::size(kernels) == kRiruraKernelCount);
  // The names live as long as the program.
  static std::vector<std::string> names;
  // Keeps names[i] in step with kernels[i]. Clearing also destroys the strings an earlier table
  // would point at, so make_table is meant to run once, as the initialiser below does.
  names.clear();
  // All names are stored before the first c_str() is taken. A growing vector moves its strings,
  // and a short string that keeps its characters inside the object would take them along, leaving
  // an earlier pointer dangling.
  for (const rz::Kernel* kernel : kernels) names.push_back(kernel->forward_name());
  std::array<rz::CompiledKernelEntry, kRiruraKernelCount> table{};
  for (size_t i = 0; i < std::size(kernels); ++i) {
    // The typed function pointer becomes an untyped address here. Name and address share one
    // entry, so the sort moves them together.
    table[i] = {names[i].c_str(), reinterpret_cast<void*>(kernels[i]->forward)};
  }
  std::sort(table.begin(), table.end(),
            [](const rz::CompiledKernelEntry& a, const rz::CompiledKernelEntry& b) {
              // Compares the characters; a plain < on the two pointers would order by memory
              // address. A name that is the beginning of another one sorts before it.
              return std::strcmp(a.name, b.name) < 0;
            });
  return table;
}

}  // namespace

// Has to stay above kRegistered. If it came later, registration would walk an array that is still
// zero, with null names and addresses.
const std::array<rz::CompiledKernelEntry, kRiruraKernelCount> kRiruraKernels = make_table();

// The module is registered first because its returned id is needed to attach each entry.
void register_compiled_kernels() {
  const int32_t module = rz::static_register_module(kRegistryModule, {});
  for (const rz::CompiledKernelEntry& entry : kRiruraKernels) {
    rz::static_register_entry(module, entry.name, entry.address);
  }
}

namespace {
// Loading the library registers the table.
const bool kRegistered = (register_compiled_kernels(), true);
}  // namespace

}  // namespace rirura::native_kernels
