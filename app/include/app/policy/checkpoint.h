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
};

}  // namespace yarvel::app::policy
