#pragma once
// One robot of the play scene, a plain record. Its JSON keys are the field names; optional
// fields are written only when present, unknown keys are ignored when reading.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <map>
#include <optional>
#include <vector>

#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct SceneRobot {
  QUuid id;
  // The robot's display name in the scene.
  QString name;
  // The robot key or name the instance was made from.
  QString robot;
  std::optional<std::vector<float>> pose;
  // Present when the robot is mounted onto another robot's link.
  std::optional<world::EngineSpec::Attach> attach;
  // The USD asset file the robot was built from.
  std::optional<QString> assetUSD;
  std::optional<QString> itemID;
  bool autoMounted = false;
  // Absent: the robot's active checkpoint; "none": no checkpoint; else a checkpoint identifier.
  std::optional<QString> policyID;
  std::optional<int> on;
  std::optional<std::map<QString, float>> jointPos;
  std::optional<QString> projectDefinition;

  QJsonObject toJson() const;
  static SceneRobot fromJson(const QJsonObject& json, const QString& where = "robot");
  bool operator==(const SceneRobot&) const = default;
};

}  // namespace yarvel::app::scene
