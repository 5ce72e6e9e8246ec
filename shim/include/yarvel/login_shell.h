// The shell that terminal sessions start through YarvelShellHost.
#pragma once

#include <string>

namespace yarvel {

// The user's login shell from the password database when it is an executable file;
// otherwise /bin/zsh, or /bin/bash where /bin/zsh is absent.
std::string default_login_shell();

}  // namespace yarvel
