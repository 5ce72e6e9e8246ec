// The studio program: one window with the play view, on the default scene or a given one.

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "app/logging.h"
#include "app/shell/app_delegate.h"
#include "app/shell/command_line.h"
#include "app/shell/studio_window.h"

#ifdef YARVEL_WITH_TERMINAL
#include "terminal/desktop_shell_environment.h"
#endif

int main(int argc, char** argv) {
#ifdef YARVEL_WITH_TERMINAL
  // Taken before anything (the engine host among others) changes the environment; terminal
  // shells start from it.
  yarvel::terminal::launchEnvironment();
#endif
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Yarvel"));
  QGuiApplication::setOrganizationName(QStringLiteral("Mirecrest"));
  QGuiApplication::setOrganizationDomain(QStringLiteral("mirecrest.com"));

  yarvel::app::shell::CommandLine commandLine;
  try {
    commandLine = yarvel::app::shell::CommandLine::parse(application.arguments());
  } catch (const yarvel::app::shell::CommandLineError& error) {
    qCCritical(yarvel::app::lcShell).noquote() << error.what();
    return 2;
  }
  yarvel::app::shell::didFinishLaunching();
  yarvel::app::shell::StudioWindow studio(commandLine, application.arguments());
  if (!studio.open()) return 1;
  for (const QUrl& url : commandLine.urls) studio.openURL(url);
  return application.exec();
}
