// Runs an ONNX policy graph through the runtime. All checking and allocation happen when the
// runner is made (graph inspection, one session, bound buffers, two warm-up runs on zeros); `act`
// then only copies the (optionally normalised) observation in, runs once and copies the action
// out. One thread at a time per runner.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/policy/onnx_runtime.h"
#include "app/policy/policy_inference.h"

namespace yarvel::app::policy {

class OnnxPolicyRunner : public PolicyInference {
 public:
  enum class ExecutionProvider { cpu, coreML };
  static std::optional<ExecutionProvider> executionProviderFrom(const std::string& rawValue);
  static std::string rawValue(ExecutionProvider provider);

  struct Normalization {
    std::vector<float> mean;
    std::vector<float> std;
    float eps = 1e-8f;
    std::optional<float> clip;
  };

  // Errors: OnnxPolicyError for its own findings; the graph reader's, file and runtime errors as
  // they come.
  OnnxPolicyRunner(const std::filesystem::path& modelURL, ExecutionProvider executionProvider,
                   std::optional<std::int32_t> intraOpThreads,
                   std::optional<Normalization> normalization);

  std::int64_t obsSize() const override { return obsSize_; }
  std::int64_t actionSize() const override { return actionSize_; }
  std::string backendName() const override;
  void act(std::span<const float> observation, std::span<float> into) override;
  using PolicyInference::act;

  const std::filesystem::path& modelURL() const { return modelURL_; }
  ExecutionProvider executionProvider() const { return executionProvider_; }
  const std::string& inputName() const { return inputName_; }
  const std::string& outputName() const { return outputName_; }
  const std::vector<std::int64_t>& inputShape() const { return inputShape_; }
  const std::vector<std::int64_t>& outputShape() const { return outputShape_; }
  const std::vector<std::string>& opTypes() const { return opTypes_; }
  const std::optional<Normalization>& normalization() const { return normalization_; }
  double loadMillis() const { return loadMillis_; }

 private:
  std::filesystem::path modelURL_;
  ExecutionProvider executionProvider_;
  std::string inputName_, outputName_;
  std::vector<std::int64_t> inputShape_, outputShape_;
  std::int64_t obsSize_ = 0, actionSize_ = 0;
  std::vector<std::string> opTypes_;
  std::optional<Normalization> normalization_;
  std::vector<float> reciprocal_;  // 1 / (std + eps), taken once
  double loadMillis_ = 0;
  std::unique_ptr<ort::Session> session_;
  std::vector<float> inputData_, outputData_;
};

}  // namespace yarvel::app::policy
