/*
 * Provides the policy runner's interface where Core ML is not available: the names of compute
 * units still convert both ways, but creating a runner throws CoreMLUnavailable.
 */
#include "app/policy/core_ml_policy_runner.h"

#include "app/policy/errors.h"

namespace yarvel::app::policy {

// The match is exact and case-sensitive; an unknown name gives nothing and leaves the fallback to
// the caller.
std::optional<PolicyRunner::ComputeUnits> PolicyRunner::computeUnitsFrom(const std::string& rawValue) {
  if (rawValue == "cpuOnly") return ComputeUnits::cpuOnly;
  if (rawValue == "cpuAndGPU") return ComputeUnits::cpuAndGPU;
  if (rawValue == "cpuAndNeuralEngine") return ComputeUnits::cpuAndNeuralEngine;
  if (rawValue == "all") return ComputeUnits::all;
  return std::nullopt;
}

std::string PolicyRunner::rawValue(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    case ComputeUnits::all: return "all";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets compilers warn when
  // a unit is added without a name.
  return "cpuOnly";
}

PolicyRunner::PolicyRunner(const std::filesystem::path& compiledModelURL,
                           const std::optional<PolicySidecar>&, ComputeUnits computeUnits)
    : computeUnits_(computeUnits) {
  // The message gives only the file name, not the whole path. As the constructor throws, no runner
  // object comes to exist.
  throw CoreMLUnavailable("Core ML isn't available on this system, so the compiled policy " +
                          compiledModelURL.filename().string() +
                          " can't run; give the robot its policy as an ONNX graph instead");
}

// Needed to complete the interface; with a constructor that throws there is no object to call it
// on.
void PolicyRunner::act(std::span<const float>, std::span<float>) {
  throw CoreMLUnavailable("Core ML isn't available on this system");
}

}  // namespace yarvel::app::policy
