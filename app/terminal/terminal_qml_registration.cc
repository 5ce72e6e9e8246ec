// Compiled into every program that links the terminal panel: registers its QML types and takes
// the launch environment's snapshot as soon as the application object exists.
#include <QCoreApplication>
#include <QQmlEngine>

#include "desktop_shell_environment.h"
#include "desktop_terminal_session.h"
#include "desktop_terminal_workspace.h"
#include "terminal_panel_model.h"
#include "yarvel_terminal_container_view.h"
#include "yarvel_terminal_view.h"

namespace {

void registerTerminalPanel() {
  yarvel::DesktopShellEnvironment::atLaunch();
  constexpr const char* uri = "Yarvel.Terminal";
  qmlRegisterType<yarvel::YarvelTerminalContainerView>(uri, 1, 0, "YarvelTerminalContainerView");
  qmlRegisterType<yarvel::DesktopTerminalPanelModel>(uri, 1, 0, "DesktopTerminalPanelModel");
  qmlRegisterUncreatableType<yarvel::DesktopTerminalSession>(uri, 1, 0, "DesktopTerminalSession",
                                                             "made by the workspace");
  qmlRegisterUncreatableType<yarvel::YarvelTerminalView>(uri, 1, 0, "YarvelTerminalView",
                                                         "made by its session");
  qmlRegisterSingletonType<yarvel::DesktopTerminalWorkspace>(
      uri, 1, 0, "DesktopTerminalWorkspace", [](QQmlEngine*, QJSEngine*) -> QObject* {
        auto* workspace = &yarvel::DesktopTerminalWorkspace::shared();
        QQmlEngine::setObjectOwnership(workspace, QQmlEngine::CppOwnership);
        return workspace;
      });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerTerminalPanel)
