/*
 * Looks up precompiled Metal libraries by key in a list of directories and passes each match to
 * the runtime loader, keeping count of hits, misses and load time. The keyed loader is installed
 * as a hook by a static initializer at the end, so module loading reaches it without naming it. It
 * hands a found file to the file loader, which reads a module name from the file's first line and
 * loads that module's library. One mutex guards the shared counters and the precompiled flag.
 */
#include "ruzu/primitives/shader_registry.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/sha256.h"
#include "ruzu/metal_module_index.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"

namespace rz::shaders {

// Hashes the source without its whole-line // comments, so editing such a comment keeps the key.
// "a\n// x\nb" hashes as "a\nb". A comment that follows code on the same line still counts, and so
// do blank lines and indentation.
std::string library_key(std::string_view source) {
  std::string kept;
  bool first = true;
  size_t start = 0;
  // The <= visits the empty piece after a final newline, so "a\n" keeps its newline and gets a
  // different key from "a".
  while (start <= source.size()) {
    const size_t end = std::min(source.find('\n', start), source.size());
    const std::string_view line = source.substr(start, end - start);
    const size_t code = line.find_first_not_of(" \t");
    const bool comment = code != std::string_view::npos && line.substr(code, 2) == "//";
    if (!comment) {
      // The newline goes in front of each kept line after the first, so a dropped comment leaves
      // no empty line behind.
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    start = end + 1;
  }
  return yarvel::sha256_hex(kept);
}

namespace {

struct Registry {
  std::mutex mutex;
  bool require_precompiled = false;
  int32_t hits = 0;
  int32_t misses = 0;
  double load_ms = 0.0;
};

// Built on first use, so it is ready even for callers that run during static initialization.
Registry& registry() {
  static Registry r;
  return r;
}

// The path set through the runtime wins, and the environment variable is read only when that path
// is empty. Both are looked at again on each call, so a change applies to the next lookup. Empty
// entries are dropped: "a::b" gives a and b.
std::vector<std::string> directories() {
  std::string text = rz_metal_get_library_path();
  if (text.empty()) {
    const char* env = std::getenv("RZ_METAL_LIBRARY_PATH");
    text = env != nullptr ? env : "";
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(':', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

}  // namespace rz::shaders

extern "C" {

void rz_metal_set_library_path(const char* dirs) {
  rz::set_metal_library_search_path(dirs != nullptr ? dirs : "");
}

void rz_metal_set_require_precompiled(int32_t on) {
  auto& r = rz::shaders::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.require_precompiled = on != 0;
}

int32_t rz_metal_get_require_precompiled(void) {
  auto& r = rz::shaders::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.require_precompiled ? 1 : 0;
}

// The time is added whether or not the runtime returns a library, but a path that is not a regular
// file returns early and adds nothing.
void* rz_metal_load_library_file(int32_t ordinal, const char* path) {
  namespace fs = std::filesystem;
  const auto started = std::chrono::steady_clock::now();
  std::error_code error;
  if (path == nullptr || !fs::is_regular_file(path, error)) {
    rz::set_error_string("Cannot open Metal library %s", path != nullptr ? path : "(null)");
    return nullptr;
  }
  std::ifstream file(path);
  std::string module;
  std::getline(file, module);
  while (!module.empty() && (module.back() == '\r' || module.back() == ' ')) module.pop_back();
  // A blank first line falls back to the file name without its extension, so abc.metallib names
  // module abc.
  if (module.empty()) module = fs::path(path).stem().string();
  void* library = rz_metal_load_library(ordinal, rz::metal_library_path(module).c_str());
  auto& r = rz::shaders::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.load_ms +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return library;
}

// Directories are tried in order and the first one holding the file wins. The unnamed second
// argument is ignored. A null key skips the search and counts as a miss.
void* rz_metal_load_library_ex(int32_t ordinal, const char*, const char* key) {
  namespace fs = std::filesystem;
  auto& r = rz::shaders::registry();
  if (key != nullptr) {
    for (const std::string& dir : rz::shaders::directories()) {
      const fs::path file = fs::path(dir) / (std::string(key) + ".metallib");
      std::error_code error;
      if (!fs::is_regular_file(file, error)) continue;
      {
        // This lock must end before the file loader is called, because that function takes the
        // same non-recursive mutex and would deadlock. The hit is counted when the file is found,
        // even if loading it then fails.
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.hits;
      }
      return rz_metal_load_library_file(ordinal, file.c_str());
    }
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.misses;
  // No shader compiler: a miss fails whether or not precompiled libraries are required.
  rz::set_error_string("No precompiled Metal library for key %s in the registry directories",
                       key != nullptr ? key : "(null)");
  return nullptr;
}

int32_t rz_metal_get_kernel_max_threads_per_threadgroup(void* kernel) {
  return kernel != nullptr ? rz_metal_device_get_max_threads_per_threadgroup(0) : 0;
}

void rz_metal_library_stats(int32_t* hits, int32_t* misses, int32_t* compiles, double* load_ms,
                            double* compile_ms) {
  auto& r = rz::shaders::registry();
  // One lock covers all the reads, so the figures belong to the same moment. Null outputs are
  // skipped.
  std::lock_guard<std::mutex> lock(r.mutex);
  if (hits != nullptr) *hits = r.hits;
  if (misses != nullptr) *misses = r.misses;
  if (compiles != nullptr) *compiles = 0;
  if (load_ms != nullptr) *load_ms = r.load_ms;
  if (compile_ms != nullptr) *compile_ms = 0.0;
}

int32_t rz_metal_device_get_memory_info(int32_t ordinal, uint64_t* allocated, uint64_t* working_set,
                                        uint64_t* process_available) {
  // An unknown ordinal returns 1 and leaves the outputs untouched.
  if (ordinal < 0 || ordinal >= rz_metal_device_get_count()) return 1;
  // The working set is the machine's physical memory: 4194304 pages of 4096 bytes give
  // 17179869184. sysconf returns -1 on failure, which is reported as 0.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (allocated != nullptr) *allocated = rz::metal_statistics(ordinal).bytes_in_use;
  if (working_set != nullptr) {
    *working_set = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : 0;
  }
  if (process_available != nullptr) *process_available = 0;
  return 0;
}

int32_t rz_metal_pipeline_archive_save(int32_t ordinal, int32_t) {
  return ordinal >= 0 && ordinal < rz_metal_device_get_count() ? 0 : -1;
}

int32_t rz_metal_pipeline_archive_stats(int32_t ordinal, int32_t* counts, double* times,
                                        uint64_t* slot_address, char* text, int32_t text_size) {
  if (ordinal < 0 || ordinal >= rz_metal_device_get_count()) return 1;
  // Callers that pass these arrays must provide room for 5 counts and 4 times.
  if (counts != nullptr) std::memset(counts, 0, 5 * sizeof(int32_t));
  if (times != nullptr) std::memset(times, 0, 4 * sizeof(double));
  if (slot_address != nullptr) *slot_address = 0;
  if (text != nullptr && text_size > 0) {
    // snprintf cuts the text to fit text_size and still ends it with a null.
    std::snprintf(text, static_cast<size_t>(text_size), "%s",
                  "no pipeline archive (CPU-backed device)|no cache archive (CPU-backed device)");
  }
  return 0;
}
}

namespace {
// Module loading finds indexed precompiled libraries through this layer.
const bool kKeyedLoaderInstalled =
    (rz::set_metal_keyed_library_loader(&rz_metal_load_library_ex), true);
}  // namespace
