#pragma once
// Stand-in for the catalogue of installed items until the studio has one: nothing is installed,
// so a saved item whose file has gone cannot be found again through its catalogue entry, and a
// chosen catalogue environment has no scene to build.

#include <QString>
#include <optional>

namespace yarvel::app::stand_in {

inline std::optional<QString> installedMainUSD(const QString& /*itemID*/) { return std::nullopt; }

// The scene definition the importer writes for an installed catalogue scene.
inline std::optional<QString> installedSceneDefinition(const QString& /*itemID*/) {
  return std::nullopt;
}

}  // namespace yarvel::app::stand_in
