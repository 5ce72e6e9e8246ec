/*
 * Sets up a folder of mesh files for the rirura library and keeps it within a byte budget.
 * configure creates the folder, publishes it to the library and to _dir, installs a hook that
 * restamps a file on each hit, then prunes. Because hits refresh the modification time, prune can
 * evict the least recently used entries by sorting on that time alone. The folder and the time of
 * the last prune are process-wide state, and prune does nothing until configure has succeeded.
 */
#include "mesh_cache/mesh_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "yarvel/engine_log.h"

namespace yarvel::engine::mesh_cache {

namespace fs = std::filesystem;

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds on the file clock; only differences and order are used.
double seconds_of(fs::file_time_type t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "~" expanded from HOME, made absolute against the working folder and normalised.
std::string absolute_folder(std::string path) {
  // Only the bare "~" and the "~/" prefix are expanded; a form such as "~name/x" stays an ordinary
  // relative path.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    // substr(1) keeps the slash, so "~/a" with HOME=/h gives "/h/a". Without HOME the tilde stays
    // literal and ends up under the working folder.
    if (home) path = std::string(home) + path.substr(1);
  }
  // Normalising is textual, so "a/b/.." becomes "a/" whether or not b exists. The slash it can
  // leave is stripped next, and the size check preserves the root "/".
  std::string out = fs::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string>& _dir() {
  static std::optional<std::string> dir;
  return dir;
}

double& _last_prune() {
  static double last = 0.0;
  return last;
}

std::string default_dir() {
  const char* chosen = std::getenv("YARVEL_MESH_CACHE_DIR");
  // Returned as written, "~" included; configure does the expansion. An empty variable counts as
  // unset.
  if (chosen && *chosen) return chosen;
  return absolute_folder("~/yarvel-work/cache/rirura-meshes");
}

std::optional<std::string> configure(const std::optional<std::string>& path) {
  const std::string folder = absolute_folder(path && !path->empty() ? *path : default_dir());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    engine_log::write_line("[yarvel] mesh cache off (" + folder + ": " + ec.message() + ")",
                           engine_log::Stream::output);
    // Both settings are cleared together, so the library and prune agree that the cache is off,
    // even if an earlier call had switched it on.
    rirura::cache_dir_meshes() = std::nullopt;
    _dir() = std::nullopt;
    return std::nullopt;
  }
  rirura::cache_dir_meshes() = folder;
  _dir() = folder;
  _touch_on_hit();
  prune(MAX_BYTES, true);
  return folder;
}

void _touch_on_hit() {
  auto& hook = rirura::convex_cache::hit_hook();
  if (hook) return;  // installed already
  hook = [](const std::string& file) {
    std::error_code ec;  // a file deleted meanwhile is no error
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
  };
}

int64_t prune(int64_t max_bytes, bool force) {
  if (!_dir()) return 0;
  const double started = monotonic_seconds();
  // Unforced calls within ten seconds of the last accepted prune return at once. A forced prune
  // also restarts that interval.
  if (!force && started - _last_prune() < 10.0) return 0;
  _last_prune() = started;
  const double now = seconds_of(fs::file_time_type::clock::now());
  std::vector<std::tuple<double, int64_t, std::string>> entries;
  int64_t total = 0, freed = 0;
  std::error_code ec;
  fs::directory_iterator it(*_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    const fs::path file = it->path();
    const auto size = fs::file_size(file, status_error);
    const auto time = fs::last_write_time(file, status_error);
    if (status_error) continue;
    const std::string name = file.filename().string();
    // Temporary files never count towards the budget; they go only once older than _STALE_TMP_S,
    // but their bytes are included in the result.
    if (ends_with(name, ".tmp")) {
      std::error_code removal;
      if (now - seconds_of(time) > _STALE_TMP_S && fs::remove(file, removal) && !removal) freed += int64_t(size);
    } else if (ends_with(name, _SUFFIX)) {
      entries.emplace_back(seconds_of(time), int64_t(size), file.string());
      total += int64_t(size);
    }
  }
  if (ec) return freed;  // the folder cannot be listed: no eviction
  if (total > max_bytes) {
    // Tuples order by time, then size, then path, so among equally old entries the smaller goes
    // first.
    std::sort(entries.begin(), entries.end());
    for (const auto& [time, size, file] : entries) {
      std::error_code removal;
      // Only files this call really removed reduce the total, so a file that cannot be deleted
      // makes the loop move on to the next oldest.
      if (!fs::remove(file, removal) || removal) continue;
      total -= size;
      freed += size;
      if (total <= max_bytes) break;
    }
  }
  return freed;
}

void optimize_usd_mesh_loading() {}

}  // namespace yarvel::engine::mesh_cache
