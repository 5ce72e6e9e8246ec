#pragma once
// The window's content model: the scene setup on show and the play screen made for it. Any
// change of the setup discards the play screen with its scene controller and makes new ones.

#include <QObject>
#include <QStringList>

#include "view/robot_scene_view.h"

namespace yarvel::view {

class PlaygroundView : public QObject {
  Q_OBJECT
  Q_PROPERTY(yarvel::view::RobotSceneView* screen READ screen NOTIFY screenChanged)

 public:
  PlaygroundView(scene::RobotSetup selection, QStringList arguments,
                 scene::RobotScene::Config config = {}, QObject* parent = nullptr);

  RobotSceneView* screen() const { return screen_; }
  const scene::RobotSetup& selection() const { return selection_; }
  void setSelection(const scene::RobotSetup& selection);
  QStringList carryProps;

 signals:
  void screenChanged();

 private:
  void makeScreen();

  scene::RobotSetup selection_;
  QStringList arguments_;
  scene::RobotScene::Config config_;
  RobotSceneView* screen_ = nullptr;
};

}  // namespace yarvel::view
