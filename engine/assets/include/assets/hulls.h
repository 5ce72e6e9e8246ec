#pragma once
// Convex hulls of robot and asset meshes: whole-mesh decomposition with its disk cache, piece
// hulls of labelled mesh parts, large link colliders, and the capping of convex decompositions
// that a USD stage asks for.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "ruzu/native/vec.h"
#include "usd/stage.h"

namespace yarvel::engine::assets {

struct Hull {
  std::vector<rz::vec3d> vertices;
  std::vector<rz::vec3i> triangles;  // indices into this hull's own vertices
};
using HullList = std::vector<Hull>;

// ~/Library/Caches/yarvel/hulls, created with its parents. FileSystemError when it cannot be.
std::string hull_cache_dir();

// A number as the caller passed it: its text form enters the cache key ("16" and "16.0" differ).
struct PassedNumber {
  double value;
  std::string text;
  PassedNumber(int v) : value(v), text(std::to_string(v)) {}  // NOLINT: implicit on purpose
  PassedNumber(double v, std::string t) : value(v), text(std::move(t)) {}
};

// Convex pieces of a polygon mesh (faces fanned from their first vertex), at most `max_hulls`
// of at most `max_hull_verts` vertices; kept in the hull cache folder by content. None when the
// decomposition fails (reported on the error stream) or yields nothing usable.
std::optional<HullList> decompose_whole_mesh(const std::vector<rz::vec3d>& points,
                                             const std::vector<int64_t>& counts,
                                             const std::vector<int64_t>& indices,
                                             const PassedNumber& max_hulls,
                                             const PassedNumber& max_hull_verts);

// One hull per labelled piece of the used vertices (grouped on a grid into at most `max_hulls`
// groups when given and non-zero), each from at most `max_verts` extreme points.
HullList piece_hulls(const std::vector<rz::vec3d>& pts, const std::vector<int64_t>& ix,
                     const std::vector<int32_t>& labels, int max_verts,
                     std::optional<int> max_hulls = std::nullopt);

// Connected components of the vertices, each face-vertex entry joined to its face's first
// vertex; numbered by lowest vertex index. InvalidAsset for an index outside the vertices.
std::vector<int32_t> component_labels(int64_t vertex_count, const std::vector<int64_t>& ix,
                                       const std::vector<int64_t>& first);

// Large (>= 0.5 m) multi-piece mesh colliders become grouped piece hulls. Returns the treated
// shape indices in the order of `colliders`.
std::vector<int> big_link_piece_hulls(rirura::ModelBuilder& b, const std::vector<int>& colliders);

// (path, pieces, hull count) of each reworked "convexDecomposition" mesh collider.
using CapRecord = std::tuple<std::string, int, int>;
std::vector<CapRecord> cap_convex_decompositions(const usd::Stage::Ptr& stage);

}  // namespace yarvel::engine::assets
