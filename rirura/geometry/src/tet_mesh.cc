#include "rirura/geometry/tet_mesh.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "ruzu/errors.h"

namespace rirura {

TetMesh::TetMesh(std::vector<rz::vec3f> vertices_in, std::vector<int32_t> tet_indices_in,
                 TetMeshOptions options)
    : vertices(std::move(vertices_in)),
      tet_indices(std::move(tet_indices_in)),
      properties(std::move(options)) {
  if (tet_indices.size() % 4 != 0) {
    throw rz::InvalidValue("TetMesh indices must hold four vertex indices per tetrahedron, got " +
                           std::to_string(tet_indices.size()) + " indices.");
  }
  for (const int32_t i : tet_indices) {
    if (i < 0 || static_cast<std::size_t>(i) >= vertices.size()) {
      throw rz::InvalidValue("TetMesh index " + std::to_string(i) + " is outside the " +
                             std::to_string(vertices.size()) + " vertices.");
    }
  }
  surface_tri_indices = compute_surface_triangles(tet_indices);
}

std::vector<int32_t> TetMesh::compute_surface_triangles(std::span<const int32_t> tet_indices) {
  constexpr int kFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  struct Face {
    std::array<int32_t, 3> corners;
    int uses = 0;
  };
  std::map<std::array<int32_t, 3>, std::size_t> by_key;
  std::vector<Face> faces;
  for (std::size_t t = 0; t + 3 < tet_indices.size(); t += 4) {
    for (const auto& f : kFaces) {
      const std::array<int32_t, 3> corners = {tet_indices[t + f[0]], tet_indices[t + f[1]],
                                              tet_indices[t + f[2]]};
      std::array<int32_t, 3> key = corners;
      std::sort(key.begin(), key.end());
      const auto [it, added] = by_key.try_emplace(key, faces.size());
      if (added) faces.push_back({corners});
      ++faces[it->second].uses;
    }
  }
  std::vector<int32_t> out;
  for (const Face& f : faces) {
    if (f.uses == 1) out.insert(out.end(), f.corners.begin(), f.corners.end());
  }
  return out;
}

}  // namespace rirura
