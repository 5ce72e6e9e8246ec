#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recorded_scene.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"

namespace {

using rz::test_scene::Scene;

const std::vector<float> kScaledOnce = {2, 4, 6, 8, 2, 4, 6, 8};

APICGraph* save_and_load(Scene& scene, const std::string& name) {
  const std::string path = rz::test_scene::temp_path(name + ".rzg");
  EXPECT_TRUE(rz_apic_state_save(scene.state, path.c_str(), 0)) << rz_get_error_string();
  APICGraph* graph = rz_apic_load_graph(nullptr, path.c_str(), 1);
  EXPECT_NE(graph, nullptr) << rz_get_error_string();
  return graph;
}

void bind_kernels(APICGraph* graph) {
  rz_apic_register_loaded_cpu_kernel(
      graph, "scale", "m1", reinterpret_cast<void*>(&rz::test_scene::scale_kernel), nullptr);
  rz_apic_register_loaded_cpu_kernel(graph, "countdown", "m1",
                                     reinterpret_cast<void*>(&rz::test_scene::countdown_kernel),
                                     nullptr);
}

template <typename T>
std::vector<T> param(APICGraph* graph, const char* name, size_t count) {
  std::vector<T> values(count);
  EXPECT_TRUE(rz_apic_get_param(graph, name, values.data(), count * sizeof(T))) << name;
  return values;
}

TEST(GraphRoundTrip, StateReplaysTheCaptureInProcess) {
  Scene scene;
  ASSERT_EQ(rz_apic_get_operation_count(scene.state), 4u);
  // Recording carried nothing out.
  EXPECT_EQ(scene.data[0], 1.0f);
  ASSERT_TRUE(rz_apic_cpu_replay_state(scene.state));
  EXPECT_EQ(scene.data, kScaledOnce);
  EXPECT_EQ(scene.marker, std::vector<uint8_t>(4, 0x11));
  EXPECT_EQ(scene.acc[0], 3);
  EXPECT_EQ(scene.cond[0], 0);
}

TEST(GraphRoundTrip, LoadedGraphStartsFromTheCapturedContentsAndFeedsItsOutputsBack) {
  Scene scene;
  ASSERT_TRUE(rz_apic_cpu_replay_state(scene.state));  // changes the host arrays, not the snapshot
  APICGraph* graph = save_and_load(scene, "roundtrip");
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(rz_apic_get_num_kernels(graph), 2);
  EXPECT_STREQ(rz_apic_get_kernel_key(graph, 0), "scale");
  EXPECT_STREQ(rz_apic_get_kernel_forward_name(graph, 1), "countdown_cpu_forward");
  EXPECT_STREQ(rz_apic_get_kernel_module_hash(graph, 1), "m1");
  EXPECT_STREQ(rz_apic_get_kernel_module_binary_filename(graph, 0), "scene.o");
  EXPECT_EQ(param<float>(graph, "data", 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

  bind_kernels(graph);
  ASSERT_TRUE(rz_apic_cpu_replay_graph(graph));
  EXPECT_EQ(param<float>(graph, "data", 8), kScaledOnce);
  EXPECT_EQ(param<int32_t>(graph, "acc", 1)[0], 3);
  EXPECT_EQ(param<uint8_t>(graph, "marker", 4), std::vector<uint8_t>(4, 0x11));

  ASSERT_TRUE(rz_apic_cpu_replay_graph(graph));  // the loop condition is now 0
  EXPECT_EQ(param<float>(graph, "data", 8), (std::vector<float>{4, 8, 12, 16, 4, 8, 12, 16}));
  EXPECT_EQ(param<int32_t>(graph, "acc", 1)[0], 3);
  rz_apic_destroy_graph(graph);
}

TEST(GraphRoundTrip, BranchesFollowTheirConditions) {
  Scene scene;
  APICGraph* graph = save_and_load(scene, "branches");
  ASSERT_NE(graph, nullptr);
  bind_kernels(graph);
  const int32_t zero = 0;
  const int32_t five = 5;
  ASSERT_TRUE(rz_apic_set_param(graph, "flag", &zero, 4));
  ASSERT_TRUE(rz_apic_set_param(graph, "cond", &five, 4));
  ASSERT_TRUE(rz_apic_cpu_replay_graph(graph));
  EXPECT_EQ(param<uint8_t>(graph, "marker", 4), std::vector<uint8_t>(4, 0x22));
  EXPECT_EQ(param<int32_t>(graph, "acc", 1)[0], 5);
  EXPECT_EQ(param<int32_t>(graph, "cond", 1)[0], 0);
  rz_apic_destroy_graph(graph);
}

TEST(GraphRoundTrip, ParametersAreListedAndCheckedBySize) {
  Scene scene;
  APICGraph* graph = save_and_load(scene, "params");
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(rz_apic_get_num_params(graph), 5);
  EXPECT_STREQ(rz_apic_get_param_name(graph, 0), "data");
  EXPECT_STREQ(rz_apic_get_param_name(graph, 4), "marker");
  EXPECT_EQ(rz_apic_get_param_name(graph, -1), nullptr);
  EXPECT_EQ(rz_apic_get_param_name(graph, 5), nullptr);
  EXPECT_EQ(rz_apic_get_param_size(graph, "data"), 32u);
  EXPECT_NE(rz_apic_get_param_ptr(graph, "data"), nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(rz_apic_get_param_size(graph, "nothing"), 0u);
  EXPECT_EQ(rz_apic_get_param_ptr(graph, "nothing"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const std::vector<float> values(8, 9.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rz_apic_set_param(graph, "data", values.data(), 31));
  EXPECT_FALSE(rz_apic_set_param(graph, "nothing", values.data(), 32));
  EXPECT_FALSE(rz_apic_set_param(graph, "data", nullptr, 32));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: size mismatch for parameter data: expected 32, got 31\n"
            "Ruzu APIC error: unknown parameter: nothing\n");
  EXPECT_EQ(param<float>(graph, "data", 8)[0], 1.0f);  // unchanged
  rz_apic_destroy_graph(graph);
}

TEST(GraphRoundTrip, NullGraphsAndStatesGiveNeutralResults) {
  EXPECT_FALSE(rz_apic_cpu_replay_graph(nullptr));
  EXPECT_FALSE(rz_apic_cpu_replay_state(nullptr));
  EXPECT_EQ(rz_apic_get_num_params(nullptr), 0);
  EXPECT_EQ(rz_apic_get_num_kernels(nullptr), 0);
  EXPECT_EQ(rz_apic_get_kernel_key(nullptr, 0), nullptr);
  EXPECT_FALSE(rz_apic_get_param(nullptr, "data", nullptr, 0));
  EXPECT_EQ(rz_apic_get_cuda_graph(nullptr), nullptr);
  EXPECT_FALSE(rz_apic_launch(nullptr, nullptr));
  rz_apic_destroy_graph(nullptr);
}

TEST(GraphRoundTrip, ReplayOfAStateNeedsAValidatedRecording) {
  APICState* state = rz_apic_create_state();
  EXPECT_TRUE(rz_apic_cpu_replay_state(state));  // empty
  int32_t word = 0;
  rz_apic_begin_recording(state, 1);
  rz::apic_record_memset(state, rz::apic_resolve_host_ptr(state, &word, 4), 4, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rz_apic_cpu_replay_state(state));  // still recording
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: replay called on unvalidated state; was rz_apic_end_recording "
            "called?\n");
  rz_apic_end_recording(state);
  EXPECT_TRUE(rz_apic_cpu_replay_state(state));
  EXPECT_EQ(word, 0x01010101);
  rz_apic_destroy_state(state);
}

TEST(GraphSave, EmptyCaptureIsTheSmallestFileAndSavingReplacesIt) {
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_apic_end_recording(state);
  const std::string path = rz::test_scene::temp_path("empty.rzg");
  {
    Scene bigger;
    ASSERT_TRUE(rz_apic_state_save(bigger.state, path.c_str(), 0));
  }
  ASSERT_TRUE(rz_apic_state_save(state, path.c_str(), 0));
  const std::vector<uint8_t> bytes = rz::test_scene::read_bytes(path);
  ASSERT_EQ(bytes.size(), 206u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RZG1");
  EXPECT_EQ(bytes[24], 1);  // CPU
  APICGraph* graph = rz_apic_load_graph(nullptr, path.substr(0, path.size() - 4).c_str(), 1);
  ASSERT_NE(graph, nullptr) << rz_get_error_string();
  EXPECT_TRUE(rz_apic_cpu_replay_graph(graph));
  rz_apic_destroy_graph(graph);
  rz_apic_destroy_state(state);
}

// A region registered with a size but captured only in part is written padded to its size.
TEST(GraphSave, PartlyCapturedRegionIsPaddedToItsSize) {
  APICState* state = rz_apic_create_state();
  std::vector<uint8_t> block(16, 7);
  // The front end declares 16 bytes; the capture only ever sees the first 4.
  const uint32_t region = rz_apic_register_memory_region_by_ptr(state, block.data(), 4);
  rz_apic_register_memory_region(state, region, 16, 1, nullptr);
  rz_apic_begin_recording(state, 1);
  rz::apic_record_memset(state, rz::apic_resolve_host_ptr(state, block.data(), 4), 4, 0);
  rz_apic_end_recording(state);
  rz_apic_register_binding(state, "block", region);
  const std::string path = rz::test_scene::temp_path("partial.rzg");
  ASSERT_TRUE(rz_apic_state_save(state, path.c_str(), 0));
  APICGraph* graph = rz_apic_load_graph(nullptr, path.c_str(), 1);
  ASSERT_NE(graph, nullptr) << rz_get_error_string();
  std::vector<uint8_t> loaded(16);
  ASSERT_TRUE(rz_apic_get_param(graph, "block", loaded.data(), 16));
  const std::vector<uint8_t> expected = {7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(loaded, expected);
  rz_apic_destroy_graph(graph);
  rz_apic_destroy_state(state);
}

TEST(GraphSave, RefusesWhatCannotBeWritten) {
  int32_t word = 0;
  const auto bvh_in_else = [&](APICState* state) {
    APICBranchStart* start = rz_apic_begin_branch(state);
    rz::apic_record_bvh_refit(state, 0x1234);
    APICBranchBody* body = rz_apic_end_branch(state, start);
    const rz::APICRegionRef cond = rz::apic_resolve_host_ptr(state, &word, 4);
    rz_apic_record_conditional(state, APIC_OP_IF, cond.region, cond.offset, nullptr, body);
  };
  const auto hash_grid = [&](APICState* state) {
    float points[3] = {};
    rz::apic_record_hash_grid_update(state, 7, 1, 0.5, points, 1, 12, nullptr, 0, 0);
  };
  const auto rebuild = [&](APICState* state) { rz::apic_record_bvh_rebuild(state, 9, 0); };
  const auto cpu_module_on_gpu_arch = [&](APICState* state) {
    rz_apic_register_module(state, "h", "mod", "mod.o", 70);
  };
  const struct {
    const char* name;
    std::function<void(APICState*)> record;
    int32_t arch;
    std::string error;
  } cases[] = {
      {"bvh_refit_in_else", bvh_in_else, 0,
       "Ruzu APIC error: Cannot serialize a captured graph that records rz.Bvh.refit(): the BVH "
       "handle is process-local and cannot be saved to a .rzg. Replay the captured graph "
       "in-process instead of saving it."},
      {"bvh_rebuild", rebuild, 0,
       "Ruzu APIC error: Cannot serialize a captured graph that records rz.Bvh.rebuild(): the BVH "
       "handle is process-local and cannot be saved to a .rzg. Replay the captured graph "
       "in-process instead of saving it."},
      {"hash_grid", hash_grid, 0,
       "Ruzu APIC error: HashGrid serialization is not yet supported in APIC graphs"},
      {"negative_arch", [](APICState*) {}, -1,
       "Ruzu APIC error: Cannot save a graph with invalid target architecture -1"},
      {"module_arch", cpu_module_on_gpu_arch, 0,
       "Ruzu APIC error: Cannot save invalid APIC module mod: module target does not match the "
       "graph device"},
  };
  rz::set_error_output_enabled(false);
  for (const auto& c : cases) {
    APICState* state = rz_apic_create_state();
    rz_apic_begin_recording(state, 1);
    c.record(state);
    rz_apic_end_recording(state);
    const std::string path = rz::test_scene::temp_path(std::string("refused_") + c.name + ".rzg");
    std::remove(path.c_str());
    EXPECT_FALSE(rz_apic_state_save(state, path.c_str(), c.arch)) << c.name;
    EXPECT_EQ(rz_get_error_string(), c.error) << c.name;
    EXPECT_TRUE(rz::test_scene::read_bytes(path).empty()) << c.name;
    rz_apic_destroy_state(state);
  }
  rz::set_error_output_enabled(true);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(rz_apic_state_save(nullptr, "x.rzg", 0));
  APICState* state = rz_apic_create_state();
  EXPECT_FALSE(rz_apic_state_save(state, nullptr, 0));
  rz_apic_destroy_state(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: Null state passed to rz_apic_state_save\n"
            "Ruzu APIC error: Null path passed to rz_apic_state_save\n");
}

}  // namespace
