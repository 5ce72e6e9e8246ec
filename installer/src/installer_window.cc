#include "installer/installer_window.h"

#include <cstdio>

namespace yarvel::installer {

int runInstallerWindow(int, char**, const std::string&, const LaunchMode&) {
  std::fputs("The installer window is not available in this build.\n", stderr);
  return 1;
}

}  // namespace yarvel::installer
