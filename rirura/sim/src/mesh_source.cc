/*
 * Keeps a triangle mesh on the host, answers questions about its shape, and builds the device mesh
 * from it. The constructor checks the indices once, and later methods index the vertices on the
 * strength of that. Watertightness and boundary flags both rest on the same count of undirected
 * edge uses.
 */
#include "rirura/sim/mesh_source.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {

using Edge = std::pair<int32_t, int32_t>;

Edge undirected(int32_t a, int32_t b) { return {std::min(a, b), std::max(a, b)}; }

std::map<Edge, int> edge_uses(const std::vector<int32_t>& indices) {
  std::map<Edge, int> uses;
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (size_t k = 0; k < 3; ++k) ++uses[undirected(indices[t + k], indices[t + (k + 1) % 3])];
  }
  return uses;
}

}  // namespace

MeshSource::MeshSource(std::vector<rz::vec3f> vertices, std::vector<int32_t> indices)
    : vertices_(std::move(vertices)), indices_(std::move(indices)) {
  if (indices_.size() % 3 != 0) {
    throw rz::InvalidValue("Mesh indices must hold three entries per triangle, got " +
                           std::to_string(indices_.size()));
  }
  for (int32_t i : indices_) {
    if (i < 0 || size_t(i) >= vertices_.size()) {
      throw rz::InvalidValue("Mesh index " + std::to_string(i) + " is outside [0, " +
                             std::to_string(vertices_.size()) + ")");
    }
  }
}

// Hashes raw bytes, so reordering vertices or triangles changes the result even if the surface is
// the same.
size_t MeshSource::hash() const {
  const auto bytes = [](const void* data, size_t size) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
  };
  const size_t a = bytes(vertices_.data(), vertices_.size() * sizeof(rz::vec3f));
  const size_t b = bytes(indices_.data(), indices_.size() * sizeof(int32_t));
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool MeshSource::is_watertight() const {
  // Without triangles there are no edges to fail the loop, and an empty mesh would pass as closed.
  if (indices_.empty()) return false;
  for (const auto& [edge, uses] : edge_uses(indices_)) {
    // Rejects open edges with one use as well as edges shared by three or more triangles. Edges
    // match by vertex index, so duplicated vertices along a seam count as open.
    if (uses != 2) return false;
  }
  return true;
}

rz::vec3f MeshSource::convex_hull_interior_point() const {
  double sum[3] = {0.0, 0.0, 0.0};
  for (const rz::vec3f& v : vertices_) {
    for (unsigned c = 0; c < 3; ++c) sum[c] += v[c];
  }
  // The mean of the vertices always lies within their convex hull. The lower bound of 1 avoids
  // dividing by zero, so a mesh without vertices yields the origin.
  const double n = std::max<double>(1.0, double(vertices_.size()));
  return rz::vec3f(float(sum[0] / n), float(sum[1] / n), float(sum[2] / n));
}

uint64_t MeshSource::finalize(const rz::Device* device,
                              const std::optional<std::string>& bvh_constructor) {
  // The Metal stand-in device has no native device meshes; its kernels run on the host and
  // reach host meshes by id.
  if (device && device->is_metal()) device = &rz::get_device("cpu");
  const rz::array<rz::vec3f> points = rz::from_values<rz::vec3f>(vertices_, device);
  const rz::array<int32_t> triangles = rz::from_values<int32_t>(indices_, device);
  std::optional<rz::geometry::BvhConstructorArg> constructor;
  if (bvh_constructor) constructor = *bvh_constructor;
  // The member keeps the mesh behind the returned id alive; another call replaces it and returns
  // the id of the new one.
  mesh = std::make_shared<rz::geometry::Mesh>(points, triangles, std::nullopt, false, constructor);
  return mesh->id();
}

std::vector<uint8_t> compute_mesh_boundary_flags(const MeshSource& mesh) {
  const std::vector<int32_t>& indices = mesh.indices();
  const std::map<Edge, int> uses = edge_uses(indices);
  std::map<int32_t, bool> on_boundary;
  for (const auto& [edge, count] : uses) {
    if (count == 1) on_boundary[edge.first] = on_boundary[edge.second] = true;
  }
  std::vector<uint8_t> flags(indices.size() / 3, 0);
  for (size_t t = 0; t < flags.size(); ++t) {
    for (size_t k = 0; k < 3; ++k) {
      const int32_t a = indices[3 * t + k], b = indices[3 * t + (k + 1) % 3];
      // Triangles (0, 1, 2) and (2, 1, 3) share edge 1-2. The first one has open edges 0 and 2,
      // giving 1 + 4, and all corners on the border, giving 56, so its flags are 61.
      if (uses.at(undirected(a, b)) == 1) flags[t] |= uint8_t(1u << k);
      if (on_boundary.count(a)) flags[t] |= uint8_t(8u << k);
    }
  }
  return flags;
}

}  // namespace rirura
