/*
 * Replays captures on the CPU and checks the memory they change and the errors they report. A test
 * opens a Capture, adds records directly or through host functions that record instead of running
 * while a capture is active, registers any kernels it needs, and then replays. The records run in
 * order on the addresses seen at capture time, so the arrays must stay in place until then. Test
 * kernels are plain function pointers and pass what they saw back through globals, which the tests
 * share and must reset where old values could mislead.
 */
#include "ruzu/native/cpu_replay.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/apic_state.h"
#include "recorded_scene.h"
#include "ruzu/native/block_runtime.h"
#include "ruzu/native/bsr_topology.h"
#include "ruzu/native/error.h"
#include "ruzu/native/hash_grid.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/reductions.h"
#include "ruzu/native/scan_sort.h"

namespace {

using rz::test_scene::param;

// A capture recorded by `record`, replayed in process; stderr of the replay is kept.
struct Replay {
  bool ok = false;
  std::string messages;
};

// Recording starts in the constructor and the state is destroyed with the object. Nested captures
// are refused, so two of these must not record at the same time. Anything that has to run at once,
// not be recorded, belongs before the object is created.
class Capture {
 public:
  Capture() { rz_apic_begin_recording(state_, 1); }
  ~Capture() { rz_apic_destroy_state(state_); }
  APICState* state() { return state_; }
  rz::APICRegionRef ref(const void* address, uint64_t bytes) {
    return rz::apic_resolve_host_ptr(state_, address, bytes);
  }
  // Recording ends first, because while it is active the host functions append records in place of
  // doing their work. The result is taken before the captured text is fetched, so the text covers
  // the whole replay.
  Replay replay() {
    // A test may have ended the recording itself already.
    if (state_->recording) rz_apic_end_recording(state_);
    testing::internal::CaptureStderr();
    const bool ok = rz_apic_cpu_replay_state(state_);
    return {ok, testing::internal::GetCapturedStderr()};
  }

