#pragma once
// The turn's event loop: callbacks posted from other threads run on the turn's thread at its
// waits, and a cancellation posted onto it surfaces as `Cancelled` at the wait the run is in.
// Thread safety: `post` and `is_closed` from any thread; everything else on the loop's thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace yarvel::engine::task_agent {

class EventLoop {
 public:
  // Accepts posts from now on (the loop is "running").
  void open();
  // Refuses posts from now on and drops what is still queued.
  void close();
  bool is_closed() const;

  // Queues `callback` for the loop's thread; false when the loop is not running.
  bool post(std::function<void()> callback);

  // Marks the task as cancelled; the next wait throws `Cancelled` once.
  void request_cancel();
  // Runs the queued callbacks, then throws `Cancelled` when a cancellation is pending.
  void run_pending();
  // Waits until `ready()` holds, running callbacks as they arrive.
  void wait_until(const std::function<bool()>& ready);
  // Waits `duration`, running callbacks as they arrive.
  void sleep_for(std::chrono::milliseconds duration);

  // Called by `post` after queueing, so a wait outside this class (a transfer) wakes up.
  void set_waker(std::function<void()> waker);

 private:
  enum class State { idle, running, closed };
  bool take_cancel();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  std::function<void()> waker_;
  State state_ = State::idle;
  bool cancel_requested_ = false;  // loop thread only
};

}  // namespace yarvel::engine::task_agent
