/*
 * Keeps a folder per terminal session holding a JSON-lines event file and, when capture is on, the
 * raw output in size-limited generations. The constructor makes the folder, opens the event file
 * and prunes old sessions; after that the public methods only queue jobs, and the jobs do the
 * writing. The jobs share one state object and keep it alive, so queued lines can still be written
 * after the log object is gone. The first write or rollover failure ends all further writing.
 */
#include "terminal/desktop_terminal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "terminal/terminal_files.h"

namespace yarvel::terminal {

namespace fs = std::filesystem;

// Everything the queue touches after construction.
struct DesktopTerminalLog::Files {
  fs::path directory;
  int output = -1;
  int events = -1;
  int64_t outputBytes = 0;
  int64_t eventBytes = 0;
  int64_t outputLimit;
  int64_t eventLimit;
  bool capturingOutput;
  bool failed = false;
  std::function<void()> onFailure;

  ~Files() {
    if (output >= 0) close(output);
    if (events >= 0) close(events);
  }

  // Reports the first failure only. The callback runs inside the queue job that failed, so it must
  // not assume its owner's thread.
  void fail() {
    if (failed) return;
    failed = true;
    if (onFailure) onFailure();
  }

  bool write(int descriptor, std::string_view bytes) {
    if (writeAll(descriptor, bytes) == 0) return true;
    fail();
    return false;
  }

  // A line that would pass the limit is dropped whole instead of being cut, and this doesn't count
  // as a failure. With a limit of 100 and 90 bytes written, a 20-byte line is dropped but a later
  // 10-byte line still fits.
  void writeEvent(const std::string& line) {
    const auto size = static_cast<int64_t>(line.size());
    if (eventBytes + size > eventLimit || failed || events < 0) return;
    if (write(events, line)) eventBytes += size;
  }

  bool openGeneration() {
    const fs::path current = directory / "output.ansi";
    // A full count means a rollover, while a count of zero means the first opening. The full file
    // replaces the previous generation, so at most two generations stay on disk. The count is
    // reset only once the new file is open.
    if (outputBytes == outputLimit) {
      std::remove((directory / "output.previous.ansi").c_str());
      if (std::rename(current.c_str(), (directory / "output.previous.ansi").c_str()) != 0) {
        fail();
        return false;
      }
    }
    output = createPrivateFile(AT_FDCWD, current);
    if (output < 0) {
      fail();
      return false;
    }
    outputBytes = 0;
    return true;
  }

  // Splits a chunk across generations. With a limit of 10 and 8 bytes written, a 5-byte chunk puts
  // 2 bytes in the current file, rolls over and puts 3 in the next. The rollover waits for the
  // next byte, so a file that is exactly full stays current until then.
  void capture(const std::string& bytes) {
    if (!capturingOutput || failed || bytes.empty()) return;
    const auto total = static_cast<int64_t>(bytes.size());
    int64_t position = 0;
    while (position < total) {
      if (output >= 0 && outputBytes == outputLimit) {
        close(output);
        output = -1;
      }
      if (output < 0 && !openGeneration()) return;
      const int64_t count = std::min(total - position, outputLimit - outputBytes);
      if (failed || output < 0) return;
      if (!write(output, std::string_view(bytes).substr(position, count))) return;
      outputBytes += count;
      position += count;
    }
  }
};

namespace {

double secondsSinceEpoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

DesktopTerminalLog::DesktopTerminalLog(const fs::path& root, const std::string& id,
                                       bool captureOutput, int64_t outputLimit, int64_t eventLimit,
                                       int64_t retainedSessions)
    : files_(std::make_shared<Files>()) {
  files_->outputLimit = outputLimit;
  files_->eventLimit = eventLimit;
  files_->capturingOutput = captureOutput;
  const auto millis = static_cast<int64_t>(secondsSinceEpoch() * 1000.0);
  directory_ = root / ("session-" + std::to_string(millis) + "-" + id);
  files_->directory = directory_;
  makePrivateFolders(root);
  // Plain mkdir makes an existing folder of the same name an error, so two sessions can't share
  // one.
  if (mkdir(directory_.c_str(), 0700) != 0) {
    throw fs::filesystem_error("mkdir", directory_,
                               std::error_code(errno, std::generic_category()));
  }
  files_->events = createPrivateFile(AT_FDCWD, directory_ / "events.jsonl");
  if (files_->events < 0) throwPosixError("open events.jsonl");
  pruneSessions(root, retainedSessions);
  event("session_created", {{"output_capture", captureOutput}});
}

DesktopTerminalLog::~DesktopTerminalLog() = default;

// Names begin with the time in milliseconds, which has 13 digits for present dates, so descending
// text order puts the newest first. The count includes the session being created: with 3 retained
// and 5 folders, the last 2 go. Links are skipped, so only real folders are removed.
void DesktopTerminalLog::pruneSessions(const fs::path& root, int64_t retainedSessions) const {
  std::vector<fs::path> sessions;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::error_code error;
    const auto status = entry.symlink_status(error);
    if (error || fs::is_symlink(status) || !fs::is_directory(status)) continue;
    if (entry.path().filename().string().starts_with("session-")) sessions.push_back(entry.path());
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  const auto kept = static_cast<size_t>(std::max<int64_t>(1, retainedSessions));
  for (size_t index = kept; index < sessions.size(); ++index) {
    // Keeps the new session's folder even if the clock moved back and sorted it among the old
    // ones.
    if (sessions[index] == directory_) continue;
    std::error_code ignored;
    fs::remove_all(sessions[index], ignored);
  }
}

void DesktopTerminalLog::event(const std::string& name, const nlohmann::json& fields) {
  // Fields that aren't an object are replaced by an empty one, and the caller's own "event" and
  // "time" entries are overwritten below.
  nlohmann::json record = fields.is_object() ? fields : nlohmann::json::object();
  record["event"] = name;
  record["time"] = secondsSinceEpoch();
  std::string line;
  try {
    // The text is made on the caller's thread, so the time is that of the call and not of the
    // write.
    line = record.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return;  // not representable as JSON text (invalid UTF-8)
  }
  queue_.async([files = files_, line = std::move(line)] { files->writeEvent(line); });
}

void DesktopTerminalLog::appendOutput(std::string bytes) {
  queue_.async([files = files_, bytes = std::move(bytes)] { files->capture(bytes); });
}

void DesktopTerminalLog::setCaptureOutput(bool enabled) {
  event("output_capture_changed", {{"enabled", enabled}});
  queue_.async([files = files_, enabled] { files->capturingOutput = enabled; });
}

// A failure that happened before this job runs isn't reported to the new callback.
void DesktopTerminalLog::setOnFailure(std::function<void()> onFailure) {
  queue_.async(
      [files = files_, onFailure = std::move(onFailure)] { files->onFailure = onFailure; });
}

}  // namespace yarvel::terminal
