#pragma once
// The portable project archive: paths, JSON bytes, scene walks, asset checks, the writer, the
// reader and the background jobs that run them.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace yarvel::engine::project {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view FORMAT = "rirura-project";
inline constexpr std::int64_t SCHEMA = 1;
inline constexpr std::int64_t MAX_FILES = 20000;
inline constexpr std::int64_t MAX_JSON = 16777216;
extern const std::set<std::string> PATH_KEYS, JSON_KEYS, FORBIDDEN_KEYS, IMAGE_SUFFIXES,
    ASSET_SUFFIXES;

// Archive paths, JSON bytes and free space.
const std::string& safe_path(const std::string& value);
std::string json_bytes(const Json& value);
void require_space(const std::string& directory, std::uint64_t needed);

// Scene tree walk: a rebuilt tree with every leaf replaced by transform(leaf, key).
using Transform = std::function<Json(const Json& value, const std::optional<std::string>& key)>;
Json walk(const Json& value, const Transform& transform,
          const std::optional<std::string>& key = std::nullopt);
void asset_reference(const std::string& root, const std::string& file, const std::string& reference,
                     bool optional_texture = false, std::set<std::string>* warnings = nullptr,
                     bool require_exists = true);
std::set<std::string> referenced_paths(const std::vector<Json>& scenes);
Json require_asset(const std::string& root, const Json& value, const std::optional<std::string>& key);
std::vector<std::string> validate_assets(const std::string& root,
                                         const std::vector<std::string>& entry_paths = {});

// The writer and the reader.
Json write_project(const Json& args, const std::optional<Json>& captured = std::nullopt);
Json read_project(const Json& args);

// Background jobs, polled by the application's job identifier.
// `captured` is the engine capture a save made on the caller's thread, if any.
Json start_job(const Json& args, const std::string& operation, const std::optional<Json>& captured);
Json job_status(const Json& args);
// Registers the identifier as building or fails when it is taken; the binding calls it before a
// capture so that a failed capture can be undone with forget_job.
void register_job(const Json& job);
void forget_job(const Json& job);

}  // namespace yarvel::engine::project
