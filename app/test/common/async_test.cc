#include "app/common/async.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace yarvel::app::common {
namespace {

using namespace std::chrono_literals;

// An operation blocked on something that only `release` ends, like a socket receive.
struct Blocker {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  void wait() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard guard(lock);
      released = true;
    }
    changed.notify_all();
  }
};

TEST(WithTimeout, FastOperationReturnsItsValueAndNeverCallsOnTimeout) {
  std::atomic<int> calls = 0;
  const int value = withTimeout(4.0, [&] { ++calls; }, [] {
    std::this_thread::sleep_for(10ms);
    return 7;
  });
  EXPECT_EQ(value, 7);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
}

TEST(WithTimeout, BlockedOperationIsUnblockedByOnTimeoutAndTheTimeOutIsRaised) {
  Blocker blocker;
  std::atomic<int> calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(withTimeoutVoid(
                   0.2,
                   [&] {
                     ++calls;
                     blocker.release();
                   },
                   [&] {
                     blocker.wait();
                     throw std::runtime_error("socket closed");  // discarded
                   }),
               TimedOut);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
}

TEST(WithTimeout, FailureBeforeTheLimitIsRaisedUnchanged) {
  std::atomic<int> calls = 0;
  EXPECT_THROW(withTimeoutVoid(
                   4.0, [&] { ++calls; }, [] { throw std::invalid_argument("refused"); }),
               std::invalid_argument);
  EXPECT_EQ(calls, 0);
}

TEST(WithTimeout, LimitBelowOneMillisecondExpiresAtOnce) {
  Blocker blocker;
  EXPECT_THROW(withTimeoutVoid(0.0005, [&] { blocker.release(); }, [&] { blocker.wait(); }),
               TimedOut);
  EXPECT_EQ(limitMilliseconds(0.0005).count(), 0);
  EXPECT_EQ(limitMilliseconds(1.9999).count(), 1999);
  EXPECT_EQ(limitMilliseconds(-3).count(), 0);
}

TEST(WithTimeout, CancellingTheCallerEndsTheWaitWithCancelled) {
  Blocker blocker;
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  EXPECT_THROW(withTimeoutVoid(
                   30.0, [&] { blocker.release(); }, [&] { blocker.wait(); }, &token),
               Cancelled);
  canceller.join();
}

TEST(Sleep, CancelEndsTheSleepEarly) {
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sleep(30.0, token), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  int ran = 0;
  token.onCancel([&] { ++ran; });  // an already cancelled token runs the action at once
  EXPECT_EQ(ran, 1);
}

TEST(RunTask, DeliversTheOutcomeOnTheContextThread) {
  int argc = 0;
  QCoreApplication application(argc, nullptr);
  QObject context;
  QEventLoop loop;
  std::thread::id deliveredOn;
  std::exception_ptr outcome;
  runTask(
      &context, [](const CancelToken&) { throw std::runtime_error("boom"); },
      [&](std::exception_ptr failure) {
        deliveredOn = std::this_thread::get_id();
        outcome = failure;
        loop.quit();
      });
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), std::runtime_error);
}

}  // namespace
}  // namespace yarvel::app::common
