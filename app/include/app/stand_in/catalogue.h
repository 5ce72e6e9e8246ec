#pragma once
// Stand-in for the catalogue of installed items until the studio has one: nothing is installed
// and the store lists nothing, so a saved item whose file has gone cannot be found again through
// its catalogue entry, a chosen catalogue environment has no scene to build, no uploaded robot is
// a catalogue robot's prepared asset or has a kind, and a catalogue robot that does not ship with
// the studio cannot be had.

#include <QString>
#include <optional>

namespace yarvel::app::stand_in {

// An installed library item, by its catalogue id (source, a slash and its name).
struct InstalledItem {
  QString id;
  QString title;
};

inline std::optional<InstalledItem> installed(const QString& /*itemID*/) { return std::nullopt; }

// Returns once the item's files are complete; throws the catalogue's error when they cannot be.
inline void ensureComplete(const InstalledItem& /*item*/) {}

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
