/*
 * Checks that splitting a CPU launch over pool threads changes nothing a kernel can observe: the
 * result bits, coordinates, block lanes, order within a folded group, errors and captures. The
 * usual pattern is to run a kernel serially, run it again with several threads, and compare. The
 * difference in pooled_launches() around a launch proves which path it took, since equal results
 * alone would not. Kernels not marked race-free must stay off the pool and run in launch order.
 * The last tests exercise the atomics directly, both from competing threads and one call at a
 * time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "ruzu/atomic.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using namespace rz::test;

// A chaotic map per thread: any change in the order of its operations changes the bits.
void chaotic(rz::Tid t, rz::kernel_array<float> x, rz::kernel_array<float> out) {
  // The offset depends on the thread index, so neighbours with equal input still start from
  // different values, and a thread run with the wrong index shows up in the output.
  float v = x[t.i()] + 1e-3f * static_cast<float>(t.i() % 97);
  for (int k = 0; k < 24; ++k) v = 3.9f * v * (1.0f - v) + 1e-7f * std::sin(v * 31.0f);
  out[t.i()] = v;
}

// Each thread adds its element to the previous thread's result: right only in launch order.
void running_sum(rz::Tid t, rz::kernel_array<int64_t> sum) {
  if (t.i() > 0) sum[t.i()] += sum[t.i() - 1];
}

void histogram(rz::Tid t, rz::kernel_array<int32_t> values, rz::kernel_array<int32_t> bins) {
  // Many threads hit the same bin, which is why this kernel adds atomically and is registered
  // without race_free.
  rz::atomic_add(bins, values[t.i()] % bins.size(), 1);
}

// Appends the work item's place among those sharing its coordinate (a folded grid) as a digit.
void append_digit(rz::Tid t, rz::kernel_array<int64_t> digits) {
  // A plain read and write, so it is right only if the items of one coordinate share a pool thread
  // and keep their order. Order 1, 0, 2 would give 0, 1, 10, 102 instead of 12.
  digits[t.i()] = digits[t.i()] * 10 + t.index % 3;
}

// Waits at a barrier it did not declare: throws from the thread that reaches it.
void barrier_in_race_free(rz::Tid t, rz::kernel_array<float> out) {
  // One work item out of the 200,000 launched throws, well past the start, so the launch is under
  // way when the error appears.
  if (t.index == 70000) rz::tile_sync();
  out[t.i()] = 1.0f;
}

const rz::Kernel& kChaotic = rz::register_kernel<chaotic>("ruzu.test.parallel", "chaotic",
                                                          {"x", "out"}, {.race_free = true});
// The same map declared heavy: each thread weighs as many light ones.
void heavy_chaotic(rz::Tid t, rz::kernel_array<float> x, rz::kernel_array<float> out) {
  // Calling the light kernel keeps the arithmetic identical, so results can be compared with
  // run_chaotic's serial bits.
  chaotic(t, x, out);
}
// One heavy thread counts as 512 light ones when the launch size is held against the pool's
// threshold.
constexpr uint32_t kHeavyWeight = 512;
const rz::Kernel& kHeavyChaotic =
    rz::register_kernel<heavy_chaotic>("ruzu.test.parallel", "heavy_chaotic", {"x", "out"},
                                       {.race_free = true, .pool_weight = kHeavyWeight});
const rz::Kernel& kRunningSum =
    rz::register_kernel<running_sum>("ruzu.test.parallel", "running_sum", {"sum"});
const rz::Kernel& kHistogram =
    rz::register_kernel<histogram>("ruzu.test.parallel", "histogram", {"values", "bins"});
const rz::Kernel& kAppendDigit = rz::register_kernel<append_digit>(
    "ruzu.test.parallel", "append_digit", {"digits"}, {.race_free = true});
const rz::Kernel& kBarrierInRaceFree = rz::register_kernel<barrier_in_race_free>(
    "ruzu.test.parallel", "barrier_in_race_free", {"out"}, {.race_free = true});

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares bytes because == would reject NaN, which the map does produce. An input of 0.9491
  // with offset 0.096 starts at 1.045, turns negative on the first step (3.9 * 1.045 * -0.045 is
  // about -0.18), runs off to minus infinity and ends as NaN through std::sin.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::vector<float> inputs(int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  // 7919 shares no factor with 1000, so the inputs visit 1000 distinct values from 0.05 to 0.9491
  // before repeating. For i = 1 the remainder is 919 and the value 0.8771.
  for (int64_t i = 0; i < n; ++i)
    x[i] = 0.05f + 0.9f * static_cast<float>((i * 7919) % 1000) / 1000;
  return x;
}

// The chaotic map over n threads with `threads` pool threads.
std::vector<float> run_chaotic(int64_t n, int32_t threads) {
  const ScopedCpuThreads scope(threads);
  const auto x = rz::from_values<float>(inputs(n));
  // The fill of -1 marks elements that no thread wrote: a range the pool skipped would differ from
  // the serial result.
  const auto out = rz::full<float>({n}, -1.0f);
  rz::launch(kChaotic, n, {x, out});
  return out.numpy();
}

TEST(ParallelLaunch, DefaultIsTheMachinesCores) {
  EXPECT_EQ(rz::config::cpu_threads, rz::machine_cores());
  EXPECT_GE(rz::machine_cores(), 1);
}

TEST(ParallelLaunch, RaceFreeKernelsGiveTheSerialBitsAtEverySize) {
  // The pool needs at least two ranges of the minimum size, so the sizes below sit one under, on
  // and one over that limit. Zero and one cover the degenerate launches, and 1,000,003 is prime,
  // so none of the multi-thread splits comes out even.
  constexpr int64_t kAtThreshold = 2 * static_cast<int64_t>(rz::kMinThreadsPerCore);
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{1000}, kAtThreshold - 1, kAtThreshold,
                    kAtThreshold + 1, int64_t{1'000'003}}) {
    SCOPED_TRACE(n);
    const std::vector<float> serial = run_chaotic(n, 1);
    for (int32_t threads : {2, 3, 7, rz::machine_cores(), 64}) {
      // The counter runs on for the whole process, so just the difference around one launch means
      // anything. The serial run comes before this reading and cannot disturb it.
      const uint64_t before = rz::pooled_launches();
      EXPECT_TRUE(same_bits(run_chaotic(n, threads), serial)) << threads << " threads";
      // The pool is used from twice the threshold on (unless another launch holds it).
      EXPECT_EQ(rz::pooled_launches() - before, n >= kAtThreshold ? 1u : 0u) << threads;
    }
  }
}

TEST(ParallelLaunch, HeavyThreadsSplitSmallLaunchesWithTheSerialBits) {
  // Twice the threshold in light threads: the smallest heavy launch the pool takes.
  constexpr int64_t kAtThreshold = 2 * static_cast<int64_t>(rz::kMinThreadsPerCore) / kHeavyWeight;
  // The size one below the limit must stay serial although its threads are heavy; the limit itself
  // is a small fraction of what light threads need.
  for (int64_t n : {int64_t{1}, kAtThreshold - 1, kAtThreshold, int64_t{1024}, int64_t{5000}}) {
    SCOPED_TRACE(n);
    const std::vector<float> serial = run_chaotic(n, 1);
    for (int32_t threads : {2, 7, 64}) {
      const ScopedCpuThreads scope(threads);
      const auto x = rz::from_values<float>(inputs(n));
      const auto out = rz::full<float>({n}, -1.0f);
      const uint64_t before = rz::pooled_launches();
      rz::launch(kHeavyChaotic, n, {x, out});
      EXPECT_EQ(rz::pooled_launches() - before, n >= kAtThreshold ? 1u : 0u) << threads;
      EXPECT_TRUE(same_bits(out.numpy(), serial)) << threads << " threads";
    }
  }
}

TEST(ParallelLaunch, ZeroPoolWeightIsRefused) {
  // The weight is checked at registration, so a kernel with weight zero never gets as far as a
  // launch.
  EXPECT_THROW(rz::register_kernel<heavy_chaotic>("ruzu.test.parallel", "weightless", {"x", "out"},
                                                  {.race_free = true, .pool_weight = 0}),
               rz::InvalidValue);
}

TEST(ParallelLaunch, OneThreadRunsOnTheCallingThread) {
  const uint64_t before = rz::pooled_launches();
  // Size is not what keeps these off the pool: the grid test below gets 77,357 work items pooled
  // with six threads. The thread count alone decides here.
  run_chaotic(500'000, 1);
  run_chaotic(500'000, 0);  // nonsense counts as one
  EXPECT_EQ(rz::pooled_launches(), before);
}

TEST(ParallelLaunch, MultiDimensionalAndFoldedGridsKeepTheirCoordinates) {
  // 2-D coordinates over an extent that splits mid-row.
  const ScopedCpuThreads scope(6);
  // 257 * 301 = 77,357 work items over six threads is about 12,893 each, or 42.8 rows, so ranges
  // begin in the middle of a row and must work out their starting coordinate from the flat index.
  const int64_t rows = 257, cols = 301;
  const auto grid = rz::zeros<rz::vec2i>({rows, cols});
  const uint64_t before = rz::pooled_launches();
  rz::launch(kCoords, {rows, cols}, {grid});
  EXPECT_EQ(rz::pooled_launches() - before, 1u);
  const std::vector<rz::vec2i> coords = grid.numpy();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      // Row-major order: element (i, j) lies at i * cols + j, so (1, 0) is element 301. ASSERT
      // stops at the first wrong element instead of printing thousands.
      ASSERT_EQ(coords[i * cols + j], rz::vec2i(int32_t(i), int32_t(j)));
    }
  }
  // A 3-D kernel over a 4-D grid: the folded extent repeats each coordinate tuple.
  const rz::LaunchDim dim = {33, 41, 29, 3};
  // 117,711 work items, each with its own output element, though only 39,237 distinct coordinate
  // tuples exist.
  const int64_t n = 33 * 41 * 29 * 3;
  const auto serial = rz::zeros<rz::vec3i>({n});
  {
    // The inner guard covers this one launch; the pooled launch after the block is meant to run
    // under the outer setting of six threads.
    const ScopedCpuThreads one(1);
    rz::launch(kFlatCoords3, dim, {serial});
  }
  const auto pooled = rz::zeros<rz::vec3i>({n});
  rz::launch(kFlatCoords3, dim, {pooled});
  EXPECT_TRUE(same_bits(pooled.numpy(), serial.numpy()));
  // The last work item has index 117,710; divided by the folded extent 3 that is 39,236, the last
  // tuple of the 33 x 41 x 29 grid.
  EXPECT_EQ(pooled.numpy()[n - 1], rz::vec3i(32, 40, 28));
}

TEST(ParallelLaunch, FoldedWorkItemsOfOneCoordinateRunInOrderOnOneThread) {
  // Over (n, 3) the three work items of element i append their digits 0, 1, 2 in turn: 12.
  // Four threads: a range of 3n / 16 work items would end inside a group.
  const ScopedCpuThreads threads(4);
  // 300,003 work items over 16 ranges is 18,750.2 each. Rounded up to 18,751, the first range
  // would end one item past 6,250 whole groups, which is the split this size provokes.
  const int64_t n = 100'001;
  const auto digits = rz::zeros<int64_t>({n});
  const uint64_t before = rz::pooled_launches();
  rz::launch(kAppendDigit, {n, 3}, {digits});
  EXPECT_EQ(rz::pooled_launches() - before, 1u);
  EXPECT_EQ(digits.numpy(), std::vector<int64_t>(n, 12));
}

TEST(ParallelLaunch, BlocksStayWholeAcrossTheRanges) {
  const ScopedCpuBlocks blocks;
  const ScopedCpuThreads threads(5);
  // 100,001 = 2083 * 48 + 17, so the last block holds 17 lanes. Its threads must still report a
  // block size of 48, and the final element, 100,000, has lane 16.
  const int64_t n = 100'001;  // a partial last block
  const auto out = rz::zeros<rz::vec2i>({n});
  const uint64_t before = rz::pooled_launches();
  rz::launch(kLanes, n, {out}, {.block_dim = 48});
  EXPECT_EQ(rz::pooled_launches() - before, 1u);
  const std::vector<rz::vec2i> lanes = out.numpy();
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(lanes[i], rz::vec2i(int32_t(i % 48), 48)) << i;
}

TEST(ParallelLaunch, PrebuiltLaunchesUseThePool) {
  const int64_t n = 400'000;
  const std::vector<float> serial = run_chaotic(n, 1);
  const auto x = rz::from_values<float>(inputs(n));
  const auto out = rz::zeros<float>({n});
  // The command is built once and launched twice. The kernel computes out from x alone, so the
  // second run must leave the same bits, and the counter must rise once per launch.
  rz::Launch command(kChaotic, {n}, {x, out});
  const uint64_t before = rz::pooled_launches();
  command.launch();
  command.launch();
  EXPECT_EQ(rz::pooled_launches() - before, 2u);
  EXPECT_TRUE(same_bits(out.numpy(), serial));
}

TEST(ParallelLaunch, KernelsNotMarkedRaceFreeRunInLaunchOrder) {
  const int64_t n = 1'000'000;
  // Starting from ones, element i becomes its own 1 plus the finished sum before it, hence i + 1.
  // A range started early would add a neighbour that is still 1.
  const auto sum = rz::full<int64_t>({n}, 1);
  const uint64_t before = rz::pooled_launches();
  rz::launch(kRunningSum, n, {sum});
  EXPECT_EQ(rz::pooled_launches(), before);
  const std::vector<int64_t> values = sum.numpy();
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(values[i], i + 1) << i;
}

TEST(ParallelLaunch, LaunchesFromSeveralThreadsAtOnceAreAllRight) {
  const int64_t n = 200'000;
  const std::vector<float> serial = run_chaotic(n, 1);
  // Each launcher counts matches in its own int, and the vector is sized before the threads start,
  // so nothing moves under them. A vector<bool> would pack neighbours into shared bytes and make
  // these writes race.
  std::vector<int> right(6, 0);
  std::vector<std::thread> launchers;
  for (size_t k = 0; k < right.size(); ++k) {
    // k is captured by value because the loop changes it while earlier launchers are still
    // running.
    launchers.emplace_back([&, k] {
      const auto x = rz::from_values<float>(inputs(n));
      for (int round = 0; round < 5; ++round) {
        const auto out = rz::zeros<float>({n});
        rz::launch(kChaotic, n, {x, out});
        right[k] += same_bits(out.numpy(), serial) ? 1 : 0;
      }
    });
  }
  for (std::thread& t : launchers) t.join();
  // Results are checked but not the pooled count, since a launch that finds the pool held by
  // another may take the serial path.
  EXPECT_EQ(right, std::vector<int>(6, 5));
}

TEST(ParallelLaunch, AnErrorInAPoolThreadReachesTheLauncher) {
  const ScopedCpuBlocks blocks;
  const auto out = rz::zeros<float>({200'000});
  // The exception must cross from the thread that raised it to the caller of launch() with its
  // type and text intact.
  EXPECT_EQ(error_of<rz::RuntimeFailure>(
                [&] { rz::launch(kBarrierInRaceFree, 200'000, {out}, {.block_dim = 4}); }),
            "rz::tile_sync() in a kernel registered without block_sync");
  // The pool serves the next launch.
  EXPECT_TRUE(same_bits(run_chaotic(300'000, 4), run_chaotic(300'000, 1)));
}

TEST(ParallelLaunch, CapturedPooledLaunchIsOneLaunchAndReplaysOnThePool) {
  const int64_t n = 300'000;
  const std::vector<float> serial = run_chaotic(n, 1);
  const auto x = rz::from_values<float>(inputs(n));
  const auto out = rz::zeros<float>({n});
  rz::capture_begin(cpu());
  rz::launch(kChaotic, n, {x, out});
  const auto graph = rz::capture_end(cpu());
  // One recorded operation, however many ranges the launch is split into when it runs.
  EXPECT_EQ(rz_apic_get_operation_count(graph->cpu_state()), 1u);
  EXPECT_EQ(out.numpy(), std::vector<float>(n, 0.0f));  // recorded, not run
  // Read after the capture has ended, so the single step of the counter belongs to the replay.
  const uint64_t before = rz::pooled_launches();
  rz::capture_launch(*graph);
  EXPECT_EQ(rz::pooled_launches() - before, 1u);
  EXPECT_TRUE(same_bits(out.numpy(), serial));
}

TEST(Atomics, KernelAtomicsCountEveryThread) {
  const int64_t n = 1'000'003;
  std::vector<int32_t> values(n);
  std::vector<int32_t> expected(16, 0);
  for (int64_t i = 0; i < n; ++i) {
    // The product is formed in 64 bits and stays far below overflow; the shift binds tighter than
    // the mask. For i = 1, 2654435761 >> 7 is 20737779, masked to 28403, which falls in bin 3.
    // Masked values are not negative, so % gives a valid bin.
    values[i] = static_cast<int32_t>((i * 2654435761u) >> 7 & 0xffff);
    ++expected[values[i] % 16];
  }
  const auto bins = rz::zeros<int32_t>({16});
  const uint64_t before = rz::pooled_launches();
  rz::launch(kHistogram, n, {rz::from_values<int32_t>(values), bins});
  EXPECT_EQ(rz::pooled_launches(), before);  // atomics make a kernel not race-free
  EXPECT_EQ(bins.numpy(), expected);
}

TEST(Atomics, AreIndivisibleAcrossThreads) {
  int32_t count = 0;
  float total = 0.0f;
  rz::vec3f sums;
  int32_t lowest = std::numeric_limits<int32_t>::max();
  float highest = -1.0f;
  int32_t owner = -1;
  std::vector<int32_t> claimed(8, 0);
  std::vector<std::thread> threads;
  constexpr int kRounds = 50'000;
  for (int32_t k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      // The values passed to min and max run from 0 (k = 0, round 0) to 7 * 50,000 + 49,999 =
      // 399,999, each used once, so both final results are known whatever the interleaving.
      for (int round = 0; round < kRounds; ++round) {
        rz::atomic_add(&count, 1);
        rz::atomic_add(&total, 1.0f);
        rz::atomic_add(&sums, rz::vec3f(1.0f, 2.0f, -1.0f));
        rz::atomic_min(&lowest, k * kRounds + round);
        rz::atomic_max(&highest, static_cast<float>(k * kRounds + round));
      }
      // atomic_cas returns the value it found, so -1 means this thread made the swap. Exactly one
      // thread can see it; the others find the winner's number.
      if (rz::atomic_cas(&owner, -1, k) == -1) claimed[k] = 1;
    });
  }
  // Joining first makes the plain reads below well defined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, 8 * kRounds);
  EXPECT_EQ(total, 8.0f * kRounds);  // exact: every partial sum is an integer below 2^24
  EXPECT_EQ(sums, rz::vec3f(8.0f * kRounds, 16.0f * kRounds, -8.0f * kRounds));
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, 8.0f * kRounds - 1);
  EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 1), 1);
  EXPECT_EQ(claimed[owner], 1);
}

TEST(Atomics, ReturnThePreviousValueAndMaxIgnoresNaN) {
  const auto a = rz::from_values<float>({1.0f, 5.0f});
  // The view shares the array's memory, so the final numpy() shows what the atomics did. Element 0
  // goes 1, 3, 2.5. Element 1 stays 5 through NaN and 4, drops to 4 by min, becomes 9 by exchange
  // and keeps 9 because the compare value 1 does not match.
  const rz::kernel_array<float> k = a.ctype();
  EXPECT_EQ(rz::atomic_add(k, 0, 2.0f), 1.0f);
  EXPECT_EQ(rz::atomic_sub(k, 0, 0.5f), 3.0f);
  EXPECT_EQ(rz::atomic_max(k, 1, std::nanf("")), 5.0f);
  EXPECT_EQ(rz::atomic_max(k, 1, 4.0f), 5.0f);
  EXPECT_EQ(rz::atomic_min(k, 1, 4.0f), 5.0f);
  EXPECT_EQ(rz::atomic_exch(k, 1, 9.0f), 4.0f);
  EXPECT_EQ(rz::atomic_cas(k, 1, 1.0f, 7.0f), 9.0f);  // no match: unchanged
  EXPECT_EQ(a.numpy(), (std::vector<float>{2.5f, 9.0f}));
}

}  // namespace
