#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace yarvel::shim::test {

namespace {

constexpr int kTimeoutMs = 20000;

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> environment = pointers(env);
  execve(args[0], args.data(), environment.data());
  _exit(99);
}

std::string read_until_closed(int fd, const std::string& input) {
  std::string output;
  if (!input.empty() && write(fd, input.data(), input.size()) < 0) return output;
  char buffer[4096];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kTimeoutMs) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once every holder of the terminal has gone
    output.append(buffer, static_cast<size_t>(n));
  }
  std::string cleaned;
  for (size_t i = 0; i < output.size(); ++i) {
    if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) {
      cleaned += output[i];
    }
  }
  return cleaned;
}

// A program still running once its output has gone quiet for the timeout is killed.
int wait_for(pid_t pid) {
  int status = 0;
  for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
    if (waited_ms >= 2000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun run_on_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Session session, const std::string& input) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    if (session == Session::own) setsid();
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    exec_child(argv, env);
  }
  close(slave);
  ProgramRun run;
  run.output = read_until_closed(master, input);
  close(master);
  run.exit_status = wait_for(pid);
  return run;
}

ProgramRun run_without_terminal(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    exec_child(argv, env);
  }
  close(fds[1]);
  ProgramRun run;
  run.output = read_until_closed(fds[0], "");
  close(fds[0]);
  run.exit_status = wait_for(pid);
  return run;
}

}  // namespace yarvel::shim::test
