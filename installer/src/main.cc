// YarvelInstaller: the installer window, the command-line installation, or the updater.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "installer/command_line.h"
#include "installer/installer_window.h"

int main(int argc, char** argv) {
  using namespace yarvel::installer;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  char self[PATH_MAX + 1];
  // readlink() adds no terminating zero, so the string is built from the returned length. If the
  // call fails, argv[0] stands in.
  ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
  std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  LaunchMode mode = decideLaunchMode(arguments);
  // This branch returns before runInstallerWindow(), where the QApplication is created.
  if (mode.commandLine) return runCommandLine(program, arguments);
  return runInstallerWindow(argc, argv, program, mode);
}
