// What finalisation reads of a triangle-mesh geometry source: its vertices and triangles, the
// hash that decides which equal meshes share one finalised handle, watertightness, surface
// velocity, the convex-hull analysis that support acceleration needs, and the native mesh that
// finalisation builds on the model's device. The geometry part's mesh classes derive from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "ruzu/geometry/mesh.h"

namespace rirura {

// Closed-hull topology of a convex mesh: the vertex adjacency handed to the support tables and
// the hull's edge records (rows of `edge_columns` integers).
struct ConvexHullTopology {
  std::vector<std::vector<int32_t>> adjacent;
  std::vector<int32_t> edges;
  int edge_columns = 2;
};

// Support-mapping acceleration of one hull: direction lookup table, per-vertex offsets into the
// neighbour lists, and the concatenated neighbour lists.
struct ConvexSupportTables {
  std::vector<int32_t> lut, offsets, neighbors;
};

class MeshSource : public GeometrySource {
 public:
  MeshSource(std::vector<rz::vec3f> vertices, std::vector<int32_t> indices);

  const std::vector<rz::vec3f>& vertices() const { return vertices_; }
  const std::vector<int32_t>& indices() const { return indices_; }  // three per triangle
  int triangle_count() const { return int(indices_.size() / 3); }

  bool enable_surface_velocity = false;

  // A hash of the vertices and triangles: equal meshes hash equal.
  virtual size_t hash() const;
  // Every edge is shared by exactly two triangles.
  virtual bool is_watertight() const;
  // The hull's topology, or none when it is not usable for support acceleration.
  virtual std::optional<ConvexHullTopology> convex_hull_adjacency() const { return std::nullopt; }
  // The hull's support tables, or none (too few vertices, or no topology).
  virtual std::optional<ConvexSupportTables> convex_support_acceleration(
      const ConvexHullTopology* topology) const {
    (void)topology;
    return std::nullopt;
  }
  // A point inside the hull, unscaled: the mean of the vertices.
  virtual rz::vec3f convex_hull_interior_point() const;

  // Builds the native mesh with its BVH on `device` and keeps it in `mesh`; returns its id.
  uint64_t finalize(const rz::Device* device, const std::optional<std::string>& bvh_constructor);
  std::shared_ptr<rz::geometry::Mesh> mesh;

 private:
  std::vector<rz::vec3f> vertices_;
  std::vector<int32_t> indices_;
};

// One flag byte per triangle: bit k (1, 2, 4) marks edge k (corners k, k+1) as a boundary edge
// (used by one triangle only), bit 3 + k (8, 16, 32) marks corner k as lying on a boundary edge.
std::vector<uint8_t> compute_mesh_boundary_flags(const MeshSource& mesh);

}  // namespace rirura
