/*
 * Works out where a terminal session lives and which environment its shell starts with. The
 * process's variables are recorded once as a plain map, while the account's password entry
 * supplies the home folder and login shell. The placement carries the bundle, home and log paths,
 * and the shell environment is a copy of a recorded map with those values laid over it.
 */
#include "terminal/desktop_shell_environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

extern char** environ;

namespace yarvel::terminal {

// The snapshot is taken on the first call and later changes to the process environment don't show
// in it, so the first call has to come before anything alters variables a shell should inherit.
const EnvironmentMap& launchEnvironment() {
  static std::once_flag once;
  static EnvironmentMap recorded;
  std::call_once(once, [] {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string text(*entry);
      // Only the first equals sign splits the entry: `A=b=c` is recorded as `A` with the value
      // `b=c`.
      const size_t equals = text.find('=');
      if (equals == std::string::npos) continue;
      recorded.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  });
  return recorded;
}

// Ignores `HOME` and reads the password entry. A missing, relative or unopenable folder gives "/";
// otherwise realpath resolves links, so the result can differ from the entry's text.
std::string userHomeDirectory() {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return "/";
  const std::string path = entry->pw_dir;
  if (path.empty() || path[0] != '/' || path == "/") return "/";
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return "/";
  close(folder);
  char canonical[PATH_MAX];
  if (realpath(path.c_str(), canonical) == nullptr) return "/";
  return canonical;
}

std::string chooseLoginShell() {
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_shell != nullptr) return entry->pw_shell;
  // Without an entry: zsh as on the studio's other platform, where this system has it.
  return access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash";
}

TerminalSessionPlacement defaultTerminalPlacement() {
  TerminalSessionPlacement placement;
  placement.bundleFolder =
      QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).toStdString();
  placement.shellHost = placement.bundleFolder + "/bin/YarvelShellHost";
  placement.home = userHomeDirectory();
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative or empty value is passed over in favour of the folder under home.
  const std::string stateFolder =
      state != nullptr && state[0] == '/' ? std::string(state) : placement.home + "/.local/state";
  placement.logRoot = stateFolder + "/Yarvel/Logs/Terminal";
  return placement;
}

// Joins the bundle's folder, the recorded PATH, the user's folder and the fixed folders, keeping
// the first of equal entries. With "/b/bin", a PATH of "/usr/bin:/x" and home "/h" the result
// starts "/b/bin:/usr/bin:/x:/h/.local/bin", and "/usr/bin" isn't repeated later.
std::string composeSearchPath(const EnvironmentMap& recorded, const std::string& resourcesBin,
                              const std::string& home) {
  std::vector<std::string> entries{resourcesBin};
  if (auto path = recorded.find("PATH"); path != recorded.end()) {
    size_t start = 0;
    for (;;) {
      const size_t colon = path->second.find(':', start);
      entries.push_back(path->second.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  entries.push_back(home + "/.local/bin");
  for (const char* folder :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    entries.emplace_back(folder);
  }
  std::set<std::string> seen;
  std::string joined;
  for (const auto& entry : entries) {
    if (!seen.insert(entry).second) continue;
    if (seen.size() > 1) joined += ':';
    joined += entry;
  }
  return joined;
}

EnvironmentMap composeShellEnvironment(const EnvironmentMap& recorded,
                                       const TerminalSessionPlacement& placement,
                                       const std::string& shell) {
  EnvironmentMap environment = recorded;
  // The bundle folder is also its resource folder here.
  const std::string resourcesBin = placement.bundleFolder + "/bin";
  environment["HOME"] = placement.home;
  environment["SHELL"] = shell;
  environment["TERM"] = "xterm-256color";
  environment["COLORTERM"] = "truecolor";
  environment["TERM_PROGRAM"] = "Yarvel";
  environment["YARVEL_APP_PATH"] = placement.bundleFolder;
  environment["PATH"] = composeSearchPath(recorded, resourcesBin, placement.home);
  // Only an absent LANG is filled in; the assignments above replace whatever was recorded.
  if (!recorded.contains("LANG")) environment["LANG"] = "en_US.UTF-8";
  return environment;
}

}  // namespace yarvel::terminal
