#pragma once
// Reopening the installed application after an update: start its program from the bundle
// (the desktop has no workspace service) and wait a bounded time for it to run.

#include <mutex>
#include <optional>
#include <string>

namespace yarvel::installer {

struct UpdateRelaunchDisposition {
  enum Kind { rejected, opened, pending } kind = pending;
  std::string text;  // the error's text when rejected
  bool operator==(const UpdateRelaunchDisposition&) const = default;
};

class UpdateRelaunchResponse {
 public:
  void record(bool targetOpened, bool targetIsRunning, const std::optional<std::string>& error);
  UpdateRelaunchDisposition disposition(bool timedOut);

 private:
  std::mutex lock_;
  std::optional<UpdateRelaunchDisposition> completion_;
};

enum class RelaunchOutcome { opened, pending };

// The bundle's program, from its "CFBundleExecutable".
std::string applicationExecutable(const std::string& app);
// Whether a process runs the bundle's program.
bool applicationIsRunning(const std::string& app);
// Starts the bundle's program detached (reusing a running one) and waits at most `timeout`
// seconds to see it run. A refused start fails with "Orvane could not reopen after installation. …".
RelaunchOutcome relaunchYarvel(const std::string& app, double timeout = 30.0);

}  // namespace yarvel::installer
