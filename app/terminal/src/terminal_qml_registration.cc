// Compiled into every program that links the terminal panel: registers its QML types and takes
// the launch environment's snapshot as soon as the application object exists.
#include <QCoreApplication>
#include <QQmlEngine>

#include "terminal/desktop_shell_environment.h"
#include "terminal/desktop_terminal_session.h"
#include "terminal/desktop_terminal_workspace.h"
#include "terminal/terminal_panel_model.h"
#include "terminal/yarvel_terminal_container_view.h"
#include "terminal/yarvel_terminal_view.h"

namespace {

void registerTerminalPanel() {
  // Called for its side effect; the returned environment is not used here.
  yarvel::terminal::launchEnvironment();
  constexpr const char* kUri = "Yarvel.Terminal";
  qmlRegisterType<yarvel::terminal::YarvelTerminalContainerView>(kUri, 1, 0,
                                                                 "YarvelTerminalContainerView");
  qmlRegisterType<yarvel::terminal::DesktopTerminalPanelModel>(kUri, 1, 0,
                                                               "DesktopTerminalPanelModel");
  // QML may refer to an uncreatable type and use its instances, but trying to instantiate it fails
  // with the given message.
  qmlRegisterUncreatableType<yarvel::terminal::DesktopTerminalSession>(
      kUri, 1, 0, "DesktopTerminalSession", "made by the workspace");
  qmlRegisterUncreatableType<yarvel::terminal::YarvelTerminalView>(kUri, 1, 0, "YarvelTerminalView",
                                                                   "made by its session");
  qmlRegisterSingletonType<yarvel::terminal::DesktopTerminalWorkspace>(
      kUri, 1, 0, "DesktopTerminalWorkspace", [](QQmlEngine*, QJSEngine*) -> QObject* {
        auto* workspace = &yarvel::terminal::DesktopTerminalWorkspace::shared();
        // An object returned from a singleton callback would otherwise belong to the QML engine
        // and be deleted with it, while this workspace is shared with C++ code such as the panel
        // model.
        QQmlEngine::setObjectOwnership(workspace, QQmlEngine::CppOwnership);
        return workspace;
      });
}

}  // namespace

// Qt runs this while the application object is being constructed, so the types are known before
// main can load any QML.
Q_COREAPP_STARTUP_FUNCTION(registerTerminalPanel)
