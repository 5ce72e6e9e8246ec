#include "ruzu/native/block_runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ruzu/native/fiber.h"

namespace {

struct Log {
  std::vector<std::string> events;
  std::vector<int> values;
};

void add(Log* log, const std::string& event) { log->events.push_back(event); }

std::string tag(const char* what, int32_t lane) { return what + std::to_string(lane); }

void write_sync_write(void* data, uint64_t, int32_t lane, uint64_t) {
  auto* log = static_cast<Log*>(data);
  add(log, tag("a", lane));
  rz_cpu_tile_sync();
  add(log, tag("b", lane));
}

TEST(BlockRuntime, BarrierOrdersEveryFirstWriteBeforeAnySecond) {
  for (int32_t lanes : {2, 3, 64, 65, 130}) {
    Log log;
    ASSERT_EQ(rz_cpu_run_block(256, lanes, &write_sync_write, &log, 0, 0), 1);
    ASSERT_EQ(log.events.size(), 2u * lanes);
    for (int32_t i = 0; i < lanes; ++i) {
      EXPECT_EQ(log.events[i][0], 'a') << "lanes " << lanes << " event " << i;
      EXPECT_EQ(log.events[lanes + i][0], 'b') << "lanes " << lanes << " event " << i;
    }
    EXPECT_EQ(log.events[0], "a0");  // lanes start in ascending order
    EXPECT_EQ(log.events[lanes - 1], tag("a", lanes - 1));
  }
}

// A reduction in shared memory across several barriers: each round halves the active lanes.
struct Tree {
  std::vector<int> values;
};

void tree_sum(void* data, uint64_t, int32_t lane, uint64_t) {
  auto* tree = static_cast<Tree*>(data);
  const int n = static_cast<int>(tree->values.size());
  for (int width = 1; width < n; width *= 2) {
    int partner_value = 0;
    const bool active = lane % (2 * width) == 0 && lane + width < n;
    if (active) partner_value = tree->values[lane + width];
    rz_cpu_tile_sync();
    if (active) tree->values[lane] += partner_value;
    rz_cpu_tile_sync();
  }
}

TEST(BlockRuntime, RepeatedBarriersKeepLanesInStep) {
  Tree tree;
  for (int i = 0; i < 100; ++i) tree.values.push_back(i + 1);
  ASSERT_EQ(rz_cpu_run_block(128, 100, &tree_sum, &tree, 0, 0), 1);
  EXPECT_EQ(tree.values[0], 5050);
}

void record_queries(void* data, uint64_t first, int32_t lane, uint64_t second) {
  auto* log = static_cast<Log*>(data);
  rz_cpu_tile_sync();  // a no-op for a single lane
  log->values = {lane,
                 rz_cpu_get_thread_idx(),
                 rz_cpu_get_active_count(),
                 rz_cpu_get_first_active_lane(),
                 static_cast<int>(first),
                 static_cast<int>(second)};
}

TEST(BlockRuntime, SingleLaneRunsOnTheCallersStackAsOutsideABlock) {
  Log log;
  ASSERT_EQ(rz_cpu_run_block(1, 1, &record_queries, &log, 7, 9), 1);
  const std::vector<int> expected = {0, 0, 1, 0, 7, 9};
  EXPECT_EQ(log.values, expected);
  EXPECT_EQ(rz_cpu_get_thread_idx(), 0);
  EXPECT_EQ(rz_cpu_get_active_count(), 1);
  EXPECT_EQ(rz_cpu_get_first_active_lane(), 0);
}

void lane_two_leaves_early(void* data, uint64_t, int32_t lane, uint64_t) {
  auto* log = static_cast<Log*>(data);
  if (lane == 2) {
    add(log, "done2");
    return;
  }
  add(log, tag("a", lane));
  rz_cpu_tile_sync();
  log->values.push_back(rz_cpu_get_active_count());
  add(log, tag("b", lane));
}

TEST(BlockRuntime, FinishedLanesDoNotHoldABarrierBack) {
  Log log;
  ASSERT_EQ(rz_cpu_run_block(4, 4, &lane_two_leaves_early, &log, 0, 0), 1);
  int passed = 0;
  for (const std::string& event : log.events) passed += event[0] == 'b';
  EXPECT_EQ(passed, 3);
  for (int active : log.values) EXPECT_LE(active, 3);
}

void query_in_block(void* data, uint64_t, int32_t lane, uint64_t) {
  auto* log = static_cast<Log*>(data);
  if (lane == 1) {
    log->values.push_back(rz_cpu_get_thread_idx());
    log->values.push_back(rz_cpu_get_active_count());
    log->values.push_back(rz_cpu_get_first_active_lane());
  }
}

TEST(BlockRuntime, QueriesInsideABlock) {
  Log log;
  ASSERT_EQ(rz_cpu_run_block(3, 3, &query_in_block, &log, 0, 0), 1);
  // Lane 0 has finished; lanes 1 and 2 have not.
  const std::vector<int> expected = {1, 2, 1};
  EXPECT_EQ(log.values, expected);
}

void count_lane(void* data, uint64_t, int32_t, uint64_t) {
  auto* log = static_cast<Log*>(data);
  log->values.push_back(1);
  rz_cpu_tile_sync();
}

// Counts the fiber stacks mapped by the process, through the 1 MiB mappings in /proc/self/maps.
int lane_stack_mappings() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  int count = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &begin, &end, perms) == 3 && end - begin == 1048576 &&
        std::string(perms).rfind("rw", 0) == 0) {
      ++count;
    }
  }
  std::fclose(maps);
  return count;
}

