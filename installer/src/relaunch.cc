/*
 * Reopens the application after an update and reports whether it was seen running. relaunchYarvel
 * first searches /proc for a process with the app's executable; if there is none, it starts the
 * program through two forks and polls until the new process shows that executable, has gone, or
 * the deadline passes. Each result goes through UpdateRelaunchResponse, whose mutex guards the one
 * stored completion. A rejected outcome becomes an InstallerFailure, a doubtful one is returned as
 * pending.
 */
#include "installer/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "installer/errors.h"
#include "installer/file_ops.h"

namespace yarvel::installer {

void UpdateRelaunchResponse::record(bool targetOpened, bool targetIsRunning,
                                    const std::optional<std::string>& error) {
  // An error counts as a rejection only when the target neither opened nor runs. Without error
  // text the outcome is pending, and a later call replaces an earlier one.
  std::lock_guard guard(lock_);
  if (targetOpened)
    completion_ = UpdateRelaunchDisposition{UpdateRelaunchDisposition::opened, ""};
  else if (targetIsRunning || !error)
    completion_ = UpdateRelaunchDisposition{UpdateRelaunchDisposition::pending, ""};
  else
    completion_ = UpdateRelaunchDisposition{UpdateRelaunchDisposition::rejected, *error};
}

UpdateRelaunchDisposition UpdateRelaunchResponse::disposition(bool timedOut) {
  std::lock_guard guard(lock_);
  // A timeout outranks whatever was recorded.
  if (timedOut || !completion_) return {UpdateRelaunchDisposition::pending, ""};
  return *completion_;
}

std::string applicationExecutable(const std::string& app) {
  auto info = nlohmann::json::parse(readFile(app + "/Info.json"));
  // A missing key falls back to Yarvel, while an unreadable or malformed file throws.
  // applicationIsRunning turns that into false, relaunchYarvel into a rejection.
  std::string name = info.value("CFBundleExecutable", std::string("Yarvel"));
  return standardizePath(app) + "/bin/" + name;
}

namespace {

bool runsExecutable(pid_t pid, const std::string& executable) {
  char target[PATH_MAX + 1];
  // readlink adds no terminating zero, so the text is built from the returned length. A process
  // that has ended, or whose link may not be read, gives -1 and counts as no match.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, PATH_MAX);
  return n > 0 && standardizePath(std::string(target, static_cast<size_t>(n))) == executable;
}

}  // namespace

bool applicationIsRunning(const std::string& app) {
  std::string executable;
  try {
    executable = applicationExecutable(app);
  } catch (const std::exception&) {
    return false;
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (runsExecutable(std::stoi(name), executable)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

RelaunchOutcome relaunchYarvel(const std::string& app, double timeout) {
  UpdateRelaunchResponse response;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  bool timedOut = false;
  try {
    std::string executable = applicationExecutable(app);
    if (applicationIsRunning(app)) {
      response.record(true, true, std::nullopt);
    } else {
      // Started in a session of its own, so it outlives the updater.
      int failure[2];
      // Close-on-exec lets the pipe report the start: a successful execl closes the child's write
      // end without a message, a failed one sends errno.
      if (::pipe2(failure, O_CLOEXEC) != 0) throw fileError(executable, errno);
      pid_t middle = ::fork();
      if (middle == 0) {
        ::setsid();
        // The middle process exits at once, so the app is not a child of the updater and waitpid
        // below doesn't wait for the app to quit.
        pid_t child = ::fork();
        if (child == 0) {
          int devnull = ::open("/dev/null", O_RDWR);
          ::dup2(devnull, 0);
          ::dup2(devnull, 1);
          ::dup2(devnull, 2);
          ::execl(executable.c_str(), executable.c_str(), nullptr);
          int error = errno;
          ssize_t ignored = ::write(failure[1], &error, sizeof error);
          (void)ignored;
          ::_exit(127);
        }
        ssize_t ignored = ::write(failure[1], &child, sizeof child);
        (void)ignored;
        ::_exit(0);
      }
      ::close(failure[1]);
      pid_t child = -1;
      int startError = 0;
      ssize_t got = ::read(failure[0], &child, sizeof child);
      if (got == sizeof child) got = ::read(failure[0], &startError, sizeof startError);
      ::close(failure[0]);
      ::waitpid(middle, nullptr, 0);
      if (got == sizeof startError) {
        response.record(false, applicationIsRunning(app), std::string(std::strerror(startError)));
      } else {
        bool opened = false;
        // The condition also sets timedOut, so the flag is true only when the loop ended on time.
        while (!(timedOut = std::chrono::steady_clock::now() >= deadline)) {
          if (runsExecutable(child, executable)) {
            opened = true;
            break;
          }
          // Signal 0 delivers nothing and only tests that the process exists; once it has gone,
          // more polling can't succeed.
          if (::kill(child, 0) != 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        response.record(opened, applicationIsRunning(app), std::nullopt);
      }
    }
  } catch (const std::exception& error) {
    response.record(false, false, std::string(error.what()));
  }
  auto disposition = response.disposition(timedOut);
  if (disposition.kind == UpdateRelaunchDisposition::rejected)
    throw InstallerFailure("Orvane could not reopen after installation. " + disposition.text);
  return disposition.kind == UpdateRelaunchDisposition::opened ? RelaunchOutcome::opened
                                                               : RelaunchOutcome::pending;
}

}  // namespace yarvel::installer
