/*
 * Runs pieces of work under guarded() with scripted memory readings and compares the text of the
 * resulting failure. The first reading decides whether the work starts at all; later ones are
 * taken while it runs, and one that is too low makes memory_checkpoint() throw inside the work.
 * failure_text() turns each outcome into a string, empty when the work finished, so a test can
 * check type and message together.
 */
#include "core/memory_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.h"

namespace yarvel::engine::core {
namespace {

MemoryGuard::Reading fixed(std::optional<double> mb) {
  return [mb] { return mb; };
}

// Readings in turn; the last one repeats.
MemoryGuard::Reading sequence(std::vector<double> mb) {
  // The counter is shared, so copies of the reading continue one sequence instead of restarting
  // it, and atomic, so it may be called from another thread.
  auto at = std::make_shared<std::atomic<size_t>>(0);
  return [mb, at]() -> std::optional<double> {
    const size_t i = std::min(at->fetch_add(1), mb.size() - 1);
    return mb[i];
  };
}

std::string failure_text(const std::function<void()>& work, MemoryGuard::Reading reading) {
  try {
    guarded("this scene", work, std::move(reading));
  } catch (const ResourceLimitError& e) {
    // The prefix keeps a limit error apart from any other exception with the same message.
    return std::string("ResourceLimitError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// Works until the guard's checkpoint stops it.
void until_stopped() {
  // The deadline bounds a guard that never trips: the work then returns, failure_text() gives an
  // empty string and the test fails instead of hanging.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    memory_checkpoint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A missing reading admits the work, and so does exactly 350 MB. 349.4 is refused before the work
// runs and is printed rounded, as 349.
TEST(MemoryGuard, EntryAdmission) {
  const struct {
    std::optional<double> reading;
    std::string failure;
  } cases[] = {
      {std::nullopt, ""},
      {350.0, ""},
      {349.4, "ResourceLimitError: Only 349 MB of memory is free on this iPhone, too little to build this "
              "scene. Remove something from the scene or restart Yarvel, then try again."},
  };
  for (const auto& c : cases) {
    bool ran = false;
    EXPECT_EQ(failure_text([&] { ran = true; }, fixed(c.reading)), c.failure);
    EXPECT_EQ(ran, c.failure.empty());
  }
}

TEST(MemoryGuard, PlatformHasNoReading) { EXPECT_FALSE(_available_memory_mb().has_value()); }

TEST(MemoryGuard, TripStopsTheBuildWithTheTrippingReading) {
  // 400 passes the entry check, 250 is too high to trip, and 199.9 trips and is printed rounded as
  // 200.
  EXPECT_EQ(failure_text(until_stopped, sequence({400.0, 250.0, 199.9})),
            "ResourceLimitError: Building this scene needed more memory than this iPhone allows (stopped at "
            "200 MB free). Its collision meshes are probably very detailed: simplify them, or tap Fix with AI.");
}

TEST(MemoryGuard, ExactlyTheLimitDoesNotTrip) {
  // The sleep leaves time for readings during the work; 200.0 then repeats, and the checkpoint
  // must still not throw.
  EXPECT_EQ(failure_text([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); memory_checkpoint(); },
                         sequence({400.0, 200.0})),
            "");
}

TEST(MemoryGuard, OwnFailuresPassUnchangedAfterATrip) {
  // Wraps a failure so that it is thrown only once the guard has tripped and the work has caught
  // the guard's own error. What the work throws then must come out of guarded() unaltered.
  const auto after_trip = [](auto failure) {
    return [failure] {
      try {
        until_stopped();
      } catch (const ResourceLimitError&) {
        failure();
      }
    };
  };
  EXPECT_EQ(failure_text(after_trip([] { throw ResourceLimitError("too many shapes"); }), sequence({400.0, 100.0})),
            "ResourceLimitError: too many shapes");
  EXPECT_EQ(failure_text(after_trip([] { throw std::runtime_error("broken"); }), sequence({400.0, 100.0})),
            "other: broken");
}

TEST(MemoryGuard, CheckpointOutsideAGuardDoesNothing) { EXPECT_NO_THROW(memory_checkpoint()); }

}  // namespace
}  // namespace yarvel::engine::core
