// The ONNX Runtime stand-in: the calls the ONNX policy runner makes of ONNX Runtime, served by the
// project's own graph engine (its runtime face, which accepts the operators exported policies
// use). Debian ships no ONNX Runtime; this layer says so in its version text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::engine::onnx {
class Model;
class Session;
}  // namespace yarvel::engine::onnx

namespace yarvel::app::policy::ort {

// The version text shown in runner back-end names.
std::string version();
// No Core ML on this platform.
bool isCoreMLExecutionProviderAvailable();

// The process's one runtime environment, made on first use (logging level "warning").
class Env {
 public:
  static Env& shared();

 private:
  Env() = default;
};

enum class GraphOptimizationLevel { kNone, kBasic, kExtended, kAll };

struct SessionOptions {
  std::optional<std::int32_t> intraOpThreads;  // the engine runs each graph on the caller's thread
  GraphOptimizationLevel optimizationLevel = GraphOptimizationLevel::kAll;
};

struct TensorInfo {
  bool isFloat = true;
  std::vector<std::int64_t> shape;
};

// One opened graph. Errors of the graph engine (OnnxError and the reader's errors) pass through
// as the runtime's errors.
class Session {
 public:
  Session(Env& env, const std::string& modelPath, const SessionOptions& options);
  ~Session();
  std::vector<std::string> inputNames() const;
  std::vector<std::string> outputNames() const;
  // A run that returns the named output's type and shape (the first warm-up).
  std::optional<TensorInfo> run(const float* input, const std::vector<std::int64_t>& inputShape,
                                const std::string& outputName);
  // A run with the input bound to `input` and the output bound to `output` (outputCount floats,
  // the shape the first run reported). Allocates nothing once shapes are settled.
  void run(const float* input, const std::vector<std::int64_t>& inputShape, float* output,
           std::int64_t outputCount);

 private:
  void evaluate(const float* input, const std::vector<std::int64_t>& inputShape);

  std::shared_ptr<const engine::onnx::Model> model_;
  std::unique_ptr<engine::onnx::Session> session_;
};

}  // namespace yarvel::app::policy::ort
