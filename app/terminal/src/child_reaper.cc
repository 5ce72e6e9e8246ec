#include "terminal/child_reaper.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/check.h"

namespace yarvel::terminal {

namespace {

// Without a process descriptor (an old kernel) the reaper looks again at this interval.
constexpr int kFallbackPollMs = 100;

int openProcessDescriptor(pid_t child) {
  return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
}

}  // namespace

ChildReaper& ChildReaper::shared() {
  // Never destroyed: sessions may still go away, and forget their watches, while the process
  // exits. Its thread touches only the reaper and the sessions that still exist.
  static ChildReaper* reaper = new ChildReaper();
  return *reaper;
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  for (auto& [ticket, watch] : watches_) {
    if (watch.pidfd >= 0) ::close(watch.pidfd);
  }
  if (wakeup_ >= 0) ::close(wakeup_);
}

ChildReaper::Ticket ChildReaper::watch(pid_t child, Exited exited) {
  YARVEL_CHECK(child > 0, "a watched child has a process id");
  std::lock_guard lock(mutex_);
  if (wakeup_ < 0) {
    wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    YARVEL_CHECK(wakeup_ >= 0, "the reaper's wake-up descriptor opens");
  }
  const Ticket ticket = next_++;
  watches_[ticket] = Watch{child, openProcessDescriptor(child), std::move(exited)};
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake();
  return ticket;
}

void ChildReaper::forget(Ticket ticket) {
  // Reports run with the mutex held, so taking it waits for one that is running.
  std::lock_guard lock(mutex_);
  const auto found = watches_.find(ticket);
  if (found != watches_.end()) found->second.exited = nullptr;
}

size_t ChildReaper::watching() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

void ChildReaper::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeup_, &one, sizeof one);
}

void ChildReaper::reapEnded() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    int status = 0;
    pid_t result;
    do {
      result = waitpid(it->second.child, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
      ++it;
      continue;
    }
    // Reaped now, or already gone (someone else waited for it): either way the watch ends.
    Watch ended = std::move(it->second);
    it = watches_.erase(it);
    if (ended.pidfd >= 0) ::close(ended.pidfd);
    if (ended.exited) ended.exited(result < 0 ? 0 : status);
  }
}

void ChildReaper::run() {
  pthread_setname_np(pthread_self(), "terminal-reaper");
  std::vector<pollfd> descriptors;
  for (;;) {
    bool fallback = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      reapEnded();
      descriptors.assign(1, pollfd{wakeup_, POLLIN, 0});
      for (const auto& [ticket, watch] : watches_) {
        if (watch.pidfd >= 0) {
          descriptors.push_back(pollfd{watch.pidfd, POLLIN, 0});
        } else {
          fallback = true;
        }
      }
    }
    const int ready = poll(descriptors.data(), descriptors.size(), fallback ? kFallbackPollMs : -1);
    YARVEL_CHECK(ready >= 0 || errno == EINTR, "the reaper's poll fails only when interrupted");
    if (descriptors[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wakeup_, &count, sizeof count);
    }
  }
}

}  // namespace yarvel::terminal
