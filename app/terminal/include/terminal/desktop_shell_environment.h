// The environment the studio was started with, and what a terminal shell gets from it.
#pragma once

#include <map>
#include <string>

namespace yarvel::terminal {

using EnvironmentMap = std::map<std::string, std::string>;

// The process environment, recorded on first use (the studio reads it at start-up).
const EnvironmentMap& launchEnvironment();

// Where a session finds its programs and folders.
struct TerminalSessionPlacement {
  std::string bundleFolder;  // the studio's bundle
  std::string shellHost;     // YarvelShellHost
  std::string home;          // the user's home folder
  std::string logRoot;       // the folder of all session-log folders
  std::string shell;         // empty: the user's login shell
};

// The running studio's placement: the bundle above the program's folder, the home folder from
// the user database, logs under the XDG state folder ("Yarvel/Logs/Terminal").
TerminalSessionPlacement defaultTerminalPlacement();

// The current user's home folder from the user database, canonical; "/" when it is unusable.
std::string userHomeDirectory();
// The login shell of the user database entry, unchanged; the default shell without an entry.
std::string chooseLoginShell();

// The search path: the resources' bin folder, the recorded PATH, then the usual folders, each
// entry once.
std::string composeSearchPath(const EnvironmentMap& recorded, const std::string& resourcesBin,
                              const std::string& home);
EnvironmentMap composeShellEnvironment(const EnvironmentMap& recorded,
                                       const TerminalSessionPlacement& placement,
                                       const std::string& shell);

}  // namespace yarvel::terminal
