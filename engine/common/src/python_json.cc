/*
 * Builds JSON text by walking the value recursively and appending to one output string, which each
 * public overload creates and returns. Scalars are written in place, strings and object keys share
 * one escaping routine, and the options travel down unchanged. A value that can't be written
 * throws out of the recursion, and the partial text is lost with the local string.
 */
#include "common/python_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/python_text.h"

namespace yarvel::engine::common {

std::string python_float_repr(double value) {
  return yarvel::python_text::float_repr(value);
}

std::string python_grouped(std::int64_t value) {
  // Negating as unsigned gives the right magnitude even for the lowest int64, whose negation
  // doesn't fit the signed type.
  const std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value) : value);
  std::string out = value < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the count of digits left is a multiple of three: for 1234567 at i = 1
    // (6 left) and i = 4 (3 left), giving 1,234,567. The test of i keeps 123 from starting with
    // one.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

void append_hex4(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code & 0xFFFFu);
  out += buffer;
}

// Decodes one UTF-8 sequence at `i`; a broken sequence comes back as its first byte.
unsigned decode(const std::string& s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many bytes follow. For C3 A9, extra is 1, C3 leaves 3 and A9 leaves
  // 0x29, so the code is 3 * 64 + 41 = 0xE9.
  const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  unsigned code = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
  for (std::size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += extra + 1;
  return code;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii, bool yaml_safe) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each `continue` resumes the loop over the text, so the code below the switch sees only
    // characters without a short escape.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
      append_hex4(out, c);
      ++i;
    } else if (c < 0x80 || !ensure_ascii) {
      // Without ensure_ascii the bytes of a multi-byte character are copied one per pass and not
      // decoded.
      out += static_cast<char>(c);
      ++i;
    } else {
      const std::size_t start = i;
      const unsigned code = decode(s, i);
      if (code >= 0x10000 && yaml_safe) {
        // A YAML reader doesn't join a surrogate pair back into one character: the bytes stay.
        out.append(s, start, i - start);
      } else if (code >= 0x10000) {
        // U+1F600 gives v = 0xF600: the upper ten bits, 0x3D, make d83d and the lower ten, 0x200,
        // make de00.
        const unsigned v = code - 0x10000;
        append_hex4(out, 0xD800 | (v >> 10));
        append_hex4(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_hex4(out, code);
      }
    }
  }
  out += '"';
}

template <class Json>
void dump(std::string& out, const Json& value, const DumpOptions& options) {
  using T = typename Json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = value.template get<double>();
      if (!options.allow_nan && !std::isfinite(d))
        throw JsonValueError("Out of range float values are not JSON compliant");
      std::string text = std::isnan(d)   ? "NaN"
                         : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                                         : python_float_repr(d);
      // YAML 1.1 reads an exponent without a fraction point as text.
      if (options.yaml_safe && text.find('e') != std::string::npos && text.find('.') == std::string::npos)
        text.replace(text.find('e'), 1, ".0e");
      out += text;
      return;
    }
    case T::string: append_string(out, value.template get_ref<const std::string&>(), options.ensure_ascii, options.yaml_safe); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump(out, item, options);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Pointers into `value` let the entries be sorted without copying or changing it.
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &*it);
      // Byte order of UTF-8 equals code point order, which is how the interpreter sorts text. The
      // sort matters for ordered_json, which keeps insertion order; nlohmann::json already
      // iterates by key.
      if (options.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, item] : items) {
        if (!first) out += ", ";
        first = false;
        append_string(out, *key, options.ensure_ascii, options.yaml_safe);
        out += ": ";
        dump(out, *item, options);
      }
      out += '}';
      return;
    }
    // Binary and discarded values land here.
    default:
      throw JsonValueError("Object of this type is not JSON serializable");
  }
}

}  // namespace

std::string python_dumps(const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string out;
  dump(out, value, options);
  return out;
}

std::string python_dumps(const nlohmann::json& value, const DumpOptions& options) {
  std::string out;
  dump(out, value, options);
  return out;
}

}  // namespace yarvel::engine::common
