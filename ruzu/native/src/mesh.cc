#include "ruzu/native/mesh.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"

namespace rz {
namespace {

constexpr const char* kMeshTag = "(native:mesh)";

struct LiveMeshes {
  std::mutex mutex;
  std::set<uint64_t> ids;
};

// Never destroyed: meshes kept by other libraries' static caches are released at exit, after
// the statics of this file would be gone.
LiveMeshes& live_meshes() {
  static LiveMeshes& live = *new LiveMeshes;
  return live;
}

std::map<uint64_t, Mesh>& mesh_registry() {
  static std::map<uint64_t, Mesh>& registry = *new std::map<uint64_t, Mesh>;
  return registry;
}

// Triangle boxes (NaN coordinates never enter a box) and the mean edge length.
void compute_triangle_boxes(Mesh& mesh) {
  float edge_sum = 0.0f;
  for (int t = 0; t < mesh.tri_total; ++t) {
    const vec3f& p0 = mesh_point(mesh, mesh_index(mesh, 3 * t));
    const vec3f& p1 = mesh_point(mesh, mesh_index(mesh, 3 * t + 1));
    const vec3f& p2 = mesh_point(mesh, mesh_index(mesh, 3 * t + 2));
    rz::vec3f lo, hi;
    triangle_bounds(p0, p1, p2, lo, hi);
    mesh.tri_lo[t] = lo;
    mesh.tri_hi[t] = hi;
    edge_sum += length(p1 - p2) + length(p0 - p1) + length(p0 - p2);
  }
  mesh.edge_length_mean = edge_sum / (3.0f * static_cast<float>(mesh.tri_total));
}

void refit(Mesh& mesh) {
  compute_triangle_boxes(mesh);
  if (mesh.angle_props != nullptr) {
    bvh_refit_with_solid_angle_host(mesh.bvh, mesh);
  } else {
    bvh_refit_host(mesh.bvh);
  }
}

void free_mesh(Mesh* mesh) {
  rz_free_host(mesh->tri_lo);
  rz_free_host(mesh->tri_hi);
  rz_free_host(mesh->angle_props);
  rz_free_host(mesh);
}

bool same_point_count(const array_t<vec3f>& replacement, const array_t<vec3f>& current) {
  return replacement.ndim == 1 && replacement.shape[0] == current.shape[0];
}

}  // namespace

bool mesh_get_descriptor_host(uint64_t id, Mesh& out) {
  LiveMeshes& live = live_meshes();
  std::lock_guard<std::mutex> lock(live.mutex);
  if (live.ids.count(id) == 0) return false;
  std::memcpy(&out, reinterpret_cast<const Mesh*>(id), sizeof(Mesh));
  return true;
}

bool mesh_get_descriptor(uint64_t id, Mesh& out) {
  const auto found = mesh_registry().find(id);
  if (found == mesh_registry().end()) return false;
  out = found->second;
  return true;
}

bool mesh_set_descriptor(uint64_t id, const Mesh& mesh) {
  const auto found = mesh_registry().find(id);
  if (found == mesh_registry().end()) return false;
  found->second = mesh;
  return true;
}

void mesh_add_descriptor(uint64_t id, const Mesh& mesh) { mesh_registry()[id] = mesh; }

void mesh_rem_descriptor(uint64_t id) { mesh_registry().erase(id); }

}  // namespace rz

extern "C" {

uint64_t rz_mesh_create_host(rz::array_t<rz::vec3f> points, rz::array_t<rz::vec3f> velocities,
                             rz::array_t<int32_t> indices, int32_t point_total, int32_t tri_total,
                             int32_t support_winding_number, int32_t constructor, int32_t* groups,
                             int32_t leaf_size) {
  auto* mesh = static_cast<rz::Mesh*>(rz_alloc_host(sizeof(rz::Mesh), rz::kMeshTag));
  if (mesh == nullptr) return 0;
  std::memset(mesh, 0, sizeof(*mesh));
  mesh->points = points;
  mesh->velocities = velocities;
  mesh->indices = indices;
  mesh->point_total = point_total;
  mesh->tri_total = tri_total;
  const size_t triangles = tri_total > 0 ? static_cast<size_t>(tri_total) : 0;
  mesh->tri_lo =
      static_cast<rz::vec3f*>(rz_alloc_host(sizeof(rz::vec3f) * triangles, rz::kMeshTag));
  mesh->tri_hi =
      static_cast<rz::vec3f*>(rz_alloc_host(sizeof(rz::vec3f) * triangles, rz::kMeshTag));
  rz::compute_triangle_boxes(*mesh);

  if (constructor == rz::kBvhCubql) {
    rz::set_error_string("Ruzu error: cuBQL support disabled (RZ_DISABLE_CUBQL)");
    rz::free_mesh(mesh);
    return 0;
  }
  rz::bvh_create_host(mesh->tri_lo, mesh->tri_hi, tri_total, constructor, groups, leaf_size,
                      mesh->bvh);
  if (tri_total >= 1 && mesh->bvh.node_lo == nullptr) {
    rz::free_mesh(mesh);
    return 0;
  }
  // A mesh without triangles has no nodes to carry winding-number data.
  if (support_winding_number != 0 && tri_total > 0) {
    mesh->angle_props = static_cast<rz::SolidAngleProps*>(
        rz_alloc_host(sizeof(rz::SolidAngleProps) * (2 * triangles - 1), rz::kMeshTag));
    rz::bvh_refit_with_solid_angle_host(mesh->bvh, *mesh);
  }
  const uint64_t id = reinterpret_cast<uint64_t>(mesh);
  rz::LiveMeshes& live = rz::live_meshes();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.ids.insert(id);
  return id;
}

void rz_mesh_destroy_host(uint64_t id) {
  {
    rz::LiveMeshes& live = rz::live_meshes();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.ids.erase(id);
  }
  auto* mesh = reinterpret_cast<rz::Mesh*>(id);
  rz::bvh_destroy_host(mesh->bvh);
  rz::free_mesh(mesh);
}

void rz_mesh_refit_host(uint64_t id) { rz::refit(*reinterpret_cast<rz::Mesh*>(id)); }

void rz_mesh_set_points_host(uint64_t id, rz::array_t<rz::vec3f> points) {
  auto& mesh = *reinterpret_cast<rz::Mesh*>(id);
  if (!rz::same_point_count(points, mesh.points)) {
    std::fprintf(stderr,
                 "The new points input for rz_mesh_set_points_host does not match the shape of "
                 "the original points!\n");
    return;
  }
  mesh.points = points;
  rz::refit(mesh);
}

void rz_mesh_set_velocities_host(uint64_t id, rz::array_t<rz::vec3f> velocities) {
  auto& mesh = *reinterpret_cast<rz::Mesh*>(id);
  if (!rz::same_point_count(velocities, mesh.velocities)) {
    std::fprintf(stderr,
                 "The new velocities input for rz_mesh_set_velocities_host does not match the "
                 "shape of the original velocities!\n");
    return;
  }
  mesh.velocities = velocities;
}

// The CPU-only build has no device meshes.
uint64_t rz_mesh_create_device(void*, rz::array_t<rz::vec3f>, rz::array_t<rz::vec3f>,
                               rz::array_t<int32_t>, int32_t, int32_t, int32_t, int32_t, int32_t*,
                               int32_t) {
  return 0;
}
void rz_mesh_destroy_device(uint64_t) {}
void rz_mesh_refit_device(uint64_t) {}
void rz_mesh_set_points_device(uint64_t, rz::array_t<rz::vec3f>) {}
void rz_mesh_set_velocities_device(uint64_t, rz::array_t<rz::vec3f>) {}
}