 private:
  // Initialized before the constructor body runs, which needs it to begin recording.
  APICState* state_ = rz_apic_create_state();
};

// A record of an unsupported type is skipped, not treated as a failure: the message appears,
// replay still succeeds, and the memset behind it runs.
TEST(CpuReplay, UnsupportedRecordIsReportedAndTheStreamGoesOn) {
  uint8_t bytes[8] = {};
  Capture capture;
  rz::apic_record_memset(capture.state(), capture.ref(bytes, 4), 4, 1);
  // Built by hand as a minimal 32-byte record: the type goes in byte 0 and the record size in byte
  // 4. The size has to be right, since it leads the reader to the next record.
  std::vector<uint8_t> h2d(32, 0);
  h2d[0] = APIC_OP_MEMCPY_H2D;
  h2d[4] = 32;
  capture.state()->ops.insert(capture.state()->ops.end(), h2d.begin(), h2d.end());
  // Records appended by hand are not counted by the recorder, so the count is raised here.
  ++capture.state()->op_count;
  rz::apic_record_memset(capture.state(), capture.ref(bytes + 4, 4), 4, 2);
  const Replay replay = capture.replay();
  EXPECT_TRUE(replay.ok);
  EXPECT_EQ(replay.messages, "Ruzu APIC error: unsupported CPU replay op type 2\n");
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(bytes[7], 2);
}

// Both regions are 16 bytes long. A copy of 16 ends exactly at their end and is allowed; 17 would
// need one byte more, so the replay fails with an error.
TEST(CpuReplay, CopyMayEndAtItsRegionsEndButNotBeyond) {
  uint8_t source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t target[16] = {};
  for (uint64_t bytes : {16, 17}) {
    Capture capture;
    const rz::APICRegionRef dst = capture.ref(target, 16);
    const rz::APICRegionRef src = capture.ref(source, 16);
    rz::apic_record_memcpy_d2d(capture.state(), dst, src, bytes);
    const Replay replay = capture.replay();
    EXPECT_EQ(replay.ok, bytes == 16);
    EXPECT_EQ(
        replay.messages,
        bytes == 16 ? "" : "Ruzu APIC error: memcpy pointer resolution failed at operation 0\n");
  }
  // Written by the first pass, since target lives outside the loop.
  EXPECT_EQ(target[15], 16);
}

// The first memset in the branch takes effect and is not undone when the second one fails. The
// failure passes through the conditional and ends the outer stream too, so the memset into after
// never runs.
TEST(CpuReplay, FailureInsideABranchStopsTheOuterStream) {
  int32_t condition = 1;
  uint8_t small[4] = {};
  uint8_t after[4] = {};
  Capture capture;
  APICBranchStart* start = rz_apic_begin_branch(capture.state());
  rz::apic_record_memset(capture.state(), capture.ref(small, 4), 4, 7);
  rz::apic_record_memset(capture.state(), capture.ref(small, 4), 5, 7);  // one byte too many
  APICBranchBody* body = rz_apic_end_branch(capture.state(), start);
  const rz::APICRegionRef cond = capture.ref(&condition, 4);
  rz_apic_record_conditional(capture.state(), APIC_OP_IF, cond.region, cond.offset, body, nullptr);
  rz::apic_record_memset(capture.state(), capture.ref(after, 4), 4, 9);
  const Replay replay = capture.replay();
  EXPECT_FALSE(replay.ok);
  // Operation 1 is counted inside the branch, where the failing memset is the second record; the
  // conditional holding it is operation 0 of the outer stream.
  EXPECT_EQ(replay.messages, "Ruzu APIC error: memset pointer resolution failed at operation 1\n");
  EXPECT_EQ(small[0], 7);
  EXPECT_EQ(after[0], 0);
}

TEST(CpuReplay, IfWithFalseConditionAndNoElseDoesNothing) {
  int32_t condition = 0;
  uint8_t bytes[4] = {};
  Capture capture;
  APICBranchStart* start = rz_apic_begin_branch(capture.state());
  rz::apic_record_memset(capture.state(), capture.ref(bytes, 4), 4, 7);
  APICBranchBody* body = rz_apic_end_branch(capture.state(), start);
  const rz::APICRegionRef cond = capture.ref(&condition, 4);
  // The null last argument means there is no else branch, so a false condition leaves nothing to
  // run.
  rz_apic_record_conditional(capture.state(), APIC_OP_IF, cond.region, cond.offset, body, nullptr);
  const Replay replay = capture.replay();
  EXPECT_TRUE(replay.ok);
  EXPECT_EQ(bytes[0], 0);
}

int32_t g_body_runs = 0;
void count_run(void*, void*) { ++g_body_runs; }

// The kernel never changes the condition, so the loop can end only at the guard. The body runs
// exactly 16777216 times, which is 2 to the power of 24, before the replay fails.
TEST(CpuReplay, WhileThatNeverEndsStopsAtItsGuard) {
  int32_t condition = 1;
  Capture capture;
  APICBranchStart* start = rz_apic_begin_branch(capture.state());
  rz::test_scene::record_launch(capture.state(), "count", "", 1, 1, {}, {}, {});
  APICBranchBody* body = rz_apic_end_branch(capture.state(), start);
  const rz::APICRegionRef cond = capture.ref(&condition, 4);
  rz_apic_record_conditional(capture.state(), APIC_OP_WHILE, cond.region, cond.offset, body,
                             nullptr);
  rz_apic_register_cpu_kernel(capture.state(), "count", "", reinterpret_cast<void*>(&count_run),
                              nullptr);
  g_body_runs = 0;
  const Replay replay = capture.replay();
  EXPECT_FALSE(replay.ok);
  EXPECT_EQ(replay.messages,
            "Ruzu APIC error: APIC_OP_WHILE exceeded guard limit at operation 0\n");
  EXPECT_EQ(g_body_runs, 16777216);
}

uint8_t g_bounds[32];
// Copies the raw bounds so that the test can check the layout byte by byte.
void keep_bounds(void* bounds, void*) { std::memcpy(g_bounds, bounds, sizeof g_bounds); }

template <typename T>
T bounds_field(size_t offset) {
  T value;
  // Copying the bytes allows a read at any offset, whatever the alignment of T.
  std::memcpy(&value, g_bounds + offset, sizeof value);
  return value;
}

// The bounds hold the extents, then the thread count at the next multiple of 8, then the block
// dimension. One or two extents put the count at byte 8, three or four at byte 16. The block
// dimension is the count divided by the product of the extents: 640 / 10 = 64, and 3840 / 120 =
// 32. With an extent of 0 the product is 0 and the block dimension stays 1.
TEST(CpuReplay, LaunchBoundsCarryExtentsCountAndBlockDimension) {
  const struct {
    int32_t ndim;
    uint32_t extents[4];
    uint64_t threads;
    size_t count_at;
    uint64_t block_dim;
  } cases[] = {
      {1, {10}, 10, 8, 1},       {1, {10}, 640, 8, 64},
      {0, {10, 3}, 640, 8, 64},  // a record saying 0 dimensions is launched as one-dimensional
      {3, {2, 3, 4}, 24, 16, 1}, {4, {2, 3, 4, 5}, 120 * 32, 16, 32},
      {2, {0, 5}, 7, 8, 1},
  };
  for (const auto& c : cases) {
    Capture capture;
    rz::APICKernelLaunchRecord launch;
    launch.kernel_key = "bounds";
    launch.extents = c.extents;
    // The recorder gets 2 dimensions for the zero case so that both extents are stored. The count
    // in the record is overwritten below, and the result 640 / 10 = 64 shows that the second
    // extent, 3, is then ignored.
    launch.ndim = c.ndim > 0 ? c.ndim : 2;
    launch.thread_count = c.threads;
    rz::apic_record_kernel_launch(capture.state(), launch);
    // Byte 24 of the launch record holds the dimension count; this is the first record, so the
    // offset counts from the start of ops.
    std::memcpy(capture.state()->ops.data() + 24, &c.ndim, sizeof c.ndim);
    rz_apic_register_cpu_kernel(capture.state(), "bounds", nullptr,
                                reinterpret_cast<void*>(&keep_bounds), nullptr);
    // The fill differs from the expected values, so a kernel that was not called, or padding that
    // was left unset, shows up.
    std::memset(g_bounds, 0xFF, sizeof g_bounds);
    ASSERT_TRUE(capture.replay().ok);
    EXPECT_EQ(bounds_field<int32_t>(0), int32_t(c.extents[0])) << c.ndim;
    EXPECT_EQ(bounds_field<uint64_t>(c.count_at), c.threads) << c.ndim;
    EXPECT_EQ(bounds_field<uint64_t>(c.count_at + 8), c.block_dim) << c.ndim;
    if (c.ndim <= 1) {
      EXPECT_EQ(bounds_field<int32_t>(4), 0) << "padding";
    }
  }
}

// Mirrors the packed arguments of the relocation test: three slots of 8 bytes at offsets 0, 8 and
// 16, one for each kind of relocation.
struct Pair {
  const void* pointer;
  uint64_t handle;
  uint64_t null_slot;
};
Pair g_forward;
Pair g_adjoint;

void keep_forward(void*, void* args) { std::memcpy(&g_forward, args, sizeof g_forward); }
// An adjoint kernel receives the forward arguments as well as its own, so both are kept.
void keep_adjoint(void*, void* args, void* adj) {
  std::memcpy(&g_forward, args, sizeof g_forward);
  std::memcpy(&g_adjoint, adj, sizeof g_adjoint);
}

APICLaunchPtrLocation reloc(uint32_t slot, int32_t region, uint64_t value, uint8_t kind) {
  // Empty braces zero the members that are not set below.
  APICLaunchPtrLocation location{};
  location.slot_offset = slot;
  location.region = region;
  location.value = value;
  location.kind = kind;
  return location;
}

// Forward and adjoint arguments are both filled from the same blob and then patched by
// relocations. The last number of a parameter says how many relocations it takes, and they are
// used up in order: the first three belong to the forward parameter, the fourth to the adjoint
// one.
TEST(CpuReplay, ArgumentsArePackedWithRelocationsForwardAndAdjoint) {
  float data[4] = {};
  float grad[4] = {};
  Capture capture;
  const rz::APICRegionRef data_ref = capture.ref(data, 16);
  const rz::APICRegionRef grad_ref = capture.ref(grad, 16);
  const std::vector<APICLaunchParamRecord> params = {param(0, 24, 8, 3)};
  const std::vector<APICLaunchParamRecord> adjoint = {param(0, 24, 8, 1)};
  // A data pointer becomes the region's address plus its value in bytes, so 4 leads to data[1] and
  // 8 to grad[2]. A handle is written as it stands, and a null relocation clears its slot.
  const std::vector<APICLaunchPtrLocation> relocs = {
      reloc(0, data_ref.region, 4, APIC_RELOC_DATA_PTR), reloc(8, -1, 0xC0FFEE, APIC_RELOC_HANDLE),
      reloc(16, -1, 0, APIC_RELOC_NULL), reloc(0, grad_ref.region, 8, APIC_RELOC_DATA_PTR)};
  // A pattern that is neither zero nor one of the patched values tells slots that were relocated
  // from those that were not.
  std::vector<uint8_t> blob(24, 0xAB);
  rz::APICKernelLaunchRecord launch;
  launch.kernel_key = "k";
  launch.module_hash = "h";
  launch.forward = 0;
  launch.ndim = 1;
  launch.params = params.data();
  launch.params_count = 1;
  launch.adjoint_params = adjoint.data();
  launch.relocations = relocs.data();
  launch.relocation_count = 4;
  launch.value_data = blob.data();
  launch.value_size = 24;
  rz::apic_record_kernel_launch(capture.state(), launch);
  // Only the adjoint function is registered, which is enough because the launch was recorded with
  // forward set to 0.
  rz_apic_register_cpu_kernel(capture.state(), "k", "h", nullptr,
                              reinterpret_cast<void*>(&keep_adjoint));
  const Replay replay = capture.replay();
  ASSERT_TRUE(replay.ok) << replay.messages;
  EXPECT_EQ(g_forward.pointer, &data[1]);
  EXPECT_EQ(g_forward.handle, 0xC0FFEEu);
  EXPECT_EQ(g_forward.null_slot, 0u);
  EXPECT_EQ(g_adjoint.pointer, &grad[2]);
  EXPECT_EQ(g_adjoint.null_slot, 0xABABABABABABABABu);  // bytes of the blob, no relocation
}

// Registering a kernel with a null forward function counts as not having it. For an unresolved
// pointer the packer names the relocation first and the replay then names the operation, so two
// lines appear; a bad alignment gives only the second.
TEST(CpuReplay, LaunchFailuresNameTheirCause) {
  const struct {
    const char* name;
    void* forward;
    std::vector<APICLaunchPtrLocation> relocs;
    std::string messages;
  } cases[] = {
      {"null_forward",
       nullptr,
       {reloc(0, -1, 0, APIC_RELOC_NULL)},
       "Ruzu APIC error: CPU kernel not found: k\n"},
      {"unresolved_pointer",
       reinterpret_cast<void*>(&keep_forward),
       {reloc(0, 9, 5, APIC_RELOC_DATA_PTR)},
       "Ruzu APIC error: unresolved DATA_PTR relocation (region=9 offset=5) at param 0 reloc 0\n"
       "Ruzu APIC error: forward arg packing failed at operation 0\n"},
      {"alignment_not_a_power_of_two",
       reinterpret_cast<void*>(&keep_forward),
       {reloc(0, -1, 0, APIC_RELOC_NULL)},
       "Ruzu APIC error: forward arg packing failed at operation 0\n"},
  };
  for (const auto& c : cases) {
    Capture capture;
    std::vector<uint8_t> blob(8, 0);
    // The case name also picks the alignment, so renaming that case would quietly turn it into a
    // launch with a valid one.
    const uint32_t alignment = std::string(c.name) == "alignment_not_a_power_of_two" ? 3 : 8;
    rz::test_scene::record_launch(capture.state(), "k", "h", 1, 1, {param(0, 8, alignment, 1)},
                                  c.relocs, blob);
    rz_apic_register_cpu_kernel(capture.state(), "k", "h", c.forward, nullptr);
    const Replay replay = capture.replay();
    EXPECT_FALSE(replay.ok) << c.name;
    EXPECT_EQ(replay.messages, c.messages) << c.name;
  }
}

// Asks for one block of 1024 items. At 1 MiB of stack for each fiber that comes to about 1 GiB,
// far above the limit set in the test below.
void run_oversized_block(void*, void*) {
  rz_cpu_run_block(
      1024, 1024, [](void*, uint64_t, int32_t, uint64_t) {}, nullptr, 0, 0);
}

// Runs in a child process because the lowered address space limit would otherwise stay in force
// for the tests that follow. The child makes no gtest checks, as its results would not reach the
// parent; its exit code carries the answer.
TEST(CpuReplay, BlockRuntimeErrorOfAKernelBecomesTheErrorText) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Silences the printed message only; the error text can still be read through
    // rz_get_error_string.
    rz::set_error_output_enabled(false);
    Capture capture;
    rz::test_scene::record_launch(capture.state(), "block", "", 1, 1, {}, {}, {});
    rz_apic_register_cpu_kernel(capture.state(), "block", "",
                                reinterpret_cast<void*>(&run_oversized_block), nullptr);
    rz_apic_end_recording(capture.state());
    rlimit limit{};
    // Set as the last step before the replay, so that recording and registration are not held to
    // the 64 MiB.
    limit.rlim_cur = limit.rlim_max = 64 << 20;
    setrlimit(RLIMIT_AS, &limit);
    const bool ok = rz_apic_cpu_replay_state(capture.state());
    // Leaves without running the exit handlers and destructors copied from the parent process.
    _exit(!ok && std::string(rz_get_error_string()) ==
                      "Ruzu failed to allocate a reusable CPU block fiber with a 1 MiB usable stack"
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code has meaning only if the child ended by itself, so death by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CpuReplay, RecordedSortRunsAtReplay) {
  std::vector<int32_t> keys = {5, 3, 9, 1, 0, 0, 0, 0};
  std::vector<int32_t> values = {0, 1, 2, 3, 0, 0, 0, 0};
  Capture capture;
  // No state is passed: the call finds the active capture by itself and adds one record to it.
  rz_radix_sort_pairs_int_host(reinterpret_cast<uint64_t>(keys.data()),
                               reinterpret_cast<uint64_t>(values.data()), 4, 0, 32, 4);
  ASSERT_EQ(rz_apic_get_operation_count(capture.state()), 1u);
  EXPECT_EQ(keys[0], 5);  // recorded, not sorted
  ASSERT_TRUE(capture.replay().ok);
  // Only the first four entries take part in the sort and are compared. The values started as
  // positions, so they show where each key came from: 1 stood at 3, 3 at 1, 5 at 0 and 9 at 2.
  EXPECT_EQ(std::vector<int32_t>(keys.begin(), keys.begin() + 4),
            (std::vector<int32_t>{1, 3, 5, 9}));
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + 4),
            (std::vector<int32_t>{3, 1, 0, 2}));
}

}  // namespace

