// The physics library's on-disk cache of convex mesh parts: its folder, a last-use stamp on
// every hit, and a byte budget kept by deleting the least recently used entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rirura/geometry/convex_decomposition.h"

namespace yarvel::engine::mesh_cache {

inline constexpr int64_t MAX_BYTES = 209715200;  // 200 MiB
inline constexpr const char* _SUFFIX = rirura::convex_cache::FILE_SUFFIX;
inline constexpr double _STALE_TMP_S = 3600.0;

// The configured folder (absolute), none while unconfigured or off.
std::optional<std::string>& _dir();
// Monotonic seconds at which the last prune past its throttle began.
double& _last_prune();

// YARVEL_MESH_CACHE_DIR when set and non-empty (unexpanded), else ~/yarvel-work/cache/rirura-meshes.
std::string default_dir();

// Creates the folder (`path`, or default_dir() when none or empty; "~" expanded, made
// absolute), points the physics library at it, stamps hits and runs a forced prune; returns the
// folder. When the folder cannot be created, prints "[yarvel] mesh cache off (<folder>: <why>)",
// switches the cache off and returns none.
std::optional<std::string> configure(const std::optional<std::string>& path = std::nullopt);

// Deletes ".tmp" files older than an hour and, while the entries exceed `max_bytes`, the least
// recently used entries; at most once per 10 s unless `force`. Returns the bytes freed.
int64_t prune(int64_t max_bytes = MAX_BYTES, bool force = false);

// Makes every cache hit set its file's modification time to now; installed once.
void _touch_on_hit();

// The USD importer keeps meshes as authored (it splits no corners into vertices), so there is
// no corner splitting to replace: nothing to do.
void optimize_usd_mesh_loading();

}  // namespace yarvel::engine::mesh_cache
