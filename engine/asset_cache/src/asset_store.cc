/*
 * Keeps loaded assets in one process-wide list ordered by use, and decides when they can be reused
 * and when they go. source_stamps records the state of an asset's files; lookup takes the stamps
 * again, drops the entry if they differ and otherwise moves it to the back. admit appends at the
 * back and evicts from the front, so both depend on that order. A pointer returned by lookup holds
 * until a later call erases its entry.
 */
#include "asset_cache/asset_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace yarvel::engine::asset_cache {

namespace fs = std::filesystem;

namespace {

bool is_scene(const StoreKey& key) { return key.kind == "scene"; }

int64_t total_size(const Store& store) {
  int64_t total = 0;
  for (const auto& [key, entry] : store) total += entry.size;
  return total;
}

}  // namespace

Stamp _stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::array<int64_t, 5>{int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size),
                                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

SourceStamps source_stamps(const std::string& path, const std::vector<std::string>& dependencies) {
  // A set, so a dependency that is also a JSON file in the folder is stamped once. If the folder
  // cannot be listed, the path and its dependencies are still stamped.
  std::set<std::string> paths(dependencies.begin(), dependencies.end());
  paths.insert(path);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      paths.insert(folder.empty() ? name : (folder / name).string());
  }
  SourceStamps out;
  for (const std::string& p : paths) out[p] = _stamp(p);
  return out;
}

Store& _templates() {
  static Store store;
  return store;
}

// Meshes are told apart by address, so one used by several shapes counts once. A mesh with just 3
// vertices and 3 indices takes 3 * 12 + 3 * 4 = 48 bytes.
int64_t mesh_bytes(const rirura::ModelBuilder& template_builder, const RenderMeshes& render_meshes) {
  std::set<const rirura::Mesh*> meshes;
  for (const auto& source : template_builder.shape_source)
    if (const auto* mesh = dynamic_cast<const rirura::Mesh*>(source.get())) meshes.insert(mesh);
  for (const auto& [shape, parts] : render_meshes)
    for (const auto& [label, mesh] : parts)
      if (mesh) meshes.insert(mesh.get());
  int64_t total = 0;
  for (const rirura::Mesh* m : meshes)
    total += int64_t(m->vertices().size() * sizeof(rz::vec3f) + m->indices().size() * sizeof(int32_t) +
                     m->normals().size() * sizeof(rz::vec3f) + m->uvs().size() * sizeof(rz::vec2f));
  return total;
}

std::vector<std::string> source_files(const Json& row) {
  std::vector<std::string> out;
  if (row.is_object() && row.contains("_source_files") && row["_source_files"].is_array())
    for (const Json& f : row["_source_files"]) out.push_back(f.get<std::string>());
  return out;
}

const StoreEntry* lookup(const StoreKey& key, const std::string& usd) {
  Store& store = _templates();
  const auto it = std::find_if(store.begin(), store.end(), [&](const auto& item) { return item.first == key; });
  if (it == store.end()) return nullptr;
  if (source_stamps(usd, source_files(it->second.metadata.row)) != it->second.stamps) {
    store.erase(it);
    return nullptr;
  }
  // splice relinks the list node without copying the entry, and pointers to it stay valid.
  store.splice(store.end(), store, it);
  return &store.back().second;
}

void admit(const StoreKey& key, StoreEntry entry) {
  // This returns before the stored scene is removed, so an oversized scene leaves the old one in
  // place.
  if (entry.size > MAX_MESH_BYTES) return;
  Store& store = _templates();
  if (is_scene(key)) store.remove_if([](const auto& item) { return is_scene(item.first); });
  // No search for an equal key is made here, so admit is to be called after lookup returned none,
  // as append does.
  store.emplace_back(key, std::move(entry));
  while (store.size() > MAX_ITEMS || total_size(store) > MAX_MESH_BYTES) {
    const auto victim = std::find_if(store.begin(), store.end(), [](const auto& item) { return !is_scene(item.first); });
    if (victim == store.end()) break;
    store.erase(victim);
  }
}

}  // namespace yarvel::engine::asset_cache
