// The open boundary of a triangle mesh, as the distance-field contact of open meshes reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "rirura/geometry/mesh.h"

namespace rirura {

// One flag byte per triangle: bit k (1, 2, 4) marks edge k (corners k, k+1) as a boundary edge
// (one triangle only, after merging vertices at equal positions), bit 3 + k (8, 16, 32) marks
// corner k as lying on a boundary edge.
std::vector<uint8_t> compute_mesh_boundary_flags(const Mesh& mesh);

}  // namespace rirura
