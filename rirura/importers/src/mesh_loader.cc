/*
 * Turns a mesh file into a shared Mesh, decoding it through Assimp and keeping the result in a
 * process-wide cache. load_mesh reads the file's bytes to build a key, looks that key up, and
 * decodes only on a miss. The map and its mutex live in function-local statics, and the functions
 * that touch the map hold the mutex while they do. A file that cannot be read or decoded raises
 * MeshLoadError with the path in the message.
 */
#include "rirura/importers/mesh_loader.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rirura/importers/errors.h"

namespace rirura {
namespace {

using CacheKey = std::tuple<std::string, std::size_t, std::size_t, int32_t, bool>;

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: its meshes hold kernel-runtime storage whose own statics may be gone at exit.
std::map<CacheKey, std::shared_ptr<Mesh>>& cache() {
  static auto* entries = new std::map<CacheKey, std::shared_ptr<Mesh>>;
  return *entries;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw MeshLoadError("cannot load mesh '" + path.string() + "': " + why);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) fail(path, "no such file");
  if (std::filesystem::is_directory(path, ec)) fail(path, "it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "the file cannot be opened");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path, "the file cannot be read");
  if (bytes.empty()) fail(path, "the file is empty");
  return bytes;
}

std::shared_ptr<Mesh> decode(const std::filesystem::path& path, const MeshLoadOptions& options) {
  Assimp::Importer importer;
  // Points and lines carry no surface; keep triangles only.
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  // PreTransformVertices bakes node transforms into the vertices, so the loop below can walk the
  // mesh list and ignore the node tree. SortByPType splits mixed meshes by primitive, which lets
  // the setting above drop points and lines. The scene belongs to importer, so its data must be
  // copied out before this function returns.
  const aiScene* scene = importer.ReadFile(
      path.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                         aiProcess_PreTransformVertices | aiProcess_SortByPType |
                         aiProcess_FindInvalidData);
  if (scene == nullptr) fail(path, importer.GetErrorString());
  std::vector<rz::vec3f> vertices;
  std::vector<rz::vec3f> normals;
  std::vector<int32_t> indices;
  bool all_normals = true;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    if (mesh == nullptr || !(mesh->mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
    // Face indices count from their own mesh's first vertex and are shifted into the merged list:
    // after a first mesh of 4 vertices, face 0 1 2 of the next becomes 4 5 6.
    const auto base = int32_t(vertices.size());
    all_normals = all_normals && mesh->HasNormals();
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      const aiVector3D& p = mesh->mVertices[v];
      vertices.emplace_back(p.x, p.y, p.z);
      if (mesh->HasNormals()) {
        const aiVector3D& n = mesh->mNormals[v];
        normals.emplace_back(n.x, n.y, n.z);
      }
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) continue;
      for (unsigned k = 0; k < 3; ++k) indices.push_back(base + int32_t(face.mIndices[k]));
    }
  }
  if (vertices.empty() || indices.empty()) fail(path, "the file holds no triangles");
  for (const rz::vec3f& p : vertices) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      fail(path, "the file holds a vertex that is not finite");
    }
  }
  MeshOptions mesh_options;
  // Normals pair one to one with vertices, so a list left short by one mesh without them is
  // dropped whole.
  if (all_normals) mesh_options.normals = std::move(normals);
  mesh_options.is_solid = options.is_solid;
  mesh_options.maxhullvert = options.maxhullvert;
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices), std::move(mesh_options));
}

}  // namespace

std::shared_ptr<Mesh> load_mesh(const std::filesystem::path& path, const MeshLoadOptions& options) {
  const std::string bytes = read_bytes(path);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = path;
  // Size and hash of the content join the path so that an edited file normally misses the old
  // entry. The options are part of the key because they go into the Mesh.
  const CacheKey key{canonical.string(), bytes.size(), std::hash<std::string_view>{}(bytes),
                     options.maxhullvert, options.is_solid};
  {
    std::lock_guard lock(cache_mutex());
    auto found = cache().find(key);
    if (found != cache().end()) return found->second;
  }
  // Decoding runs outside the lock so a slow file does not hold up other lookups. Two threads may
  // decode the same key; emplace keeps the first entry and both callers get that one.
  std::shared_ptr<Mesh> mesh = decode(path, options);
  std::lock_guard lock(cache_mutex());
  return cache().emplace(key, std::move(mesh)).first->second;
}

// Meshes that callers still hold outlive the clear, since the map gives up only its own
// references.
std::size_t clear_mesh_cache() {
  std::lock_guard lock(cache_mutex());
  const std::size_t count = cache().size();
  cache().clear();
  return count;
}

std::size_t mesh_cache_size() {
  std::lock_guard lock(cache_mutex());
  return cache().size();
}

}  // namespace rirura
