/*
 * Runs callbacks posted from other threads on whichever thread waits in wait_until, sleep_for or
 * run_pending. The mutex guards the state, the queue and the waker; post succeeds between open and
 * close.
 */
#include "task_agent/event_loop.h"

#include "task_agent/errors.h"

namespace yarvel::engine::task_agent {

void EventLoop::open() {
  std::lock_guard lock(mutex_);
  // Only an idle loop opens, so a closed one stays closed.
  if (state_ == State::idle) state_ = State::running;
}

void EventLoop::close() {
  std::lock_guard lock(mutex_);
  state_ = State::closed;
  pending_.clear();
  waker_ = nullptr;
}

bool EventLoop::is_closed() const {
  std::lock_guard lock(mutex_);
  return state_ == State::closed;
}

bool EventLoop::post(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return false;
  pending_.push_back(std::move(callback));
  wake_.notify_all();
  // Called under the mutex, so once set_waker(nullptr) returns, the old waker is no longer
  // running.
  if (waker_) waker_();
  return true;
}

void EventLoop::request_cancel() { cancel_requested_ = true; }

bool EventLoop::take_cancel() {
  const bool cancelled = cancel_requested_;
  cancel_requested_ = false;
  return cancelled;
}

void EventLoop::run_pending() {
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) break;
      callback = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs without the lock, so a callback can itself post.
    callback();
  }
  // Checked after the queue is empty, so queued work runs before Cancelled is thrown.
  if (take_cancel()) throw Cancelled();
}

void EventLoop::wait_until(const std::function<bool()>& ready) {
  for (;;) {
    run_pending();
    if (ready()) return;
    std::unique_lock lock(mutex_);
    // The predicate is tested under the lock, so a post made since run_pending is not missed.
    wake_.wait(lock, [&] { return !pending_.empty(); });
  }
}

void EventLoop::sleep_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    run_pending();
    std::unique_lock lock(mutex_);
    // False means the deadline passed with nothing queued; otherwise the new callbacks run first.
    if (!wake_.wait_until(lock, deadline, [&] { return !pending_.empty(); })) return;
  }
}

void EventLoop::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace yarvel::engine::task_agent
