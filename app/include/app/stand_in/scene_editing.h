#pragma once
// Stand-in for the scene-editing operations the 3D view's gestures call (carrying, link
// pulling, the layout editor's touch regions, a snapshot's room edits) until scene
// editing exists: nothing can be carried or pulled, no layout editor blocks touches,
// and no room scan is loaded, so a snapshot carrying room edits cannot be restored and no
// furniture or wall edit is stored to apply to a scene definition.

#include <QPointF>
#include <functional>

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
  static bool blocksLayoutCanvasTouch(const RobotScene&, const QPointF&) { return false; }
  // The action that puts a snapshot's room edits into the scene model; throws RobotError.
  static std::function<void()> prepareRoomEdits(RobotScene&, const SceneSnapshot& snapshot) {
    if (snapshot.furnitureScanID || !snapshot.furnitureEdits.empty() ||
        !snapshot.wallEdits.empty()) {
      throw RobotError("This studio has no room scan to apply the edits to.");
    }
    return [] {};
  }
  // A scene definition with the stored furniture and wall edits of scene `sceneID` applied.
  static QString applyingRoomEdits(const QString& definition,
                                   const std::optional<QString>& /*sceneID*/,
                                   SceneEditDefaults& /*defaults*/) {
    return definition;
  }
};

}  // namespace yarvel::app::scene
