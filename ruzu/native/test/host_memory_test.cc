#include "ruzu/native/host_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/apic_state.h"
#include "recorded_scene.h"
#include "ruzu/native/alloc_tracker.h"
#include "ruzu/native/capture_state.h"

namespace {

using rz::test_scene::Recording;

TEST(HostMemoryTest, BlocksAreAlignedAndTracked) {
  rz_alloc_tracker_reset();
  rz_alloc_tracker_enable(1);
  void* block = rz_alloc_host(100, "(native:test)");
  void* pinned = rz_alloc_pinned(8, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  EXPECT_EQ(rz_alloc_tracker_get_live_count(), 2);
  rz_free_host(nullptr);
  rz_free_pinned(pinned);
  rz_free_host(block);
  EXPECT_EQ(rz_alloc_tracker_get_live_count(), 0);
  EXPECT_EQ(rz_alloc_tracker_get_current_bytes(), 0u);
  rz_free_host(rz_alloc_host(0, "zero"));
  rz_alloc_tracker_enable(0);
  rz_alloc_tracker_reset();
}

TEST(HostMemoryTest, CopyAndSetUseTheLowByte) {
  std::vector<uint8_t> src = {1, 2, 3, 4}, dst(4, 0);
  EXPECT_TRUE(rz_memcpy_h2h(dst.data(), src.data(), 4));
  EXPECT_EQ(dst, src);
  EXPECT_TRUE(rz_memset_host(dst.data(), 0x1AB, 3));
  EXPECT_EQ(dst, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 4}));
}

// Every fill path (aligned words, bytes, unaligned and odd sizes) gives the same bytes.
TEST(HostMemoryTest, TileRepeatsTheValueInEveryPath) {
  const uint8_t value_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  alignas(8) uint8_t aligned_value[16];
  std::memcpy(aligned_value, value_bytes, 16);
  for (uint64_t size : {1u, 2u, 3u, 4u, 8u}) {
    for (uint64_t dst_offset : {0u, 1u}) {
      alignas(8) uint8_t buffer[64] = {};
      const uint64_t count = 5;
      rz_memtile_host(buffer + dst_offset, aligned_value, size, count);
      for (uint64_t i = 0; i < size * count; ++i) {
        ASSERT_EQ(buffer[dst_offset + i], value_bytes[i % size]) << size << " " << dst_offset;
      }
      EXPECT_EQ(buffer[dst_offset + size * count], 0) << "wrote past the end";
    }
  }
  uint8_t untouched[4] = {9, 9, 9, 9};
  rz_memtile_host(untouched, aligned_value, 0, 4);
  rz_memtile_host(untouched, aligned_value, 4, 0);
  EXPECT_EQ(untouched[0], 9);
}

struct LaunchTrace {
  int forward_calls = 0;
  int backward_calls = 0;
  void* adj = nullptr;
};

void forward_kernel(void* /*bounds*/, void* args) {
  static_cast<LaunchTrace*>(args)->forward_calls++;
}

void backward_kernel(void* /*bounds*/, void* args, void* adj) {
  auto* trace = static_cast<LaunchTrace*>(args);
  trace->backward_calls++;
  trace->adj = adj;
}

TEST(CpuLaunchTest, PicksTheShapeByTheAdjointRecord) {
  LaunchTrace trace;
  int adj = 0;
  uint32_t bounds[4] = {1, 0, 1, 0};
  rz_cpu_launch_kernel(reinterpret_cast<void*>(&forward_kernel), bounds, &trace, nullptr, nullptr);
  rz_cpu_launch_kernel(reinterpret_cast<void*>(&backward_kernel), bounds, &trace, &adj, nullptr);
  rz_cpu_launch_kernel(nullptr, bounds, &trace, nullptr, nullptr);
  EXPECT_EQ(trace.forward_calls, 1);
  EXPECT_EQ(trace.backward_calls, 1);
  EXPECT_EQ(trace.adj, &adj);
}

TEST(HostMemoryCaptureTest, CopiesSetsAndTilesAreRecordedNotDone) {
  uint8_t a[8] = {1, 1, 1, 1, 1, 1, 1, 1}, b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  const uint32_t word = 0xDEADBEEF;
  Recording recording;
  EXPECT_TRUE(rz_memcpy_h2h(a, b, 0));
  EXPECT_EQ(rz_apic_get_operation_count(recording.state), 0u);
  EXPECT_TRUE(rz_memcpy_h2h(a, b, 8));
  EXPECT_EQ(recording.field<uint32_t>(0), 4u);
  EXPECT_EQ(recording.field<int32_t>(8), 1) << "the destination is resolved first";
  EXPECT_EQ(recording.field<int32_t>(12), 2);
  EXPECT_TRUE(rz_memset_host(a, 7, 8));
  rz_memtile_host(a, &word, 4, 2);
  rz_memtile_host(a, &word, 0, 2);
  rz_memtile_host(a, &word, 4, 0);
  rz_memtile_host(a, &word, 1ull << 40, 1ull << 40);  // size x count overflows: not recorded
  EXPECT_EQ(rz_apic_get_operation_count(recording.state), 3u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 2);
}

TEST(HostMemoryCaptureTest, LaunchesRecordExtentsNdimAndCount) {
  struct Case {
    int32_t ndim;
    int32_t recorded_ndim;
    uint32_t extents[4];
    uint64_t count;
  };
  const Case cases[] = {
      {3, 3, {2, 3, 4, 0}, 24}, {0, 1, {2, 0, 0, 0}, 2}, {7, 4, {2, 3, 4, 5}, 120}};
  for (const Case& c : cases) {
    // The count follows the extents at the next 8-byte boundary.
    alignas(8) uint8_t bounds[24] = {};
    std::memcpy(bounds, c.extents, sizeof(uint32_t) * c.recorded_ndim);
    std::memcpy(bounds + (c.recorded_ndim <= 2 ? 8 : 16), &c.count, sizeof(c.count));
    APICLaunchInfo info = {};
    info.kernel_key = "k";
    info.module_hash = "m";
    info.forward = 1;
    info.ndim = c.ndim;
    LaunchTrace trace;
    Recording recording;
    rz_cpu_launch_kernel(reinterpret_cast<void*>(&forward_kernel), bounds, &trace, nullptr, &info);
    EXPECT_EQ(trace.forward_calls, 0);
    ASSERT_EQ(rz_apic_get_operation_count(recording.state), 1u);
    EXPECT_EQ(recording.field<uint32_t>(0), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recording.field<uint32_t>(8 + 4 * i), c.extents[i]);
    EXPECT_EQ(recording.field<int32_t>(24), c.recorded_ndim);
    EXPECT_EQ(recording.field<uint64_t>(28), c.count);
    EXPECT_EQ(recording.field<uint8_t>(61), 1);
  }
}

TEST(HostMemoryCaptureTest, LaunchWithoutInfoIsRefused) {
  LaunchTrace trace;
  Recording recording;
  testing::internal::CaptureStderr();
  rz_cpu_launch_kernel(reinterpret_cast<void*>(&forward_kernel), nullptr, &trace, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: kernel launch during capture without APICLaunchInfo\n");
  EXPECT_EQ(trace.forward_calls, 0);
  EXPECT_EQ(rz_apic_get_operation_count(recording.state), 0u);
}

}  // namespace
