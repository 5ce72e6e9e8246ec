#pragma once
// The play screen's state: created once per scene setup with the scene controller it owns.
// Appearing activates the scene (its world loaded the first time, the engine host, the frame
// loop); disappearing stops it.

#include <QObject>
#include <QStringList>
#include <memory>

#include "app/scene/robot_scene.h"
#include "app/view/toast_center.h"
#include "app/remote_policy/pair_link_router.h"
#include "app/remote_policy/remote_policy_sheet_model.h"

namespace yarvel::app::view {

class RobotSceneViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(yarvel::app::scene::RobotScene* scene READ scene CONSTANT)
  Q_PROPERTY(bool showIntro READ showIntro CONSTANT)
  Q_PROPERTY(yarvel::app::view::ToastCenter* toasts READ toasts CONSTANT)
  Q_PROPERTY(yarvel::app::remote_policy::PairLinkRouterModel* pairLinks READ pairLinks CONSTANT)
  // The status line of a pairing by link, while one is shown.
  Q_PROPERTY(QObject* pairLinkStatus READ pairLinkStatus NOTIFY pairLinkStatusChanged)
  // What the contact lens frames, while it frames something: "contact lens · hands", with
  // " (locked)" when the user chose the target; empty otherwise.
  Q_PROPERTY(QString lensTargetLabel READ lensTargetLabel NOTIFY lensTargetLabelChanged)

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
  // A new connect sheet for the scene's robot; QML releases it when the sheet closes.
  Q_INVOKABLE QObject* makeRemotePolicySheet();
  remote_policy::PairLinkRouterModel* pairLinks() const { return &remote_policy::PairLinkRouterModel::shared(); }
  QObject* pairLinkStatus() const { return pairLinkStatus_; }
  const QString& lensTargetLabel() const { return lensTargetLabel_; }

  // The keychain of the studio's secrets (remembered server address and access key).
  static const common::Keychain& keychain();
  // Where a server connection made in the sheet is saved: the studio's saved-server store.
  static remote_policy::RemotePolicySheetModel::SaveServer saveRemoteServer;

  // Set when the launch intro has run in this process.
  static bool introShown;

 signals:
  void pairLinkStatusChanged();
  void lensTargetLabelChanged();

 private:
  scene::RobotScene* scene_;
  bool showIntro_;
  bool loaded_ = false;
  void updatePairLinkStatus();
  void updateLensTargetLabel();
  QString lensTargetLabel_;
  remote_policy::PairLinkStatusModel* pairLinkStatus_ = nullptr;
};

}  // namespace yarvel::app::view
