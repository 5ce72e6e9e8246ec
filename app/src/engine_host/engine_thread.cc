#include "app/engine_host/engine_thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace yarvel::app::engine_host {

namespace {

constexpr std::size_t kStackBytes = 16 * 1024 * 1024;

}  // namespace

EngineThread::EngineThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  const int failed = pthread_create(&thread_, &attr, &EngineThread::run, this);
  pthread_attr_destroy(&attr);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "engine thread");
  pthread_setname_np(thread_, "yarvel-python");
}

EngineThread::~EngineThread() {
  shutdown([] {});
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
  }
  cond_.notify_all();
  pthread_join(thread_, nullptr);
}

void* EngineThread::run(void* self) {
  static_cast<EngineThread*>(self)->main();
  return nullptr;
}

void EngineThread::main() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (head_ == jobs_.size()) {
        if (shuttingDown_ && !drained_) {
          drained_ = true;
          cond_.notify_all();
        }
        if (exiting_) return;
        cond_.wait(lock);
      }
      job = std::move(jobs_[head_]);
      ++head_;
      // Taking the last pending job empties the array but keeps its storage.
      if (head_ == jobs_.size()) {
        jobs_.clear();
        head_ = 0;
      }
    }
    job();
  }
}

bool EngineThread::enqueue(Job job) {
  std::lock_guard lock(mutex_);
  if (shuttingDown_) return false;
  jobs_.push_back(std::move(job));
  cond_.notify_all();
  return true;
}

void EngineThread::shutdown(Job finalWork) {
  if (isEngineThread()) {
    std::fputs("EngineThread::shutdown called on the engine thread\n", stderr);
    std::abort();
  }
  std::unique_lock lock(mutex_);
  if (!shuttingDown_) {
    shuttingDown_ = true;
    jobs_.push_back(std::move(finalWork));
    cond_.notify_all();
  }
  cond_.wait(lock, [this] { return drained_; });
}

}  // namespace yarvel::app::engine_host
