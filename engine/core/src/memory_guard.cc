/*
 * Runs a piece of work while a detached thread polls free memory every 50 ms. The thread can't
 * interrupt the work: it sets a flag, and the work throws when it next calls memory_checkpoint.
 * Guards nest per thread through current_guard, and a checkpoint asks the innermost one only.
 * Where the reading gives no value on entry, no thread starts and checkpoints pass.
 */
#include "core/memory_guard.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/errors.h"

namespace yarvel::engine::core {

namespace {

thread_local MemoryGuard* current_guard = nullptr;

std::string megabytes(double mb) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", mb);
  return text;
}

}  // namespace

// The phone's os_proc_available_memory has no counterpart on this platform.
std::optional<double> _available_memory_mb() { return std::nullopt; }

// Held by shared_ptr on both sides, because the detached thread may still be taking a reading
// after the guard is gone.
struct MemoryGuard::Watch {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<bool> signalled{false};
  std::optional<double> tripped;  // written once by the watcher, under `mutex`
};

MemoryGuard::MemoryGuard(std::string what, Reading reading)
    : what_(std::move(what)), reading_(std::move(reading)) {}

MemoryGuard::~MemoryGuard() {
  if (entered_) exit(nullptr);
}

void MemoryGuard::enter() {
  const std::optional<double> free = reading_();
  outer_ = current_guard;
  current_guard = this;
  entered_ = true;
  if (!free) return;
  if (*free < MIN_FREE_MB) {
    // Puts the outer guard back before throwing, or current_guard would point at a dead object.
    exit(nullptr);
    throw ResourceLimitError("Only " + megabytes(*free) +
                             " MB of memory is free on this iPhone, too little to build " + what_ +
                             ". Remove something from the scene or restart Yarvel, then try again.");
  }
  watch_ = std::make_shared<Watch>();
  std::thread([watch = watch_, reading = reading_] {
    std::unique_lock lock(watch->mutex);
    for (;;) {
      if (watch->wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return watch->stop; })) return;
      // The lock is released during the reading so that exit never waits for it.
      lock.unlock();
      const std::optional<double> free = reading();
      lock.lock();
      if (free && *free < GUARD_FREE_MB) {
        watch->tripped = free;
        watch->signalled = true;
        return;
      }
    }
  }).detach();
}

// A second call returns the failure untouched, so the destructor can follow an explicit exit.
std::exception_ptr MemoryGuard::exit(std::exception_ptr failure) {
  if (!entered_) return failure;
  entered_ = false;
  current_guard = outer_;
  if (watch_) {
    std::lock_guard lock(watch_->mutex);
    watch_->stop = true;
    watch_->wake.notify_all();
  }
  // tripped() takes the same mutex, so the lock above must already have gone out of scope.
  const std::optional<double> trip = tripped();
  if (!failure || !trip) return failure;
  // Rethrowing is how the type is found. Only a bare limit error gets the full message; other
  // failures go back as they came.
  try {
    std::rethrow_exception(failure);
  } catch (const ResourceLimitError& e) {
    if (e.bare())
      return std::make_exception_ptr(ResourceLimitError(
          "Building " + what_ + " needed more memory than this iPhone allows (stopped at " +
          megabytes(*trip) +
          " MB free). Its collision meshes are probably very detailed: simplify them, or tap Fix "
          "with AI."));
  } catch (...) {
  }
  return failure;
}

void MemoryGuard::checkpoint() const {
  if (watch_ && watch_->signalled) throw ResourceLimitError();
}

std::optional<double> MemoryGuard::tripped() const {
  if (!watch_) return std::nullopt;
  std::lock_guard lock(watch_->mutex);
  return watch_->tripped;
}

void guarded(const std::string& what, const std::function<void()>& work, MemoryGuard::Reading reading) {
  MemoryGuard guard(what, std::move(reading));
  guard.enter();
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (std::exception_ptr out = guard.exit(failure)) std::rethrow_exception(out);
}

void memory_checkpoint() {
  if (current_guard) current_guard->checkpoint();
}

}  // namespace yarvel::engine::core
