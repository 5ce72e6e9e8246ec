#pragma once
// Reading keys of JSON-shaped dictionaries the way the interpreter's callers expect.
// Both nlohmann::json and nlohmann::ordered_json are served.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace yarvel::engine::common {

// The interpreter's truthiness: null, false, 0, 0.0, "", [], {} and binary without bytes are
// not set; everything else (NaN included) is.
bool truthy(const nlohmann::json& value);
bool truthy(const nlohmann::ordered_json& value);

// True when `obj` is an object holding `key` with a truthy value.
bool is_set(const nlohmann::json& obj, std::string_view key);
bool is_set(const nlohmann::ordered_json& obj, std::string_view key);

// The value under `key` converted to T; `fallback` when `obj` is no object, lacks the key or
// holds null there. A value of another type fails with nlohmann's type_error.
template <class T, class Json>
T get_or(const Json& obj, std::string_view key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->template get<T>();
}

// The text under `key`; empty when `obj` is no object, lacks the key or holds no text there.
template <class Json>
std::string text_or_empty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

}  // namespace yarvel::engine::common
