// The one reaper of the terminal's shells: every watched child is reaped, a forgotten watch
// never reports, and forgetting waits for a report that is running.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "terminal/child_reaper.h"

// These tests start real /bin/sleep processes, hand their pids to a ChildReaper and poll with a
// time limit until the expected effect shows. The callbacks write to atomics because the test
// polls the same values while a report may be running. Whether a child is gone is asked of the
// kernel, not of the reaper. The last test turns the order round: the reaper goes first and the
// test collects the child itself.
extern char** environ;

namespace yarvel::terminal {
namespace {

using namespace std::chrono_literals;

pid_t spawnSleep(const char* seconds) {
  pid_t child = 0;
  char program[] = "/bin/sleep";
  std::string argument = seconds;
  char* arguments[] = {program, argument.data(), nullptr};
  EXPECT_EQ(posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
  return child;
}

// Gone from the process table: reaped, not a zombie (a zombie still answers signal 0).
bool reaped(pid_t child) { return kill(child, 0) != 0 && errno == ESRCH; }

// Tests the condition before looking at the clock, so one that already holds returns without a
// sleep; otherwise it polls every 5 ms for about 10 seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChildReaper, ReapsEveryChildAndReportsOnlyTheWatchesNotForgotten) {
  ChildReaper reaper;
  std::atomic<int> reports = 0;
  std::atomic<int> lastStatus = -1;
  std::vector<pid_t> children;
  std::vector<ChildReaper::Ticket> tickets;
  for (int i = 0; i < 6; ++i) {
    children.push_back(spawnSleep("0.2"));
    tickets.push_back(reaper.watch(children.back(), [&](int status) {
      lastStatus = status;
      ++reports;
    }));
  }
  // Forgets tickets 0, 2 and 4, so children 1, 3 and 5 make the three reports expected below. The
  // children sleep 0.2 seconds to leave time for this before they exit.
  for (int i = 0; i < 6; i += 2) reaper.forget(tickets[i]);
  ASSERT_TRUE(eventually([&] { return reaper.watching() == 0; }));
  for (pid_t child : children) EXPECT_TRUE(reaped(child)) << child;
  EXPECT_EQ(reports, 3);
  EXPECT_TRUE(WIFEXITED(lastStatus.load()));
  EXPECT_EQ(WEXITSTATUS(lastStatus.load()), 0);
}

TEST(ChildReaper, ReportsTheStatusOfAKilledChild) {
  ChildReaper reaper;
  std::atomic<int> status = -1;
  const pid_t child = spawnSleep("100");
  reaper.watch(child, [&](int waitStatus) { status = waitStatus; });
  kill(child, SIGKILL);
  // -1 stands for "not reported yet".
  ASSERT_TRUE(eventually([&] { return status != -1; }));
  EXPECT_TRUE(WIFSIGNALED(status.load()));
  EXPECT_EQ(WTERMSIG(status.load()), SIGKILL);
  EXPECT_TRUE(reaped(child));
}

// What a session relies on when it goes away while its shell's report runs.
TEST(ChildReaper, ForgettingWaitsForAReportThatIsRunning) {
  ChildReaper reaper;
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  const ChildReaper::Ticket ticket = reaper.watch(spawnSleep("0"), [&](int) {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The callback sets started and then sleeps 200 ms, so this call lands in the middle of it;
  // returning early would leave finished false.
  reaper.forget(ticket);
  EXPECT_TRUE(finished);
}

TEST(ChildReaper, AReaperGoingAwayWithChildrenStillRunningStopsItsThread) {
  const pid_t child = spawnSleep("100");
  {
    ChildReaper reaper;
    reaper.watch(child, [](int) { ADD_FAILURE() << "no report after the reaper went"; });
    EXPECT_EQ(reaper.watching(), 1u);
  }
  kill(child, SIGKILL);
  int status = 0;
  // waitpid returns the pid only while the child is still uncollected, so this also shows that the
  // reaper left it alone.
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace yarvel::terminal
