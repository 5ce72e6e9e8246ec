#include "app/engine_host/policy_spec.h"

#include "app/engine_host/bundle_folder.h"
#include "app/engine_host/catalog_file.h"
#include "app/world/record_coding.h"

namespace yarvel::app::engine_host {

using world::coding::Reader;

std::optional<std::filesystem::path> PolicySpec::bundledURL(
    const std::filesystem::path& resources) {
  return catalogFile(resources, "policies.json");
}

std::vector<PolicySpec> PolicySpec::load(const std::filesystem::path& file) {
  const Reader catalogue(readCatalog(file), QStringLiteral("policies.json"));
  const auto fromJson = [](const QJsonObject& json, const QString& where) {
    const Reader read(json, where);
    return PolicySpec{read.text("id"),         read.text("title"),      read.text("robot_id"),
                      read.text("convention"), read.text("onnx"),       read.text("config"),
                      read.text("source"),     read.optText("license"), read.optBoolean("default")};
  };
  return catalogEntries<PolicySpec>(catalogue, "policies", fromJson);
}

const std::vector<PolicySpec>& PolicySpec::all() {
  static const std::vector<PolicySpec> policies = loadOrEmpty(bundledURL(bundleFolder()), &load);
  return policies;
}

std::vector<PolicySpec> PolicySpec::forRobot(const QString& robotID,
                                             const std::vector<PolicySpec>& policies) {
  std::vector<PolicySpec> defaults;
  std::vector<PolicySpec> others;
  for (const PolicySpec& policy : policies) {
    if (policy.robot_id != robotID) continue;
    (policy.isDefault.value_or(false) ? defaults : others).push_back(policy);
  }
  defaults.insert(defaults.end(), others.begin(), others.end());
  return defaults;
}

}  // namespace yarvel::app::engine_host
