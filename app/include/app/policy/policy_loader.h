// Finds a robot's trained policy and opens it with an on-device runner: an ONNX graph in the
// robot folder (named by the policy's sidecar or by the policy name), else a compiled Core ML
// model in the application bundle (which cannot run here).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/policy/policy_inference.h"

namespace yarvel::app::policy {

struct PolicyLoader {
  enum class Backend { auto_, onnx, coreml };
  static std::string rawValue(Backend backend);

  // The user default YarvelPolicyBackend, read each time; case is ignored, anything else is auto.
  static Backend defaultBackend();
  static Backend backendFrom(const std::string& settingText);

  static std::optional<std::filesystem::path> onnxURL(const std::string& policy,
                                                      const std::filesystem::path& robotFolder);
  // `bundleResources`: where compiled Core ML models would ship (the bundle's folder by default).
  static std::unique_ptr<PolicyInference> load(
      const std::string& policy, const std::optional<std::filesystem::path>& robotFolder,
      Backend backend, const std::optional<std::filesystem::path>& bundleResources = std::nullopt);
};

}  // namespace yarvel::app::policy
