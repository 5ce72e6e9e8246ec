/*
 * Moves bytes between a pseudo-terminal's master descriptor and its owner. The channel's state is
 * changed in jobs on one queue, while writes that may have to wait run on a second queue, so a
 * full input buffer doesn't hold up reading. Output goes out one chunk at a time: the reader
 * pauses until the receiver acknowledges the chunk, which holds back a fast program. Jobs mostly
 * hold the channel weakly, and stopping is final because a stopped channel refuses another start.
 */
#include "terminal/desktop_terminal_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "terminal/desktop_terminal_log.h"

namespace yarvel::terminal {

namespace {

uint64_t uptimeNanoseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// The kernel's fields are 16 bits wide, so the value is clamped instead of wrapping: 0 becomes 1
// and 70000 becomes 65535.
unsigned short windowDimension(int value) {
  return static_cast<unsigned short>(std::clamp(value, 1, 65535));
}

enum class WriteEnd { done, inputClosed, failure, cancelled };

// Waits up to 100 ms for room to write; returns the end of the job, if any.
std::optional<WriteEnd> waitWritable(int descriptor) {
  // A timeout gives no end, so the write loop tries again and looks at the cancellation at least
  // about every 100 ms.
  pollfd target{descriptor, POLLOUT, 0};
  int ready = poll(&target, 1, 100);
  if (ready < 0) return errno == EINTR ? std::nullopt : std::optional(WriteEnd::failure);
  if (target.revents & POLLHUP) return WriteEnd::inputClosed;
  if (target.revents & (POLLERR | POLLNVAL)) return WriteEnd::failure;
  return std::nullopt;
}

}  // namespace

bool DesktopTerminalPTY::Cancellation::isCancelled() {
  std::lock_guard guard(lock);
  return cancelled;
}

// The flag is shared with write jobs through its own pointer, so they can read it after the
// channel is gone.
void DesktopTerminalPTY::Cancellation::cancel() {
  std::lock_guard guard(lock);
  cancelled = true;
}

std::shared_ptr<DesktopTerminalPTY> DesktopTerminalPTY::create(
    std::shared_ptr<DesktopTerminalLog> log) {
  return std::shared_ptr<DesktopTerminalPTY>(new DesktopTerminalPTY(std::move(log)));
}

DesktopTerminalPTY::DesktopTerminalPTY(std::shared_ptr<DesktopTerminalLog> log)
    : log_(std::move(log)) {}

DesktopTerminalPTY::~DesktopTerminalPTY() {
  // Stopping clears `watching_`, so a stopped channel's descriptor isn't closed twice.
  if (watching_) close(master_);
}

void DesktopTerminalPTY::logEvent(const char* name, const char* path) {
  if (!log_) return;
  log_->event(name, path ? nlohmann::json{{"path", path}} : nlohmann::json::object());
}

// Works on a duplicate, so the caller keeps and closes its own descriptor. `failed` runs on the
// caller's thread if duplicating fails, but on the queue for later failures.
void DesktopTerminalPTY::start(int master, Output output, Failed failed) {
  const int duplicate = fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    if (failed) failed();
    return;
  }
  queue_.async([weak = weak_from_this(), duplicate, output = std::move(output),
                failed = std::move(failed)]() mutable {
    if (auto self = weak.lock()) {
      self->startOnQueue(duplicate, std::move(output), std::move(failed));
    } else {
      close(duplicate);
    }
  });
}

void DesktopTerminalPTY::startOnQueue(int duplicate, Output output, Failed failed) {
  // A second start, or one that arrives after a stop, is dropped without calling either callback.
  if (stopped_ || master_ >= 0) {
    close(duplicate);
    return;
  }
  const int flags = fcntl(duplicate, F_GETFL);
  // This flag belongs to the open terminal and not to one descriptor, so the caller's master
  // becomes non-blocking too. The reader and the write loop both rely on getting EAGAIN.
  if (flags < 0 || fcntl(duplicate, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(duplicate);
    stopOnQueue();
    // Called directly because `failed_` hasn't been stored yet.
    if (failed) failed();
    return;
  }
  master_ = duplicate;
  output_ = std::move(output);
  failed_ = std::move(failed);
  queue_.watch(master_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->readOutput();
  });
  watching_ = true;
  logEvent("io_ready", "native_pty");
  if (readerSuspended_) {
    queue_.setWatchSuspended(false);
    readerSuspended_ = false;
  }
}

void DesktopTerminalPTY::readOutput() {
  if (stopped_ || master_ < 0 || awaitingOutput_ || !output_) return;
  std::string buffer(kChunkSize, '\0');
  const ssize_t count = ::read(master_, buffer.data(), buffer.size());
  // Linux reports EIO on the master once the other side is closed, so this is the normal end and
  // `failed` isn't called.
  if (count == 0 || (count < 0 && errno == EIO)) {
    logEvent("pty_eof");
    stopOnQueue();
    return;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (count < 0) {
    failOnQueue();
    return;
  }
  buffer.resize(static_cast<size_t>(count));
  // Set before the chunk is handed over, so no second read can start while it is outstanding.
  awaitingOutput_ = true;
  const int64_t sequence = ++outputSequence_;
  outputSentAt_ = uptimeNanoseconds();
  if (!readerSuspended_) {
    queue_.setWatchSuspended(true);
    readerSuspended_ = true;
  }
  if (log_) log_->appendOutput(buffer);
  // The acknowledgement may come from another thread and may outlive the channel, so it returns to
  // the queue through a weak reference.
  output_(std::move(buffer), [weak = weak_from_this(), sequence] {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, sequence] {
      if (auto channel = weak.lock()) channel->acknowledgeOnQueue(sequence);
    });
  });
}

