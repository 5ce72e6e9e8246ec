#pragma once
// The release manifest, its payload archives and the outcome of a run.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace yarvel::installer {

// One payload archive of the release manifest.
struct ArchiveSpec {
  std::string file;
  std::string sha256;
  std::optional<std::string> root;
  std::optional<std::string> executable;
  std::optional<std::string> team_id;
  std::optional<std::string> identifier;

  static ArchiveSpec fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
};

// "manifest.json": the one release this installer delivers.
struct InstallerManifest {
  long long schema = 0;
  std::string release_id;
  std::string app_version;
  std::string app_build;
  std::string app_bundle_id;
  std::string app_team_id;
  std::string app_cdhash;
  std::string python;
  ArchiveSpec app_archive;
  ArchiveSpec sdk_archive;
  ArchiveSpec uv_archive;

  // Decodes strictly: a missing key, null or wrong type throws nlohmann's error.
  static InstallerManifest fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  // The acceptance rules: schema 1, release and Python components, code-directory hash form.
  bool accepted() const;
};

// The receipt and the command line's output.
struct InstallResult {
  std::string status;
  std::string release_id;
  std::string app_path;
  std::string sdk_path;
  std::string cli_path;
  std::string control_cli_path;
  std::string receipt_path;
  std::string log_path;
  bool app_reused = false;
  bool sdk_reused = false;

  nlohmann::json toJson() const;
  // Pretty-printed with sorted keys.
  std::string encoded() const;
};

// One safe path component: "^[A-Za-z0-9._-]+$", neither "." nor "..".
bool validComponent(const std::string& text);

// A decimal integer: an optional "+" or "-" and digits only, within 64 bits.
std::optional<long long> decimalInteger(const std::string& text);

}  // namespace yarvel::installer
