#pragma once
// The installer's entry: the launch mode decided from the arguments, and the headless run.

#include <optional>
#include <string>
#include <vector>

#include "installer/update_request.h"

namespace yarvel::installer {

struct LaunchMode {
  std::optional<UpdateArguments> updateArguments;
  std::optional<std::string> updateArgumentError;
  bool commandLine = false;  // --install or --verify-only without update options
};

// The user's home folder: HOME, else the password database.
std::string homeFolder();

LaunchMode decideLaunchMode(const std::vector<std::string>& arguments);

// The command-line run: progress on standard error, the JSON on standard output; returns the
// exit status (0, 1 or 2). `program` locates the resource folder.
int runCommandLine(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace yarvel::installer
