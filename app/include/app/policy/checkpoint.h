#pragma once
// A trained policy of the checkpoint library, as far as the scene builds read it: its ONNX graph,
// its deployment configuration and the observation convention it was trained with.

#include <QString>
#include <filesystem>

namespace yarvel::app::policy {

struct Checkpoint {
  std::filesystem::path onnx;
  std::filesystem::path config;
  QString convention;
  QString id;
  QString name;
  QString robot;  // the robot model's display name

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace yarvel::app::policy
