// YarvelShellHost <shell> <working-folder> [--launch-environment]
// Turns the pseudo-terminal on its standard streams into an interactive login shell.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "environment_cleaner.h"

namespace {

constexpr int kUsage = 64;
constexpr int kOsError = 71;
constexpr int kWorkingDirectory = 72;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

[[noreturn]] void fail(const char* text, int status) {
  fputs(text, stderr);
  exit(status);
}

[[noreturn]] void fail_errno(const char* prefix, int status) {
  perror(prefix);
  exit(status);
}

bool valid_arguments(int argc, char** argv) {
  if (argc != 3 && argc != 4) return false;
  if (argc == 4 && strcmp(argv[3], "--launch-environment") != 0) return false;
  return argv[1][0] == '/' && argv[2][0] == '/';
}

bool is_executable_file(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EACCES;
    return false;
  }
  return access(path, X_OK) == 0;
}

bool become_session_leader() {
  return setsid() >= 0 && ioctl(STDIN_FILENO, TIOCSCTTY, 0) == 0 &&
         tcsetpgrp(STDIN_FILENO, getpgrp()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!valid_arguments(argc, argv)) {
    fail("YarvelShellHost requires an absolute shell and working directory.\n", kUsage);
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) {
    fail("YarvelShellHost requires a terminal on stdin, stdout and stderr.\n", kUsage);
  }
  const char* shell = argv[1];
  if (!is_executable_file(shell)) fail_errno("Yarvel terminal shell", kCannotExecute);
  if (!become_session_leader()) fail_errno("Yarvel terminal session", kOsError);
  if (chdir(argv[2]) != 0) fail_errno("Yarvel terminal working directory", kWorkingDirectory);
  if (argc == 3 && !yarvel::shim::clear_app_environment()) {
    fail_errno("Yarvel terminal environment", kOsError);
  }
  const char* slash = strrchr(shell, '/');
  char login_name[256];
  int length = snprintf(login_name, sizeof login_name, "-%s", slash + 1);
  if (length < 0 || length > 255) exit(kUsage);
  char interactive[] = "-i";
  char* shell_argv[] = {login_name, interactive, nullptr};
  execv(shell, shell_argv);
  fail_errno("Yarvel terminal exec", errno == ENOENT ? kNotFound : kCannotExecute);
}
