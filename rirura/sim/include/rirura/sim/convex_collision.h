// Preparation of convex collision meshes at finalisation: exact vertex deduplication, an
// interior point, the hull topology (neighbour sets and per-edge face records) of a closed
// convex triangle mesh, and the support lookup tables of large hulls.
//
// Every function is pure and works on a mesh given as its vertices and flat triangle indices
// (three per triangle). Malformed input (an index count that is not a multiple of three, an
// index out of range) throws rz::InvalidValue; a mesh that fails a topology test is no error:
// the optional results are empty then.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "ruzu/native/value_types.h"

namespace rirura {

inline constexpr int _CONVEX_SUPPORT_MIN_VERTICES = 256;
inline constexpr int _CONVEX_SUPPORT_LUT_RESOLUTION = 32;
// The flag of a certified hull in a shape's support data; a bit above the resolution's.
inline constexpr int32_t _CONVEX_HULL_VALID = 1 << 8;

// Exact duplicate positions merged, positions kept in the order they first appear.
struct DeduplicatedVertices {
  std::vector<rz::vec3f> vertices;
  // The new index of every old vertex.
  std::vector<int32_t> vertex_remap;
};

// None when every position is distinct (nothing to merge).
std::optional<DeduplicatedVertices> deduplicate_vertices(std::span<const rz::vec3f> vertices);
// Rows of (a, b) mapped through `vertex_remap`: rows that collapse to one vertex are dropped,
// exact repeats after the first are dropped, (a, b) and (b, a) both stay.
std::vector<std::pair<int32_t, int32_t>> remap_collision_edges(
    std::span<const std::pair<int32_t, int32_t>> edges, std::span<const int32_t> vertex_remap);

// The collision copy of a convex mesh with one vertex per position: `source` itself when its
// positions are distinct, else a new mesh with remapped triangles and collision edges and the
// source's mass properties (not recomputed).
std::shared_ptr<Mesh> _deduplicate_convex_collision_mesh(const std::shared_ptr<Mesh>& source);

// The volume-weighted centroid of the tetrahedra from the vertex mean to every triangle; the
// vertex mean without triangles or volume.
rz::vec3d _convex_hull_interior_point(std::span<const rz::vec3f> vertices,
                                      std::optional<std::span<const int32_t>> indices);

struct ConvexHullTopology {
  // Per vertex the vertices it shares a hull edge with (welded vertices list each other).
  std::vector<std::set<int32_t>> adjacent;
  // Per edge, in the order first met: first, second (as oriented outward in the first face),
  // the first face's opposite vertex, the second face's opposite vertex (-1 when the same).
  std::vector<std::array<int32_t, 4>> edges;
};

// The topology when the triangles form one closed convex hull. `certify` uses tolerances
// relative to the hull's size, rejects flat point sets and repeated faces; without it the
// tests are looser and a large open hull logs that it falls back to exhaustive support mapping.
std::optional<ConvexHullTopology> _convex_hull_adjacency(std::span<const rz::vec3f> vertices,
                                                         std::span<const int32_t> indices,
                                                         bool certify = true);

inline std::optional<ConvexHullTopology> _convex_hull_adjacency(const Mesh& source,
                                                                bool certify = true) {
  return _convex_hull_adjacency(source.vertices(), source.indices(), certify);
}

struct ConvexSupportTables {
  // For each of the R*R octahedral directions (row k = i * R + j), the vertex furthest along it.
  std::vector<int32_t> lut;
  // Compressed neighbour rows: vertex v's neighbours, ascending, at offsets[v] .. offsets[v+1].
  std::vector<int32_t> offsets;
  std::vector<int32_t> neighbors;
};

// Tables for hulls of at least _CONVEX_SUPPORT_MIN_VERTICES vertices. Without `adjacency` the
// topology is derived with certification off; none when it cannot be, or a vertex has no
// neighbour.
std::optional<ConvexSupportTables> _build_convex_support_acceleration(
    std::span<const rz::vec3f> vertices, std::span<const int32_t> indices,
    const std::vector<std::set<int32_t>>* adjacency = nullptr);

inline std::optional<ConvexSupportTables> _build_convex_support_acceleration(
    const Mesh& source, const std::vector<std::set<int32_t>>* adjacency = nullptr) {
  return _build_convex_support_acceleration(source.vertices(), source.indices(), adjacency);
}

}  // namespace rirura
