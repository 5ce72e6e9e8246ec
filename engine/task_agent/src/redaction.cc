/*
 * Turns JSON values into a form fit for diagnostics, with private content removed and size
 * bounded. diagnostic_value walks the value, hides private fields, limits depth and counts, and
 * sends strings to redact_text, which hashes free text or replaces secrets, addresses and
 * credentials by pattern. The work is done on decoded code points, so limits count characters and
 * cuts do not split one. diagnostic_image reports on an embedded image by size and hash alone.
 */
#include "task_agent/redaction.h"

#include <wctype.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/utf8.h"
#include "common/text.h"
#include "task_agent/errors.h"

namespace yarvel::engine::task_agent {
namespace {

// Depth 7 is still written out; a value at depth 8 becomes "[depth limit]".
constexpr int kMaxDepth = 7;
constexpr std::size_t kMaxMembers = 64;
constexpr std::size_t kMaxKeyChars = 96;
constexpr std::size_t kMaxItems = 48;
constexpr std::size_t kMaxTextChars = 768;

// Compared with the whole lower-cased field name; a match keeps only length and hash.
constexpr std::array<std::string_view, 17> kFreeTextFields = {
    "text",   "content", "prompt", "instruction", "instructions", "code",
    "script", "command", "stdout", "stderr",      "usda",         "input",
    "output", "body",    "data",   "image_url",   "url"};
// Matched anywhere in the lower-cased name, so "X-Api-Key" is caught by "key".
constexpr std::array<std::string_view, 8> kPrivateWords = {
    "key", "secret", "password", "authorization", "credential", "token", "cookie", "base64"};

// ---- UTF-8 -------------------------------------------------------------------------------

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, or -1 for a byte that cannot start a
    // character.
    int extra = b < 0x80           ? 0
                : (b >> 5) == 0x6  ? 1
                : (b >> 4) == 0xE  ? 2
                : (b >> 3) == 0x1E ? 3
                                   : -1;
    // Rejects a character cut off at the end of the text before the loop reads past it.
    if (extra < 0 || i + extra >= text.size()) throw InvalidValue("text is not valid UTF-8");
    // The mask keeps the lead byte's payload bits. For C3 A9 it leaves 3, and (3 << 6) | 0x29
    // gives E9.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) throw InvalidValue("text is not valid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) yarvel::append_utf8(out, cp);
  return out;
}

// ---- Unicode classes as the interpreter's regular expressions use them -----------------------

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

locale_t unicode_locale() {
  // Created once and kept for the life of the process; it may be null if the system lacks this
  // locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool is_word(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  const locale_t locale = unicode_locale();
  // Without the locale, characters beyond ASCII count as non-word.
  return locale && iswalnum_l(static_cast<wint_t>(c), locale);
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool starts_with_ci(std::u32string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  // Only the text is lowered, so prefix must be given in lower case.
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (ascii_lower(text[at + k]) != static_cast<char32_t>(prefix[k])) return false;
  return true;
}

bool starts_with(std::u32string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (text[at + k] != static_cast<char32_t>(prefix[k])) return false;
  return true;
}

// A run of characters up to whitespace, a double quote or an apostrophe.
std::size_t address_run(std::u32string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
  return end;
}

// Length of a match of one pattern at `at`, 0 when it does not match there.
using Matcher = std::size_t (*)(std::u32string_view, std::size_t);

std::size_t match_data_url(std::u32string_view text, std::size_t at) {
  if (!starts_with_ci(text, at, "data:")) return 0;
  const std::size_t end = address_run(text, at + 5);
  // A bare "data:" with nothing after it is no match and stays in the text.
  return end > at + 5 ? end - at : 0;
}

std::size_t match_web_address(std::u32string_view text, std::size_t at) {
  std::size_t scheme = 0;
  // The scheme may be in any letter case, and at least one character must follow it.
  if (starts_with_ci(text, at, "https://"))
    scheme = 8;
  else if (starts_with_ci(text, at, "http://"))
    scheme = 7;
  if (!scheme) return 0;
  const std::size_t end = address_run(text, at + scheme);
  return end > at + scheme ? end - at : 0;
}

bool key_char(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || c == '_' || c == '-';
}

std::size_t match_credential(std::u32string_view text, std::size_t at) {
  // Keeps "sk-" inside a word such as "task-1" from matching.
  if (at > 0 && is_word(text[at - 1])) return 0;  // \b before a word character
  // Covers the word, the whitespace and the token, so the whole "Bearer ..." is replaced. Without
  // a token the patterns below are tried.
  if (starts_with(text, at, "Bearer")) {
    std::size_t i = at + 6, spaces = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i > spaces) {
      std::size_t token = i;
      while (i < text.size() && !is_space(text[i])) ++i;
      if (i > token) return i - at;
    }
  }
  if (starts_with(text, at, "sk-")) {
    std::size_t i = at + 3;
    while (i < text.size() && key_char(text[i])) ++i;
    if (i > at + 3) return i - at;
  }
  if (starts_with(text, at, "eyJ")) {
    std::size_t i = at + 3;
    while (i < text.size() && (key_char(text[i]) || text[i] == '.')) ++i;
    // Needs at least 20 characters after the prefix, so short words that begin this way are left
    // alone.
    if (i >= at + 3 + 20) return i - at;
  }
  return 0;
}

std::u32string replace_matches(std::u32string_view text, Matcher match,
                               std::u32string_view replacement) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A match is skipped whole, so matches cannot overlap. The matcher sees the original text,
    // including the character before i.
    if (std::size_t n = match(text, i)) {
      out += replacement;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::u32string replace_all(std::u32string text, std::u32string_view needle,
                           std::u32string_view replacement) {
  // An empty needle is found at each position without moving forward, so the loop would not end.
  if (needle.empty()) return text;
  std::u32string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(needle, from)) != std::u32string::npos;
       from = at + needle.size()) {
    out.append(text, from, at - from);
    out += replacement;
  }
  out.append(text, from, std::u32string::npos);
  return out;
}

