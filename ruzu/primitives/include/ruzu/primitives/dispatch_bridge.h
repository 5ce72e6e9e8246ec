// Kernels without a Metal code path run on the GPU from entry points compiled ahead of time: the
// index file `bridge-kernels.json` beside the compiled libraries (in the directories of
// RZ_METAL_LIBRARY_PATH, read afresh at every lookup) names, per module identifier
// "rz_<module>_<first 7 hash digits>" and mangled kernel name, the library key, the entry point's
// symbol, the argument layout it was compiled for and the threads per threadgroup it needs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rz::dispatch_bridge {

// The parsed index of `directory`; the last one read is kept (one directory at a time). Throws
// InvalidValue for a file that is not JSON; a file that cannot be read throws RuntimeFailure.
const nlohmann::json& index_of(const std::string& directory);

struct Found {
  std::string directory;
  nlohmann::json entry;
};
// The first directory, in list order, whose index has an entry (not null) for the kernel.
std::optional<Found> lookup(const std::string& module_name, const std::string& module_hash_hex,
                            const std::string& mangled);
// Makes this the bridge that Metal modules loaded from the precompiled index hand their
// unsupported kernels to. Kernels it has no entry for stay without a Metal path: there is no
// source generation to fall back on.
void install();

// The library `<directory>/<key>.metallib` opened on the device, once per (ordinal, directory,
// key); failures are not kept. Throws RuntimeError "Cannot open compiled Metal library <key>".
void* open_library(int32_t ordinal, const std::string& directory, const std::string& key);

// The entry point of `entry` for a launch whose argument record has `fields` (byte offset, byte
// size, in field order) and `size` bytes, after checking the layout and the threadgroup limit.
// Throws RuntimeFailure for a mismatch, a missing entry point or a too small limit, NotFound for a
// missing member of the entry.
void* pipeline(int32_t ordinal, const std::string& directory, const nlohmann::json& entry,
               const std::vector<std::pair<int64_t, int64_t>>& fields, int64_t size);

}  // namespace rz::dispatch_bridge
