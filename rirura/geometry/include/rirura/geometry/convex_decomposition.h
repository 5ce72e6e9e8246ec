// Approximate convex decomposition of a closed triangle mesh: the solid is split by axis-aligned
// planes where it is most concave until every part's convex hull lies within `threshold` (a
// fraction of the mesh's bounding-box diagonal) of the part's own surface. Each part is the exact
// convex hull of the solid inside its box (the clipped surface and the box corners inside the
// solid), so the parts cover the input. Also the connected components of a mesh, and an on-disk
// cache of decompositions keyed by mesh, method and settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ruzu/native/vec.h"

namespace rirura {

class Mesh;

struct ConvexPart {
  std::vector<rz::vec3f> vertices;
  std::vector<int32_t> indices;
};
using ConvexDecomposition = std::vector<ConvexPart>;

struct ConvexDecompositionSettings {
  double threshold = 0.05;       // largest accepted concavity / bounding-box diagonal
  int max_parts = -1;            // -1: no limit
  int max_depth = 10;            // splits along one branch
  int candidates_per_axis = 8;   // split planes tried per axis
  bool merge = false;            // merge neighbours whose joint hull stays within threshold
  int32_t maxhullvert = 0;       // > 0: parts with more vertices are re-hulled with this limit
};

// InvalidValue for indices outside the vertices; an empty result for a mesh without volume.
ConvexDecomposition decompose_convex(std::span<const rz::vec3f> vertices,
                                     std::span<const int32_t> indices,
                                     const ConvexDecompositionSettings& settings = {});

// The connected components (triangles sharing a vertex position), each reindexed, in the order of
// their first triangle.
std::vector<ConvexPart> split_mesh_components(const Mesh& mesh);

// Options of a decomposition backend as callers name them.
using RemeshOptionValue = std::variant<bool, int64_t, double, std::string>;
using RemeshOptions = std::map<std::string, RemeshOptionValue>;

// The disk cache: one file per key under a directory.
namespace convex_cache {
// Name ending of a stored entry: <cache_dir>/<key><FILE_SUFFIX>.
inline constexpr const char* FILE_SUFFIX = ".cdc";
// Called with the entry's path after every successful try_load; none until set.
std::function<void(const std::string& path)>& hit_hook();
std::string hash_inputs(const Mesh& mesh, const std::string& method, const RemeshOptions& settings);
// Nothing when no file is stored under the key or the file is not a decomposition this writes.
std::optional<ConvexDecomposition> try_load(const std::string& cache_dir, const std::string& key);
// Written to a temporary file and renamed, so readers never see half a file. RuntimeFailure
// when the directory cannot be created or written.
void write(const std::string& cache_dir, const std::string& key,
           const ConvexDecomposition& decomposition);
}  // namespace convex_cache

// The directory the builder's mesh approximation caches decompositions in when the caller names
// none; absent (no disk cache) unless set.
std::optional<std::string>& cache_dir_meshes();

}  // namespace rirura
