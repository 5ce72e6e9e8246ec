#include "view/robot_scene_view.h"

#include "engine_host/engine_host.h"

namespace yarvel::view {

bool RobotSceneView::introShown = false;

RobotSceneView::RobotSceneView(const scene::RobotSetup& setup, const QStringList& carryProps,
                               const QStringList& arguments, scene::RobotScene::Config config,
                               QObject* parent)
    : QObject(parent) {
  const bool isaacLabPlayback = arguments.contains(QStringLiteral("-YarvelIsaacLabPlayback"));
  showIntro_ =
      !introShown && !arguments.contains(QStringLiteral("-YarvelNoIntro")) && !isaacLabPlayback;
  scene_ =
      new scene::RobotScene(setup, carryProps, /*empty=*/false, isaacLabPlayback,
                            scene::RobotScene::StartupPolicy::automatic, std::move(config), this);
}

void RobotSceneView::activateScene() {
  engine_host::EngineHost::start();
  scene_->start();
}

void RobotSceneView::disappear() { scene_->stop(); }

}  // namespace yarvel::view
