#include "app/scene/gpu_watchdog.h"

#include <QString>
#include <chrono>

#include "app/common/main_thread.h"
#include "app/logging.h"

namespace yarvel::app::scene {

GPUWatchdog& GPUWatchdog::shared() {
  static GPUWatchdog watchdog;
  return watchdog;
}

GPUWatchdog::GPUWatchdog(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.clock) hooks_.clock = monotonicClock();
  if (!hooks_.toMainThread) {
    // A check at the process's end finds no application to answer it.
    hooks_.toMainThread = [](std::function<void()> work) {
      if (QCoreApplication::instance()) onMainThread(std::move(work));
    };
  }
}

GPUWatchdog::~GPUWatchdog() {
  {
    std::lock_guard guard(timerLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool GPUWatchdog::armed() const {
  std::lock_guard guard(state_->lock);
  return state_->armed;
}

void GPUWatchdog::arm() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->armed) return;
    state_->armed = true;
  }
  std::lock_guard guard(timerLock_);
  timer_ = std::thread([this] { runChecks(); });
}

void GPUWatchdog::runChecks() {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(1);
  std::unique_lock guard(timerLock_);
  while (!stopped_.wait_until(guard, deadline, [this] { return stopping_; })) {
    guard.unlock();
    check();
    guard.lock();
    deadline += std::chrono::seconds(1);
  }
}

void GPUWatchdog::markPeriod(int period) {
  std::lock_guard guard(state_->lock);
  if (!state_->inBatch) state_->batchStart = hooks_.clock();
  state_->inBatch = true;
  state_->batchPeriod = period;
}

void GPUWatchdog::markBatchEnd() {
  std::lock_guard guard(state_->lock);
  state_->inBatch = false;
}

void GPUWatchdog::check() {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  const double now = hooks_.clock();
  // A check that comes late (the timer itself was held up, as while suspended) starts afresh.
  const bool late = now - s.lastCheck > 2.5;
  s.lastCheck = now;
  if (!late && s.pingSent) {
    if (now - *s.pingSent <= 3 || s.reported) return;
    s.reported = true;
    const QString engineThread = s.inBatch ? QString::asprintf("in a batch for %.1f s (period %d)",
                                                               now - s.batchStart, s.batchPeriod)
                                           : QStringLiteral("idle");
    const double blocked = now - *s.pingSent;
    guard.unlock();
    qCWarning(lcScene).noquote() << QString::asprintf(
        "[dirud-udezi] watchdog: the main thread has been blocked for %.1f s; engine thread %s",
        blocked, qPrintable(engineThread));
    return;
  }
  s.pingSent = now;
  guard.unlock();
  hooks_.toMainThread([weak = std::weak_ptr<State>(state_)] {
    const std::shared_ptr<State> answered = weak.lock();
    if (!answered) return;
    std::lock_guard answer(answered->lock);
    answered->pingSent.reset();
    answered->reported = false;
  });
}

}  // namespace yarvel::app::scene