TEST(BlockRuntime, LaneFibersAreReusedByLaterBlocks) {
  std::thread([] {
    Log log;
    const int before = lane_stack_mappings();
    ASSERT_EQ(rz_cpu_run_block(8, 8, &count_lane, &log, 0, 0), 1);
    const int after_first = lane_stack_mappings();
    EXPECT_EQ(after_first - before, 8);
    ASSERT_EQ(rz_cpu_run_block(8, 8, &count_lane, &log, 0, 0), 1);
    EXPECT_EQ(lane_stack_mappings(), after_first);
    EXPECT_EQ(log.values.size(), 16u);
  }).join();
}

TEST(BlockRuntime, RunsAFullBlockOf1024Lanes) {
  std::thread([] {
    Log log;
    ASSERT_EQ(rz_cpu_run_block(1024, 1024, &count_lane, &log, 0, 0), 1);
    EXPECT_EQ(log.values.size(), 1024u);
  }).join();
}

void nested_outer(void* data, uint64_t, int32_t, uint64_t) {
  auto* log = static_cast<Log*>(data);
  // The outer single-lane block holds no pool record, so an inner block may use them.
  log->values.push_back(rz_cpu_run_block(4, 4, &count_lane, log, 0, 0));
  log->values.push_back(rz_cpu_get_thread_idx());
}

TEST(BlockRuntime, BlockStartedInsideASingleLaneBlock) {
  Log log;
  ASSERT_EQ(rz_cpu_run_block(1, 1, &nested_outer, &log, 0, 0), 1);
  const std::vector<int> expected = {1, 1, 1, 1, 1, 0};
  EXPECT_EQ(log.values, expected);
}

void mark_ran(void* data, uint64_t, int32_t, uint64_t) { *static_cast<bool*>(data) = true; }

TEST(BlockRuntime, FailedFiberCreationSetsTheErrorSlotAndRunsNoLane) {
  // In a child whose address space is capped below its current size no lane stack can be mapped.
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 16 << 20;
    setrlimit(RLIMIT_AS, &limit);
    bool ran = false;
    const int32_t result = rz_cpu_run_block(1024, 1024, &mark_ran, &ran, 0, 0);
    const char* error = rz_take_cpu_block_error();
    const bool reported =
        error != nullptr &&
        std::string(error) ==
            "Ruzu failed to allocate a reusable CPU block fiber with a 1 MiB usable stack";
    _exit(result == 0 && reported && !ran && rz_take_cpu_block_error() == nullptr &&
                  rz_cpu_get_thread_idx() == 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

void never_called(void*, uint64_t, int32_t, uint64_t) {}

using BlockRuntimeDeathTest = ::testing::Test;

TEST(BlockRuntimeDeathTest, InvalidDimensionsStopTheProcess) {
  const struct {
    int32_t block_dim;
    int32_t lanes;
    rz_cpu_lane_function function;
  } cases[] = {
      {1025, 1, &never_called}, {4, 5, &never_called}, {0, 0, &never_called}, {4, 4, nullptr}};
  for (const auto& c : cases) {
    EXPECT_DEATH(rz_cpu_run_block(c.block_dim, c.lanes, c.function, nullptr, 0, 0),
                 "Assertion failed: 'Invalid Ruzu CPU block runtime dimensions'\nAt "
                 "'ruzu/native/cpu_block_runtime:[0-9]+'");
  }
}

void start_inner_block(void*, uint64_t, int32_t lane, uint64_t) {
  if (lane == 1) rz_cpu_run_block(2, 2, &never_called, nullptr, 0, 0);
}

TEST(BlockRuntimeDeathTest, InnerBlockOnBusyPoolStopsTheProcess) {
  EXPECT_DEATH(rz_cpu_run_block(2, 2, &start_inner_block, nullptr, 0, 0),
               "A reusable CPU block fiber is already active");
}

TEST(BlockRuntime, FunctionTableListsTheFiveEntriesInOrder) {
  const rz_cpu_block_runtime_api* api = rz_cpu_block_runtime_get_api();
  EXPECT_EQ(api, rz_cpu_block_runtime_get_api());
  EXPECT_EQ(api->get_thread_idx, &rz_cpu_get_thread_idx);
  EXPECT_EQ(api->get_active_count, &rz_cpu_get_active_count);
  EXPECT_EQ(api->get_first_active_lane, &rz_cpu_get_first_active_lane);
  EXPECT_EQ(api->tile_sync, &rz_cpu_tile_sync);
  EXPECT_EQ(api->run_block, &rz_cpu_run_block);
}

}  // namespace
