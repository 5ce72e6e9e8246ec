#include "yarvel/login_shell.h"

#include <pwd.h>
#include <unistd.h>

namespace yarvel {

namespace {

bool executable(const char* path) {
  return path != nullptr && path[0] == '/' && access(path, X_OK) == 0;
}

}  // namespace

std::string default_login_shell() {
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && executable(entry->pw_shell)) return entry->pw_shell;
  return executable("/bin/zsh") ? "/bin/zsh" : "/bin/bash";
}

}  // namespace yarvel
