#pragma once
// What the user added to a scene beyond its scene file (placed objects, fixtures, robots, each
// placed asset's kept state, the lighting), kept in one file so that the next launch rebuilds
// the same scene: "SceneAssembly/scene-v1.json" below the application's support folder.

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/scene/scene_items.h"
#include "app/scene/scene_lighting.h"
#include "app/scene/scene_robot.h"
#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct SceneAssemblyStore {
  struct Saved {
    std::vector<EngineObject> objects;
    std::vector<EngineFixture> fixtures;
    std::vector<SceneRobot> robots;
    // By layout id ("object:", "fixture:" or "robot:" and the item's id).
    std::map<QString, world::EngineSpec::AssetState> states;
    std::optional<SceneLighting> lighting;

    QJsonObject toJson() const;
    static Saved fromJson(const QJsonObject& json, const QString& where = "scene assembly");
    bool operator==(const Saved&) const = default;
  };

  // More of any list, or more bytes of JSON, and an assembly is neither written nor read.
  static constexpr size_t kMaxItems = 128;
  static constexpr qsizetype kMaxBytes = 4'000'000;

  // Replaces the file with the assembly at rest (joint velocities zeroed). An assembly beyond a
  // limit, or one that cannot be encoded, is not written; a failed write is logged. Either way
  // the previous file stays.
  static void save(Saved saved, const QString& supportFolder);
  // The stored assembly; none when there is none or it cannot be read within the limits.
  static std::optional<Saved> load(const QString& supportFolder);

  // A stored asset's file found again: the absolute `path` itself when it names a file; else,
  // for a path into an earlier application container beside `home`, the same place in `home`;
  // else the file `catalogPath` names. None when no file is found or the path is not absolute.
  static std::optional<QString> restoredAssetPath(
      const QString& path, const std::function<std::optional<QString>()>& catalogPath,
      const QString& home);
  // A stored JSON definition whose absolute paths are found again as `restoredAssetPath` finds
  // them (with no catalogue); the text itself when nothing changed or it is not JSON.
  static QString restoredDefinition(const QString& json, const QString& home);
};

}  // namespace yarvel::app::scene
