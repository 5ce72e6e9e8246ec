/*
 * Parses the benchmark setting, a comma-separated list of key=value pieces kept in the user
 * defaults, and derives from it which scene to open.
 */
#include "app/evaluation/bench_config.h"

#include <QStringList>

#include "app/shell/user_defaults.h"

namespace yarvel::app::evaluation {

const std::optional<BenchConfig>& BenchConfig::current() {
  // Parsed once, on first use; a later change of the default has no effect in this process.
  static const std::optional<BenchConfig> config =
      parse(shell::UserDefaults::standard().text(QStringLiteral("YarvelBenchmark")));
  return config;
}

std::optional<BenchConfig> BenchConfig::parse(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  BenchConfig config;
  for (const QString& piece : text->split(',', Qt::SkipEmptyParts)) {
    qsizetype start = 0;
    while (start < piece.size() && piece[start] == '=') ++start;
    // Leading equals signs are skipped and later ones stay in the value: "=a=b=c" gives key "a"
    // with value "b=c".
    const qsizetype equals = piece.indexOf('=', start);
    if (equals < 0) continue;
    const QString key = piece.mid(start, equals - start);
    const QString value = piece.mid(equals + 1);
    if (key.isEmpty() || value.isEmpty()) continue;
    // A repeated key keeps its last value.
    config.values[key] = value;
  }
  return config;
}

std::optional<BenchConfig::SceneOverride> BenchConfig::sceneOverride() const {
  const auto scene = values.find(QStringLiteral("scene"));
  // No scene key means no override, which differs from the default-built override for
  // "playground".
  if (scene == values.end()) return std::nullopt;
  if (scene->second == QLatin1String("playground")) return SceneOverride{};
  if (scene->second == QLatin1String("empty")) return SceneOverride{std::nullopt, true};
  return SceneOverride{scene->second, false};
}

}  // namespace yarvel::app::evaluation
