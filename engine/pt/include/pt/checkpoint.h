// Reading a PyTorch training checkpoint without the training framework: the archive and its
// budgets are tested on the central directory before any entry is read, then data.pkl runs through
// the restricted unpickler. Two known TorchScript releases, recognised by the digest of the whole
// file, come back as their actor weights and the recipe that runs them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pt/value.h"

namespace yarvel::engine::pt {

// The byte budgets, fixed from the platform flag when the module is imported.
struct Limits {
  std::int64_t max_metadata_bytes;  // _MAX_METADATA_BYTES
  std::int64_t max_tensor_bytes;    // _MAX_TENSOR_BYTES
};
Limits limits_for(bool is_mac);

inline constexpr std::int64_t kPhoneMetadataBytes = 8388608;
inline constexpr std::int64_t kPhoneTensorBytes = 134217728;
inline constexpr std::size_t kMaxPhoneEntries = 20000;
inline constexpr std::uint64_t kMaxTorchScriptBytes = 1048576;

// One verified TorchScript release: where its top-level module holds the actor, and its recipe.
struct Release {
  std::string attribute;
  std::string recipe;
};
using ReleaseTable = std::map<std::string, Release>;  // lower-case hex SHA-256 of the whole file
// _TORCHSCRIPT_RELEASES.
const ReleaseTable& torchscript_releases();

struct LoadOptions {
  Limits limits = limits_for(false);
  bool is_mac = false;
  const ReleaseTable* releases = nullptr;  // the built-in table when null
};

// What `load` returns: the top-level object, with the arena that owns its nodes.
struct Checkpoint {
  std::shared_ptr<NodeArena> arena;
  Value root;
};

// Reads the checkpoint at `path`. Throws PtError for every refusal, FileSystemError when the path
// can't be opened.
Checkpoint load(const std::string& path, const LoadOptions& options = {});

// The last component of a path.
std::string base_name(const std::string& path);

}  // namespace yarvel::engine::pt
