/*
 * Checks that work launched between the begin and end of a capture is recorded instead of run, and
 * that launching the resulting graph replays it, on Metal and CPU devices. Recorded work refers to
 * the arrays themselves, so a replay starts from whatever they hold at that moment, and results
 * add up across replays unless the graph resets them. Conditions are likewise read at replay. One
 * capture can be open in the process at a time, so a test that left one open would make later
 * captures fail; refused calls are therefore followed by an explicit end where the capture
 * survives them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ruzu/native/error.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::metal;
using namespace rz::test;

TEST(Graph, CapturedLaunchesAndFillsRunOnlyWhenTheGraphLaunches) {
  const auto x = rz::from_values<float>({1, 2, 3}, &metal());
  auto y = rz::zeros<float>({3}, &metal());
  rz::capture_begin(metal());
  EXPECT_TRUE(metal().is_capturing());
  EXPECT_FALSE(cpu().is_capturing());
  // The fill is recorded along with the launches; run at once, it would show up as ones in the
  // check before the replay.
  y.fill_(1.0f);
  rz::launch(kSaxpy, 3, {2.0f, x, y}, {.device = &metal()});
  rz::launch(kSaxpy, 3, {1.0f, x, y}, {.device = &metal()});
  const std::shared_ptr<rz::Graph> graph = rz::capture_end(metal());
  EXPECT_FALSE(metal().is_capturing());
  EXPECT_EQ(y.numpy(), (std::vector<float>{0, 0, 0}));  // nothing ran yet
  rz::capture_launch(*graph);
  // Each element becomes 1 + 2x + x, so x = 1, 2, 3 gives 4, 7, 10.
  EXPECT_EQ(y.numpy(), (std::vector<float>{4, 7, 10}));
  rz::capture_launch(*graph);  // the fill starts every replay afresh
  EXPECT_EQ(y.numpy(), (std::vector<float>{4, 7, 10}));
}

TEST(Graph, ReplayReadsTheArraysCurrentContents) {
  auto x = rz::from_values<float>({1, 1}, &metal());
  auto y = rz::zeros<float>({2}, &metal());
  rz::capture_begin(metal());
  rz::launch(kSaxpy, 2, {1.0f, x, y}, {.device = &metal()});
  // The destination comes first: x takes y's new value, which makes the next replay add twice as
  // much.
  rz::copy(x, y);
  const auto graph = rz::capture_end(metal());
  for (int i = 0; i < 3; ++i) rz::capture_launch(*graph);
  // y: 1, then 2, then 4 (x follows y after each replay).
  EXPECT_EQ(y.numpy(), (std::vector<float>{4, 4}));
}

TEST(Graph, WhileNodeRepeatsItsBodyUntilTheConditionIsZero) {
  auto counter = rz::full<int32_t>({1}, 5, &metal());
  auto x = rz::full<float>({1}, 1.0f, &metal());
  auto y = rz::zeros<float>({1}, &metal());
  rz::capture_begin(metal());
  // The callback is called while capturing to record the body, and the counter still holds 5
  // afterwards. The body must lower the counter itself, or the replay would never finish.
  rz::capture_while(counter, [&] {
    rz::launch(kSaxpy, 1, {1.0f, x, y}, {.device = &metal()});
    rz::launch(kCountDown, 1, {counter}, {.device = &metal()});
  });
  const auto graph = rz::capture_end(metal());
  EXPECT_EQ(counter.numpy()[0], 5);
  rz::capture_launch(*graph);
  EXPECT_EQ(y.numpy()[0], 5.0f);
  EXPECT_EQ(counter.numpy()[0], 0);
  counter.fill_(2);
  rz::capture_launch(*graph);
  // Nothing resets y, so two more rounds add to the earlier five: 5 + 2 = 7.
  EXPECT_EQ(y.numpy()[0], 7.0f);
}

TEST(Graph, IfNodeTakesOneBranchPerReplayAndBranchesNest) {
  auto flag = rz::full<int32_t>({1}, 1, &metal());
  auto inner = rz::full<int32_t>({1}, 0, &metal());
  auto out = rz::zeros<float>({1}, &metal());
  rz::capture_begin(metal());
  rz::capture_if(
      flag,
      [&] {
        out.fill_(1.0f);
        // With no false branch, a zero `inner` leaves the 1 written just before; a nonzero one
        // overwrites it with 3.
        rz::capture_if(inner, [&] { out.fill_(3.0f); });
      },
      [&] { out.fill_(2.0f); });
  const auto graph = rz::capture_end(metal());
  // The last case sets `inner` although `flag` is 0: the nested condition belongs to the true
  // branch, so it must have no effect and the result is 2.
  const std::vector<std::tuple<int32_t, int32_t, float>> cases = {
      {1, 0, 1.0f}, {1, 1, 3.0f}, {0, 1, 2.0f}};
  for (const auto& [f, i, expected] : cases) {
    flag.fill_(f);
    inner.fill_(i);
    rz::capture_launch(*graph);
    EXPECT_EQ(out.numpy()[0], expected) << f << i;
  }
}

TEST(Graph, AGraphBranchIsReferencedByTheNode) {
  auto flag = rz::full<int32_t>({1}, 0, &metal());
  auto out = rz::zeros<float>({1}, &metal());
  rz::capture_begin(metal());
  out.fill_(5.0f);
  const std::shared_ptr<rz::Graph> branch = rz::capture_end(metal());
  // An empty CPU graph is enough here, since it serves only as a branch for the wrong device.
  rz::capture_begin(cpu());
  const std::shared_ptr<rz::Graph> cpu_graph = rz::capture_end(cpu());
  rz::capture_begin(metal());
  // The refusal must leave the capture open and usable, because the valid conditional below is
  // recorded into the same one.
  EXPECT_EQ(error_of<rz::WrongType>([&] { rz::capture_if(flag, cpu_graph); }),
            "Branch graphs must be Metal graphs");
  rz::capture_if(
      flag, [&] { out.fill_(1.0f); }, branch);
  const std::shared_ptr<rz::Graph> graph = rz::capture_end(metal());
  rz::capture_launch(*graph);
  EXPECT_EQ(out.numpy()[0], 5.0f);
  flag.fill_(1);
  rz::capture_launch(*graph);
  EXPECT_EQ(out.numpy()[0], 1.0f);
  // `out` holds 1 at this point, so reading 5 afterwards proves that the branch graph ran by
  // itself.
  rz::capture_launch(*branch);  // still its own graph
  EXPECT_EQ(out.numpy()[0], 5.0f);
}

TEST(Graph, BlockLaunchesReplayThroughTheBlockRuntime) {
  const auto x = rz::full<float>({8}, 1.0f, &metal());
  const auto scratch = rz::zeros<float>({8}, &metal());
  const auto sums = rz::zeros<float>({2}, &metal());
  rz::capture_begin(metal());
  rz::launch(kBlockSum, 8, {x, scratch, sums}, {.device = &metal(), .block_dim = 4});
  const auto graph = rz::capture_end(metal());
  rz::capture_launch(*graph);
  // Each lane doubles its 1 to 2, and lane 0 adds up the four lanes of its block: 8 for each of
  // the two blocks.
  EXPECT_EQ(sums.numpy(), (std::vector<float>{8, 8}));
}

TEST(Graph, CaptureRefusals) {
  // No capture is open yet, and ending one that does not exist gives this message on a Metal
  // device too.
  EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::capture_end(metal()); }),
            "Must be a CUDA device");
  EXPECT_EQ(error_of<rz::WrongType>([] { rz::capture_while(rz::zeros<float>({1}), [] {}); }),
            "Condition must be a Ruzu array of int32 with a single element");
  EXPECT_EQ(error_of<rz::NotSupported>([] { rz::capture_begin(metal(), true); }),
            "Saveable (APIC) graph capture is not supported on Metal devices yet");
  EXPECT_FALSE(metal().is_capturing());  // the refused begin left nothing open
  rz::capture_begin(metal());
  // One capture slot for the process, whatever the device.
  for (const rz::Device* device : {&metal(), &cpu()}) {
    EXPECT_EQ(error_of<rz::RuntimeFailure>([&] { rz::capture_begin(*device); }),
              "Graph capture already in progress");
  }
  EXPECT_EQ(error_of<rz::RuntimeFailure>([] { rz::capture_pause(metal()); }),
            "Must be a CUDA device");
  // Opens a branch through the native call and leaves it open, which is the state that makes the
  // following end fail.
  ASSERT_EQ(rz_metal_capture_push(0), 0);
  EXPECT_EQ(error_text([] { rz::capture_end(metal()); }),
            "Metal graph capture failed: A branch capture is still open on Metal device 0");
  // The failed end left the native captures in place, so they are closed here from the inside out:
  // the branch is popped before the outer capture ends. Both calls return raw graphs that no
  // shared pointer owns, hence the explicit destroy.
  rz_metal_graph_destroy(0, rz_metal_capture_pop(0));
  rz_metal_graph_destroy(0, rz_metal_capture_end(0));
  // A null graph is reported through a nonzero return value, not an exception.
  EXPECT_EQ(rz_metal_graph_launch(0, nullptr), 1);
  rz::capture_begin(cpu());  // the failed end freed the slot
  rz::capture_end(cpu());
}

TEST(Graph, ConditionalsOutsideACaptureRunAtOnce) {
  for (const rz::Device* device : {&cpu(), &metal()}) {
    SCOPED_TRACE(device->alias());
    auto counter = rz::full<int32_t>({2}, 3, device);  // only element 0 counts
    int calls = 0;
    // With no capture open, the body is called again for every round and the condition is read in
    // between, so a counter of 3 gives three calls.
    rz::capture_while(counter, [&] {
      ++calls;
      rz::launch(kCountDown, 1, {counter}, {.device = device});
    });
    EXPECT_EQ(calls, 3);
    // The kernel lowers element 0 only; element 1 keeps its 3 and does not keep the loop going.
    EXPECT_EQ(counter.numpy(), (std::vector<int32_t>{0, 3}));
    rz::capture_while(counter, {});  // a false condition never looks at the body
    std::string taken;
    rz::capture_if(
        counter, [&] { taken = "true"; }, [&] { taken = "false"; });
    EXPECT_EQ(taken, "false");
    counter.fill_(7);
    // Element 0 is now 7: any nonzero value counts as true, not just 1.
    rz::capture_if(counter, [&] { taken = "true"; });
    EXPECT_EQ(taken, "true");
    // The counter is still 7, so the loop needs its body and the empty one is refused, unlike
    // above, where the condition was 0.
    EXPECT_EQ(error_of<rz::WrongType>([&] { rz::capture_while(counter, {}); }),
              "while_body must be a callable or a graph");
  }
}

TEST(Graph, HostCallsAreRecordedOnlyDuringCapture) {
  // Static, because the lambda below must convert to a plain function pointer and so cannot
  // capture a local.
  static uint64_t seen = 0;
  auto call = +[](uint64_t* words) { seen += words[0] + words[1]; };
  uint64_t words[2] = {3, 4};
  // A return of 0 means that nothing was recorded, and the function was not called either, as the
  // final sum shows.
  EXPECT_EQ(rz_metal_capture_host_call(0, reinterpret_cast<void*>(call), words, 2), 0);
  rz::capture_begin(metal());
  EXPECT_EQ(rz_metal_capture_host_call(0, reinterpret_cast<void*>(call), words, 2), 1);
  words[0] = 100;  // the graph keeps its own copy of the words
  const auto graph = rz::capture_end(metal());
  rz::capture_launch(*graph);
  rz::capture_launch(*graph);
  // Two replays add 3 + 4 each, giving 14. Had the graph kept the caller's pointer, the changed
  // word would make it 208.
  EXPECT_EQ(seen, 14u);
}

TEST(CpuGraph, RecordedLaunchesReplayAndTheSlotFrees) {
  const auto x = rz::from_values<float>({1, 2, 3});
  auto y = rz::zeros<float>({3});
  rz::capture_begin(cpu());
  EXPECT_TRUE(cpu().is_capturing());
  EXPECT_EQ(error_text([] { rz::capture_begin(cpu()); }), "Graph capture already in progress");
  y.fill_(1.0f);
  rz::launch(kSaxpy, 3, {2.0f, x, y});
  const auto graph = rz::capture_end(cpu());
  EXPECT_FALSE(graph->apic());
  EXPECT_EQ(y.numpy(), (std::vector<float>{0, 0, 0}));  // recorded, not run
  rz::capture_launch(*graph);
  // 1 + 2x for x = 1, 2, 3. The second replay gives the same values because the recorded fill runs
  // first again.
  EXPECT_EQ(y.numpy(), (std::vector<float>{3, 5, 7}));
  rz::capture_launch(*graph);
  EXPECT_EQ(y.numpy(), (std::vector<float>{3, 5, 7}));
  // The capture has already ended, so a second end is refused just as if none had been started.
  EXPECT_EQ(error_text([] { rz::capture_end(cpu()); }), "Must be a CUDA device");
  EXPECT_EQ(error_text([&] { graph->save(testing::TempDir() + "/unsaveable"); }),
            "Graph was not captured with apic=True. Pass apic=True to capture_begin() or "
            "ScopedCapture().");
}

TEST(CpuGraph, PausedCaptureRunsWorkAtOnceAndResumesIntoTheSameGraph) {
  const auto x = rz::from_values<float>({1, 1});
  auto y = rz::zeros<float>({2});
  rz::capture_begin(cpu(), true);
  rz::launch(kSaxpy, 2, {1.0f, x, y});
  std::shared_ptr<rz::Graph> paused = rz::capture_pause(cpu());
  EXPECT_TRUE(paused->recording_suspended());
  EXPECT_FALSE(rz::active_capture(cpu()).has_value());
  // Uses a factor of 10 so that this immediate launch can be told apart from the recorded factors
  // 1 and 2.
  rz::launch(kSaxpy, 2, {10.0f, x, y});  // runs now
  EXPECT_EQ(y.numpy(), (std::vector<float>{10, 10}));
  rz::capture_begin(cpu());  // a paused capture does not hold the slot
  rz::capture_end(cpu());
  // Resuming takes over the paused graph, so launches from here on are appended after the one
  // recorded before the pause.
  rz::capture_resume(std::move(paused));
  rz::launch(kSaxpy, 2, {2.0f, x, y});
  const auto graph = rz::capture_end(cpu());
  // The inner end is evaluated first and throws, as no capture is open any more, so the resume is
  // never reached.
  EXPECT_EQ(error_text([&] { rz::capture_resume(rz::capture_end(cpu())); }),
            "Must be a CUDA device");
  rz::capture_launch(*graph);
  // The 10 from the immediate launch is already in y; the replay adds 1 and 2 from the two
  // recorded launches, giving 13.
  EXPECT_EQ(y.numpy(), (std::vector<float>{13, 13}));
  rz::capture_begin(cpu());
  auto recording = rz::capture_end(cpu());
  // This graph was ended, not paused, and only a paused one can be resumed.
  EXPECT_EQ(error_text([&] { rz::capture_resume(std::move(recording)); }),
            "CPU graph capture is not paused");
}

TEST(CpuGraph, ConditionalsAreRecordedOnceAndChooseAtEveryReplay) {
  auto flag = rz::full<int32_t>({1}, 1);
  auto counter = rz::full<int32_t>({1}, 0);
  const auto one = rz::full<float>({1}, 1.0f);
  auto out = rz::zeros<float>({1});
  int calls = 0;
  rz::capture_begin(cpu());
  rz::capture_if(
      flag,
      [&] {
        ++calls;
        rz::launch(kSaxpy, 1, {1.0f, one, out});
      },
      [&] {
        ++calls;
        rz::launch(kSaxpy, 1, {100.0f, one, out});
      });
  // The counter is 0 during capture, yet the body is still called once, since a later replay may
  // find another value there.
  rz::capture_while(counter, [&] {
    ++calls;
    rz::launch(kSaxpy, 1, {10.0f, one, out});
    rz::launch(kCountDown, 1, {counter});
  });
  const auto graph = rz::capture_end(cpu());
  EXPECT_EQ(calls, 3);  // every branch recorded once, whatever the conditions hold
  EXPECT_EQ(out.numpy()[0], 0.0f);
  // `out` is not reset between cases, so the expected values build up: 0 + 1 = 1, then 1 + 100 =
  // 101, then 101 + 1 + 2 * 10 = 122.
  const std::vector<std::tuple<int32_t, int32_t, float>> cases = {
      {1, 0, 1.0f}, {0, 0, 101.0f}, {1, 2, 122.0f}};
  for (const auto& [f, loops, expected] : cases) {
    flag.fill_(f);
    counter.fill_(loops);
    rz::capture_launch(*graph);
    EXPECT_EQ(out.numpy()[0], expected) << f << " " << loops;
  }
}

TEST(CpuGraph, FailingBranchLeavesNothingRecorded) {
  auto flag = rz::full<int32_t>({1}, 1);
  auto out = rz::zeros<float>({1});
  const auto one = rz::full<float>({1}, 1.0f);
  rz::capture_begin(cpu());
  EXPECT_EQ(error_text([&] {
              rz::capture_if(flag, [&] {
                rz::launch(kSaxpy, 1, {1.0f, one, out});
                // Thrown after the launch was recorded, so the check shows that work already in
                // the branch is dropped along with it.
                throw rz::InvalidValue("branch failed");
              });
            }),
            "branch failed");
  // The exception passes through the conditional but leaves the outer capture open, so it still
  // has to be ended; its replay must not touch `out`.
  const auto graph = rz::capture_end(cpu());
  rz::capture_launch(*graph);
  EXPECT_EQ(out.numpy()[0], 0.0f);
}

TEST(CpuGraph, BackwardLaunchesReplayWithTheirAdjoints) {
  const auto x = rz::from_values<float>({1, 2});
  const auto y = rz::zeros<float>({2});
  auto adj_x = rz::zeros<float>({2});
  const auto adj_y = rz::from_values<float>({1, 2});
  rz::capture_begin(cpu());
  // The adjoint inputs line up with the forward inputs, so the scalar factor needs a placeholder
  // of 0 in first place.
  rz::launch(kSaxpy, 2, {3.0f, x, y}, {.adjoint = true, .adj_inputs = {0.0f, adj_x, adj_y}});
  const auto graph = rz::capture_end(cpu());
  rz::capture_launch(*graph);
  rz::capture_launch(*graph);
  // Each replay adds 3 * adj_y, that is 3 and 6, to adj_x, which makes 6 and 12 after two.
  EXPECT_EQ(adj_x.numpy(), (std::vector<float>{6, 12}));
}

TEST(CpuGraph, ReplayedLaunchesKeepTheirFoldedDimensions) {
  // A 3-D kernel over a 4-D grid: the replay rebuilds the bounds with the folded extent.
  const auto direct = rz::full<rz::vec3i>({8}, rz::vec3i(-1, -1, -1));
  rz::launch(kFlatCoords3, {1, 2, 2, 2}, {direct});
  const auto replayed = rz::full<rz::vec3i>({8}, rz::vec3i(-1, -1, -1));
  rz::capture_begin(cpu());
  rz::launch(kFlatCoords3, {1, 2, 2, 2}, {replayed});
  const auto graph = rz::capture_end(cpu());
  rz::capture_launch(*graph);
  EXPECT_EQ(replayed.numpy(), direct.numpy());
  // Item 7 of the 1 x 2 x 2 x 2 grid sits at (0, 1, 1, 1), and the kernel sees the first three
  // coordinates.
  EXPECT_EQ(replayed.numpy()[7], rz::vec3i(0, 1, 1));
}

TEST(CpuGraph, BlockLaunchesAreNotRecorded) {
  const auto x = rz::zeros<float>({4});
  rz::capture_begin(cpu());
  EXPECT_EQ(error_text([&] {
              const ScopedCpuBlocks blocks;
              rz::launch(kBlockSum, 4, {x, x, x}, {.block_dim = 4});
            }),
            "Error launching kernel 'block_sum': block launches cannot be recorded into a CPU "
            "graph capture");
  // The refused launch does not close the capture, so it is ended here to free the slot for later
  // tests.
  rz::capture_end(cpu());
}

TEST(MetalLibraries, KernelNamesResolveToRegisteredEntries) {
  void* library = rz_metal_load_library(0, rz::metal_library_path("ruzu.test").c_str());
  ASSERT_NE(library, nullptr);
  // A lookup name is the kernel's name followed by the device and the direction.
  EXPECT_NE(rz_metal_get_kernel(library, "saxpy_metal_forward"), nullptr);
  EXPECT_NE(rz_metal_get_kernel(library, "saxpy_metal_backward"), nullptr);
  // `integrate` is registered without an adjoint, so it has no backward entry, whereas `saxpy` has
  // one.
  EXPECT_EQ(rz_metal_get_kernel(library, "integrate_metal_backward"), nullptr);
  EXPECT_EQ(rz_metal_get_kernel(library, "saxpy_cpu_forward"), nullptr);
  EXPECT_EQ(rz_metal_get_kernel(library, "missing_metal_forward"), nullptr);
  rz_metal_unload_library(library);
  EXPECT_EQ(rz_metal_load_library(0, "ruzu.test.so"), nullptr);
  EXPECT_STREQ(rz_get_error_string(), "Not a Metal library: ruzu.test.so");
}

}  // namespace
