// Triangle meshes over caller-owned point, velocity and index arrays, with per-triangle boxes,
// a BVH over the triangles and, on request, winding-number data. A host mesh's identifier is
// the address of its descriptor. The set of live host meshes is guarded by one mutex; all
// else is unsynchronised and callers serialise operations on one mesh.
#pragma once

#include <cstdint>

#include "ruzu/native/bvh.h"
#include "ruzu/native/export.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/vec.h"
#include "ruzu/native/winding.h"

namespace rz {

struct Mesh {
  array_t<vec3f> points;
  array_t<vec3f> velocities;
  array_t<int32_t> indices;  // three vertex indices per triangle
  vec3f* tri_lo;
  vec3f* tri_hi;
  SolidAngleProps* angle_props;  // one per BVH node, or null
  int32_t point_total;
  int32_t tri_total;
  BVH bvh;  // items are the triangles; lowers/uppers are tri_lo/tri_hi
  uint64_t reserved;
  float edge_length_mean;
};

inline const vec3f& mesh_point(const Mesh& mesh, int i) {
  const int stride = mesh.points.strides[0] != 0 ? mesh.points.strides[0] : sizeof(vec3f);
  return *reinterpret_cast<const vec3f*>(reinterpret_cast<const uint8_t*>(mesh.points.data) +
                                         static_cast<int64_t>(i) * stride);
}

inline int mesh_index(const Mesh& mesh, int k) { return mesh.indices.data[k]; }

// Copies a live host mesh's descriptor; false for identifiers destroyed or never created.
bool mesh_get_descriptor_host(uint64_t id, Mesh& out);

// Descriptors by identifier; the host operations of this runtime do not use it.
bool mesh_get_descriptor(uint64_t id, Mesh& out);
bool mesh_set_descriptor(uint64_t id, const Mesh& mesh);
void mesh_add_descriptor(uint64_t id, const Mesh& mesh);
void mesh_rem_descriptor(uint64_t id);

}  // namespace rz

extern "C" {
RZ_EXPORT uint64_t rz_mesh_create_host(rz::array_t<rz::vec3f> points,
                                       rz::array_t<rz::vec3f> velocities,
                                       rz::array_t<int32_t> indices, int32_t point_total,
                                       int32_t tri_total, int32_t support_winding_number,
                                       int32_t constructor, int32_t* groups, int32_t leaf_size);
RZ_EXPORT void rz_mesh_destroy_host(uint64_t id);
RZ_EXPORT void rz_mesh_refit_host(uint64_t id);
RZ_EXPORT void rz_mesh_set_points_host(uint64_t id, rz::array_t<rz::vec3f> points);
RZ_EXPORT void rz_mesh_set_velocities_host(uint64_t id, rz::array_t<rz::vec3f> velocities);

RZ_EXPORT uint64_t rz_mesh_create_device(void* context, rz::array_t<rz::vec3f> points,
                                         rz::array_t<rz::vec3f> velocities,
                                         rz::array_t<int32_t> indices, int32_t point_total,
                                         int32_t tri_total, int32_t support_winding_number,
                                         int32_t constructor, int32_t* groups, int32_t leaf_size);
RZ_EXPORT void rz_mesh_destroy_device(uint64_t id);
RZ_EXPORT void rz_mesh_refit_device(uint64_t id);
RZ_EXPORT void rz_mesh_set_points_device(uint64_t id, rz::array_t<rz::vec3f> points);
RZ_EXPORT void rz_mesh_set_velocities_device(uint64_t id, rz::array_t<rz::vec3f> velocities);
}
