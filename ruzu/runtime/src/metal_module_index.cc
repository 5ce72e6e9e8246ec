/*
 * Finds and parses JSON index documents for Metal modules, extracts marked lines from source text,
 * and holds a process-wide loader pointer and hit counter. A lookup takes the search folders from
 * the Metal runtime, finds the identifier in a cached map of file names, then reads and parses
 * that file anew on each call. The map is guarded by a mutex, while the loader and the counter are
 * atomics.
 */
#include "ruzu/metal_module_index.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "ruzu/metal_runtime.h"

namespace rz {

namespace {

namespace fs = std::filesystem;

// The identifier-to-file mapping built for one list of search folders.
struct IndexCache {
  std::mutex mutex;
  // Unset until the first lookup, which makes that lookup build the map even when the folder list
  // is empty.
  std::optional<std::vector<std::string>> dirs;
  std::map<std::string, std::string> files;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

void scan_folder(const fs::path& folder, std::map<std::string, std::string>& files) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kSuffix = ".json";
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    // emplace keeps an entry that is already there, so the folder listed first wins when two hold
    // the same name. A file "abc.json" is stored under "abc".
    files.emplace(name.substr(0, name.size() - kSuffix.size()), (folder / name).string());
  }
}

std::optional<std::string> index_file(const std::vector<std::string>& dirs,
                                      const std::string& ident) {
  IndexCache& cache = index_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Only the folder list is compared, so a file added after the scan stays unseen until the list
  // changes.
  if (cache.dirs != dirs) {
    cache.dirs = dirs;
    cache.files.clear();
    for (const std::string& dir : dirs) {
      const fs::path folder = fs::path(dir) / "modules";
      std::error_code error;
      // With an error code the test does not throw, and a search folder without a "modules"
      // directory is simply skipped.
      if (!fs::is_directory(folder, error)) continue;
      scan_folder(folder, cache.files);
    }
  }
  auto it = cache.files.find(ident);
  if (it == cache.files.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<std::string> shader_library_folders() {
  const char* answer = rz_metal_get_library_path();
  std::vector<std::string> folders;
  std::stringstream path(answer ? answer : "");
  for (std::string entry; std::getline(path, entry, ':');) {
    // Empty pieces are dropped: "/a::/b" gives "/a" and "/b", and an empty path gives no folders.
    if (!entry.empty()) folders.push_back(entry);
  }
  return folders;
}

std::optional<nlohmann::json> metal_module_index(const std::string& ident) {
  const char* enabled = std::getenv("RZ_METAL_MODULE_INDEX");
  // Only the exact value "0" turns the index off; unset or anything else leaves it on.
  if (enabled != nullptr && std::string_view(enabled) == "0") return std::nullopt;
  const std::optional<std::string> file = index_file(shader_library_folders(), ident);
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns parse exceptions off, so a malformed file yields a discarded value and
  // counts as no index.
  nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// Returns what follows the prefix on each line that begins with it. With prefix "#m ", the text
// "#m a\nx #m b\n#m c\r\n" gives "a" and "c". The prefix must not be empty, or the scan could not
// move past the end of the text.
std::vector<std::string> metal_marker_lines(std::string_view source, std::string_view prefix) {
  std::vector<std::string> payloads;
  size_t position = 0;
  while (true) {
    const size_t found = source.find(prefix, position);
    if (found == std::string_view::npos) return payloads;
    size_t end = source.find('\n', found);
    if (end == std::string_view::npos) end = source.size();
    if (found == 0 || source[found - 1] == '\n') {
      std::string_view payload = source.substr(found + prefix.size(), end - found - prefix.size());
      while (!payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
      payloads.emplace_back(payload);
    }
    // Going on from the line's end is enough, since a later match on the same line cannot be at
    // its start.
    position = end;
  }
}

namespace {
std::atomic<MetalKeyedLibraryLoader> g_keyed_loader{nullptr};
std::atomic<int64_t> g_index_hits{0};
}  // namespace

void set_metal_keyed_library_loader(MetalKeyedLibraryLoader loader) { g_keyed_loader = loader; }
MetalKeyedLibraryLoader metal_keyed_library_loader() { return g_keyed_loader.load(); }
int64_t metal_module_index_hits() { return g_index_hits.load(); }
void count_metal_module_index_hit() { ++g_index_hits; }

}  // namespace rz
