// Waits for the shells of every terminal session on one thread of its own. A session hands its
// child over and takes its report back when it goes away; the child is still reaped when it ends,
// so no session leaves a thread or a zombie behind. Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace yarvel::terminal {

class ChildReaper {
 public:
  // Runs on the reaper's thread with the child's wait status; it must not call the reaper.
  using Exited = std::function<void(int waitStatus)>;
  using Ticket = uint64_t;

  // The process's reaper, which lives as long as the process; its thread starts with the first
  // child it watches.
  static ChildReaper& shared();

  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Reaps `child` when it ends and then calls `exited`, once.
  Ticket watch(pid_t child, Exited exited);
  // Drops the report of a watch: once this returns, its `exited` is not running and never runs.
  // The child is still reaped when it ends.
  void forget(Ticket ticket);

  // Children watched and not yet reaped.
  size_t watching() const;

 private:
  struct Watch {
    pid_t child = 0;
    int pidfd = -1;
    Exited exited;
  };

  void run();
  void wake();
  // Reaps the children that have ended and reports them; called with `mutex_` held.
  void reapEnded();

  mutable std::mutex mutex_;
  std::map<Ticket, Watch> watches_;
  Ticket next_ = 1;
  int wakeup_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace yarvel::terminal
