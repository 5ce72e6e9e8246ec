#pragma once
// The DROID-style tabletop preset: an arm at a table with objects on it.

#include <QString>
#include <map>
#include <vector>

namespace yarvel::app::scene {

struct DroidTabletop {
  struct Item {
    QString id;  // catalogue item
    float x = 0;
    float y = 0;
    float yaw = 0;
    bool operator==(const Item&) const = default;
  };

  QString robotID;  // catalogue id of the arm
  Item table;
  float robotX = 0;
  float robotY = 0;
  std::vector<Item> objects;
  QString objectName;
  // Height of the task object's centre above the table top.
  float objectCentreHeight = 0;

  // The arm's home pose by joint name: radians for the arm, metres for the fingers.
  static const std::map<QString, float>& home();
  bool operator==(const DroidTabletop&) const = default;
};

}  // namespace yarvel::app::scene
