// The studio program: one window with the play view, on the default scene or a given one.

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdio>

#include "shell/app_delegate.h"
#include "shell/command_line.h"
#include "shell/studio_window.h"

#ifdef YARVEL_WITH_TERMINAL
#include "desktop_shell_environment.h"
#endif

int main(int argc, char** argv) {
#ifdef YARVEL_WITH_TERMINAL
  // Taken before anything (the engine host among others) changes the environment; terminal
  // shells start from it.
  yarvel::DesktopShellEnvironment::atLaunch();
#endif
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Yarvel"));
  QGuiApplication::setOrganizationName(QStringLiteral("Mirecrest"));
  QGuiApplication::setOrganizationDomain(QStringLiteral("mirecrest.com"));

  yarvel::shell::CommandLine commandLine;
  try {
    commandLine = yarvel::shell::CommandLine::parse(application.arguments());
  } catch (const yarvel::shell::CommandLineError& error) {
    std::fprintf(stderr, "Yarvel: %s\n", error.what());
    return 2;
  }
  yarvel::shell::didFinishLaunching();
  yarvel::shell::StudioWindow studio(commandLine, application.arguments());
  if (!studio.open()) return 1;
  for (const QUrl& url : commandLine.urls) studio.openURL(url);
  return application.exec();
}
