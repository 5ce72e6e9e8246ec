#include "app/common/async.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace yarvel::app::common {

void sleep(double seconds, const CancelToken& token) {
  if (!token.sleepFor(limitMilliseconds(seconds))) throw Cancelled();
}

std::chrono::milliseconds limitMilliseconds(double seconds) {
  // A day is longer than any wait of the studio and fits every clock's arithmetic.
  constexpr double kLongest = 86'400'000.0;
  const double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || ms >= kLongest) return std::chrono::milliseconds(86'400'000);
  if (ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

namespace {

enum class Winner { None, Operation, Timer, Cancel };

struct Race {
  std::mutex lock;
  std::condition_variable changed;
  bool operationEnded = false;
  bool callerCancelled = false;
  Winner winner = Winner::None;
};

}  // namespace

void withTimeoutVoid(double seconds, const std::function<void()>& onTimeout,
                     const std::function<void()>& operation, const CancelToken* caller) {
  auto race = std::make_shared<Race>();
  const auto limit = limitMilliseconds(seconds);
  std::optional<CancelAction> callerAction;
  if (caller) {
    callerAction.emplace(*caller, [race] {
      {
        std::lock_guard guard(race->lock);
        race->callerCancelled = true;
      }
      race->changed.notify_all();
    });
  }
  std::thread timer([race, limit, &onTimeout] {
    std::unique_lock guard(race->lock);
    race->changed.wait_for(guard, limit,
                           [&] { return race->operationEnded || race->callerCancelled; });
    if (race->operationEnded) return;
    race->winner = race->callerCancelled ? Winner::Cancel : Winner::Timer;
    guard.unlock();
    if (onTimeout) onTimeout();
  });
  std::exception_ptr failure;
  try {
    operation();
  } catch (...) {
    failure = std::current_exception();
  }
  Winner winner;
  {
    std::lock_guard guard(race->lock);
    if (race->winner == Winner::None) race->winner = Winner::Operation;
    race->operationEnded = true;
    winner = race->winner;
  }
  race->changed.notify_all();
  timer.join();
  callerAction.reset();
  if (winner == Winner::Timer) throw TimedOut();
  if (winner == Winner::Cancel) throw Cancelled();
  if (failure) std::rethrow_exception(failure);
}

CancelToken runTask(QObject* context, std::function<void(const CancelToken&)> work,
                    std::function<void(std::exception_ptr)> done) {
  CancelToken token;
  QPointer<QObject> target(context);
  QThread* thread = QThread::create([token, target, work = std::move(work),
                                     done = std::move(done)]() mutable {
    std::exception_ptr failure;
    try {
      work(token);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(),
        [target, failure, done = std::move(done)] {
          if (target && done) done(failure);
        },
        Qt::QueuedConnection);
  });
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
  return token;
}

}  // namespace yarvel::app::common
