#pragma once
// The benchmark configuration of a run: the "YarvelBenchmark" setting, comma-separated
// key=value pairs. While one is present the studio runs unattended measurements and keeps its
// saved scene as it was.

#include <QString>
#include <map>
#include <optional>

namespace yarvel::app::evaluation {

struct BenchConfig {
  // What the scene opens with in place of the saved environment choice.
  struct SceneOverride {
    std::optional<QString> item;
    bool empty = false;
    bool operator==(const SceneOverride&) const = default;
  };

  std::map<QString, QString> values;

  // This run's configuration, read once from the standard user defaults; none when the setting
  // is missing or empty.
  static const std::optional<BenchConfig>& current();
  // The configuration a setting's text gives; none for a missing or empty text. Pieces without
  // both a key and a value are ignored, and a later key replaces an earlier one.
  static std::optional<BenchConfig> parse(const std::optional<QString>& text);
  // From the "scene" value: "playground", "empty" or a scene item's id.
  std::optional<SceneOverride> sceneOverride() const;
};

}  // namespace yarvel::app::evaluation