namespace {

TEST(CpuReplay, RecordedScanRunsAtReplay) {
  std::vector<int32_t> in = {1, 2, 3, 4};
  std::vector<int32_t> out(4, 0);
  Capture capture;
  rz_array_scan_int_host(reinterpret_cast<uint64_t>(in.data()),
                         reinterpret_cast<uint64_t>(out.data()), 4, 4, 4, 1, true);
  ASSERT_EQ(rz_apic_get_operation_count(capture.state()), 1u);
  EXPECT_EQ(out[3], 0);
  ASSERT_TRUE(capture.replay().ok);
  // Each sum includes its own element; an exclusive scan would give 0, 1, 3, 6.
  EXPECT_EQ(out, (std::vector<int32_t>{1, 3, 6, 10}));
}

}  // namespace

namespace {

TEST(CpuReplay, RecordedReductionsAndRunLengthEncodingRunAtReplay) {
  std::vector<float> a = {1, 2, 3, 4};
  std::vector<float> b = {2, 2, 2, 2};
  std::vector<float> sum(1, 0);
  std::vector<float> inner(1, 0);
  std::vector<int32_t> runs_in = {7, 7, 3, 3, 3, 9};
  // Sized for the worst case, in which no two neighbours are equal and each of the six inputs
  // forms its own run.
  std::vector<int32_t> run_values(6, 0);
  std::vector<int32_t> run_lengths(6, 0);
  int32_t run_count = 0;
  Capture capture;
  const auto at = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
  rz_array_sum_float_host(at(a.data()), at(sum.data()), 4, 4, 1);
  rz_array_inner_float_host(at(a.data()), at(b.data()), at(inner.data()), 4, 4, 4, 1);
  rz_runlength_encode_int_host(at(runs_in.data()), at(run_values.data()), at(run_lengths.data()),
                               at(&run_count), 6);
  // One record for each call, and the zero sum checked next shows that none of them has run yet.
  ASSERT_EQ(rz_apic_get_operation_count(capture.state()), 3u);
  EXPECT_EQ(sum[0], 0.0f);
  const Replay replay = capture.replay();
  ASSERT_TRUE(replay.ok) << replay.messages;
  EXPECT_EQ(sum[0], 10.0f);
  // 1*2 + 2*2 + 3*2 + 4*2 = 20.
  EXPECT_EQ(inner[0], 20.0f);
  ASSERT_EQ(run_count, 3);
  EXPECT_EQ(std::vector<int32_t>(run_values.begin(), run_values.begin() + 3),
            (std::vector<int32_t>{7, 3, 9}));
  EXPECT_EQ(std::vector<int32_t>(run_lengths.begin(), run_lengths.begin() + 3),
            (std::vector<int32_t>{2, 3, 1}));
}

}  // namespace

