/*
 * Decides how the installer starts and carries out the run without a window. decideLaunchMode
 * sorts the arguments into an update, a malformed update or a command-line run. runCommandLine
 * picks the destination root, runs the engine over the resources beside the program, and keeps
 * standard output for one JSON result while progress and error text go to standard error.
 */
#include "installer/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "installer/errors.h"
#include "installer/file_ops.h"
#include "installer/installer_engine.h"
#include "installer/release_builder.h"

namespace yarvel::installer {
namespace {

bool contains(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

}  // namespace

// An empty HOME counts as unset. The fallback is the effective user's account entry, then "/".
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
  return "/";
}

LaunchMode decideLaunchMode(const std::vector<std::string>& arguments) {
  LaunchMode mode;
  try {
    mode.updateArguments = UpdateArguments::parse(arguments);
  } catch (const std::exception& error) {
    // The parse error is kept as text instead of thrown, so the caller can choose how to show it.
    // It also rules out a command-line run, even with "--install" present.
    mode.updateArgumentError = error.what();
  }
  mode.commandLine = !mode.updateArguments && !mode.updateArgumentError &&
                     (contains(arguments, "--install") || contains(arguments, "--verify-only"));
  return mode;
}

// Returns 0 on success, 1 when the run fails and 2 when the option's value is missing; the last
// prints no JSON.
int runCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string root = homeFolder();
  auto it = std::find(arguments.begin(), arguments.end(), "--destination-root");
  if (it != arguments.end()) {
    if (it + 1 == arguments.end()) {
      std::fputs("Missing --destination-root value\n", stderr);
      return 2;
    }
    std::string value = *(it + 1);
    // A relative value is resolved against the working directory: "out" started in "/work" gives
    // "/work/out".
    root = value.empty() || value[0] != '/' ? std::filesystem::absolute(value).string() : value;
  }
  bool verifyOnly = contains(arguments, "--verify-only");
  try {
    std::string resources = installerResourceFolder(program);
    if (!isDirectory(resources)) throw InstallerFailure("Installer resources are missing.");
    InstallResult result;
    {
      // The inner block destroys the engine before the result is printed.
      InstallerEngine engine(root, resources, [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
      });
      result = engine.execute(verifyOnly);
    }
    std::string encoded = result.encoded();
    std::fputs((encoded + "\n").c_str(), stdout);
    return 0;
  } catch (const std::exception& error) {
    std::string message = error.what();
    nlohmann::json failure = {{"status", "failed"}, {"error", message}};
    // Error text can contain file names that are not UTF-8, on which a plain dump would throw; the
    // replace handler substitutes those bytes.
    std::fputs((failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
               stdout);
    std::fputs((message + "\n").c_str(), stderr);
    return 1;
  }
}

}  // namespace yarvel::installer
