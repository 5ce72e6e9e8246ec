#pragma once
// The play screen's state: created once per scene setup with the scene controller it owns.
// Appearing activates the scene (its world loaded the first time, the engine host, the frame
// loop); disappearing stops it.

#include <QObject>
#include <QStringList>
#include <memory>

#include "app/scene/robot_scene.h"
#include "app/view/toast_center.h"

namespace yarvel::app::view {

class RobotSceneViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(yarvel::app::scene::RobotScene* scene READ scene CONSTANT)
  Q_PROPERTY(bool showIntro READ showIntro CONSTANT)
  Q_PROPERTY(yarvel::app::view::ToastCenter* toasts READ toasts CONSTANT)

 public:
  RobotSceneViewModel(const scene::RobotSetup& setup, const QStringList& carryProps,
                      const QStringList& arguments, scene::RobotScene::Config config = {},
                      QObject* parent = nullptr);

  scene::RobotScene* scene() const { return scene_; }
  bool showIntro() const { return showIntro_; }
  ToastCenter* toasts() const { return &ToastCenter::shared(); }

  // Loads the scene's world the first time, then starts the engine host and the frame loop.
  Q_INVOKABLE void activateScene();
  Q_INVOKABLE void disappear();

  // Set when the launch intro has run in this process.
  static bool introShown;

 private:
  scene::RobotScene* scene_;
  bool showIntro_;
  bool loaded_ = false;
};

}  // namespace yarvel::app::view
