// The collision kernels, registered with the kernel runtime under module kCollisionModule.
// Launch dimensions: per shape (compute_shape_aabbs, compute_shape_interior_points_kernel,
// compute_shape_velocities), per pair of the world segments (_nxn_broadphase_kernel), per listed
// pair (_nxn_broadphase_precomputed_pairs), one thread (sap_broadphase), per share of a pair list
// (the narrow phases, the heightfield overlaps, compute_mesh_plane_vert_counts: `thread_count`
// threads), per contact slot (eval_rigid_contact_surface_velocities) and one thread (the buffer
// checks).
//
// The *_threads kernels run a stage across the worker pool, one contiguous chunk of the list per
// thread (launch dimension = thread_count), each thread writing `slice_capacity` slots of the
// scratch writer given in the writer's place (its contact_count: one counter per thread);
// gather_thread_contacts (one thread) then appends the slices in thread order.
//
// A kernel that writes contacts takes the contact writer's members (ContactWriterData, in its
// member order) as consecutive arguments in the record's place. Argument orders are those of the
// kernels' signatures in collision_kernels.cc.
#pragma once

#include "ruzu/kernel.h"

namespace rirura::native_kernels {

inline constexpr const char* kCollisionModule = "rirura.geometry.kernels";

struct CollisionKernels {
  const rz::Kernel& compute_shape_aabbs;
  const rz::Kernel& nxn_broadphase;
  const rz::Kernel& nxn_broadphase_precomputed_pairs;
  const rz::Kernel& sap_broadphase;
  const rz::Kernel& narrow_phase_primitive;
  const rz::Kernel& narrow_phase_gjk_mpr;
  const rz::Kernel& narrow_phase_gjk_mpr_lean;
  const rz::Kernel& narrow_phase_gjk_mpr_threads;
  const rz::Kernel& find_heightfield_triangle_overlaps;
  const rz::Kernel& split_heightfield_pairs;
  const rz::Kernel& heightfield_triangle_contacts;
  const rz::Kernel& heightfield_triangle_contacts_threads;
  const rz::Kernel& mesh_triangle_contacts;
  const rz::Kernel& mesh_triangle_contacts_threads;
  const rz::Kernel& mesh_mesh_contacts;
  const rz::Kernel& mesh_mesh_contacts_threads;
  const rz::Kernel& gather_thread_contacts;
  const rz::Kernel& mesh_plane_contacts;
  const rz::Kernel& compute_shape_velocities;
  const rz::Kernel& eval_rigid_contact_surface_velocities;
  const rz::Kernel& compute_shape_interior_points;
  const rz::Kernel& compute_mesh_plane_vert_counts;
  const rz::Kernel& verify_narrow_phase_buffers;
  const rz::Kernel& record_reduction_overflow;
};

// Registers the kernels on first use.
const CollisionKernels& collision_kernels();

}  // namespace rirura::native_kernels
