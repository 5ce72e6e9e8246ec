#pragma once
// Stand-in for the scene-editing operations the 3D view's gestures call (carrying, link
// pulling, selection, deletion, the layout editor's touch regions) until scene editing exists:
// nothing can be carried, pulled, selected or deleted, and no layout editor blocks touches.

#include <QPointF>
#include <optional>

#include "scene/robot_scene.h"

namespace yarvel::scene {

struct SceneObjectDeletion {
  QString title;
};

class SceneEditing {
 public:
  static bool movesSelectedObject(const RobotScene&) { return false; }
  static bool beginCarryDrag(RobotScene&, const Ray&) { return false; }
  static void carryDrag(RobotScene&, const Ray&) {}
  static void endCarryDrag(RobotScene&) {}
  static bool beginLinkDrag(RobotScene&, const Ray&) { return false; }
  static void updateLinkDrag(RobotScene&, const Ray&) {}
  static void endLinkDrag(RobotScene&) {}
  static bool selectObject(RobotScene&, const Ray&) { return false; }
  static std::optional<SceneObjectDeletion> objectDeletion(RobotScene&, const Ray&) { return {}; }
  static bool blocksLayoutCanvasTouch(const RobotScene&, const QPointF&) { return false; }
};

}  // namespace yarvel::scene
