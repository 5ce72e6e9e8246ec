#include "app/view/robot_scene_view_model.h"

#include "app/engine_host/engine_host.h"

namespace yarvel::app::view {

bool RobotSceneViewModel::introShown = false;

RobotSceneViewModel::RobotSceneViewModel(const scene::RobotSetup& setup,
                                         const QStringList& carryProps,
                                         const QStringList& arguments,
                                         scene::RobotScene::Config config, QObject* parent)
    : QObject(parent) {
  const bool isaacLabPlayback = arguments.contains(QStringLiteral("-YarvelIsaacLabPlayback"));
  showIntro_ =
      !introShown && !arguments.contains(QStringLiteral("-YarvelNoIntro")) && !isaacLabPlayback;
  scene_ =
      new scene::RobotScene(setup, carryProps, /*empty=*/false, isaacLabPlayback,
                            scene::RobotScene::StartupPolicy::automatic, std::move(config), this);
}

void RobotSceneViewModel::activateScene() {
  engine_host::EngineHost::start();
  if (!loaded_) {
    loaded_ = true;
    scene_->load();
  }
  scene_->start();
}

void RobotSceneViewModel::disappear() { scene_->stop(); }

}  // namespace yarvel::app::view
