/*
 * Gives C++ versions of a few Python string and path operations, using ICU for text beyond ASCII.
 * The path functions work on the text alone, with / as separator, and don't touch the disk. Stem
 * and extension are split at the same point, so the two join back into the full name.
 */
#include "text.h"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

#include "base/check.h"

namespace yarvel::engine::import {

// Pure ASCII takes a plain loop. Other text goes through ICU with the root locale, so the result
// doesn't change with the machine's language, as it would under Turkish rules for I.
std::string py_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// An e followed by a combining acute accent and the single letter é give the same key. If
// normalising fails, the text is folded as it came.
std::string file_identity_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  YARVEL_CHECK(U_SUCCESS(status), "ICU provides NFC normalisation");
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = nfc->normalize(value, status);
  if (U_FAILURE(status)) normal = value;
  std::string out;
  normal.foldCase().toUTF8String(out);
  return out;
}

std::string py_str(const nlohmann::json& value) {
  // Strings leave before dump, which would put quotes round them.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// An absolute b replaces a altogether, and an a that ends in / gets no second one.
std::string join(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

std::string basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "arm.v2.usd" gives "arm.v2". In ".usd" the first non-dot comes after the last dot, so the whole
// name is the stem and the extension is empty.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return name;
  return name.substr(0, dot);
}

std::string extension_of(const std::string& name) { return name.substr(stem_of(name).size()); }

}  // namespace yarvel::engine::import
