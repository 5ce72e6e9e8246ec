// Triangle meshes prepared for MuJoCo: the key under which shapes share one exported mesh asset,
// and flat meshes (whose hull MuJoCo cannot build) made non-planar by one apex vertex just off
// their plane. Pure functions of their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ruzu/native/vec.h"

namespace rirura {

class Mesh;

namespace mujoco {

using Point = std::array<double, 3>;

// One exported asset serves every shape with an equal key: the mesh's hash, the scale as
// doubles and the hull-vertex limit.
struct MeshScaleKey {
  std::size_t mesh_hash = 0;
  std::array<double, 3> scale{};
  int32_t maxhullvert = 0;
  auto operator<=>(const MeshScaleKey&) const = default;
};
MeshScaleKey _mesh_scale_key(const Mesh& mesh, const rz::vec3f& scale);

// Whether the points lie in one plane (or on a line, or in a point) within `tolerance`.
bool _points_are_planar(std::span<const Point> points, double tolerance);
// Whether the vertices are flat within eps times their bounding-box diagonal; `extent_axis` is
// the per-axis extent (computed when absent). Fewer than three vertices are not flat.
bool _mujoco_mesh_vertices_are_planar(std::span<const Point> vertices,
                                      std::optional<Point> extent_axis = std::nullopt,
                                      double eps = 1e-6);

struct NonplanarMesh {
  std::vector<Point> vertices;
  std::vector<int32_t> indices;
  int32_t maxhullvert = 0;
};
// The mesh with an apex above its centroid (along its plane's normal, by a thousandth of the
// diagonal and at least 0.001) joined to its first non-degenerate edge; a mesh that turns out not
// flat comes back unchanged. Throws rz::InvalidValue for invalid index data, coincident
// vertices, or no edge longer than the tolerance.
NonplanarMesh _make_nonplanar_mujoco_mesh(std::span<const Point> vertices,
                                          std::span<const int32_t> indices, int32_t maxhullvert,
                                          std::optional<Point> extent_axis = std::nullopt,
                                          double eps = 1e-6);

}  // namespace mujoco
}  // namespace rirura
