// Keeps a heavy build from running the process out of memory: it refuses to start with too
// little free memory and, while the build runs, stops it before the limit. Only the phone form
// takes readings; here (and in the Mac form) no reading exists and the guard stays inert.
//
// Thread safety: one guard serves one build on the thread that entered it; its watcher thread
// only sets the trip, which that thread sees at its next checkpoint().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine_constants.h"

namespace yarvel::engine::core {

// Megabytes (of 1,000,000 bytes) the process may still allocate; none without a reading.
std::optional<double> _available_memory_mb();

class MemoryGuard {
 public:
  using Reading = std::function<std::optional<double>()>;
  explicit MemoryGuard(std::string what, Reading reading = _available_memory_mb);
  ~MemoryGuard();
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // Measures; throws ResourceLimitError below MIN_FREE_MB; starts the watcher on a reading.
  void enter();
  // Stops the watcher. With the watcher's bare signal in `failure` after a trip, returns the
  // worded ResourceLimitError that replaces it; otherwise returns `failure` unchanged.
  std::exception_ptr exit(std::exception_ptr failure);

  // Throws the bare ResourceLimitError once the watcher tripped. Long steps of the guarded work
  // call it (through memory_checkpoint) so a trip stops the build soon.
  void checkpoint() const;

  std::optional<double> tripped() const;
  const std::string& what() const { return what_; }

 private:
  struct Watch;
  std::string what_;
  Reading reading_;
  std::shared_ptr<Watch> watch_;  // shared with the watcher thread, which is never joined
  MemoryGuard* outer_ = nullptr;
  bool entered_ = false;
};

// Runs `work` inside a new guard on this thread: enter, work, leave (also on failure).
void guarded(const std::string& what, const std::function<void()>& work,
             MemoryGuard::Reading reading = _available_memory_mb);

// The checkpoint of the innermost guard entered on this thread; nothing outside a guard.
void memory_checkpoint();

}  // namespace yarvel::engine::core
