#pragma once
// Text helpers that must agree with the interpreter's string methods.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace yarvel::engine::import {

// The interpreter's str.lower() of UTF-8 text (full Unicode lower-casing).
std::string py_lower(std::string_view text);

// The key under which two names denote one file on a case-insensitive, normalising file
// system: NFC, then case folding.
std::string file_identity_key(std::string_view text);

// The interpreter's str() of a JSON-shaped value (strings unchanged).
std::string py_str(const nlohmann::json& value);

// printf-style fixed-point with `decimals` digits, as the interpreter's "{:.Nf}" gives it.
std::string fixed(double value, int decimals);

// Path text as the interpreter's os.path gives it on "/"-separated paths.
std::string join(const std::string& a, const std::string& b);
std::string basename(const std::string& path);
std::string dirname(const std::string& path);
// The base name up to its last dot; a name whose only dots lead keeps them.
std::string stem_of(const std::string& name);
std::string extension_of(const std::string& name);

// True when `text` ends with `suffix`.
inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace yarvel::engine::import
