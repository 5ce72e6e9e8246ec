// The start-up decisions of static-kernel mode, where the runtime binds kernels compiled ahead of
// time instead of compiling them: whether the mode is on, and which native library to bind. Each
// reads the configuration value it is given, the environment and the file system afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rz {

// The configured value when there is one, else whether RUZU_STATIC_KERNELS is exactly "1".
bool static_kernels_requested(std::optional<bool> configured);

// The native library to bind in static-kernel mode, none for the running process image: the
// configured library, else RUZU_STATIC_LIBRARY when not empty, else `bin_path`/vezedir.fwork when
// it exists, else the first Frameworks/ruzu.framework/ruzu found from the folder above `home`
// (the package folder) up to the root, else none when the process image exports
// rz_static_find_module, else `bin_path`/ruzu.so. Only the found files are tested for existence.
std::optional<std::string> find_static_kernel_library(const std::string& bin_path,
                                                      const std::optional<std::string>& configured,
                                                      const std::filesystem::path& home);

}  // namespace rz
