// Precompiled Metal modules: the index document of a module, found as
// "modules/<module identifier>.json" in a folder of the shader-library search path, and the
// marker lines of a module's generated source.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// The folders of the shader-library search path (rz_metal_get_library_path split at ":"), in
// order, empty entries dropped.
std::vector<std::string> shader_library_folders();

// The parsed index document of module `ident`, or none: when RZ_METAL_MODULE_INDEX is "0"
// (read at every call), when no search folder holds an index file for it, or when the file
// cannot be read or is not JSON. The first folder in search order wins. The folders are scanned
// again only when the search path changes; callers on several threads share the scan.
std::optional<nlohmann::json> metal_module_index(const std::string& ident);

// Loads a precompiled Metal library by its key (`source` none); null on failure with the reason
// in the native error text. The shader-library layer installs it when it loads.
using MetalKeyedLibraryLoader = void* (*)(int32_t ordinal, const char* source, const char* key);
void set_metal_keyed_library_loader(MetalKeyedLibraryLoader loader);
MetalKeyedLibraryLoader metal_keyed_library_loader();
// Indexed loads that gave an executable, for the process.
int64_t metal_module_index_hits();
void count_metal_module_index_hit();

// The rest of every line that starts (at column 0) with `prefix`, in source order, without
// trailing carriage returns. `prefix` must be non-empty and hold no line feed.
std::vector<std::string> metal_marker_lines(std::string_view source, std::string_view prefix);

}  // namespace rz
