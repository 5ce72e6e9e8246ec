#pragma once
// One robot of the play scene, a plain record.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <map>
#include <optional>
#include <vector>

namespace yarvel::app::scene {

struct SceneRobot {
  QUuid id;
  // The robot's display name in the scene.
  QString name;
  // The robot key or name the instance was made from.
  QString robot;
  std::optional<std::vector<float>> pose;
  // Present when the robot is attached to something in the scene.
  std::optional<QJsonObject> attach;
  // The USD asset file the robot was built from.
  std::optional<QString> assetUSD;
  std::optional<QString> itemID;
  bool autoMounted = false;
  // Absent: the robot's active checkpoint; "none": no checkpoint; else a checkpoint identifier.
  std::optional<QString> policyID;
  std::optional<int> on;
  std::optional<std::map<QString, float>> jointPos;
  std::optional<QString> projectDefinition;

  bool operator==(const SceneRobot&) const = default;
};

}  // namespace yarvel::app::scene
