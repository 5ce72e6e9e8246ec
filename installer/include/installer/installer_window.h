#pragma once
// The installer's one window: the panel over the model, and the window's close guard.

#include <string>

#include "installer/command_line.h"

namespace yarvel::installer {

// Runs the window until the installer quits; returns the process's exit status.
int runInstallerWindow(int argc, char** argv, const std::string& program, const LaunchMode& mode);

}  // namespace yarvel::installer
