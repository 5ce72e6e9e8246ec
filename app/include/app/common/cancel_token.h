// A shared cancellation flag: copies observe the same state. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace yarvel::app::common {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag once and runs every registered action (on the cancelling thread).
  void cancel() const;
  bool cancelled() const;
  // Throws Cancelled when the flag is set.
  void throwIfCancelled() const;

  // Runs `action` when the token is cancelled, at once when it already is. The returned id
  // removes it again; removal waits for nothing.
  int onCancel(std::function<void()> action) const;
  void removeAction(int id) const;

  // Sleeps on the monotonic clock; returns false (early) when the token is cancelled.
  bool sleepFor(std::chrono::milliseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Removes its action from the token when it goes out of scope.
class CancelAction {
 public:
  CancelAction(const CancelToken& token, std::function<void()> action);
  ~CancelAction();
  CancelAction(const CancelAction&) = delete;
  CancelAction& operator=(const CancelAction&) = delete;

 private:
  CancelToken token_;
  int id_;
};

}  // namespace yarvel::app::common
