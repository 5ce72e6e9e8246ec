/*
 * Presents the project's graph engine through a small session interface for the policy runner.
 * Opening a session loads the model, and both run overloads go through evaluate, which fills the
 * engine's input tensor and executes the graph. One overload reports the type and shape of a named
 * output, the other copies the first output into a caller's buffer of known size.
 */
#include "app/policy/onnx_runtime.h"

#include <algorithm>
#include <cstring>

#include "onnx/errors.h"
#include "onnx/model.h"

namespace yarvel::app::policy::ort {

namespace onnx = yarvel::engine::onnx;

std::string version() { return "stand-in (Yarvel's own graph engine)"; }

bool isCoreMLExecutionProviderAvailable() { return false; }

Env& Env::shared() {
  // A function-local static is built on the first call, and C++ makes that initialization
  // thread-safe.
  static Env env;
  return env;
}

Session::Session(Env&, const std::string& modelPath, const SessionOptions&)
    : model_(onnx::Model::load(modelPath, onnx::Face::kRuntime)) {
  // Other models still load, so their names can be listed and the runner can report what is wrong;
  // only running them throws.
  if (model_->inputs().size() == 1 && !model_->outputs().empty()) {
    session_ = std::make_unique<onnx::Session>(model_);
  }
}

Session::~Session() = default;

std::vector<std::string> Session::inputNames() const {
  std::vector<std::string> names;
  for (const auto& value : model_->inputs()) names.push_back(value.name);
  return names;
}

std::vector<std::string> Session::outputNames() const {
  std::vector<std::string> names;
  for (const auto& value : model_->outputs()) names.push_back(value.name);
  return names;
}

void Session::evaluate(const float* input, const std::vector<std::int64_t>& inputShape) {
  if (!session_) throw onnx::OnnxError("the session has no single input to run");
  onnx::Tensor& x = session_->input();
  const onnx::Dims dims = onnx::Dims::of(inputShape);
  // Resetting only on a change lets repeated runs with one shape reuse the tensor as it is.
  if (!(x.dims == dims) || x.kind != onnx::ElementKind::kFloat32) {
    x.reset(onnx::ElementKind::kFloat32, dims);
  }
  // The length comes from the tensor, so input must point to as many floats as inputShape
  // multiplies out to: 48 for {1, 48}.
  std::memcpy(x.f.data(), input, x.f.size() * sizeof(float));
  session_->run();
}

std::optional<TensorInfo> Session::run(const float* input,
                                       const std::vector<std::int64_t>& inputShape,
                                       const std::string& outputName) {
  // The graph runs before the name is looked up, so an unknown name costs a full evaluation and
  // then yields nullopt.
  evaluate(input, inputShape);
  const auto names = outputNames();
  const auto it = std::find(names.begin(), names.end(), outputName);
  if (it == names.end()) return std::nullopt;
  const onnx::Tensor& y = session_->output(static_cast<std::size_t>(it - names.begin()));
  return TensorInfo{y.kind == onnx::ElementKind::kFloat32, y.dims.to_vector()};
}

void Session::run(const float* input, const std::vector<std::int64_t>& inputShape, float* output,
                  std::int64_t outputCount) {
  evaluate(input, inputShape);
  const onnx::Tensor& y = session_->output(0);
  // Guards the copy below. Only the element count is compared, so with outputCount 12 both {12}
  // and {1, 12} are accepted.
  if (y.kind != onnx::ElementKind::kFloat32 || y.count() != outputCount) {
    throw onnx::OnnxError("the output's shape " + y.dims.text() +
                          " differs from its bound buffer of " + std::to_string(outputCount) +
                          " values");
  }
  std::memcpy(output, y.f.data(), static_cast<std::size_t>(outputCount) * sizeof(float));
}

}  // namespace yarvel::app::policy::ort
