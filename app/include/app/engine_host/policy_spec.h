#pragma once
// The policy catalogue shipped with the studio ("app_packages/policies.json" in the bundle, or
// a top-level "policies.json"): one entry per trained policy for the catalogue's robots.

#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace yarvel::app::engine_host {

struct PolicySpec {
  QString id;
  QString title;
  QString robot_id;
  QString convention;
  QString onnx;    // relative to the robot's folder
  QString config;  // relative to the robot's folder
  QString source;
  std::optional<QString> license;
  std::optional<bool> isDefault;  // key "default": listed first for its robot

  // The bundle's catalogue, read once; empty when it cannot be read or decoded.
  static const std::vector<PolicySpec>& all();
  // "app_packages/policies.json" under `resources` when it exists, else "policies.json" there.
  static std::optional<std::filesystem::path> bundledURL(const std::filesystem::path& resources);
  // Throws world::DecodingError when any entry lacks a required key.
  static std::vector<PolicySpec> load(const std::filesystem::path& file);
  // The robot's policies, defaults first, each group in list order.
  static std::vector<PolicySpec> forRobot(const QString& robotID,
                                          const std::vector<PolicySpec>& policies);

  friend bool operator==(const PolicySpec&, const PolicySpec&) = default;
};

}  // namespace yarvel::app::engine_host
