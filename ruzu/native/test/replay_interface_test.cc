#include "ruzu/native/replay_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recorded_scene.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/static_kernels.h"

namespace {

const rz::CompiledKernelEntry kSceneKernels[] = {
    {"countdown_cpu_forward", reinterpret_cast<void*>(&rz::test_scene::countdown_kernel)},
    {"scale_cpu_forward", reinterpret_cast<void*>(&rz::test_scene::scale_kernel)},
};

// The scale kernel compiled from other sources: same kernel, other hash digits.
const rz::CompiledKernelEntry kStaleKernels[] = {
    {"countdown_cpu_forward", reinterpret_cast<void*>(&rz::test_scene::countdown_kernel)},
    {"scale_0badc0de_cpu_forward", reinterpret_cast<void*>(&rz::test_scene::scale_kernel)},
};

std::string saved_scene(const char* name) {
  rz::test_scene::Scene scene;
  const std::string file = rz::test_scene::temp_path(std::string(name) + ".rzg");
  EXPECT_TRUE(rz_apic_state_save(scene.state, file.c_str(), 0));
  return file.substr(0, file.size() - 4);
}

TEST(NativeReplay, BindsEveryCompiledKernelAndSteps) {
  const std::string path = saved_scene("nr_bound");
  char error[512] = "untouched";
  NativeReplayHandle* handle =
      rz::nr_load_with_kernels(path.c_str(), error, sizeof error, kSceneKernels);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(nr_kernel_count(handle), 2);
  EXPECT_EQ(nr_kernels_registered(handle), 2);
  EXPECT_STREQ(error, "untouched");
  ASSERT_EQ(nr_step(handle), 1);
  std::vector<float> data(8);
  ASSERT_EQ(nr_get_param(handle, "data", data.data(), 32), 1);
  EXPECT_EQ(data, (std::vector<float>{2, 4, 6, 8, 2, 4, 6, 8}));
  ASSERT_EQ(nr_step(handle), 1);  // outputs of one step are the next step's inputs
  ASSERT_EQ(nr_get_param(handle, "data", data.data(), 32), 1);
  EXPECT_EQ(data[0], 4.0f);
  nr_destroy(handle);
}

TEST(NativeReplay, KernelWithOtherHashDigitsLeavesTheHandleUnableToStep) {
  const std::string path = saved_scene("nr_partial");
  char error[512] = "";
  NativeReplayHandle* handle =
      rz::nr_load_with_kernels(path.c_str(), error, sizeof error, kStaleKernels);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(nr_kernel_count(handle), 2);
  EXPECT_EQ(nr_kernels_registered(handle), 1);
  EXPECT_STREQ(error, "only 1 of 2 kernels compiled in");
  EXPECT_EQ(nr_step(handle), 0);
  EXPECT_EQ(nr_step(handle), 0);
  std::vector<float> data(8);
  ASSERT_EQ(nr_get_param(handle, "data", data.data(), 32), 1);
  EXPECT_EQ(data[0], 1.0f);  // nothing ran
  nr_destroy(handle);
}

TEST(NativeReplay, GraphWithoutKernelsIsBoundWithTheProgramsTable) {
  std::vector<uint8_t> bytes(8, 0);
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz::apic_record_memset(state, rz::apic_resolve_host_ptr(state, bytes.data(), 8), 8, 0x5A);
  rz_apic_end_recording(state);
  rz_apic_register_binding(state, "bytes", 1);
  const std::string path = rz::test_scene::temp_path("nr_memory.rzg");
  ASSERT_TRUE(rz_apic_state_save(state, path.c_str(), 0));
  rz_apic_destroy_state(state);

  NativeReplayHandle* handle = nr_load(path.c_str(), nullptr, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(nr_kernel_count(handle), 0);
  EXPECT_EQ(nr_kernels_registered(handle), 0);
  ASSERT_EQ(nr_step(handle), 1);
  std::vector<uint8_t> loaded(8, 0);
  ASSERT_EQ(nr_get_param(handle, "bytes", loaded.data(), 8), 1);
  EXPECT_EQ(loaded, std::vector<uint8_t>(8, 0x5A));

  const std::vector<uint8_t> short_input(7, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nr_set_param(handle, "bytes", short_input.data(), 7), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(nr_get_param(handle, "bytes", loaded.data(), 8), 1);
  EXPECT_EQ(loaded, std::vector<uint8_t>(8, 0x5A));
  nr_destroy(handle);
}

TEST(NativeReplay, FailedLoadFillsTheCallersBufferWithinItsSize) {
  rz::set_error_output_enabled(false);
  char error[512] = "";
  EXPECT_EQ(nr_load("/nonexistent/graph", error, sizeof error), nullptr);
  EXPECT_STREQ(error, "load failed: Ruzu APIC error: Failed to read file: /nonexistent/graph.rzg");
  EXPECT_STREQ(nr_last_error(), "Ruzu APIC error: Failed to read file: /nonexistent/graph.rzg");
  char small[12];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(nr_load("/nonexistent/graph", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "load failed");
  EXPECT_EQ(nr_load("/nonexistent/graph", nullptr, 512), nullptr);
  rz::set_error_output_enabled(true);
}

TEST(NativeReplay, NullHandleGivesNeutralResults) {
  float value = 0;
  EXPECT_EQ(nr_step(nullptr), 0);
  EXPECT_EQ(nr_kernel_count(nullptr), 0);
  EXPECT_EQ(nr_kernels_registered(nullptr), 0);
  EXPECT_EQ(nr_set_param(nullptr, "data", &value, 4), 0);
  EXPECT_EQ(nr_get_param(nullptr, "data", &value, 4), 0);
  nr_destroy(nullptr);
}

TEST(NativeReplay, FindsEntriesByExactName) {
  EXPECT_EQ(rz::find_compiled_kernel(kSceneKernels, "scale_cpu_forward"), &kSceneKernels[1]);
  EXPECT_EQ(rz::find_compiled_kernel(kSceneKernels, "scale_cpu_forwar"), nullptr);
  EXPECT_EQ(rz::find_compiled_kernel(kSceneKernels, nullptr), nullptr);
}

TEST(NativeReplay, ProgramBindsTheStaticKernelRegistry) {
  const std::string path = saved_scene("nr_static");
  char error[512] = "";
  NativeReplayHandle* unbound = nr_load(path.c_str(), error, sizeof error);
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(nr_kernels_registered(unbound), 0);
  EXPECT_STREQ(error, "only 0 of 2 kernels compiled in");
  nr_destroy(unbound);

  const int32_t module = rz::static_register_module("scene", std::string(64, 'a'));
  for (const rz::CompiledKernelEntry& entry : kSceneKernels) {
    rz::static_register_entry(module, entry.name, entry.address);
  }
  NativeReplayHandle* handle = nr_load(path.c_str(), nullptr, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(nr_kernels_registered(handle), 2);
  ASSERT_EQ(nr_step(handle), 1);
  std::vector<float> data(8);
  ASSERT_EQ(nr_get_param(handle, "data", data.data(), 32), 1);
  EXPECT_EQ(data[0], 2.0f);
  nr_destroy(handle);
}

TEST(StaticKernels, ModulesAreFoundByNameAndFullHash) {
  const std::string hash(64, 'b');
  const int32_t index = rz::static_register_module("registry.test", hash, R"({"k_smem_bytes": 0})");
  int dummy = 0;
  rz::static_register_entry(index, "k_0123abcd_cpu_forward", &dummy);
  EXPECT_EQ(rz_static_find_module("registry.test", hash.c_str()), index);
  EXPECT_LT(rz_static_find_module("registry.test", std::string(64, 'c').c_str()), 0);
  EXPECT_LT(rz_static_find_module("registry.other", hash.c_str()), 0);
  EXPECT_STREQ(rz_static_module_meta(index), R"({"k_smem_bytes": 0})");
  EXPECT_EQ(rz_static_module_meta(-1), nullptr);
  EXPECT_GE(rz_static_module_count(), index + 1);
  EXPECT_EQ(rz_static_lookup(index, "k_0123abcd_cpu_forward"), reinterpret_cast<uint64_t>(&dummy));
  EXPECT_EQ(rz_static_lookup(index, "k_cpu_forward"), 0u);
  EXPECT_EQ(rz_static_lookup(index + 1000, "k_0123abcd_cpu_forward"), 0u);
  // A second registration under the name adds a hash: the same code serves both variants.
  EXPECT_EQ(rz::static_register_module("registry.test", std::string(64, 'c')), index);
  EXPECT_EQ(rz_static_find_module("registry.test", hash.c_str()), index);
  EXPECT_EQ(rz_static_find_module("registry.test", std::string(64, 'c').c_str()), index);
  EXPECT_STREQ(rz_static_module_meta(index), R"({"k_smem_bytes": 0})");
}

}  // namespace