namespace {

TEST(CpuReplay, RecordedHashGridUpdateRunsAtReplay) {
  // Created before the capture, and kept until after the replay because the recorded update refers
  // to it.
  const uint64_t grid = rz_hash_grid_create_host(rz::kHashGridFloat, 8, 8, 8);
  // Three points given from the last to the first: a negative stride.
  std::vector<rz::vec3f> points = {{0.1f, 0.1f, 0.1f}, {1.1f, 0.1f, 0.1f}, {2.1f, 0.1f, 0.1f}};
  rz::array_t<rz::vec3f> view{};
  view.data = &points[2];
  view.shape[0] = 3;
  view.strides[0] = -12;
  view.ndim = 1;
  Capture capture;
  rz_hash_grid_update_host(grid, rz::kHashGridFloat, 1.0, &view, nullptr);
  ASSERT_EQ(rz_apic_get_operation_count(capture.state()), 1u);
  // The grid id is the address of its descriptor, so the same pointer shows the state before and
  // after the replay.
  const auto* descriptor = reinterpret_cast<const rz::HashGrid_t<float>*>(grid);
  EXPECT_EQ(descriptor->point_count, 0);
  const Replay replay = capture.replay();
  ASSERT_TRUE(replay.ok) << replay.messages;
  EXPECT_EQ(descriptor->point_count, 3);
  EXPECT_EQ(descriptor->cell_width, 1.0f);
  rz_hash_grid_destroy_host(grid, rz::kHashGridFloat);
}

}  // namespace

