#pragma once
// The interpreter's text forms of the few values asset preparation writes into log lines.

#include <string>
#include <vector>

namespace yarvel::engine::assets {

// repr() of a text: single quotes unless it holds a single quote and no double quote.
inline std::string python_str_repr(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = dq ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\t') { out += "\\t"; continue; }
    out += c;
  }
  return out + quote;
}

inline std::string python_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + python_str_repr(items[i]);
  return out + "]";
}

}  // namespace yarvel::engine::assets
