/*
 * Tests how a capture tracks memory and encodes operations, without running any of them. Host
 * pointers are resolved to a region number and an offset, and the record functions append binary
 * records holding such references to the state's ops buffer. The tests read fields back at fixed
 * byte offsets, so a change of the record layout must be matched here. Records made inside a
 * branch leave the stream when the branch ends and come back embedded in a conditional. One test
 * also saves and reloads a graph to check registrations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/apic_state.h"
#include "recorded_scene.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/operation_recording.h"

namespace {

using StateGuard = rz::test_scene::Recording;

// Two overlapping ranges, bytes 0 to 16 and 8 to 24, must share one region that grows to 24 bytes.
// Bytes already captured keep their first snapshot, and only the new tail is read at the second
// call.
TEST(CaptureState, RegionsGrowToCoverLaterRangesAndSnapshotEachPartOnce) {
  std::vector<uint8_t> memory(32, 0xAA);
  StateGuard guard;
  const rz::APICRegionRef first = rz::apic_resolve_host_ptr(guard.state, memory.data(), 16);
  std::fill(memory.begin(), memory.end(), 0xBB);
  const rz::APICRegionRef second = rz::apic_resolve_host_ptr(guard.state, memory.data() + 8, 16);
  EXPECT_EQ(first.region, 1);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(second.region, 1);
  EXPECT_EQ(second.offset, 8u);
  EXPECT_EQ(guard.state->pointer_table[1].size, 24u);
  // The first 16 bytes were captured before the second fill and stay 0xAA; bytes 16 to 24 joined
  // after it and hold 0xBB.
  std::vector<uint8_t> expected(16, 0xAA);
  expected.resize(24, 0xBB);
  EXPECT_EQ(guard.state->region_infos[1].data, expected);

  int32_t other = 0;
  // A zero-length range still gets a region of its own, counted as one byte.
  const rz::APICRegionRef empty = rz::apic_resolve_live_ptr(guard.state, &other, 0);
  EXPECT_EQ(empty.region, 2);
  EXPECT_EQ(guard.state->pointer_table[2].size, 1u);
  EXPECT_EQ(guard.state->region_infos.count(2), 0u);  // no snapshot for live memory
  // Without a state there is no table to add to, and region -1 marks the reference as unresolved.
  EXPECT_EQ(rz::apic_resolve_host_ptr(nullptr, &other, 4).region, -1);
}

TEST(CaptureState, NestedBeginIsRefusedAndEndAlwaysClears) {
  APICState* outer = rz_apic_create_state();
  APICState* inner = rz_apic_create_state();
  rz_apic_begin_recording(outer, 1);
  testing::internal::CaptureStderr();
  rz_apic_begin_recording(inner, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: nested APIC capture is not supported\n");
  EXPECT_EQ(rz_apic_get_recording_state(), outer);
  EXPECT_FALSE(inner->recording);
  // Ending clears the current capture even through a state that never became it: outer is the one
  // recording here, yet inner ends it.
  rz_apic_end_recording(inner);
  EXPECT_EQ(rz_apic_get_recording_state(), nullptr);

  rz_apic_begin_recording(inner, 0);  // alongside a GPU capture
  EXPECT_EQ(rz_apic_get_recording_state(), nullptr);
  EXPECT_EQ(rz_apic_get_cuda_recording_state(), inner);
  rz_apic_end_recording(inner);
  rz_apic_destroy_state(outer);
  rz_apic_destroy_state(inner);
}

// The scene already holds m1 and scale, so the first two calls below try to replace them and must
// change nothing. Going through a saved file checks what a loaded graph reports, not just the
// state in memory.
TEST(CaptureState, FirstRegistrationOfAModuleOrKernelWins) {
  rz::test_scene::Scene scene;
  rz_apic_register_module(scene.state, "m1", "other", "other.o", 0);
  rz_apic_register_kernel(scene.state, "scale", "m1", "other_forward", "", 0, 0, 0);
  // The null module hash and the null backward name read back as empty strings. With no module
  // behind this kernel, its binary filename is null instead.
  rz_apic_register_kernel(scene.state, "plain", nullptr, "plain_forward", nullptr, 1, 2, 3);
  rz_apic_register_module(scene.state, nullptr, "ignored", "x.o", 0);
  const std::string path = rz::test_scene::temp_path("registrations.rzg");
  ASSERT_TRUE(rz_apic_state_save(scene.state, path.c_str(), 0));
  APICGraph* graph = rz_apic_load_graph(nullptr, path.c_str(), 1);
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(rz_apic_get_num_kernels(graph), 3);
  EXPECT_STREQ(rz_apic_get_kernel_forward_name(graph, 0), "scale_cpu_forward");
  EXPECT_STREQ(rz_apic_get_kernel_module_binary_filename(graph, 0), "scene.o");
  EXPECT_STREQ(rz_apic_get_kernel_key(graph, 2), "plain");
  EXPECT_STREQ(rz_apic_get_kernel_module_hash(graph, 2), "");
  EXPECT_STREQ(rz_apic_get_kernel_backward_name(graph, 2), "");
  EXPECT_EQ(rz_apic_get_kernel_module_binary_filename(graph, 2), nullptr);
  rz_apic_destroy_graph(graph);
}

TEST(OperationRecording, LaunchRecordsCarryTheirVariableParts) {
  const std::vector<APICLaunchParamRecord> params = {rz::test_scene::param(0, 8, 8, 1),
                                                     rz::test_scene::param(8, 0, 4, 0)};
  const APICLaunchPtrLocation reloc = rz::test_scene::data_ptr({1, 0});
  const uint8_t blob[8] = {};
  const uint32_t extents[3] = {2, 3, 4};
  // The sizes are whole records. A bare launch takes 80 bytes; key and hash add 2, two parameters
  // 32, one relocation 24 and the blob 8, which makes 146. Two adjoint parameters add another 32
  // and give 178.
  const struct {
    const char* name;
    const char* key;
    const char* hash;
    int32_t forward;
    bool with_params;
    int32_t ndim;
    uint32_t size;
    int32_t recorded_ndim;
  } cases[] = {
      {"bare", nullptr, nullptr, 1, false, 3, 80, 3},
      {"backward", "k", "h", 0, true, 1, 178, 1},
      {"forward_ignores_adjoint", "k", "h", 1, true, 7, 146, 7},
  };
  for (const auto& c : cases) {
    StateGuard guard;
    rz::APICKernelLaunchRecord launch;
    launch.kernel_key = c.key;
    launch.module_hash = c.hash;
    launch.forward = c.forward;
    launch.extents = extents;
    launch.ndim = c.ndim;
    launch.thread_count = 24;
    if (c.with_params) {
      launch.params = params.data();
      launch.params_count = 2;
      // Set for the forward case too, where the recorder must leave the adjoint parameters out.
      launch.adjoint_params = params.data();
      launch.relocations = &reloc;
      launch.relocation_count = 1;
      launch.value_data = blob;
      launch.value_size = sizeof blob;
    }
    rz::apic_record_kernel_launch(guard.state, launch);
    ASSERT_EQ(guard.state->ops.size(), c.size) << c.name;
    EXPECT_EQ(guard.field<uint32_t>(4), c.size) << c.name;
    EXPECT_EQ(guard.field<int32_t>(24), c.recorded_ndim) << c.name;
    // Bytes 16 to 20 hold the third extent. With one dimension it must be zero, although the array
    // passed in has a 4 there.
    EXPECT_EQ(guard.field<uint32_t>(8 + 8), c.ndim >= 3 ? 4u : 0u) << c.name;
    EXPECT_EQ(guard.field<uint64_t>(36), 24u) << c.name;
    EXPECT_EQ(guard.state->ops[60], c.forward) << c.name;
    EXPECT_EQ(guard.state->ops[61], 1) << c.name;
    // The length of the key, 1 for "k" or "h" style names and 0 for a null key.
    EXPECT_EQ(guard.field<uint16_t>(64), c.key ? 1 : 0) << c.name;
  }
}

TEST(OperationRecording, BranchesMoveTheirRecordsIntoTheConditional) {
  StateGuard guard;
  int32_t word = 0;
  const rz::APICRegionRef ref = rz::apic_resolve_host_ptr(guard.state, &word, 4);
  const uint8_t element[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  rz::apic_record_memtile(guard.state, ref, 12, element, 1);
  EXPECT_EQ(guard.state->ops.size(), 44u);

  APICBranchStart* start = rz_apic_begin_branch(guard.state);
  rz::apic_record_memset(guard.state, ref, 4, 1);
  APICBranchBody* a = rz_apic_end_branch(guard.state, start);
  start = rz_apic_begin_branch(guard.state);
  rz::apic_record_memset(guard.state, ref, 4, 2);
  APICBranchBody* b = rz_apic_end_branch(guard.state, start);
  // Both memsets have left the stream with their branches, so size and count are back to those of
  // the memtile alone.
  EXPECT_EQ(guard.state->ops.size(), 44u);
  EXPECT_EQ(guard.state->op_count, 1u);
  rz_apic_record_conditional(guard.state, APIC_OP_IF, ref.region, ref.offset, a, b);
  EXPECT_EQ(guard.state->op_count, 2u);
  // A conditional has 40 bytes of its own, as the empty one below shows, and each embedded memset
  // adds 32, so 40 + 32 + 32 = 104. The next two fields count the records in each branch, while
  // the conditional itself counts as one operation.
  EXPECT_EQ(guard.field<uint32_t>(44 + 4), 104u);
  EXPECT_EQ(guard.field<uint32_t>(44 + 28), 1u);
  EXPECT_EQ(guard.field<uint32_t>(44 + 36), 1u);

  start = rz_apic_begin_branch(guard.state);
  APICBranchBody* empty = rz_apic_end_branch(guard.state, start);
  rz_apic_record_conditional(guard.state, APIC_OP_IF, ref.region, ref.offset, empty, nullptr);
  EXPECT_EQ(guard.state->ops.size(), 44u + 104u + 40u);
}

// A start marks a place in one state's stream and means nothing in another, so the mismatch gives
// null and an error message.
TEST(OperationRecording, EndBranchRefusesAStartOfAnotherState) {
  StateGuard guard;
  APICState* other = rz_apic_create_state();
  APICBranchStart* start = rz_apic_begin_branch(other);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rz_apic_end_branch(guard.state, start), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: branch start/state mismatch\n");
  rz_apic_destroy_state(other);
}

// The pointer names the third point and the stride steps back 12 bytes, so the lowest address used
// is the start of the array. The region must begin there and span 3 * 12 = 36 bytes, with the
// given pointer at offset 2 * 12 = 24.
TEST(OperationRecording, HashGridWithNegativeStrideCoversFromTheLastPoint) {
  StateGuard guard;
  float points[9] = {};
  rz::apic_record_hash_grid_update(guard.state, 5, 1, 0.25, &points[6], 3, -12, nullptr, 0, 0);
  ASSERT_EQ(guard.state->ops.size(), 64u);
  const int32_t region = guard.field<int32_t>(24);
  EXPECT_EQ(guard.state->pointer_table[region].base, reinterpret_cast<uint64_t>(points));
  EXPECT_EQ(guard.state->pointer_table[region].size, 36u);
  EXPECT_EQ(guard.field<uint64_t>(32), 24u);
  EXPECT_EQ(guard.field<int32_t>(28), -1);  // no groups
  // The points are registered as live memory, so the capture keeps no copy of their values.
  EXPECT_EQ(guard.state->region_infos.count(region), 0u);
}

}  // namespace
