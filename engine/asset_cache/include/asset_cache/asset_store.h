// The store of loaded assets: each asset's builder content and metadata, kept for the life of
// the process under its specification entry, valid while its source files keep their stamps.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::asset_cache {

using Json = nlohmann::ordered_json;
using RenderParts = std::vector<std::pair<std::string, std::shared_ptr<rirura::Mesh>>>;
using RenderMeshes = std::vector<std::pair<int, RenderParts>>;  // shape index to its parts

inline constexpr size_t MAX_ITEMS = 24;
inline constexpr int64_t MAX_MESH_BYTES = int64_t(1) << 27;  // 128 MiB

// An entry without a key it needs (KeyError; the message is the key).
struct MissingKey : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// (device, inode, size, modification ns, status change ns) of a file, symbolic links followed;
// none when its status cannot be read.
using Stamp = std::optional<std::array<int64_t, 5>>;
using SourceStamps = std::map<std::string, Stamp>;

Stamp _stamp(const std::string& path);
// The stamps of `path`, of `dependencies` and of every "*.json" file in `path`'s folder.
SourceStamps source_stamps(const std::string& path, const std::vector<std::string>& dependencies);

// What a loader returns for an asset: its record and the render meshes of its shapes. Copies
// share the mesh objects.
struct Metadata {
  Json row;
  RenderMeshes render_meshes;
};

struct StoreKey {
  std::string kind, solver, entry_text;
  bool operator==(const StoreKey&) const = default;
};
struct StoreEntry {
  std::shared_ptr<const rirura::ModelBuilder> template_builder;  // the asset alone, numbered from 0
  Metadata metadata;
  SourceStamps stamps;
  int64_t size = 0;  // mesh bytes
};
// Least recently used first.
using Store = std::list<std::pair<StoreKey, StoreEntry>>;
Store& _templates();

// The bytes of the distinct meshes of the template's shapes and of the render meshes.
int64_t mesh_bytes(const rirura::ModelBuilder& template_builder, const RenderMeshes& render_meshes);

// The stored entry under `key` when its sources still carry their stamps (moved to the end),
// else none (a stale entry is dropped). `usd` is the entry's asset file.
const StoreEntry* lookup(const StoreKey& key, const std::string& usd);

// Stores a newly loaded entry unless it alone exceeds MAX_MESH_BYTES; a scene entry replaces
// the stored scene; then the least recently used non-scene entries go until the store fits.
void admit(const StoreKey& key, StoreEntry entry);

// The dependencies listed under "_source_files" of a record.
std::vector<std::string> source_files(const Json& row);

}  // namespace yarvel::engine::asset_cache
