#include "app/view/robot_scene_view_model.h"

#include "app/engine_host/engine_host.h"
#include "app/policy/remote_policy_store.h"
#include "app/shell/user_defaults.h"
#include "app/view/toast_center.h"

namespace yarvel::app::view {

bool RobotSceneViewModel::introShown = false;
remote_policy::RemotePolicySheetModel::SaveServer RobotSceneViewModel::saveRemoteServer =
    [](const QString& name, const QString& robot, const remote_policy::RemotePolicyConfig& config) {
      policy::RemotePolicyStore::shared().save(name, robot, config);
    };

const common::Keychain& RobotSceneViewModel::keychain() {
  static const common::Keychain studioKeychain;
  return studioKeychain;
}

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
  connect(scene_, &scene::RobotScene::toastRequested, this,
          [](const QString& text) { ToastCenter::shared().show(text); });
  connect(&remote_policy::PairLinkRouterModel::shared(), &remote_policy::PairLinkRouterModel::changed,
          this, &RobotSceneViewModel::updatePairLinkStatus);
  connect(scene_, &scene::RobotScene::cameraChanged, this,
          &RobotSceneViewModel::updateLensTargetLabel);
}

void RobotSceneViewModel::updateLensTargetLabel() {
  QString label;
  if (scene_->camera().lens == scene::LensMode::contact) {
    if (const auto target = scene_->effectiveLensTarget()) {
      label = QStringLiteral("contact lens · ") + target->name() +
              (scene_->lensTarget() ? QStringLiteral(" (locked)") : QString());
    }
  }
  // The camera changes every frame; the label seldom does.
  if (label == lensTargetLabel_) return;
  lensTargetLabel_ = label;
  emit lensTargetLabelChanged();
}

QObject* RobotSceneViewModel::makeRemotePolicySheet() {
  auto* sheet = new remote_policy::RemotePolicySheetModel(
      scene_->remotePolicySheetScene(), scene_->robotName(), std::nullopt,
      shell::UserDefaults::standard(), keychain(), this);
  sheet->saveServer = saveRemoteServer;
  sheet->appear(remote_policy::PairLinkRouterModel::shared().sheetCode);
  return sheet;
}

void RobotSceneViewModel::updatePairLinkStatus() {
  auto& router = remote_policy::PairLinkRouterModel::shared();
  // Shown while a pairing is active for a robot of this scene; a new pairing, a new status.
  const auto robots = scene_->remotePolicySheetScene().robots();
  const bool shown = router.active && router.active->robot >= 0 &&
                     router.active->robot < static_cast<int>(robots.size());
  if (pairLinkStatus_ && shown && pairLinkStatus_->active() == *router.active) return;
  if (pairLinkStatus_) {
    pairLinkStatus_->deleteLater();
    pairLinkStatus_ = nullptr;
  }
  if (shown) {
    pairLinkStatus_ = new remote_policy::PairLinkStatusModel(
        scene_->remotePolicy(router.active->robot), *router.active, this);
    connect(pairLinkStatus_, &remote_policy::PairLinkStatusModel::closeRequested, this,
            [] { remote_policy::PairLinkRouterModel::shared().setActive(std::nullopt); });
  }
  emit pairLinkStatusChanged();
}

void RobotSceneViewModel::activateScene() {
  engine_host::EngineHost::start();
  if (!loaded_) {
    loaded_ = true;
    scene_->load();
    scene_->attachPerf();
  }
  scene_->start();
}

void RobotSceneViewModel::disappear() { scene_->stop(); }

}  // namespace yarvel::app::view
