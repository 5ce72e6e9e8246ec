// The byte channel between a terminal session and the master side of its pseudo-terminal.
// Reads output one chunk (at most 16,384 bytes) at a time, handing the next only after the
// consumer acknowledged the last; writes input on a queue of its own; applies window sizes.
// All operations may be called from any thread and return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/serial_queue.h"

namespace yarvel::terminal {

class DesktopTerminalLog;

class DesktopTerminalPTY : public std::enable_shared_from_this<DesktopTerminalPTY> {
 public:
  static constexpr size_t kChunkSize = 16384;
  using Acknowledge = std::function<void()>;
  using Output = std::function<void(std::string bytes, Acknowledge acknowledge)>;
  using Failed = std::function<void()>;

  static std::shared_ptr<DesktopTerminalPTY> create(std::shared_ptr<DesktopTerminalLog> log);
  ~DesktopTerminalPTY();
  DesktopTerminalPTY(const DesktopTerminalPTY&) = delete;
  DesktopTerminalPTY& operator=(const DesktopTerminalPTY&) = delete;

  // `master` stays the caller's; the channel works on its own close-on-exec duplicate.
  void start(int master, Output output, Failed failed);
  void write(std::string bytes);
  void resize(int columns, int rows);
  void stop();

 private:
  struct Cancellation {
    std::mutex lock;
    bool cancelled = false;
    bool isCancelled();
    void cancel();
  };

  explicit DesktopTerminalPTY(std::shared_ptr<DesktopTerminalLog> log);
  void startOnQueue(int duplicate, Output output, Failed failed);
  void readOutput();
  void acknowledgeOnQueue(int64_t sequence);
  void writeOnQueue(std::string bytes);
  void resizeOnQueue(int columns, int rows);
  void stopOnQueue();
  void failOnQueue();
  void logEvent(const char* name, const char* path = nullptr);

  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  std::shared_ptr<DesktopTerminalLog> log_;
  // Everything below is touched only on queue_.
  bool readerSuspended_ = true;
  bool watching_ = false;
  int master_ = -1;
  bool stopped_ = false;
  bool awaitingOutput_ = false;
  int64_t outputSequence_ = 0;
  uint64_t outputSentAt_ = 0;
  uint64_t lastSlowReport_ = 0;
  Output output_;
  Failed failed_;
  app::common::SerialQueue inputQueue_{"ai.yarvel.terminal.pty.input"};
  app::common::SerialQueue queue_{"ai.yarvel.terminal.pty"};
};

}  // namespace yarvel::terminal