void DesktopTerminalPTY::acknowledgeOnQueue(int64_t sequence) {
  // Drops repeated or late acknowledgements: a second one for chunk 7 finds either nothing awaited
  // or chunk 8 outstanding, and so can't release the reader early.
  if (stopped_ || !awaitingOutput_ || outputSequence_ != sequence) return;
  awaitingOutput_ = false;
  const uint64_t now = uptimeNanoseconds();
  const uint64_t elapsedMs = (now - outputSentAt_) / 1000000;
  // Slow chunks are reported at most once in five seconds. Milliseconds are cut to whole numbers,
  // so 100.9 ms counts as 100 and isn't reported.
  if (elapsedMs > 100 && now - lastSlowReport_ > 5000000000ULL) {
    lastSlowReport_ = now;
    if (log_) log_->event("renderer_backpressure", {{"elapsed_ms", elapsedMs}});
  }
  if (readerSuspended_ && watching_) {
    queue_.setWatchSuspended(false);
    readerSuspended_ = false;
  }
}

void DesktopTerminalPTY::write(std::string bytes) {
  if (bytes.empty()) return;
  queue_.async([weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
    if (auto self = weak.lock()) self->writeOnQueue(std::move(bytes));
  });
}

void DesktopTerminalPTY::writeOnQueue(std::string bytes) {
  if (stopped_ || master_ < 0 || cancellation_->isCancelled()) return;
  // Each job owns a duplicate, so a stop can close the master while a write is running without the
  // job touching a descriptor number that has been reused.
  const int duplicate = fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    failOnQueue();
    return;
  }
  inputQueue_.async([weak = weak_from_this(), cancellation = cancellation_, duplicate,
                     bytes = std::move(bytes)] {
    WriteEnd end = WriteEnd::done;
    size_t position = 0;
    while (position < bytes.size()) {
      if (cancellation->isCancelled()) {
        end = WriteEnd::cancelled;
        break;
      }
      const ssize_t written = ::write(duplicate, bytes.data() + position, bytes.size() - position);
      if (written > 0) {
        // The terminal may take only part: if 300 of 1000 bytes are accepted, the next turn offers
        // the remaining 700.
        position += static_cast<size_t>(written);
        continue;
      }
      if (written == 0) {
        end = WriteEnd::failure;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto waited = waitWritable(duplicate)) {
          end = *waited;
          break;
        }
        continue;
      }
      end = (errno == EIO || errno == ENXIO || errno == EPIPE) ? WriteEnd::inputClosed
                                                               : WriteEnd::failure;
      break;
    }
    close(duplicate);
    // A finished or cancelled job ends silently, and a cancelled one drops its remaining bytes.
    if (end != WriteEnd::inputClosed && end != WriteEnd::failure) return;
    auto self = weak.lock();
    if (!self || cancellation->isCancelled()) return;
    if (end == WriteEnd::inputClosed) {
      // Closed input stops writing only: later writes are refused by the flag, while the reader
      // goes on to deliver remaining output. Other failures stop the whole channel.
      cancellation->cancel();
      self->logEvent("pty_input_closed");
    } else {
      self->queue_.async([weak] {
        if (auto channel = weak.lock()) channel->failOnQueue();
      });
    }
  });
}

void DesktopTerminalPTY::resize(int columns, int rows) {
  queue_.async([weak = weak_from_this(), columns, rows] {
    if (auto self = weak.lock()) self->resizeOnQueue(columns, rows);
  });
}

void DesktopTerminalPTY::resizeOnQueue(int columns, int rows) {
  if (stopped_ || master_ < 0) return;
  // Rows come before columns in this structure, the reverse of the parameters; the pixel sizes are
  // left at zero.
  winsize size{windowDimension(rows), windowDimension(columns), 0, 0};
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) logEvent("pty_resize_failed");
}

void DesktopTerminalPTY::stop() {
  // Set at once on the caller's thread, so a running write job ends without waiting for the queued
  // stop.
  cancellation_->cancel();
  // Held strongly so that the descriptor is closed even when the owner lets go right after.
  queue_.async([self = shared_from_this()] { self->stopOnQueue(); });
}

// May run more than once, since the watch is removed and the descriptor closed only while
// `watching_` is set. Dropping the callbacks releases whatever they captured.
void DesktopTerminalPTY::stopOnQueue() {
  stopped_ = true;
  cancellation_->cancel();
  if (watching_) {
    queue_.unwatch();
    watching_ = false;
    readerSuspended_ = false;
    close(master_);  // the source's cancel step: the only close of a started channel's descriptor
  }
  master_ = -1;
  awaitingOutput_ = false;
  output_ = nullptr;
  failed_ = nullptr;
}

void DesktopTerminalPTY::failOnQueue() {
  if (stopped_) return;
  // Copied because stopping clears the member. The callback runs last, when the channel is already
  // stopped, and the check above keeps a second failure from being reported.
  Failed failed = failed_;
  logEvent("io_failed", "native_pty");
  stopOnQueue();
  if (failed) failed();
}

}  // namespace yarvel::terminal
