#pragma once
// Stand-in for the scene-editing operations the 3D view's gestures call (carrying, link
// pulling, selection, the layout editor's touch regions) until scene editing exists: nothing
// can be carried, pulled or selected, and no layout editor blocks touches.

#include <QPointF>

#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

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
  static bool blocksLayoutCanvasTouch(const RobotScene&, const QPointF&) { return false; }
};

}  // namespace yarvel::app::scene
