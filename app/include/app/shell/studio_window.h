#pragma once
// The studio's one window: the play view (3D scene above the terminal panel), its maintenance
// task, and the open-URL handler. Optionally saves a screenshot after a delay and quits.

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <memory>

#include "app/shell/app_delegate.h"
#include "app/shell/command_line.h"
#include "app/shell/isaac_lab_invitation.h"
#include "app/view/playground_view_model.h"

namespace yarvel::app::shell {

// Registers the studio's C++ types for QML under "Yarvel.Studio".
void registerStudioTypes();

class StudioWindow : public QObject {
  Q_OBJECT
 public:
  StudioWindow(const CommandLine& commandLine, const QStringList& arguments,
               scene::RobotScene::Config config = {}, QObject* parent = nullptr);

  // Loads the window; false (with the reason logged) when it cannot be shown.
  bool open();
  QQuickWindow* window() const { return window_; }
  view::PlaygroundViewModel* playground() const { return playground_; }
  // Whether the scene graph draws through Qt's hardware interface with OpenGL; Qt Quick 3D
  // draws nothing otherwise.
  bool rendersWithOpenGL() const;
  // Invitations go to training-task playback, every other URL to the application's route.
  void openURL(const QUrl& url);
  const std::optional<IsaacLabInvitation>& invitation() const { return invitation_; }

 signals:
  void screenshotSaved(const QString& path);

 private:
  void takeScreenshot();
  void runInvitationTask();

  CommandLine commandLine_;
  QQmlApplicationEngine engine_;
  view::PlaygroundViewModel* playground_;
  std::unique_ptr<WindowMaintenance> maintenance_;
  QQuickWindow* window_ = nullptr;
  std::optional<IsaacLabInvitation> invitation_;
};

}  // namespace yarvel::app::shell
