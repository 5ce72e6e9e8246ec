#include "app/common/serial_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace yarvel::app::common {

struct SerialQueue::State {
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
  bool ending = false;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread thread;
  // Touched only on the queue's thread.
  int watched = -1;
  bool watchSuspended = true;
  std::function<void()> readable;

  ~State() {
    if (wake >= 0) close(wake);
  }

  void signal() const {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      bool finishing;
      {
        std::lock_guard guard(lock);
        batch.swap(tasks);
        finishing = ending;
      }
      for (auto& task : batch) task();
      if (!batch.empty()) continue;
      if (finishing) return;
      waitForWork();
    }
  }

  void waitForWork() {
    pollfd fds[2] = {{wake, POLLIN, 0}, {watched, POLLIN, 0}};
    const bool watching = watched >= 0 && !watchSuspended;
    if (poll(fds, watching ? 2 : 1, -1) < 0) return;
    if (fds[0].revents != 0) {
      uint64_t count;
      ssize_t ignored = ::read(wake, &count, sizeof count);
      (void)ignored;
    }
    if (watching && fds[1].revents != 0 && readable) {
      auto handler = readable;  // the handler may unwatch
      handler();
    }
  }
};

SerialQueue::SerialQueue(const std::string& label) : state_(std::make_shared<State>()) {
  auto state = state_;
  std::string name = label.substr(label.size() > 15 ? label.size() - 15 : 0);
  state->thread = std::thread([state, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    state->run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(state_->lock);
    state_->ending = true;
  }
  state_->signal();
  // The last owner may be a task on this very queue: the thread then finishes on its own.
  if (isCurrent()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard guard(state_->lock);
    state_->tasks.push_back(std::move(task));
  }
  state_->signal();
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->thread.get_id();
}

void SerialQueue::watch(int descriptor, std::function<void()> readable) {
  state_->watched = descriptor;
  state_->readable = std::move(readable);
  state_->watchSuspended = true;
}

void SerialQueue::setWatchSuspended(bool suspended) { state_->watchSuspended = suspended; }

void SerialQueue::unwatch() {
  state_->watched = -1;
  state_->readable = nullptr;
  state_->watchSuspended = true;
}

}  // namespace yarvel::app::common
