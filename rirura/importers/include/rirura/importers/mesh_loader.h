// Mesh files (STL, OBJ, DAE, GLB/glTF, PLY and whatever else assimp reads) as one physics-library
// Mesh: every mesh of the file with its node transforms applied and the file's own unit (the
// COLLADA <unit> element) turned into metres. Loads are cached by path and content, so a robot
// that names one file many times reads and decodes it once, and an edited file is read again.
//
// Thread-safety: the cache is guarded; loading may run on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "rirura/geometry/mesh.h"

namespace rirura {

struct MeshLoadOptions {
  int32_t maxhullvert = MESH_MAXHULLVERT;
  bool is_solid = true;
};

// The mesh of `path`, shared with every other caller that loads the same content with the same
// options (do not change it; copy() first). Throws MeshLoadError naming the path for a missing,
// unreadable or empty file and for one assimp cannot decode.
std::shared_ptr<Mesh> load_mesh(const std::filesystem::path& path,
                                const MeshLoadOptions& options = {});

// Drops every cached mesh; returns how many entries there were.
std::size_t clear_mesh_cache();
std::size_t mesh_cache_size();

}  // namespace rirura
