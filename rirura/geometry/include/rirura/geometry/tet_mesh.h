// A tetrahedral mesh: vertices and four vertex indices per tetrahedron, with the optional
// material of the soft body made from it and custom attribute values per particle,
// tetrahedron or triangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rirura/geometry/geometry_source.h"
#include "rirura/sim/attribute_value.h"
#include "rirura/sim/attributes.h"
#include "ruzu/native/vec.h"

namespace rirura {

struct TetMeshOptions {
  std::optional<float> density;
  std::optional<float> k_mu;
  std::optional<float> k_lambda;
  std::optional<float> k_damp;
  // name -> (one value per entity, the entity kind)
  std::map<std::string, std::pair<std::vector<AttributeValue>, AttributeFrequency>>
      custom_attributes;
};

class TetMesh : public GeometrySource {
 public:
  // InvalidValue for an index count that is not a multiple of four or an index outside the
  // vertices.
  TetMesh(std::vector<rz::vec3f> vertices, std::vector<int32_t> tet_indices,
          TetMeshOptions options = {});

  std::vector<rz::vec3f> vertices;
  std::vector<int32_t> tet_indices;
  TetMeshOptions properties;
  // The boundary triangles of the tetrahedra, three indices each.
  std::vector<int32_t> surface_tri_indices;

  // The faces used by exactly one tetrahedron, wound outward for tetrahedra (a, b, c, d) with
  // positive orientation ((b - a) . ((c - a) x (d - a)) > 0), in the order they first appear.
  static std::vector<int32_t> compute_surface_triangles(std::span<const int32_t> tet_indices);

  std::size_t tet_count() const { return tet_indices.size() / 4; }
};

}  // namespace rirura
