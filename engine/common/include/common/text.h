// Text helpers shared by the engine areas.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/python_text.h"

namespace yarvel::engine::common {

// The text without the ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at either end, as the interpreter's str.strip() leaves ASCII text.
inline std::string strip_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

// The text with A-Z lowered and every other byte as it is, as names and hints are compared.
inline std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The first `count` characters (code points) of UTF-8 text, as the interpreter's text[:count].
inline std::string utf8_head(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return std::string(text.substr(0, at));
}

// str() of a JSON value for messages: a text as it is, anything else as its JSON text.
inline std::string text_of(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The interpreter's repr() of text, for messages that quote a value as Python would.
inline std::string python_text_repr(std::string_view text) {
  return yarvel::python_text::str_repr(std::string(text));
}

}  // namespace yarvel::engine::common
