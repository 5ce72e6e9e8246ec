#pragma once
// Notices a main thread that stops answering while the physics runs on the GPU, where a stalled
// batch or a blocked main thread would otherwise freeze the studio silently. Once armed, a check
// runs every second on a background thread and pings the main thread; a ping unanswered for more
// than 3 s is logged once, with how long the engine thread has been in its batch. It only logs.
//
// Threads: the check on its own thread, the ping's answer on the main thread, the batch marks on
// the engine thread; every field is touched under one lock and the log is written after it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/scene/frame_clock.h"

namespace yarvel::app::scene {

class GPUWatchdog {
 public:
  struct Hooks {
    // Monotonic seconds; by default the system's.
    FrameClock clock;
    // Hands the ping's answer to the main thread; by default through the application object.
    std::function<void(std::function<void()>)> toMainThread;
  };

  // The process's one watchdog, made on first use; once armed it checks until the process ends.
  static GPUWatchdog& shared();

  explicit GPUWatchdog(Hooks hooks = {});
  GPUWatchdog(const GPUWatchdog&) = delete;
  GPUWatchdog& operator=(const GPUWatchdog&) = delete;
  // Stops the check thread.
  ~GPUWatchdog();

  bool armed() const;
  // Starts the checks: the first one second from now, then one every second. Armed, nothing more.
  void arm();
  // Engine thread, before period `period` of a batch: the batch's start is its first mark.
  void markPeriod(int period);
  // Engine thread, when the batch ends.
  void markBatchEnd();
  // One check: starts a ping, or logs a ping unanswered for more than 3 s once.
  void check();

 private:
  struct State {
    std::mutex lock;
    std::optional<double> pingSent;
    double lastCheck = 0;
    double batchStart = 0;
    int batchPeriod = 0;
    bool inBatch = false;
    bool reported = false;
    bool armed = false;
  };
  void runChecks();

  Hooks hooks_;
  // The ping's answer holds the state weakly: a watchdog gone meanwhile is not touched.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex timerLock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace yarvel::app::scene
