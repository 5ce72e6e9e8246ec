// A prebuilt launch allocates nothing once built, serially or on the worker pool. This program
// counts every allocation of the process through its own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace rz::test;

TEST(LaunchAllocation, PrebuiltLaunchesAllocateNothing) {
  for (int32_t threads : {1, 4}) {
    const ScopedCpuThreads scope(threads);
    for (int64_t n : {int64_t{100}, int64_t{300'000}}) {
      const auto x = rz::full<float>({n}, 1.0f);
      const auto y = rz::zeros<float>({n});
      rz::Launch command(kSaxpy, {n}, {2.0f, x, y});
      command.launch();  // the pool starts its workers at its first launch
      const uint64_t pooled = rz::pooled_launches();
      const long before = g_allocations.load();
      for (int i = 0; i < 50; ++i) command.launch();
      EXPECT_EQ(g_allocations.load() - before, 0) << threads << " threads, " << n;
      EXPECT_EQ(rz::pooled_launches() - pooled, threads > 1 && n > 100 ? 50u : 0u);
      EXPECT_EQ(y.numpy()[n - 1], 102.0f);
    }
  }
}

}  // namespace
