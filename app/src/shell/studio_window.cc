/*
 * Builds the main QML window, hands incoming URLs on and can save a screenshot and quit. The
 * constructor creates the playground model and registers the QML types, which must happen before
 * open loads Main.qml. open then finds the window, starts its maintenance and, if a screenshot was
 * asked for, arms a timer for it. The screenshot path ends the application with exit code 0 or 1.
 */
#include "app/shell/studio_window.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlContext>
#include <QSGRendererInterface>
#include <QTimer>
#include <cstdio>

#include "app/logging.h"
#include "app/scene/robot_scene.h"
#include "app/stand_in/launch_services.h"
#include "app/shell/url_route.h"
#include "app/test_runner.h"
#include "app/view/driving_model.h"
#include "app/view/robot_reality_view.h"
#include "app/view/toast_center.h"

namespace yarvel::app::shell {

void registerStudioTypes() {
  // The static initialiser runs once per process, so several windows can call this without
  // registering the types again.
  static const bool registered = [] {
    constexpr const char* kUri = "Yarvel.Studio";
    qmlRegisterType<view::RobotRealityView>(kUri, 1, 0, "RealityViewHost");
    qmlRegisterType<view::DrivingModel>(kUri, 1, 0, "DrivingModel");
    // QML may use an uncreatable type's properties and enums but cannot instantiate it; the last
    // argument is the error text shown on an attempt.
    qmlRegisterUncreatableType<scene::RobotScene>(kUri, 1, 0, "RobotScene", "made by the screen");
    qmlRegisterUncreatableType<scene::SceneLive>(kUri, 1, 0, "SceneLive", "made by the scene");
    qmlRegisterUncreatableType<scene::SceneEntity>(kUri, 1, 0, "SceneEntity", "made by the scene");
    qmlRegisterUncreatableType<view::ToastCenter>(kUri, 1, 0, "ToastCenter", "one per process");
    qmlRegisterUncreatableType<view::RobotSceneViewModel>(kUri, 1, 0, "RobotSceneViewModel",
                                                          "made by the window");
    qmlRegisterUncreatableType<view::PlaygroundViewModel>(kUri, 1, 0, "PlaygroundViewModel",
                                                          "made by the window");
    qmlRegisterUncreatableType<remote_policy::RemotePolicyClientModel>(
        kUri, 1, 0, "RemotePolicyClientModel", "made by the scene");
    qmlRegisterUncreatableType<remote_policy::RemotePolicySheetModel>(
        kUri, 1, 0, "RemotePolicySheetModel", "made by the screen");
    qmlRegisterUncreatableType<remote_policy::PairLinkRouterModel>(
        kUri, 1, 0, "PairLinkRouterModel", "one per process");
    qmlRegisterUncreatableType<remote_policy::PairLinkStatusModel>(
        kUri, 1, 0, "PairLinkStatusModel", "made by the screen");
    return true;
  }();
  (void)registered;
}

StudioWindow::StudioWindow(const CommandLine& commandLine, const QStringList& arguments,
                           scene::RobotScene::Config config, QObject* parent)
    : QObject(parent),
      commandLine_(commandLine),
      playground_(new view::PlaygroundViewModel(
          scene::RobotSetup::initial(commandLine.sceneFile), arguments,
          std::move(config), this)) {
  registerStudioTypes();
}

bool StudioWindow::open() {
  // Initial properties apply to root objects made by later loads, so they have to be set before
  // load.
  engine_.setInitialProperties(
      {{"playground", QVariant::fromValue(playground_)}, {"showContent", !underTestRunner()}});
  engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Yarvel/Studio/Main.qml")));
  if (engine_.rootObjects().isEmpty()) {
    qCCritical(lcShell) << "[window] the window could not be made.";
    return false;
  }
  // The cast gives null when the root object is not a window, and open then fails as well.
  window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
  if (!window_) return false;
  maintenance_ = std::make_unique<WindowMaintenance>();
  if (commandLine_.screenshotFile) {
    // The delay counts from the end of loading: 1.5 seconds becomes 1500 ms.
    QTimer::singleShot(static_cast<int>(commandLine_.screenshotAfterSeconds * 1000), this,
                       &StudioWindow::takeScreenshot);
  }
  return true;
}

bool StudioWindow::rendersWithOpenGL() const {
  auto* renderer = window_ ? window_->rendererInterface() : nullptr;
  return renderer && renderer->graphicsApi() == QSGRendererInterface::OpenGL;
}

void StudioWindow::openURL(const QUrl& url) {
  const auto invitation = IsaacLabInvitation::fromURL(url);
  if (!invitation) {
    route(url);
    return;
  }
  // The task runs when the value changes; the same invitation again starts nothing.
  if (invitation_ == invitation) return;
  invitation_ = invitation;
  runInvitationTask();
}

void StudioWindow::runInvitationTask() {
  if (!invitation_) return;
  if (!resolveIsaacLabInvitation(invitation_->port, invitation_->token)) {
    view::ToastCenter::shared().show(QStringLiteral(
        "Couldn’t load the Isaac Lab environment. Run playback again from Isaac Lab."));
  }
}

void StudioWindow::takeScreenshot() {
  // This also covers a missing window, which counts as not drawing with OpenGL, so window_ can be
  // used below.
  if (!rendersWithOpenGL()) {
    qCCritical(lcShell) << "[window] the scene graph does not draw with OpenGL here, so the 3D "
                           "view is empty; run under a display with OpenGL (for example xvfb-run).";
    // exit asks the event loop to stop and then returns here, so the explicit return is needed.
    QCoreApplication::exit(1);
    return;
  }
  const QString path = QFileInfo(*commandLine_.screenshotFile).absoluteFilePath();
  // Saving an image does not create missing folders.
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!window_->grabWindow().save(path)) {
    qCCritical(lcShell).noquote() << "[window] could not write the screenshot" << path;
    QCoreApplication::exit(1);
    return;
  }
  std::printf("%s\n", qPrintable(path));
  // A piped stdout is buffered; flushing lets a reader have the path before the signal and the
  // exit.
  std::fflush(stdout);
  emit screenshotSaved(path);
  QCoreApplication::exit(0);
}

}  // namespace yarvel::app::shell
