// The record of one terminal session: a folder with an event file of JSON lines and, while
// output is kept, a size-limited capture of the raw shell output with one older generation.
// Thread-safe: every operation may be called from any thread; writes run on the log's queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/common/serial_queue.h"

namespace yarvel::terminal {

class DesktopTerminalLog {
 public:
  // Makes the session folder and its event file and prunes older session folders. Throws
  // std::filesystem::filesystem_error or TerminalPosixError.
  DesktopTerminalLog(const std::filesystem::path& root, const std::string& id, bool captureOutput,
                     int64_t outputLimit, int64_t eventLimit, int64_t retainedSessions);
  ~DesktopTerminalLog();
  DesktopTerminalLog(const DesktopTerminalLog&) = delete;
  DesktopTerminalLog& operator=(const DesktopTerminalLog&) = delete;

  void event(const std::string& name, const nlohmann::json& fields = nlohmann::json::object());
  void appendOutput(std::string bytes);
  void setCaptureOutput(bool enabled);
  // Told once, on the log's queue, when a write fails.
  void setOnFailure(std::function<void()> onFailure);
  const std::filesystem::path& directory() const { return directory_; }

 private:
  struct Files;
  void pruneSessions(const std::filesystem::path& root, int64_t retainedSessions) const;

  std::filesystem::path directory_;
  std::shared_ptr<Files> files_;
  app::common::SerialQueue queue_{"ai.yarvel.terminal.log"};
};

}  // namespace yarvel::terminal
