// The GPU watchdog's checks, driven by hand on a clock the test sets.
#include "app/scene/gpu_watchdog.h"

#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace yarvel::app::scene {
namespace {

std::vector<QString>& watchdogLog() {
  static std::vector<QString> lines;
  return lines;
}

void keepWatchdogLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.startsWith("[dirud-udezi] watchdog")) watchdogLog().push_back(message);
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdogLog().clear();
    previous = qInstallMessageHandler(keepWatchdogLog);
  }
  void TearDown() override { qInstallMessageHandler(previous); }

  // Checks once a second for the next `seconds` + 1 seconds; the first check pings.
  void checkFor(int seconds) {
    for (int i = 0; i <= seconds; ++i) {
      now += 1;
      watchdog.check();
    }
  }
  // The main thread answers the pings posted so far.
  void answer() {
    for (auto& ping : std::exchange(pings, {})) ping();
  }

  QtMessageHandler previous = nullptr;
  double now = 0;
  std::vector<std::function<void()>> pings;
  GPUWatchdog watchdog{{[this] { return now; },
                        [this](std::function<void()> ping) { pings.push_back(std::move(ping)); }}};
};

TEST_F(Watchdog, AMainThreadBlockedForMoreThanThreeSecondsIsLoggedOncePerStall) {
  struct Case {
    int blocked;  // seconds the ping goes unanswered
    size_t lines;
  };
  for (const Case& c : {Case{2, 0}, Case{6, 1}, Case{10, 1}, Case{6, 1}}) {
    watchdogLog().clear();
    checkFor(c.blocked);
    ASSERT_EQ(watchdogLog().size(), c.lines) << c.blocked << " s";
    if (c.lines > 0) {
      EXPECT_EQ(watchdogLog()[0].toStdString(),
                "[dirud-udezi] watchdog: the main thread has been blocked for 4.0 s; engine "
                "thread idle");
    }
    // Answered, the next stall is logged again.
    answer();
  }
}

TEST_F(Watchdog, AStallDuringABatchNamesTheBatchsTimeAndPeriod) {
  now = 1;
  watchdog.check();
  now = 1.5;
  watchdog.markPeriod(0);
  now = 2;
  watchdog.markPeriod(3);  // the batch started at its first mark
  checkFor(3);
  ASSERT_EQ(watchdogLog().size(), 1u);
  EXPECT_EQ(watchdogLog()[0].toStdString(),
            "[dirud-udezi] watchdog: the main thread has been blocked for 4.0 s; engine thread in "
            "a batch for 3.5 s (period 3)");
  answer();
  watchdog.markBatchEnd();
  watchdog.markPeriod(0);
  watchdogLog().clear();
  checkFor(4);
  ASSERT_EQ(watchdogLog().size(), 1u);
  EXPECT_TRUE(watchdogLog()[0].endsWith("in a batch for 5.0 s (period 0)"))
      << "a new batch starts its own time";
}

TEST_F(Watchdog, AfterASuspensionTheFirstCheckPingsAfreshInsteadOfReporting) {
  checkFor(1);
  ASSERT_EQ(pings.size(), 1u);
  now += 60;  // a minute suspended, the first ping never answered
  watchdog.check();
  EXPECT_TRUE(watchdogLog().empty());
  EXPECT_EQ(pings.size(), 2u) << "a new ping";
  checkFor(2);
  EXPECT_TRUE(watchdogLog().empty()) << "three seconds since the new ping";
  now += 1;
  watchdog.check();
  EXPECT_EQ(watchdogLog().size(), 1u);
}

TEST(GPUWatchdogTimer, ArmedItChecksOnItsOwnEverySecond) {
  std::atomic<int> pings = 0;
  GPUWatchdog watchdog{{[] { return 0.0; },
                        [&](std::function<void()> ping) {
                          ++pings;
                          ping();
                        }}};
  EXPECT_FALSE(watchdog.armed());
  watchdog.arm();
  watchdog.arm();
  EXPECT_TRUE(watchdog.armed());
  // Each check finds the last ping answered and pings again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pings < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(pings, 2);
}

}  // namespace
}  // namespace yarvel::app::scene
