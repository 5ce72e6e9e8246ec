// Splitting USD mesh corners into vertices: corners of one point share a vertex while their
// directions stay within the angle threshold of each other and their texture coordinates are
// equal, with the simple and small cases handled without a per-corner search of the library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace yarvel::engine::mesh_cache {

using Direction = std::array<double, 3>;
using Uv = std::vector<double>;

// The new vertices of some corners: each corner's vertex id (dense from 0) and, per vertex id,
// its normal, texture coordinates (empty without) and source point.
struct CornerVertices {
  std::vector<int64_t> ids;
  std::vector<Direction> normals;
  std::vector<Uv> uvs;
  std::vector<int64_t> sources;
};

// The library's own splitting of the corners at these input positions, used for points with
// more than 64 corners that are not simple (and for no corners at all).
using OriginalSplit = std::function<CornerVertices(const std::vector<size_t>& corners)>;

// The corners' new vertices, numbered in the order in which each vertex's first corner stands
// in `indices`. A point whose corner directions all lie within half the threshold of their mean
// (and whose texture coordinates agree) is one vertex; other points of at most 64 corners are
// clustered corner by corner, each joining the first cluster within the threshold.
CornerVertices _split_usd_corners(const std::vector<int64_t>& indices, const std::vector<Direction>& corner_dirs,
                                  const std::optional<std::vector<Uv>>& corner_uvs, double angle_threshold_deg,
                                  const OriginalSplit& original);

}  // namespace yarvel::engine::mesh_cache
