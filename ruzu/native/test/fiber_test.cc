#include "ruzu/native/fiber.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <csignal>
#include <thread>
#include <vector>

namespace {

struct Shuttle {
  rz_fiber* home = nullptr;
  std::vector<int> trace;
  int rounding = -1;
};

void shuttle_entry(void* data) {
  auto* shuttle = static_cast<Shuttle*>(data);
  // Values live across switches must survive them (callee-saved registers and stack).
  double acc = 1.0;
  long sum = 0;
  for (int i = 0; i < 3; ++i) {
    acc *= 1.5;
    sum += i * 7;
    shuttle->trace.push_back(100 + i);
    rz_fiber_switch(shuttle->home);
  }
  shuttle->trace.push_back(static_cast<int>(acc * 1000.0) + static_cast<int>(sum));
}

void record_rounding(void* data) { static_cast<Shuttle*>(data)->rounding = fegetround(); }

void return_at_once(void*) {}

void destroy_self(void*) { rz_fiber_destroy(rz_fiber_active()); }

volatile int g_recursion_limit = 1 << 30;  // far beyond any stack; the guard must stop it first

int recurse(volatile char* previous, int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (previous != nullptr) frame[1] = previous[0];
  if (depth >= g_recursion_limit) return frame[1];
  return recurse(frame, depth + 1) + frame[1];
}

void overflow_entry(void*) { recurse(nullptr, 0); }

// Runs body in a forked child and returns the signal that ended it (0 for a normal exit).
template <typename Body>
int signal_of_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(Fiber, CreateRefusesNullEntryAndRoundsSmallStacksUp) {
  EXPECT_EQ(rz_fiber_create(nullptr, nullptr, 1 << 20), nullptr);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rz_fiber* fiber = rz_fiber_create(&return_at_once, nullptr, 100);
  ASSERT_NE(fiber, nullptr);
  EXPECT_EQ(fiber->stack_size, page + (16384 + page - 1) / page * page);
  EXPECT_NE(fiber->stack_base, nullptr);
  EXPECT_EQ(fiber->finished, 0);
  EXPECT_EQ(rz_fiber_finished(fiber), 0);
  rz_fiber_destroy(fiber);
  EXPECT_EQ(rz_fiber_finished(nullptr), 1);
}

TEST(Fiber, SwitchesBackAndForthKeepingLiveValues) {
  Shuttle shuttle;
  shuttle.home = rz_fiber_active();
  rz_fiber* fiber = rz_fiber_create(&shuttle_entry, &shuttle, 64 * 1024);
  ASSERT_NE(fiber, nullptr);
  double main_acc = 2.0;
  for (int i = 0; i < 3; ++i) {
    shuttle.trace.push_back(i);
    rz_fiber_switch(fiber);
    main_acc += 0.25;
    EXPECT_EQ(rz_fiber_active(), shuttle.home);
  }
  EXPECT_EQ(rz_fiber_finished(fiber), 0);
  rz_fiber_switch(fiber);  // the entry finishes and control comes back here
  EXPECT_EQ(rz_fiber_finished(fiber), 1);
  EXPECT_EQ(main_acc, 2.75);
  const std::vector<int> expected = {0, 100, 1, 101, 2, 102, 3375 + 21};
  EXPECT_EQ(shuttle.trace, expected);
  rz_fiber_switch(fiber);  // a finished fiber bounces straight back
  EXPECT_EQ(rz_fiber_active(), shuttle.home);
  rz_fiber_destroy(fiber);
}

TEST(Fiber, EntryThatReturnsAtOnceFinishes) {
  rz_fiber* fiber = rz_fiber_create(&return_at_once, nullptr, 0);
  ASSERT_NE(fiber, nullptr);
  rz_fiber* main_record = rz_fiber_active();
  rz_fiber_switch(fiber);
  EXPECT_EQ(rz_fiber_finished(fiber), 1);
  EXPECT_EQ(rz_fiber_active(), main_record);
  rz_fiber_destroy(fiber);
}

TEST(Fiber, ActiveAndMainRecordsAreNeitherSwitchedNorDestroyed) {
  std::thread([] {
    rz_fiber* main_record = rz_fiber_active();
    ASSERT_NE(main_record, nullptr);
    EXPECT_EQ(main_record->stack_base, nullptr);
    rz_fiber_switch(main_record);
    rz_fiber_switch(nullptr);
    rz_fiber_destroy(main_record);
    rz_fiber_destroy(nullptr);
    EXPECT_EQ(rz_fiber_active(), main_record);
    // The record is still usable as the thread's home after the refused destroy, and a fiber
    // cannot release itself while it runs.
    rz_fiber* fiber = rz_fiber_create(&destroy_self, nullptr, 0);
    rz_fiber_switch(fiber);
    EXPECT_EQ(rz_fiber_finished(fiber), 1);
    rz_fiber_destroy(fiber);
  }).join();
}

TEST(Fiber, EachThreadHasItsOwnMainRecord) {
  rz_fiber* here = rz_fiber_active();
  rz_fiber* there = nullptr;
  std::thread([&] { there = rz_fiber_active(); }).join();
  EXPECT_NE(here, there);
}

TEST(Fiber, StartsWithTheCreatorsRoundingMode) {
  const int original = fegetround();
  Shuttle shuttle;
  fesetround(FE_TOWARDZERO);
  rz_fiber* fiber = rz_fiber_create(&record_rounding, &shuttle, 0);
  fesetround(FE_TONEAREST);
  rz_fiber_switch(fiber);
  EXPECT_EQ(shuttle.rounding, FE_TOWARDZERO);
  EXPECT_EQ(fegetround(), FE_TONEAREST);  // the switch back restores the caller's mode
  rz_fiber_destroy(fiber);
  fesetround(original);
}

TEST(Fiber, GuardPageStopsAccessBelowTheStack) {
  rz_fiber* fiber = rz_fiber_create(&return_at_once, nullptr, 0);
  ASSERT_NE(fiber, nullptr);
  const int signal =
      signal_of_child([fiber] { *static_cast<volatile char*>(fiber->stack_base) = 1; });
  EXPECT_EQ(signal, SIGSEGV);
  rz_fiber_destroy(fiber);
}

TEST(Fiber, StackOverflowHitsTheGuardPage) {
  const int signal = signal_of_child([] {
    rz_fiber* fiber = rz_fiber_create(&overflow_entry, nullptr, 32 * 1024);
    if (fiber == nullptr) _exit(2);
    rz_fiber_switch(fiber);
  });
  EXPECT_EQ(signal, SIGSEGV);
}

}  // namespace
