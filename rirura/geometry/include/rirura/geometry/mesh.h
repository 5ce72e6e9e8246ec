// A triangle mesh of the physics library: host vertices and triangle indices with optional
// per-vertex normals and uvs, its own mass properties at unit density, the hull vertex limit
// for convex approximation, and, once finalised, the kernel runtime's mesh (with its BVH) on a
// device. The native mesh lives as long as the Mesh or whoever holds mesh().
//
// Thread-safety: none; a mesh is changed and finalised by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rirura/geometry/geometry_source.h"
#include "rirura/geometry/inertia.h"
#include "rirura/sim/enums.h"
#include "ruzu/device.h"
#include "ruzu/geometry/bvh.h"
#include "ruzu/geometry/mesh.h"
#include "ruzu/native/vec.h"

namespace rirura {

// Most vertices of a convex hull made from a mesh unless the mesh says otherwise.
inline constexpr int32_t MESH_MAXHULLVERT = 64;

struct MeshOptions {
  std::vector<rz::vec3f> normals;  // empty, or one per vertex
  std::vector<rz::vec2f> uvs;      // empty, or one per vertex
  bool compute_inertia = true;
  bool is_solid = true;
  int32_t maxhullvert = MESH_MAXHULLVERT;
  std::optional<rz::vec3f> color;
  std::optional<float> opacity;
};

class Mesh : public GeometrySource {
 public:
  // InvalidValue for an index count that is not a multiple of three, an index outside the
  // vertices, or normals/uvs whose count differs from the vertex count.
  Mesh(std::vector<rz::vec3f> vertices, std::vector<int32_t> indices, MeshOptions options = {});

  const std::vector<rz::vec3f>& vertices() const { return vertices_; }
  const std::vector<int32_t>& indices() const { return indices_; }
  const std::vector<rz::vec3f>& normals() const { return normals_; }
  const std::vector<rz::vec2f>& uvs() const { return uvs_; }
  std::size_t triangle_count() const { return indices_.size() / 3; }

  // Replacing the geometry drops the finalised native mesh (finalize again); new indices also
  // drop the collision edges.
  void set_vertices(std::vector<rz::vec3f> vertices);
  void set_indices(std::vector<int32_t> indices);

  bool is_solid = true;
  int32_t maxhullvert = MESH_MAXHULLVERT;
  std::optional<rz::vec3f> color;
  std::optional<float> opacity;
  // Surface material for rendering: each absent unless given.
  std::optional<float> roughness;
  std::optional<float> metallic;
  std::optional<std::string> texture;                   // path of an image file
  std::optional<std::vector<float>> texture_transform;  // texture-coordinate transform entries
  // Finalised with per-vertex velocities, so kernels can read a moving surface.
  bool enable_surface_velocity = false;

  // Mass properties at unit density (about the centre of mass); has_inertia says whether they
  // were computed or carried over.
  bool has_inertia = false;
  float mass = 0.0f;
  rz::vec3f com;
  rz::mat33f inertia;
  // Computes the mass properties from the geometry at unit density.
  void compute_mass_properties();

  // A new mesh with the given geometry (this one's where absent) and every other property of
  // this mesh; the mass properties are carried over unless `recompute_inertia`.
  std::shared_ptr<Mesh> copy(std::optional<std::vector<rz::vec3f>> vertices = std::nullopt,
                             std::optional<std::vector<int32_t>> indices = std::nullopt,
                             bool recompute_inertia = false) const;

  // Builds the native mesh with its BVH on `device` (the current device when null) and returns
  // its id; a later call builds a new one.
  uint64_t finalize(
      const rz::Device* device = nullptr,
      const std::optional<rz::geometry::BvhConstructorArg>& bvh_constructor = std::nullopt);
  // The native mesh of the last finalize, or null.
  const std::shared_ptr<rz::geometry::Mesh>& mesh() const { return native_; }

  // Equal for meshes with the same vertices, indices, is_solid and maxhullvert.
  std::size_t hash() const;
  // Every edge, after merging vertices at identical positions, borders exactly two triangles.
  bool is_watertight() const;
  // Per vertex, the index of the first vertex at the same position.
  std::vector<int32_t> canonical_vertex_ids() const;
  // The distinct undirected edges (lower index first) in order of first appearance.
  std::vector<std::pair<int32_t, int32_t>> edges() const;

  // The edges contact generation treats as features, or none before they are built.
  std::optional<std::vector<std::pair<int32_t, int32_t>>> collision_edges;
  // Keeps as collision edges the edges (after merging coincident vertices) whose two faces meet
  // at a dihedral angle in [lower, upper] radians, and the boundary edges. Box absorption and
  // the half widths are accepted only at their neutral values (off, 0): NotSupported otherwise.
  void build_collision_edges(float lower_angle_threshold_rad, float upper_angle_threshold_rad,
                             bool enable_box_absorption = false, float half_normal = 0.0f,
                             float half_lateral = 0.0f);

  // A box of half extents (hx, hy, hz) centred at the origin: 24 vertices (one per face corner,
  // with face normals and uvs) or, without duplicate_vertices, 8 shared corners.
  static std::shared_ptr<Mesh> create_box(float hx, float hy, float hz,
                                          bool duplicate_vertices = true,
                                          bool compute_normals = true, bool compute_uvs = true,
                                          bool compute_inertia = true);
  // A closed cone of base radius `radius` about `up_axis`, apex at +half_height and base disc
  // at -half_height, with `segments` sides; normals (side, apex and base) and uvs on request.
  static std::shared_ptr<Mesh> create_cone(float radius, float half_height, Axis up_axis = Axis::Z,
                                           int32_t segments = 32, bool compute_normals = true,
                                           bool compute_uvs = true, bool compute_inertia = true);
  // A closed block over a grid of heights (`heights[i * ny + j]` at x index i, y index j),
  // spanning extent_x by extent_y centred at the origin, closed by walls down to ground_z and a
  // flat bottom there.
  static std::shared_ptr<Mesh> create_heightfield(std::span<const float> heights, int32_t nx,
                                                  int32_t ny, float extent_x, float extent_y,
                                                  float ground_z = 0.0f,
                                                  bool compute_inertia = true);

  // InvalidValue unless every index lies in [0, vertex_count) and the count is a multiple of 3.
  static void validate_indices(std::size_t vertex_count, std::span<const int32_t> indices);

 private:
  std::vector<rz::vec3f> vertices_;
  std::vector<int32_t> indices_;
  std::vector<rz::vec3f> normals_;
  std::vector<rz::vec2f> uvs_;
  std::shared_ptr<rz::geometry::Mesh> native_;
};

}  // namespace rirura
