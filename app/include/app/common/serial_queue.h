// A serial work queue on a thread of its own, which may also watch one descriptor for
// readability (a read-readiness source).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace yarvel::app::common {

class SerialQueue {
 public:
  // The label names the thread (its last 15 characters, as the system allows).
  explicit SerialQueue(const std::string& label);
  // Runs the tasks already queued, then ends the thread. Safe to run on the queue itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  bool isCurrent() const;

  // The read source; these run only on the queue. A new source starts suspended.
  void watch(int descriptor, std::function<void()> readable);
  void setWatchSuspended(bool suspended);
  void unwatch();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace yarvel::app::common
