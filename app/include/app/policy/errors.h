// Failures of the on-device policy runners and their loader. Each carries the sentence the user
// sees; `what()` is that description.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace yarvel::app::policy {

// The ONNX reader, runner and loader's own findings.
class OnnxPolicyError : public std::runtime_error {
 public:
  enum class Kind { kRuntime, kUnsupported, kBadModel };
  OnnxPolicyError(Kind kind, const std::string& text)
      : std::runtime_error(prefix(kind) + text), kind_(kind), text_(text) {}
  static OnnxPolicyError runtime(const std::string& text) { return {Kind::kRuntime, text}; }
  static OnnxPolicyError unsupported(const std::string& text) { return {Kind::kUnsupported, text}; }
  static OnnxPolicyError badModel(const std::string& text) { return {Kind::kBadModel, text}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  static std::string prefix(Kind kind) {
    switch (kind) {
      case Kind::kRuntime: return "OnnxPolicyRunner: ONNX Runtime: ";
      case Kind::kUnsupported: return "OnnxPolicyRunner: unsupported model: ";
      case Kind::kBadModel: return "OnnxPolicyRunner: ";
    }
    return "";
  }
  Kind kind_;
  std::string text_;
};

// Findings shared by the runners: missing features, bad shapes, widths that differ.
class PolicyRunnerError : public std::runtime_error {
 public:
  static PolicyRunnerError missingFeature(const std::string& text) {
    return PolicyRunnerError("PolicyRunner: missing feature " + text);
  }
  static PolicyRunnerError badShape(const std::string& text) {
    return PolicyRunnerError("PolicyRunner: " + text);
  }
  static PolicyRunnerError sizeMismatch(std::int64_t expected, std::int64_t got) {
    return PolicyRunnerError("PolicyRunner: expected " + std::to_string(expected) +
                             " values, got " + std::to_string(got));
  }

 private:
  using std::runtime_error::runtime_error;
};

// The loader found neither an ONNX graph nor a compiled model for a policy; the direct MuJoCo
// world reports it as its parse load error with this text.
class PolicyModelMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sidecar that cannot be read or decoded; the text names the offending key path.
class SidecarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Core ML does not exist on this platform: its runner fails when it is made.
class CoreMLUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace yarvel::app::policy

namespace yarvel::app::policy {

// A robot-motion plan that cannot start; the text is the one sentence shown, and no row started.
class MotionPlanInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string message() const { return what(); }
};

}  // namespace yarvel::app::policy