bool is_private_field(std::string_view field) {
  const std::string lower = common::ascii_lower(std::string(field));
  return std::any_of(kPrivateWords.begin(), kPrivateWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool is_free_text_field(std::string_view field) {
  const std::string lower = common::ascii_lower(std::string(field));
  return std::find(kFreeTextFields.begin(), kFreeTextFields.end(), lower) != kFreeTextFields.end();
}

Json redact_text(const std::string& text, std::string_view secret, std::string_view field) {
  std::u32string chars = decode_utf8(text);
  // Free text is reduced to character count and a hash of the original bytes. Decoding came first,
  // so invalid UTF-8 throws here too.
  if (is_free_text_field(field)) return Json{{"chars", chars.size()}, {"sha256", sha256_hex(text)}};
  // The known secret goes first, while it is still whole, whatever its shape.
  if (!secret.empty()) chars = replace_all(std::move(chars), decode_utf8(secret), U"[redacted]");
  chars = replace_matches(chars, match_data_url, U"[image data omitted]");
  chars = replace_matches(chars, match_web_address, U"[url omitted]");
  chars = replace_matches(chars, match_credential, U"[redacted]");
  // Cutting comes last: done earlier, it could leave part of a secret that no longer matches. The
  // marker is added on top of the 768 characters.
  if (chars.size() > kMaxTextChars) {
    chars.resize(kMaxTextChars);
    return encode_utf8(chars) + " [truncated]";
  }
  return encode_utf8(chars);
}

// Strict standard base64; nullopt on any character outside the alphabet or misplaced fill.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Fill is accepted only as the third or fourth character of the last group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++fill;
        continue;
      }
      if (fill) return std::nullopt;  // data after the fill
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (fill == 1 && text[i + 3] != '=') return std::nullopt;
    // Four 6-bit values make 24 bits, or three bytes; one fill character leaves two bytes and two
    // leave one.
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(triple >> 16);
    if (fill < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (fill < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

}  // namespace

std::string first_chars(const std::string& text, std::size_t count) {
  std::u32string chars = decode_utf8(text);
  // count is in characters, not bytes. Invalid UTF-8 throws even when the text is short.
  if (chars.size() <= count) return text;
  chars.resize(count);
  return encode_utf8(chars);
}

Json diagnostic_value(const Json& value, std::string_view secret, std::string_view field,
                      int depth) {
  // Tested before type and depth, so an object or array under a private name is hidden whole.
  if (is_private_field(field)) return "[redacted]";
  if (depth > kMaxDepth) return "[depth limit]";
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      std::size_t taken = 0;
      for (auto it = value.begin(); it != value.end() && taken < kMaxMembers; ++it, ++taken) {
        const std::string& full = it.key();
        // The key is shortened for output, but the full key goes down, so a private word past
        // character 96 still counts. Keys equal in their first 96 characters share one entry, and
        // the later one stays.
        out[first_chars(full, kMaxKeyChars)] = diagnostic_value(*it, secret, full, depth + 1);
      }
      // An object of 70 members keeps 64 and reports 6 omitted.
      if (value.size() > kMaxMembers) out["_omitted_fields"] = value.size() - kMaxMembers;
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (std::size_t i = 0; i < value.size() && i < kMaxItems; ++i)
        out.push_back(diagnostic_value(value[i], secret, field, depth + 1));
      // An array of 50 yields 48 items plus one entry reporting 2 omitted.
      if (value.size() > kMaxItems)
        out.push_back(Json{{"_omitted_items", value.size() - kMaxItems}});
      return out;
    }
    case Json::value_t::string:
      return redact_text(value.get_ref<const std::string&>(), secret, field);
    case Json::value_t::binary:
      return "bytes";
    // Numbers, booleans and null pass unchanged.
    default:
      return value;
  }
}

Json diagnostic_image(const Json& image) {
  static constexpr std::string_view kImagePrefix = "data:image/";
  if (!image.is_string()) return Json{{"embedded", false}};
  const std::string& text = image.get_ref<const std::string&>();
  // Any other string, such as a web address, is reported as not embedded, without its text.
  if (text.compare(0, kImagePrefix.size(), kImagePrefix) != 0) return Json{{"embedded", false}};
  const std::size_t comma = text.find(',');
  // The data starts after the first comma; a missing comma is reported as invalid encoding, like
  // bad base64.
  const auto decoded = comma == std::string::npos
                           ? std::nullopt
                           : decode_base64(std::string_view(text).substr(comma + 1));
  if (!decoded) return Json{{"embedded", true}, {"invalid_encoding", true}};
  // Size and hash are of the decoded bytes, so they can be compared with the image file itself.
  return Json{{"embedded", true}, {"bytes", decoded->size()}, {"sha256", sha256_hex(*decoded)}};
}

}  // namespace yarvel::engine::task_agent