namespace {

// The same block-sparse build and transpose, once at once and once recorded and replayed.
struct SparseRun {
  // Entries 0 and 3 both name row 0, column 1, so the build has a duplicate to deal with.
  std::vector<int32_t> rows = {0, 2, 1, 0};
  std::vector<int32_t> cols = {1, 0, 2, 1};
  // Outputs start at -1, which is no valid offset or index, so slots that were not written can be
  // told apart.
  std::vector<int32_t> summed_offsets = std::vector<int32_t>(4, -1);
  std::vector<int32_t> summed_indices = std::vector<int32_t>(4, -1);
  std::vector<int32_t> offsets = std::vector<int32_t>(4, -1);
  std::vector<int32_t> columns = std::vector<int32_t>(4, -1);
  std::vector<int32_t> t_offsets = std::vector<int32_t>(4, -1);
  std::vector<int32_t> t_columns = std::vector<int32_t>(4, -1);
  std::vector<int32_t> blocks = std::vector<int32_t>(4, -1);

  static uint64_t at(std::vector<int32_t>& v) { return reinterpret_cast<uint64_t>(v.data()); }
  void issue() {
    rz_bsr_matrix_from_triplets_host(1, 4, 3, 3, 4, 0, at(rows), at(cols), 0, 0, false,
                                     at(summed_offsets), at(summed_indices), at(offsets), 0,
                                     at(columns));
    // Reads the offsets and columns that the call above produces, so at replay the two records
    // must run in this order.
    rz_bsr_transpose_host(3, 3, 4, at(offsets), 0, at(columns), at(t_offsets), 0, at(t_columns),
                          at(blocks), 0);
  }
};

TEST(CpuReplay, RecordedBlockSparseTopologyMatchesTheImmediateOne) {
  SparseRun now;
  // Has to run before the Capture exists; later on it would be recorded and leave nothing to
  // compare with.
  now.issue();
  SparseRun later;
  Capture capture;
  later.issue();
  ASSERT_EQ(rz_apic_get_operation_count(capture.state()), 2u);
  EXPECT_EQ(later.offsets[0], -1);
  const Replay replay = capture.replay();
  ASSERT_TRUE(replay.ok) << replay.messages;
  EXPECT_EQ(later.offsets, now.offsets);
  EXPECT_EQ(later.columns, now.columns);
  EXPECT_EQ(later.summed_offsets, now.summed_offsets);
  EXPECT_EQ(later.t_offsets, now.t_offsets);
  EXPECT_EQ(later.t_columns, now.t_columns);
  EXPECT_EQ(later.blocks, now.blocks);
}

}  // namespace

