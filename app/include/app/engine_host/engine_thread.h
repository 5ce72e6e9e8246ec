#pragma once
// The one thread that runs every interpreter call, with its first-in-first-out job queue.
// Thread-safe: every member may be called from any thread, except `shutdown`, which must not be
// called on the engine thread itself.

#include <pthread.h>

#include <QFuture>
#include <QPromise>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/engine_host/errors.h"

namespace yarvel::app::engine_host {

class EngineThread {
 public:
  using Job = std::function<void()>;

  // Starts the thread "yarvel-python" with a 16 MiB stack at once.
  EngineThread();
  // Drains what is queued, then ends and joins the thread (the process-wide thread is never
  // destroyed; this keeps short-lived threads from outliving their queue).
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Appends a job; false, and the job is dropped, once shutdown has begun. Never runs inline.
  bool enqueue(Job job);

  // Runs `body` on the engine thread and returns its value or rethrows its error. On the engine
  // thread it runs at once; elsewhere the caller blocks until the job has run.
  template <typename Body>
  auto sync(Body&& body) -> std::invoke_result_t<Body>;

  // The same work for an asynchronous caller: always queued; the future carries the value or
  // the error (EngineThreadError when the queue refuses the job).
  template <typename Body>
  auto async(Body&& body) -> QFuture<std::invoke_result_t<Body>>;

  // Closes the queue with `finalWork` as its last job and blocks until everything queued has
  // run. A second call appends nothing and returns once the queue is drained.
  void shutdown(Job finalWork);

  bool isEngineThread() const { return pthread_equal(pthread_self(), thread_) != 0; }

 private:
  static void* run(void* self);
  void main();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Job> jobs_;
  std::size_t head_ = 0;
  bool shuttingDown_ = false;
  bool drained_ = false;
  bool exiting_ = false;
  pthread_t thread_{};
};

template <typename Body>
auto EngineThread::sync(Body&& body) -> std::invoke_result_t<Body> {
  using Result = std::invoke_result_t<Body>;
  if (isEngineThread()) return body();

  struct SyncBox {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> value;
  };
  auto box = std::make_shared<SyncBox>();
  const bool queued = enqueue([box, &body] {
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
      } else {
        box->value.emplace(body());
      }
    } catch (...) {
      box->error = std::current_exception();
    }
    std::lock_guard lock(box->mutex);
    box->finished = true;
    box->done.notify_one();
  });
  if (!queued) throw EngineThreadError();
  std::unique_lock lock(box->mutex);
  box->done.wait(lock, [&] { return box->finished; });
  if (box->error) std::rethrow_exception(box->error);
  if constexpr (!std::is_void_v<Result>) return std::move(*box->value);
}

template <typename Body>
auto EngineThread::async(Body&& body) -> QFuture<std::invoke_result_t<Body>> {
  using Result = std::invoke_result_t<Body>;
  auto promise = std::make_shared<QPromise<Result>>();
  QFuture<Result> future = promise->future();
  promise->start();
  const bool queued = enqueue([promise, work = std::forward<Body>(body)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        promise->addResult(work());
      }
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  if (!queued) {
    promise->setException(std::make_exception_ptr(EngineThreadError()));
    promise->finish();
  }
  return future;
}

}  // namespace yarvel::app::engine_host
