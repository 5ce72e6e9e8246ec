#include "ruzu/native/mesh_capture.h"

#include "apic_state.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/mesh.h"

namespace {

constexpr uint32_t kVertexAttribute = 12;
constexpr uint32_t kIndexAttribute = 4;

// The region whose base is the data's address, holding a copy of the data as it is now.
uint32_t capture_mesh_data(APICState* state, const void* data, uint64_t bytes, uint32_t attribute) {
  const uint32_t region = rz_apic_register_memory_region_by_ptr(state, data, bytes);
  rz_apic_register_memory_region(state, region, bytes, attribute, data);
  return region;
}

bool apic_register_cpu_mesh(APICState* state, uint64_t mesh_id) {
  rz::Mesh mesh{};
  if (!rz::mesh_get_descriptor_host(mesh_id, mesh)) {
    rz::set_error_string("Ruzu APIC error: invalid or expired mesh ID 0x%llx",
                         static_cast<unsigned long long>(mesh_id));
    return false;
  }
  const uint64_t point_bytes = uint64_t(mesh.point_total) * 12;
  APICMeshRecord record{};
  record.point_count = static_cast<uint32_t>(mesh.point_total);
  record.triangle_count = static_cast<uint32_t>(mesh.tri_total);
  record.support_winding_number = mesh.angle_props != nullptr ? 1 : 0;
  record.bvh_constructor = 0;
  record.bvh_leaf_size = 1;
  record.points_region = capture_mesh_data(state, mesh.points.data, point_bytes, kVertexAttribute);
  record.indices_region =
      capture_mesh_data(state, mesh.indices.data, uint64_t(mesh.tri_total) * 12, kIndexAttribute);
  record.velocities_region =
      mesh.velocities.data != nullptr
          ? capture_mesh_data(state, mesh.velocities.data, point_bytes, kVertexAttribute)
          : 0;
  record.mesh_id = mesh_id;
  state->meshes.push_back(record);
  return true;
}

}  // namespace

extern "C" {

bool rz_apic_register_mesh(APICState* state, uint64_t mesh_id) {
  if (state == nullptr || mesh_id == 0) return true;
  for (const APICMeshRecord& record : state->meshes) {
    if (record.mesh_id == mesh_id) return true;
  }
  return apic_register_cpu_mesh(state, mesh_id);
}

bool rz_apic_is_mesh(uint64_t mesh_id) {
  rz::Mesh mesh{};
  return rz::mesh_get_descriptor_host(mesh_id, mesh) || rz::mesh_get_descriptor(mesh_id, mesh);
}
}
