// The JSON document that travels beside a trained policy: feature names, widths, observation
// normalisation, action scaling, control rate and provenance. Read strictly (a missing required
// key or a value of the wrong type fails the read, naming the key path); written with absent
// optional values left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QJsonObject;

namespace yarvel::app::policy {

struct PolicySidecar {
  struct ModelInfo {
    std::optional<std::string> coreml;
    std::optional<std::string> onnx;
    std::string input_name;
    std::string output_name;
    std::optional<std::string> precision;
    std::optional<std::string> dtype_io;
  };
  struct Normalization {
    bool applied_in_model = false;
    std::optional<std::vector<float>> mean;
    std::optional<std::vector<float>> std;
    std::optional<float> eps;
    std::optional<float> clip;
  };
  struct Observation {
    std::int64_t size = 0;
    std::optional<std::vector<std::string>> names;
    std::optional<Normalization> normalization;
  };
  struct Action {
    std::int64_t size = 0;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> type;
    std::vector<float> scale;
    std::vector<float> offset;
    std::optional<float> clip;
    std::optional<bool> applied_in_model;

    // o = offset + clamp(r, -clip, clip) × scale, or a copy when applied in the model. Both
    // buffers hold exactly `size` values (a caller's duty).
    void apply(std::span<const float> raw, std::span<float> into) const;
    std::vector<float> apply(std::span<const float> raw) const;
  };
  struct Source {
    std::optional<std::string> kind, robot, task, training_sim, training_framework, notes;
  };

  std::int64_t schema_version = 0;
  std::string name;
  ModelInfo model;
  double control_rate_hz = 0;
  Observation observation;
  Action action;
  std::optional<Source> source;

  // File errors and decoding errors as SidecarError naming the file or key path.
  static PolicySidecar load(const std::filesystem::path& from);
  static PolicySidecar fromJson(const QJsonObject& object);
  QJsonObject toJson() const;
};

}  // namespace yarvel::app::policy
