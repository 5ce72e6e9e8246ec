// Test support: runs a program on a fresh pseudo-terminal or on plain pipes.
#pragma once

#include <string>
#include <vector>

namespace yarvel::shim::test {

struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // everything written to the terminal, "\r\n" turned into "\n"
};

enum class Session {
  inherited,  // the program is not a process group leader, as the terminal panel starts it
  own,        // the program already leads its own session
};

// `input` is written to the terminal after the start.
ProgramRun run_on_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Session session = Session::inherited, const std::string& input = "");

// Standard input from /dev/null, output and error into one pipe.
ProgramRun run_without_terminal(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env);

}  // namespace yarvel::shim::test