namespace {

TEST(CpuReplay, PaddedTransposeRestoresTheCapturedRowCapacities) {
  struct Padded {
    std::vector<int32_t> offsets = {0, 1, 3}, columns = {0, 0, 1};
    // Here the target offsets are input as well: they give row 0 one slot and row 1 two. Column 0
    // occurs in both source rows, so row 0 of the transpose has two entries for its single slot.
    std::vector<int32_t> t_offsets = {0, 1, 3}, t_counts = std::vector<int32_t>(2, 9);
    std::vector<int32_t> t_columns = std::vector<int32_t>(3, 9),
                         blocks = std::vector<int32_t>(3, 9);
    int32_t status = 0;
    void issue() {
      const auto at = [](auto& v) { return reinterpret_cast<uint64_t>(v.data()); };
      rz_bsr_transpose_host(2, 2, 3, at(offsets), 0, at(columns), at(t_offsets), at(t_counts),
                            at(t_columns), at(blocks), reinterpret_cast<uint64_t>(&status));
    }
  };
  Padded now;
  now.issue();
  Padded later;
  Capture capture;
  later.issue();
  // The list has the same length as the vector, which therefore reuses its storage, and the
  // address in the record stays valid.
  later.t_offsets = {5, 5, 5};  // overwritten after the capture; replay starts from the capacities
  const Replay replay = capture.replay();
  ASSERT_TRUE(replay.ok) << replay.messages;
  EXPECT_EQ(later.t_offsets, now.t_offsets);
  EXPECT_EQ(later.t_counts, now.t_counts);
  EXPECT_EQ(later.blocks, now.blocks);
  // Nothing here fixes the status value itself; the replay only has to report the same one as the
  // direct call.
  EXPECT_EQ(later.status, now.status);
}

}  // namespace
