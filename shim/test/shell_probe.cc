// Stands in for the user's shell: prints what it was started with as one JSON line.
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  nlohmann::json report;
  report["argv"] = std::vector<std::string>(argv, argv + argc);
  char cwd[4096];
  report["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  report["env"] = environment;
  report["session_leader"] = getsid(0) == getpid();
  report["foreground"] = tcgetpgrp(STDIN_FILENO) == getpgrp();
  report["controlling_tty"] = ttyname(STDIN_FILENO) != nullptr;
  std::cout << "REPORT " << report.dump() << std::endl;
  return 0;
}
