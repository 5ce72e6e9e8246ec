#pragma once
// Stand-in for the catalogue of installed items until the studio has one: nothing is installed,
// so a saved item whose file has gone cannot be found again through its catalogue entry, a
// chosen catalogue environment has no scene to build, and no uploaded robot is a catalogue
// robot's prepared asset or has a kind.

#include <QString>
#include <optional>

namespace yarvel::app::stand_in {

inline std::optional<QString> installedMainUSD(const QString& /*itemID*/) { return std::nullopt; }

// The importer's definition of a catalogue robot's prepared files, for an uploaded robot whose
// asset is that robot's prepared asset.
inline std::optional<QString> preparedRobotDefinition(const QString& /*catalogueName*/) {
  return std::nullopt;
}

// The kind ("arm", "quadruped", …) of an installed robot item.
inline std::optional<QString> robotKind(const std::optional<QString>& /*itemID*/) {
  return std::nullopt;
}

// The scene definition the importer writes for an installed catalogue scene.
inline std::optional<QString> installedSceneDefinition(const QString& /*itemID*/) {
  return std::nullopt;
}

}  // namespace yarvel::app::stand_in
