#pragma once
// The complete, restorable description of a scene at one moment: what is in it, where it
// stands, the edits of a scanned room, playback, gravity and lighting. JSON keys are the field
// names; the optional ones are written only when present, every other one is required.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "app/scene/scene_deformable.h"
#include "app/scene/scene_items.h"
#include "app/scene/scene_lighting.h"
#include "app/scene/scene_robot.h"
#include "app/world/editable_layout.h"
#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct SceneSnapshot {
  // Per scene asset by layout id.
  std::map<QString, world::EngineSpec::AssetState> assetStates;
  std::vector<SceneRobot> robots;
  std::vector<EngineObject> objects;
  std::vector<EngineFixture> fixtures;
  std::vector<SceneDeformable> deformables;
  std::vector<world::EngineSpec::Conveyor> conveyors;
  std::vector<PlaygroundProp> playgroundProps;
  std::optional<QString> sceneItemID;
  std::optional<QString> projectSceneDefinition;
  bool emptyFloor = false;
  bool droidTable = false;
  std::optional<QString> manipulationCheckpoint;
  int selected = 0;
  // Engine poses by robot and by object id.
  std::map<QUuid, std::vector<float>> robotPoses;
  std::map<QUuid, std::vector<float>> objectPositions;
  std::optional<QString> furnitureScanID;
  std::map<QString, world::SceneFurnitureEdit> furnitureEdits;
  std::map<QString, world::SceneWallEdit> wallEdits;
  bool playing = false;
  double timeScale = 1;
  std::optional<std::array<float, 3>> gravity;
  std::optional<SceneLighting> lighting;
  QDateTime taken = QDateTime::currentDateTimeUtc();

  // `taken` crosses as seconds since 2001-01-01 00:00 UTC.
  QJsonObject toJson() const;
  static SceneSnapshot fromJson(const QJsonObject& json, const QString& where = "snapshot");
};

}  // namespace yarvel::app::scene
