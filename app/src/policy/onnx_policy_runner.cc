/*
 * Runs a single-input ONNX policy that maps an observation vector to an action vector. The
 * constructor reads the graph description, opens a session, fixes the input and output names and
 * sizes, prepares optional normalization and performs two warm-up runs, so shape problems appear
 * at load time. After that, act checks sizes, fills the member input buffer, runs the session and
 * copies the result out. Because those buffers are members reused by each call, calls to act on
 * one runner must not overlap.
 */
#include "app/policy/onnx_policy_runner.h"

#include <chrono>
#include <cstring>

#include "app/policy/errors.h"
#include "app/policy/onnx_graph_info.h"
#include "onnx/tensor.h"

namespace yarvel::app::policy {

namespace {

std::string names_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", \"" : "\"") + names[k] + "\"";
  return text + "]";
}

// Product of dimensions as a buffer width, refusing what cannot be allocated.
std::int64_t width_of(const std::vector<std::int64_t>& shape, const std::string& what) {
  constexpr std::int64_t kMaxWidth = std::int64_t{1} << 26;
  std::int64_t width = 1;
  for (std::int64_t d : shape) {
    // Dividing first means the product is never formed when it would exceed 2^26, so it cannot
    // overflow. For {8192, 8193} the limit divided by 8193 is 8191, which is below the width of
    // 8192, and the shape is refused; {8192, 8192} lands exactly on the limit and passes. The d !=
    // 0 test guards the division, and a zero dimension gives width 0.
    if (d < 0 || (d != 0 && width > kMaxWidth / d)) {
      throw OnnxPolicyError::unsupported(what + " " + engine::onnx::shape_text(shape) + " is too large");
    }
    width *= d;
  }
  return width;
}

}  // namespace

std::optional<OnnxPolicyRunner::ExecutionProvider> OnnxPolicyRunner::executionProviderFrom(
    const std::string& rawValue) {
  if (rawValue == "cpu") return ExecutionProvider::cpu;
  if (rawValue == "coreML") return ExecutionProvider::coreML;
  return std::nullopt;
}

std::string OnnxPolicyRunner::rawValue(ExecutionProvider provider) {
  return provider == ExecutionProvider::cpu ? "cpu" : "coreML";
}

