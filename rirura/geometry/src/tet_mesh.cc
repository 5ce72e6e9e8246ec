#include "rirura/geometry/tet_mesh.h"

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
}

}  // namespace rirura
