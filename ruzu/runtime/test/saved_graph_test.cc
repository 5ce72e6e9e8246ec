/*
 * Records one simulated period of kernel launches as a graph, saves it, and checks that replaying
 * the file gives the same bytes as running the period live. The replay happens once in a separate
 * probe process and once in this one, and each result is compared with a fresh Scene that starts
 * from the same values. Further tests cover saving over existing files, binding an array without
 * memory, and loading a graph whose kernel is not compiled into the program. Files go to the test
 * temp directory, so each test uses a file name of its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/replay_interface.h"
#include "ruzu/test/kernels.h"
#include "ruzu/test/test_support.h"

namespace {

using namespace rz::test;

// The arrays of one simulated period, with every buffer the period writes.
struct Scene {
  rz::array<float> x = rz::from_values<float>({1.5f, -2.25f, 3.0f, 0.1f, 7.0f, -0.3f});
  rz::array<float> y = rz::from_values<float>({0.2f, 0.4f, -0.6f, 1e-3f, 2.0f, 5.5f});
  rz::array<float> out = rz::zeros<float>({6});
  rz::array<rz::vec3f> points = rz::full<rz::vec3f>({4}, rz::vec3f(0.5f, -1.0f, 2.0f));
  // A nonzero flag selects the first branch when the period runs; the second branch still has to
  // be recorded.
  rz::array<int32_t> flag = rz::full<int32_t>({1}, 1);
  // Three rounds of the loop in the first period; the launches never set it back.
  rz::array<int32_t> counter = rz::full<int32_t>({1}, 3);

  // Several kernels, a conditional with both branches and a loop.
  void period() {
    rz::launch(kSaxpy, 6, {0.7f, x, y});
    rz::capture_if(
        flag,
        [&] {
          rz::launch(kScale, 6, {1.25f, y, out});
        },
        [&] {
          rz::launch(kScale, 6, {-3.0f, x, out});
        });
    rz::capture_while(counter, [&] {
      rz::launch(kSaxpy, 6, {0.1f, out, y});
      rz::launch(kShift, 4, {rz::vec3f(0.125f, 0.0f, -0.5f), points});
      // This launch changes the loop's condition; without it the loop would not end.
      rz::launch(kCountDown, 1, {counter});
    });
    rz::launch(kScale, 6, {0.5f, y, x});
  }

  // The order matters: the probe prints parameters in the order of its arguments, and a test below
  // expects "x" to be the first saved parameter.
  std::vector<std::pair<std::string, rz::array_base>> bindings() const {
    return {{"x", x},           {"y", y},       {"out", out},
            {"points", points}, {"flag", flag}, {"counter", counter}};
  }
};

// Two lowercase hex digits for each byte, the same form the probe prints, so both texts can be
// compared directly. The capacity is taken as a size in bytes.
std::string hex(const rz::array_base& a) {
  std::string text;
  // Two digits and the terminating zero.
  char byte[3];
  const auto* bytes = static_cast<const unsigned char*>(a.ptr());
  for (size_t i = 0; i < a.capacity(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

// The recorded Scene dies on return, so later tests depend on the saved files alone. The graph is
// saved under a path without extension, which yields "<path>.rzg" and the folder "<path>_modules".
std::string saved_period(const std::string& name) {
  Scene recorded;
  rz::capture_begin(cpu(), true);
  recorded.period();
  const auto graph = rz::capture_end(cpu());
  const std::string path = testing::TempDir() + "ruzu_saved_" + name;
  graph->save(path, recorded.bindings());
  EXPECT_TRUE(std::filesystem::is_directory(path + "_modules"));
  return path + ".rzg";
}

TEST(SavedGraph, ReplaysInAProgramWithoutInterpreterBitForBit) {
  const std::string file = saved_period("period");
  Scene live;
  live.period();
  live.period();  // the second period: the loop's counter is already 0
  std::string expected;
  // Two replay steps match the two live periods above.
  std::string command = std::string(RUZU_REPLAY_PROBE) + " replay " + file + " 2";
  for (const auto& [name, array] : live.bindings()) {
    expected += name + " " + hex(array) + "\n";
    command += " " + name + " " + std::to_string(array.capacity());
  }
  EXPECT_EQ(run_command(command), expected);
}

TEST(SavedGraph, LoadsBackInProcessWithItsParameters) {
  const std::string file = saved_period("loaded");
  // Removes the four characters of ".rzg", because loading adds the extension itself, as the error
  // text for the missing file below shows.
  const auto graph = rz::capture_load(file.substr(0, file.size() - 4), cpu());
  Scene live;
  live.period();
  // One launch of the loaded graph stands for one live period.
  rz::capture_launch(*graph);
  for (const auto& [name, array] : live.bindings()) {
    std::vector<unsigned char> bytes(array.capacity());
    graph->get_param(name, bytes.data(), bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data(), array.ptr(), bytes.size()), 0) << name;
  }
  const std::vector<std::pair<std::string, uint64_t>> params = graph->params();
  ASSERT_EQ(params.size(), 6u);
  // Six floats of 4 bytes make 24.
  EXPECT_EQ(params[0], (std::pair<std::string, uint64_t>{"x", 24}));
  const std::string missing = testing::TempDir() + "ruzu_saved_missing";
  // Finding the prefix at position 0 is a starts-with check; the reason after it is left open.
  EXPECT_EQ(error_text([&] {
              rz::capture_load(missing, cpu());
            }).rfind("Failed to load APIC graph from " + missing + ".rzg: ", 0),
            0u);
}

TEST(SavedGraph, SavingAgainReplacesTheFiles) {
  const std::string file = saved_period("again");
  const std::string again = saved_period("again");
  EXPECT_EQ(again, file);
  // Counts temporary entries of the save that were left beside the finished files; both saves must
  // have moved or removed theirs.
  size_t staging = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::TempDir())) {
    if (entry.path().filename().string().rfind(".ruzu-apic-", 0) == 0) ++staging;
  }
  EXPECT_EQ(staging, 0u);
  NativeReplayHandle* handle = nr_load(file.c_str(), nullptr, 0);
  ASSERT_NE(handle, nullptr);
  // Each kernel counts once, although the period launches scale in three places and saxpy in two.
  EXPECT_EQ(nr_kernel_count(handle), 4);  // saxpy, scale, shift, count_down
  EXPECT_EQ(nr_kernels_registered(handle), 4);
  nr_destroy(handle);
}

TEST(SavedGraph, AParameterNeedsMemory) {
  // An empty recording is enough, since the binding itself is refused, and no graph file may
  // appear after the refusal.
  rz::capture_begin(cpu(), true);
  const auto graph = rz::capture_end(cpu());
  const std::string path = testing::TempDir() + "ruzu_saved_unbound";
  EXPECT_EQ(error_of<rz::InvalidValue>([&] {
              graph->save(path, {{"none", rz::array_base{}}});
            }),
            "Cannot bind graph parameter 'none': the array has no memory");
  EXPECT_FALSE(std::filesystem::exists(path + ".rzg"));
}

TEST(SavedGraph, AKernelThisProgramLacksIsNamedWhenLoading) {
  // Builds the graph file directly through the recording interface, because a capture in this
  // program could only name kernels that it has.
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_apic_end_recording(state);
  // A made-up module hash of 64 characters that is meant to match no module of this program.
  const std::string hash(64, 'd');
  rz_apic_register_module(state, hash.c_str(), "elsewhere", "elsewhere.o", 0);
  rz_apic_register_kernel(state, "gone", hash.c_str(), "gone_01234567_cpu_forward", "", 0, 0, 1);
  const std::string file = testing::TempDir() + "ruzu_saved_foreign.rzg";
  ASSERT_TRUE(rz_apic_state_save(state, file.c_str(), 0));
  rz_apic_destroy_state(state);
  EXPECT_EQ(error_text([&] { rz::capture_load(file, cpu()); }),
            "Failed to resolve CPU kernel 'gone' from module 'elsewhere.o' in the kernels compiled "
            "into this program");
  std::remove(file.c_str());
}

}  // namespace