OnnxPolicyRunner::OnnxPolicyRunner(const std::filesystem::path& modelURL,
                                   ExecutionProvider executionProvider,
                                   std::optional<std::int32_t> intraOpThreads,
                                   std::optional<Normalization> normalization)
    : modelURL_(modelURL), executionProvider_(executionProvider) {
  // Taken before the file is read, so loadMillis_ covers parsing, session creation and both
  // warm-up runs.
  const auto start = std::chrono::steady_clock::now();
  // Passing false skips the download-only rules; the checks this runner needs follow below.
  const OnnxGraphInfo info = OnnxGraphInfo::read(modelURL, false);
  opTypes_ = info.opTypes;

  ort::SessionOptions options;
  if (intraOpThreads) options.intraOpThreads = intraOpThreads;
  options.optimizationLevel = ort::GraphOptimizationLevel::kAll;
  if (executionProvider == ExecutionProvider::coreML &&
      !ort::isCoreMLExecutionProviderAvailable()) {
    throw OnnxPolicyError::runtime("CoreML EP not available");
  }
  session_ = std::make_unique<ort::Session>(ort::Env::shared(), modelURL.string(), options);

  const std::vector<std::string> inputs = session_->inputNames();
  const std::vector<std::string> outputs = session_->outputNames();
  // Count and names come from the session, while element type and dimensions come from info, so
  // the two are matched by name below.
  if (inputs.size() != 1) {
    throw OnnxPolicyError::unsupported("expected 1 input, got " + names_text(inputs) +
                                       " (recurrent/multi-input policies not supported yet)");
  }
  if (outputs.empty()) throw OnnxPolicyError::badModel("model has no outputs");
  inputName_ = inputs.front();
  outputName_ = outputs.front();

  const OnnxGraphInfo::ValueInfo* input = nullptr;
  for (const auto& value : info.inputs) {
    if (value.name == inputName_) {
      input = &value;
      break;
    }
  }
  if (!input) {
    throw OnnxPolicyError::badModel("input '" + inputName_ + "' not described in the graph");
  }
  if (input->elemType != 1) {
    throw OnnxPolicyError::unsupported("input '" + inputName_ + "' element type " +
                                       std::to_string(input->elemType) + ", expected float32");
  }
  if (!input->dims || input->dims->empty()) {
    throw OnnxPolicyError::unsupported("input '" + inputName_ + "' has no static shape");
  }
  // Unknown dimensions become 1, which suits a free batch axis: [nil, 48] turns into {1, 48} with
  // an observation size of 48.
  for (const auto& d : *input->dims) inputShape_.push_back(d ? *d : 1);
  obsSize_ = width_of(inputShape_, "input shape");
  // Also catches shapes whose dimensions are all unknown, since [nil, nil] comes out as width 1.
  if (obsSize_ <= 1) throw OnnxPolicyError::unsupported("input shape " + dims_text(input->dims));

  if (normalization) {
    // Sizes must match exactly because act indexes mean and reciprocal_ by observation position
    // without further checks.
    const auto obs = static_cast<std::size_t>(obsSize_);
    if (normalization->mean.size() != obs || normalization->std.size() != obs) {
      throw OnnxPolicyError::badModel(
          "normalization size " + std::to_string(normalization->mean.size()) + "/" +
          std::to_string(normalization->std.size()) + " != obs size " + std::to_string(obsSize_));
    }
    reciprocal_.resize(obs);
    for (std::size_t i = 0; i < obs; ++i) {
      // Computed once so act multiplies instead of dividing; eps keeps the divisor above zero when
      // a std entry is 0 and eps is positive.
      reciprocal_[i] = 1.0f / (normalization->std[i] + normalization->eps);
    }
    normalization_ = std::move(normalization);
  }

  inputData_.assign(static_cast<std::size_t>(obsSize_), 0.0f);
  // The graph may leave output dimensions open, so a run on zeros finds the real shape, which then
  // sets the action size.
  const std::optional<ort::TensorInfo> first =
      session_->run(inputData_.data(), inputShape_, outputName_);
  if (!first) throw OnnxPolicyError::badModel("warm-up returned no '" + outputName_ + "'");
  if (!first->isFloat) {
    throw OnnxPolicyError::unsupported("output '" + outputName_ + "' is not float32");
  }
  outputShape_ = first->shape;
  actionSize_ = width_of(outputShape_, "output shape");
  for (const auto& value : info.outputs) {
    if (value.name != outputName_) continue;
    if (value.dims && !value.dims->empty()) {
      bool known = true;
      for (const auto& d : *value.dims) known = known && d.has_value();
      // Only a fully known declared shape can be compared. A graph saying [nil, 12] is not checked
      // against the measured one.
      if (known) {
        std::vector<std::int64_t> declared;
        for (const auto& d : *value.dims) declared.push_back(*d);
        if (declared != outputShape_) {
          throw OnnxPolicyError::badModel("output shape " + engine::onnx::shape_text(outputShape_) +
                                          " differs from the graph's " + dims_text(value.dims));
        }
      }
    }
    break;
  }
  outputData_.assign(static_cast<std::size_t>(actionSize_), 0.0f);
  // Exercises the same fixed-buffer run that act uses, so a mismatch with outputData_ throws here
  // and not on the first real step.
  session_->run(inputData_.data(), inputShape_, outputData_.data(), actionSize_);
  loadMillis_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string OnnxPolicyRunner::backendName() const {
  const std::string text = ort::version();
  return "ONNX Runtime " + (text.empty() ? std::string("?") : text) + " " +
         (executionProvider_ == ExecutionProvider::coreML ? "CoreML EP" : "CPU");
}

// Both sizes are checked before anything is copied, and into is written only after the run
// succeeds, so a throw leaves the caller's buffer as it was.
void OnnxPolicyRunner::act(std::span<const float> observation, std::span<float> into) {
  if (static_cast<std::int64_t>(observation.size()) != obsSize_) {
    throw PolicyRunnerError::sizeMismatch(obsSize_, static_cast<std::int64_t>(observation.size()));
  }
  if (static_cast<std::int64_t>(into.size()) != actionSize_) {
    throw PolicyRunnerError::sizeMismatch(actionSize_, static_cast<std::int64_t>(into.size()));
  }
  if (!normalization_) {
    std::memcpy(inputData_.data(), observation.data(), observation.size() * sizeof(float));
  } else {
    const auto& n = *normalization_;
    for (std::size_t i = 0; i < observation.size(); ++i) {
      // With observation 2, mean 1, std 0.5 and a negligible eps, v is 2; a clip of 1.5 then
      // limits it to 1.5. NaN fails both comparisons and reaches the model unchanged.
      float v = (observation[i] - n.mean[i]) * reciprocal_[i];
      if (n.clip) {
        if (v <= -*n.clip) v = -*n.clip;
        if (v > *n.clip) v = *n.clip;
      }
      inputData_[i] = v;
    }
  }
  session_->run(inputData_.data(), inputShape_, outputData_.data(), actionSize_);
  std::memcpy(into.data(), outputData_.data(), outputData_.size() * sizeof(float));
}

}  // namespace yarvel::app::policy
