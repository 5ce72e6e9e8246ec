#pragma once
// A trained policy of the checkpoint library, as far as the scene reads it: its ONNX graph, its
// deployment configuration, the observation convention it was trained with and where it came from.

#include <QString>
#include <filesystem>
#include <optional>

namespace yarvel::app::policy {

struct Checkpoint {
  enum class Origin { pretrained, downloaded, uploaded, attached };

  std::filesystem::path onnx;
  std::filesystem::path config;
  QString convention;
  QString id;
  QString name;
  QString robot;  // the robot model's display name
  Origin origin = Origin::pretrained;
  // Whether it runs on its robot model as the scene builds it.
  bool compatible = true;
  // Who shared it, for one another account shared.
  std::optional<QString> sharedFrom;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace yarvel::app::policy
