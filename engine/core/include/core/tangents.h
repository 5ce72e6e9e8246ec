// Per-vertex tangent frames for normal-mapped render meshes, from positions, normals and texture
// coordinates of an indexed triangle list.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace yarvel::engine::core {

using Vec3d = std::array<double, 3>;
using Vec2d = std::array<double, 2>;
using Vec3f = std::array<float, 3>;

// (tangents, bitangents), one per vertex. `f` holds three vertex indices per triangle. Tangents
// are unit length (a vertex with no usable direction falls back to n x (1,0,0), or n x (0,1,0)
// when |n.x| >= 0.9); bitangents are sign * (n x t), the sign flipping for mirrored texture
// coordinates. `n` and `uv` hold one row per vertex (std::invalid_argument otherwise); indices
// outside the vertices throw std::out_of_range.
std::pair<std::vector<Vec3f>, std::vector<Vec3f>> _tangents(const std::vector<Vec3d>& v,
                                                            const std::vector<Vec3d>& n,
                                                            const std::vector<Vec2d>& uv,
                                                            const std::vector<int32_t>& f);

}  // namespace yarvel::engine::core
