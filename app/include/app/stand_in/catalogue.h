#pragma once
// Stand-in for what the asset catalogues and the importer give beyond the installed items: the
// engine cannot make a scene from an installed catalogue scene or a robot from a catalogue
// robot's prepared files, and the store lists no robot kinds, so a chosen catalogue environment
// has no scene to build, no uploaded robot is a catalogue robot's prepared asset or has a kind.

#include <QString>
#include <optional>

namespace yarvel::app::stand_in {

// The importer's definition of the robot in a catalogue robot's prepared files folder, for an
// uploaded robot whose asset is that robot's prepared asset.
inline std::optional<QString> preparedRobotDefinition(const QString& /*preparedFolder*/) {
  return std::nullopt;
}

// The kind ("arm", "quadruped", …) of an installed robot item.
inline std::optional<QString> robotKind(const std::optional<QString>& /*itemID*/) {
  return std::nullopt;
}

// The scene definition the importer writes for the folder of an installed catalogue scene.
inline std::optional<QString> installedSceneDefinition(const QString& /*sceneFolder*/) {
  return std::nullopt;
}

}  // namespace yarvel::app::stand_in
