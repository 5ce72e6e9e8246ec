/*
 * Chooses and builds the inference backend for a named policy. Unless Core ML is requested, load
 * looks in the robot folder for an ONNX graph, guided by the policy's JSON sidecar, and passes
 * along any normalization the model does not apply itself. If no graph turns up, it tries a
 * compiled Core ML model in the resources folder, except when ONNX was explicitly demanded.
 */
#include "app/policy/policy_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <cctype>

#include "app/policy/core_ml_policy_runner.h"
#include "app/policy/errors.h"
#include "app/policy/onnx_policy_runner.h"
#include "app/policy/policy_sidecar.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::policy {

namespace fs = std::filesystem;

std::string PolicyLoader::rawValue(Backend backend) {
  switch (backend) {
    case Backend::auto_: return "auto";
    case Backend::onnx: return "onnx";
    case Backend::coreml: return "coreml";
  }
  return "auto";
}

// Matching ignores case, so "ONNX" and "CoreML" work; unrecognized text means automatic choice and
// is not an error.
PolicyLoader::Backend PolicyLoader::backendFrom(const std::string& settingText) {
  std::string lower = settingText;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "onnx") return Backend::onnx;
  if (lower == "coreml") return Backend::coreml;
  return Backend::auto_;
}

PolicyLoader::Backend PolicyLoader::defaultBackend() {
  const auto text = shell::UserDefaults::standard().text(QStringLiteral("YarvelPolicyBackend"));
  return backendFrom(text.value_or(QString()).toStdString());
}

namespace {

std::optional<PolicySidecar> read_sidecar(const std::string& policy, const fs::path& folder) {
  try {
    return PolicySidecar::load(folder / (policy + ".json"));
  } catch (const SidecarError&) {
    return std::nullopt;  // a missing or broken sidecar only narrows the search
  }
}

bool is_file(const fs::path& path) {
  // The error_code overloads report filesystem failures without throwing, so a failed existence
  // check reads as no file.
  std::error_code error;
  return fs::exists(path, error) && !fs::is_directory(path, error);
}

fs::path default_resources() {
  // applicationDirPath needs a live application object, so without one the current directory is
  // used. Otherwise the parent of the executable's folder is taken: /opt/app/bin gives /opt/app.
  if (!QCoreApplication::instance()) return fs::current_path();
  return fs::path(QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..").toStdString());
}

}  // namespace

// A file named by the sidecar wins over the conventional policy name; if the named file is not
// there, the conventional one is still tried.
std::optional<fs::path> PolicyLoader::onnxURL(const std::string& policy, const fs::path& robotFolder) {
  if (const auto sidecar = read_sidecar(policy, robotFolder); sidecar && sidecar->model.onnx) {
    const fs::path candidate = robotFolder / *sidecar->model.onnx;
    if (is_file(candidate)) return candidate;
  }
  const fs::path candidate = robotFolder / (policy + ".onnx");
  if (is_file(candidate)) return candidate;
  return std::nullopt;
}

std::unique_ptr<PolicyInference> PolicyLoader::load(
    const std::string& policy, const std::optional<fs::path>& robotFolder, Backend backend,
    const std::optional<fs::path>& bundleResources) {
  if (backend != Backend::coreml && robotFolder) {
    if (const auto graph = onnxURL(policy, *robotFolder)) {
      std::optional<OnnxPolicyRunner::Normalization> normalization;
      if (const auto sidecar = read_sidecar(policy, *robotFolder)) {
        const auto& n = sidecar->observation.normalization;
        // All of these must hold. Normalizing again when the model already does so would distort
        // the input, and a mean without a std, or the reverse, is not enough for the runner.
        if (n && !n->applied_in_model && n->mean && n->std) {
          normalization = OnnxPolicyRunner::Normalization{*n->mean, *n->std,
                                                          n->eps.value_or(1e-8f), n->clip};
        }
      }
      // A failure while building this runner propagates: automatic choice falls back to Core ML
      // only when no graph file was found, not when one was found but rejected.
      return std::make_unique<OnnxPolicyRunner>(*graph, OnnxPolicyRunner::ExecutionProvider::cpu,
                                                std::nullopt, normalization);
    }
  }
  if (backend == Backend::onnx) {
    throw OnnxPolicyError::badModel("no .onnx for " + policy + " in " +
                                    (robotFolder ? robotFolder->string() : std::string("-")));
  }
  const fs::path compiled = bundleResources.value_or(default_resources()) / (policy + ".mlmodelc");
  std::error_code error;
  // Tests mere existence, not is_file, because a compiled Core ML model is a directory.
  if (fs::exists(compiled, error)) {
    return std::make_unique<PolicyRunner>(compiled, std::nullopt, PolicyRunner::ComputeUnits::cpuOnly);
  }
  throw PolicyModelMissing("policy model " + policy + " not in bundle");
}

}  // namespace yarvel::app::policy
