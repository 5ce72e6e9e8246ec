/*
 * Decides whether prebuilt kernels are wanted and where their library lies, with explicit settings
 * taking precedence over the environment and the environment over a search of the disk.
 */
#include "ruzu/static_mode.h"

#include <dlfcn.h>

#include <cstdlib>

namespace rz {

bool static_kernels_requested(std::optional<bool> configured) {
  if (configured) return *configured;
  const char* value = std::getenv("RUZU_STATIC_KERNELS");
  return value != nullptr && std::string(value) == "1";
}

std::optional<std::string> find_static_kernel_library(const std::string& bin_path,
                                                      const std::optional<std::string>& configured,
                                                      const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  if (configured && !configured->empty()) return *configured;
  if (const char* env = std::getenv("RUZU_STATIC_LIBRARY"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  const fs::path marker = fs::path(bin_path) / "vezedir.fwork";
  std::error_code ignored;
  // The result is the path of the marker file itself, not of something it refers to.
  if (fs::exists(marker, ignored)) return marker.string();
  fs::path folder = fs::absolute(home, ignored).parent_path();
  while (true) {
    const fs::path framework = folder / "Frameworks" / "ruzu.framework" / "ruzu";
    if (fs::exists(framework, ignored)) return framework.string();
    const fs::path parent = folder.parent_path();
    // At the root, parent_path returns the same path, which ends the climb.
    if (parent == folder) break;
    folder = parent;
  }
  // A null name opens the running program itself. If it already exports the registry there is no
  // library to load, which the empty result tells the caller.
  if (void* image = dlopen(nullptr, RTLD_NOW)) {
    const bool carries_registry = dlsym(image, "rz_static_find_module") != nullptr;
    dlclose(image);
    if (carries_registry) return std::nullopt;
  }
  return (fs::path(bin_path) / "ruzu.so").string();
}

}  // namespace rz
