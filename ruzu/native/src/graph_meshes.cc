#include "graph_meshes.h"

#include <cstdio>
#include <limits>

#include "apic_state.h"
#include "ruzu/native/mesh.h"

namespace {

// The region's memory when it exists and has some.
const APICMemory* region_with_memory(const APICGraph& graph, uint32_t id) {
  auto it = graph.regions.find(id);
  return it != graph.regions.end() && it->second.memory != nullptr ? &it->second : nullptr;
}

template <typename T>
rz::array_t<T> one_dimensional(uint8_t* data, int32_t count, int32_t stride) {
  rz::array_t<T> array{};
  array.data = reinterpret_cast<T*>(data);
  array.shape[0] = count;
  array.strides[0] = stride;
  array.ndim = 1;
  return array;
}

// A file's mesh record may disagree with its regions; the mesh builder trusts both, so the counts
// must fit the data and every index must name a point.
bool record_fits_regions(const APICMeshRecord& record, const APICMemory& points,
                         const APICMemory& indices, const APICMemory* velocities) {
  constexpr uint32_t kMaxCount = std::numeric_limits<int32_t>::max() / 3;
  if (record.point_count > kMaxCount || record.triangle_count > kMaxCount) return false;
  const uint64_t point_bytes = uint64_t(record.point_count) * 12;
  if (!points.has_initial_data || points.size < point_bytes || !indices.has_initial_data ||
      indices.size < uint64_t(record.triangle_count) * 12 ||
      (velocities != nullptr && velocities->size < point_bytes)) {
    return false;
  }
  const auto* index = reinterpret_cast<const int32_t*>(indices.memory);
  for (uint64_t k = 0; k < uint64_t(record.triangle_count) * 3; ++k) {
    if (index[k] < 0 || uint32_t(index[k]) >= record.point_count) return false;
  }
  return true;
}

}  // namespace

namespace rz {

bool apic_create_meshes(APICGraph& graph) {
  for (const APICMeshRecord& record : graph.mesh_records) {
    const APICMemory* points = region_with_memory(graph, record.points_region);
    if (points == nullptr) {
      std::fprintf(stderr, "Ruzu APIC error: mesh points region %u not found\n",
                   record.points_region);
      return false;
    }
    const APICMemory* indices = region_with_memory(graph, record.indices_region);
    if (indices == nullptr) {
      std::fprintf(stderr, "Ruzu APIC error: mesh indices region %u not found\n",
                   record.indices_region);
      return false;
    }
    const APICMemory* velocities = record.velocities_region != 0
                                       ? region_with_memory(graph, record.velocities_region)
                                       : nullptr;
    uint64_t mesh = 0;
    if (record_fits_regions(record, *points, *indices, velocities)) {
      const auto point_count = static_cast<int32_t>(record.point_count);
      mesh = rz_mesh_create_host(
          one_dimensional<vec3f>(points->memory, point_count, 12),
          velocities != nullptr ? one_dimensional<vec3f>(velocities->memory, point_count, 12)
                                : rz::array_t<vec3f>{},
          one_dimensional<int32_t>(indices->memory, static_cast<int32_t>(record.triangle_count * 3),
                                   4),
          point_count, static_cast<int32_t>(record.triangle_count), record.support_winding_number,
          record.bvh_constructor, nullptr, record.bvh_leaf_size);
    }
    if (mesh == 0) {
      std::fprintf(stderr, "Ruzu APIC error: failed to create mesh from serialized data\n");
      return false;
    }
    graph.meshes.push_back(mesh);
    graph.mesh_ids[record.mesh_id] = mesh;
  }
  return true;
}

void apic_destroy_meshes(APICGraph& graph) {
  for (uint64_t mesh : graph.meshes) rz_mesh_destroy_host(mesh);
  graph.meshes.clear();
}

}  // namespace rz
