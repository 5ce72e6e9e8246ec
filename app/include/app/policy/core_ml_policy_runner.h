// The Core ML policy runner. Core ML exists only on Apple's systems: here every way of making the
// runner fails with CoreMLUnavailable, so callers take the ONNX path or report the policy missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/policy/policy_inference.h"
#include "app/policy/policy_sidecar.h"

namespace yarvel::app::policy {

class PolicyRunner : public PolicyInference {
 public:
  enum class ComputeUnits { cpuOnly, cpuAndGPU, cpuAndNeuralEngine, all };
  static std::optional<ComputeUnits> computeUnitsFrom(const std::string& rawValue);
  static std::string rawValue(ComputeUnits units);

  // Always throws CoreMLUnavailable naming the model.
  PolicyRunner(const std::filesystem::path& compiledModelURL,
               const std::optional<PolicySidecar>& sidecar, ComputeUnits computeUnits);

  std::int64_t obsSize() const override { return 0; }
  std::int64_t actionSize() const override { return 0; }
  std::string backendName() const override { return "Core ML " + rawValue(computeUnits_); }
  void act(std::span<const float> observation, std::span<float> into) override;
  using PolicyInference::act;

 private:
  ComputeUnits computeUnits_;
};

}  // namespace yarvel::app::policy
