#pragma once
// Zip archives of uploads: code entries listed without unpacking, and safe extraction.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace yarvel::engine::import {

using Json = nlohmann::ordered_json;

// True when a "/"-separated segment of `name`, lower-cased, ends with one of `exts`
// (lower-case suffixes).
bool code_name(std::string_view name, const std::vector<std::string>& exts);

// True when the first 16 bytes of `head` carry the signature of a script, an executable or
// compiled bytecode.
bool code_head(std::string_view head);

// {"code": [...], "entries": n} for the archive named by arg["zip"]; nothing is unpacked.
Json zip_code_entries(const Json& arg, bool is_mac);

// Unpacks arg["zip"] into arg["dest"] within the entry, size and free-space limits.
Json extract_zip(const Json& arg, bool is_mac);

}  // namespace yarvel::engine::import
