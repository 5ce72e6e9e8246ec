// The engine thread: one job at a time in submission order, inline work from the engine thread,
// errors back to their callers, and the closed queue after shutdown.
#include "app/engine_host/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace yarvel::app::engine_host {
namespace {

using namespace std::chrono_literals;

// Jobs are handed to an EngineThread in three ways: sync waits for the result, enqueue returns at
// once, and async gives a future. The jobs record what they did in local variables, mostly without
// locks, because they run on one thread and the test reads the results after a sync, a join or
// shutdown has waited for them. Work submitted from inside a job and work submitted after shutdown
// follow their own rules.
TEST(EngineThread, JobsFromManyThreadsRunOneAtATimeAndAnswerTheirOwnCallers) {
  EngineThread thread;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      for (int call = 0; call < 50; ++call) {
        // Calls stay below 50, so the numbers never collide: call 7 of caller 3 sends 3007, and an
        // answer given to the wrong caller would show.
        const int sent = caller * 1000 + call;
        const int got = thread.sync([&] {
          // fetch_add returns the old count, so anything but 0 means another job was already
          // inside; the yield gives such an overlap a chance to happen.
          if (inside.fetch_add(1) != 0) overlapped = true;
          std::this_thread::yield();
          inside.fetch_sub(1);
          return sent;
        });
        if (got != sent) ++wrong;
      }
    });
  }
  // The callers must end before the flags are read and before the locals they refer to go away.
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(wrong, 0);
}

TEST(EngineThread, JobsOfOneCallerRunInOrder) {
  EngineThread thread;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(thread.enqueue([&order, i] { order.push_back(i); }));
  // This empty job is queued behind the hundred others, so once it returns they have all run and
  // the list can be read without a lock.
  thread.sync([] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(EngineThread, WorkSubmittedFromTheEngineThreadRunsInlineOrAfterTheCurrentJob) {
  EngineThread thread;
  std::vector<std::string> steps;
  const int value = thread.sync([&] {
    EXPECT_TRUE(thread.isEngineThread());
    // From the engine thread enqueue still queues, so this step comes after the outer job has
    // ended.
    const bool queued = thread.enqueue([&] { steps.push_back("queued job"); });
    EXPECT_TRUE(queued);
    // A nested sync has to run inline: waiting here for the queue would block the one thread that
    // empties it.
    const int inner = thread.sync([&] {
      steps.push_back("inline");
      return 7;
    });
    steps.push_back("outer end");
    return inner * 6;
  });
  EXPECT_EQ(value, 42);
  // Waits for the job queued from inside, which may still be pending when the outer sync returns.
  thread.sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"inline", "outer end", "queued job"}));
}

TEST(EngineThread, AnErrorReachesItsCallerAndTheQueueGoesOn) {
  EngineThread thread;
  // The exception keeps its type on the way to the caller, and the thread survives to run the
  // later jobs.
  EXPECT_THROW(thread.sync([]() -> int { throw std::out_of_range("index 9"); }), std::out_of_range);
  try {
    thread.sync([] { throw std::invalid_argument("bad periods"); });
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad periods");
  }
  EXPECT_EQ(thread.sync([] { return 3; }), 3);
}

TEST(EngineThread, AsyncAlwaysQueuesAndCarriesValueOrError) {
  EngineThread thread;
  QFuture<int> fromJob;
  // The future is checked while this job holds the engine thread, so the new job cannot have
  // finished by then.
  thread.sync([&] {
    fromJob = thread.async([] { return 5; });
    EXPECT_FALSE(fromJob.isFinished());  // queued behind the running job, never inline
  });
  EXPECT_EQ(fromJob.result(), 5);
  QFuture<int> failing =
      thread.async([]() -> int { throw std::runtime_error("engine 3 released"); });
  EXPECT_THROW(failing.waitForFinished(), std::runtime_error);
}

TEST(EngineThread, ShutdownRunsEverythingQueuedThenTheFinalJobThenRefusesWork) {
  EngineThread thread;
  std::vector<std::string> ran;
  // The sleep keeps this job running while the second one and shutdown arrive, so there is a real
  // queue to drain.
  thread.enqueue([&] {
    std::this_thread::sleep_for(50ms);
    ran.push_back("slow");
  });
  thread.enqueue([&] { ran.push_back("second"); });
  thread.shutdown([&] { ran.push_back("final"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"slow", "second", "final"}));

  bool ranLate = false;
  // Each way in reports the refusal differently: enqueue returns false, sync throws, and async
  // returns a future that holds the error.
  EXPECT_FALSE(thread.enqueue([&] { ranLate = true; }));
  try {
    thread.sync([&] { ranLate = true; });
    ADD_FAILURE() << "sync ran after shutdown";
  } catch (const EngineThreadError& error) {
    EXPECT_STREQ(error.what(), "The simulation engine is shutting down.");
  }
  QFuture<int> refused = thread.async([&] {
    ranLate = true;
    return 1;
  });
  EXPECT_THROW(refused.waitForFinished(), EngineThreadError);

  bool secondFinal = false;
  // A repeated shutdown drops its final job; the short sleep gives a stray job time to show
  // itself.
  thread.shutdown([&] { secondFinal = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondFinal);
  EXPECT_FALSE(ranLate);
}

TEST(EngineThread, AShutdownWaitsForTheRunningJob) {
  EngineThread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  thread.enqueue([&] {
    // The test waits for this flag, so that shutdown meets a job that is already running and not
    // merely queued.
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  thread.shutdown([] {});
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace yarvel::app::engine_host
