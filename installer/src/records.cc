/*
 * Converts the installer's manifest, archive entries and install result between structs and JSON,
 * and holds the text checks that manifest values must pass. Reading goes through member() and the
 * text helpers, which throw a runtime_error naming the first bad key, so fromJson never returns a
 * half-filled struct. Parsing looks at shape alone; the values are judged separately by
 * accepted(). Key names in fromJson and toJson have to stay in step, or a written record can't be
 * read back.
 */
#include "installer/records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installer/errors.h"

namespace yarvel::installer {
namespace {

using nlohmann::json;

[[noreturn]] void decodingError(const std::string& key, const char* wanted) {
  throw std::runtime_error("The data couldn't be read because the value for \"" + key +
                           "\" is missing or is not " + wanted + ".");
}

// Returns a reference into obj, so the document must outlive it. A missing key and an explicit
// null end in the same error.
const json& member(const json& obj, const std::string& key, const char* wanted) {
  if (!obj.is_object()) decodingError(key, wanted);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) decodingError(key, wanted);
  return *it;
}

std::string requiredText(const json& obj, const std::string& key) {
  const json& value = member(obj, key, "text");
  if (!value.is_string()) decodingError(key, "text");
  return value.get<std::string>();
}

// Missing and null both mean absent, but a present value of another type throws instead of being
// dropped. The caller has to make sure first that obj is an object.
std::optional<std::string> optionalText(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) decodingError(key, "text");
  return it->get<std::string>();
}

bool hexText(const std::string& text, size_t least, size_t most) {
  if (text.size() < least || text.size() > most) return false;
  // isxdigit is undefined for negative values and a plain char above 0x7f can be negative, hence
  // the cast.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// An absent value leaves the key out rather than writing null.
void putOptional(json& obj, const char* key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

}  // namespace

// Accepts one path piece. Slash is not in the allowed set and the names . and .. are refused, so
// 1.4.2 passes while ../x and a/b fail.
bool validComponent(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<long long> decimalInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // strtoll would accept leading blanks and stop quietly at a stray character, so the digits are
  // checked beforehand: 12a and a lone + give nullopt, -12 gives -12.
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  // On overflow strtoll returns the nearest limit, which is also a legitimate value. Only errno
  // tells the two apart, and strtoll doesn't clear it itself.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

ArchiveSpec ArchiveSpec::fromJson(const json& value) {
  if (!value.is_object()) decodingError("archive", "an object");
  ArchiveSpec spec;
  spec.file = requiredText(value, "file");
  spec.sha256 = requiredText(value, "sha256");
  spec.root = optionalText(value, "root");
  spec.executable = optionalText(value, "executable");
  spec.team_id = optionalText(value, "team_id");
  spec.identifier = optionalText(value, "identifier");
  return spec;
}

json ArchiveSpec::toJson() const {
  json obj = {{"file", file}, {"sha256", sha256}};
  putOptional(obj, "root", root);
  putOptional(obj, "executable", executable);
  putOptional(obj, "team_id", team_id);
  putOptional(obj, "identifier", identifier);
  return obj;
}

InstallerManifest InstallerManifest::fromJson(const json& value) {
  InstallerManifest m;
  const json& schema = member(value, "schema", "an integer");
  // A number written as 1.0 is a float to the parser and is refused.
  if (!schema.is_number_integer()) decodingError("schema", "an integer");
  m.schema = schema.get<long long>();
  m.release_id = requiredText(value, "release_id");
  m.app_version = requiredText(value, "app_version");
  m.app_build = requiredText(value, "app_build");
  m.app_bundle_id = requiredText(value, "app_bundle_id");
  m.app_team_id = requiredText(value, "app_team_id");
  m.app_cdhash = requiredText(value, "app_cdhash");
  m.python = requiredText(value, "python");
  m.app_archive = ArchiveSpec::fromJson(member(value, "app_archive", "an object"));
  m.sdk_archive = ArchiveSpec::fromJson(member(value, "sdk_archive", "an object"));
  m.uv_archive = ArchiveSpec::fromJson(member(value, "uv_archive", "an object"));
  return m;
}

json InstallerManifest::toJson() const {
  return {{"schema", schema},           {"release_id", release_id},
          {"app_version", app_version}, {"app_build", app_build},
          {"app_bundle_id", app_bundle_id}, {"app_team_id", app_team_id},
          {"app_cdhash", app_cdhash},   {"python", python},
          {"app_archive", app_archive.toJson()}, {"sdk_archive", sdk_archive.toJson()},
          {"uv_archive", uv_archive.toJson()}};
}

// release_id and python must each be a single path piece, and the hash 40 to 64 hex digits, both
// ends included.
bool InstallerManifest::accepted() const {
  return schema == 1 && validComponent(release_id) && validComponent(python) &&
         hexText(app_cdhash, 40, 64);
}

json InstallResult::toJson() const {
  return {{"status", status},         {"release_id", release_id},
          {"app_path", app_path},     {"sdk_path", sdk_path},
          {"cli_path", cli_path},     {"control_cli_path", control_cli_path},
          {"receipt_path", receipt_path}, {"log_path", log_path},
          {"app_reused", app_reused}, {"sdk_reused", sdk_reused}};
}

std::string InstallResult::encoded() const {
  // The replace handler substitutes U+FFFD for invalid UTF-8, for example from an odd file path,
  // where the default handler would throw.
  return toJson().dump(2, ' ', false, json::error_handler_t::replace);
}

std::system_error fileError(const std::string& path, int error) {
  return std::system_error(error, std::generic_category(), path);
}

}  // namespace yarvel::installer
