#include "ruzu/native/graph_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recorded_scene.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"

namespace {

using rz::test_scene::Bytes;
using rz::test_scene::get;
using rz::test_scene::put;

uint64_t section_offset(const Bytes& bytes, int i) { return get<uint64_t>(bytes, 64 + 32 * i + 8); }

Bytes saved_scene() {
  rz::test_scene::Scene scene;
  const std::string path = rz::test_scene::temp_path("load_base.rzg");
  EXPECT_TRUE(rz_apic_state_save(scene.state, path.c_str(), 0));
  return rz::test_scene::read_bytes(path);
}

class QuietErrors : public ::testing::Test {
 protected:
  void SetUp() override { rz::set_error_output_enabled(false); }
  void TearDown() override { rz::set_error_output_enabled(true); }
};

using GraphLoad = QuietErrors;

TEST_F(GraphLoad, RefusesDamagedFilesWithTheirMessages) {
  const Bytes base = saved_scene();
  const uint64_t metadata = section_offset(base, 0);
  const uint64_t memory = section_offset(base, 1);
  const uint64_t operations = section_offset(base, 2);
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string error;
  } cases[] = {
      {"too_small", [](Bytes& b) { b.resize(63); }, "Ruzu APIC error: Invalid RZG data: too small"},
      {"bad_magic", [](Bytes& b) { b[0] = 'W'; }, "Ruzu APIC error: Invalid RZG data: bad magic"},
      {"old_version", [](Bytes& b) { put<uint32_t>(b, 4, 17); },
       "Ruzu APIC error: Unsupported RZG version: 17 (supported range 18-18)"},
      {"unknown_device", [](Bytes& b) { b[24] = 2; },
       "Ruzu APIC error: Invalid RZG file: unknown device type 2"},
      {"gpu_device", [](Bytes& b) { b[24] = 0; },
       "Ruzu APIC error: RZG device type 0 does not match requested device type 1"},
      {"arch_on_cpu", [](Bytes& b) { put<uint32_t>(b, 28, 70); },
       "Ruzu APIC error: Invalid RZG file: device type and target architecture disagree"},
      {"no_sections", [](Bytes& b) { put<uint32_t>(b, 12, 0); },
       "Ruzu APIC error: Invalid RZG file: section table is out of bounds"},
      {"table_past_end", [](Bytes& b) { put<uint64_t>(b, 16, b.size() - 40); },
       "Ruzu APIC error: Invalid RZG file: section table is out of bounds"},
      {"sizes_differ", [](Bytes& b) { put<uint64_t>(b, 64 + 32 + 24, 3); },
       "Ruzu APIC error: Invalid RZG data: section 1 is out of bounds"},
      {"section_past_end", [](Bytes& b) { put<uint64_t>(b, 64 + 64 + 8, b.size()); },
       "Ruzu APIC error: Invalid RZG data: section 2 is out of bounds"},
      {"two_metadata", [](Bytes& b) { put<uint32_t>(b, 64 + 32, 1); },
       "Ruzu APIC error: Invalid RZG data: duplicate metadata section"},
      {"no_operations", [](Bytes& b) { put<uint32_t>(b, 64 + 64, 9); },
       "Ruzu APIC error: Invalid RZG data: required section is missing"},
      {"metadata_version", [=](Bytes& b) { put<uint32_t>(b, metadata, 17); },
       "Ruzu APIC error: APIC metadata version 17 does not match loader version 18"},
      {"runtime_version", [=](Bytes& b) { b[metadata + 8 + 3] = '8'; },
       "Ruzu APIC error: APIC capture was produced by Ruzu 1.18.0, but this loader is Ruzu 1.19.0"},
      {"metadata_arch", [=](Bytes& b) { put<uint32_t>(b, metadata + 14, 5); },
       "Ruzu APIC error: APIC metadata target architecture 5 does not match the RZG header target "
       "architecture 0"},
      {"huge_kernel_count", [=](Bytes& b) { put<uint32_t>(b, metadata + 22, 0xFFFFFFFFu); },
       "Ruzu APIC error: Invalid APIC kernel record 2"},
      {"region_flag", [=](Bytes& b) { b[memory + 4 + 16] = 2; },
       "Ruzu APIC error: Invalid APIC memory section: region 1 has invalid initial-data flag 2"},
      {"huge_region_count", [=](Bytes& b) { put<uint32_t>(b, memory, 1000000); },
       "Ruzu APIC error: Invalid APIC memory section: truncated region record 5"},
      {"region_too_large", [=](Bytes& b) { put<uint64_t>(b, memory + 4 + 8, 1ull << 40); },
       "Ruzu APIC error: Invalid APIC memory section: region 1 initial data is truncated"},
      {"op_size", [=](Bytes& b) { put<uint32_t>(b, operations + 4 + 4, 4); },
       "Ruzu APIC error: operation stream failed validation"},
      {"short_operations",
       [](Bytes& b) {
         put<uint64_t>(b, 64 + 64 + 16, 3);
         put<uint64_t>(b, 64 + 64 + 24, 3);
       },
       "Ruzu APIC error: Failed to parse operations"},
  };
  for (const auto& c : cases) {
    Bytes damaged = base;
    c.damage(damaged);
    testing::internal::CaptureStderr();
    APICGraph* graph =
        rz_apic_load_graph_from_bytes(nullptr, damaged.data(), damaged.size(), nullptr, 0, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(graph, nullptr) << c.name;
    EXPECT_EQ(rz_get_error_string(), c.error) << c.name;
    rz_apic_destroy_graph(graph);
  }
}

TEST_F(GraphLoad, IgnoresSectionsOfOtherTypes) {
  Bytes bytes = saved_scene();
  // Move the table to the end of the file with a fourth entry of type 9.
  const Bytes table(bytes.begin() + 64, bytes.begin() + 160);
  const uint64_t table_offset = bytes.size();
  bytes.insert(bytes.end(), table.begin(), table.end());
  bytes.insert(bytes.end(), table.begin(), table.begin() + 32);
  put<uint32_t>(bytes, table_offset + 96, 9);
  put<uint32_t>(bytes, 12, 4);
  put<uint64_t>(bytes, 16, table_offset);
  APICGraph* graph =
      rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), nullptr, 0, 1);
  ASSERT_NE(graph, nullptr) << rz_get_error_string();
  EXPECT_EQ(rz_apic_get_num_params(graph), 5);
  rz_apic_destroy_graph(graph);
}

TEST_F(GraphLoad, ChecksItsArgumentsAndModuleList) {
  const Bytes bytes = saved_scene();
  const APICModuleBytes twice[] = {{"a.o", "x", 1}, {"a.o", "y", 1}};
  const APICModuleBytes unnamed[] = {{nullptr, "x", 1}};
  const APICModuleBytes empty_data[] = {{"b.o", nullptr, 4}};
  const struct {
    std::function<APICGraph*()> load;
    std::string error;
  } cases[] = {
      {[] { return rz_apic_load_graph(nullptr, nullptr, 1); }, "Ruzu APIC error: Path is null"},
      {[] { return rz_apic_load_graph(nullptr, "x", 5); },
       "Ruzu APIC error: Unknown requested APIC device type: 5"},
      {[&] {
         return rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), nullptr, 0, 0);
       },
       "Ruzu APIC error: CUDA graph load requested in a non-CUDA build"},
      {[&] {
         return rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), nullptr, 1, 1);
       },
       "Ruzu APIC error: Module list is null"},
      {[&] {
         return rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), unnamed, 1, 1);
       },
       "Ruzu APIC error: Module entry 0 has a null filename"},
      {[&] {
         return rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), empty_data, 1,
                                              1);
       },
       "Ruzu APIC error: Module b.o has null data"},
      {[&] {
         return rz_apic_load_graph_from_bytes(nullptr, bytes.data(), bytes.size(), twice, 2, 1);
       },
       "Ruzu APIC error: Module a.o is listed more than once"},
      {[] { return rz_apic_load_graph(nullptr, "/nonexistent/scene", 1); },
       "Ruzu APIC error: Failed to read file: /nonexistent/scene.rzg"},
  };
  for (const auto& c : cases) {
    APICGraph* graph = c.load();
    EXPECT_EQ(graph, nullptr) << c.error;
    EXPECT_EQ(rz_get_error_string(), c.error);
    rz_apic_destroy_graph(graph);
  }
}

TEST_F(GraphLoad, PathWithAndWithoutSuffixReadsTheSameFile) {
  rz::test_scene::Scene scene;
  const std::string file = rz::test_scene::temp_path("suffix.rzg");
  const std::string stem = file.substr(0, file.size() - 4);
  ASSERT_TRUE(rz_apic_state_save(scene.state, file.c_str(), 0));
  for (const std::string& path : {stem, stem + ".rzg"}) {
    APICGraph* graph = rz_apic_load_graph_ex(nullptr, path.c_str(), 1);
    ASSERT_NE(graph, nullptr) << path << ": " << rz_get_error_string();
    EXPECT_EQ(rz_apic_get_num_kernels(graph), 2);
    rz_apic_destroy_graph(graph);
  }
}

// Mesh identifiers in region data are rewritten at load only when they name a rebuilt mesh; an
// unknown identifier keeps its value, and a location outside its region refuses the file.
TEST_F(GraphLoad, PointerLocationsAreCheckedAndKeepUnknownIdentifiers) {
  uint64_t handles[2] = {0xABCDEF, 0x123456};
  std::vector<uint8_t> zeros(16, 0);
  const auto save_with_location = [&](uint64_t offset, uint64_t stride, uint64_t count) {
    APICState* state = rz_apic_create_state();
    rz_apic_begin_recording(state, 1);
    const rz::APICRegionRef ref = rz::apic_resolve_host_ptr(state, handles, sizeof handles);
    rz::apic_record_memset(state, ref, 0, 0);
    const uint32_t blank = rz_apic_register_memory_region_by_ptr(state, zeros.data(), 16);
    rz_apic_register_memory_region(state, blank, 16, 1, nullptr);
    rz_apic_end_recording(state);
    rz_apic_register_ptr_location(state, static_cast<uint32_t>(ref.region), offset, stride, count);
    rz_apic_register_binding(state, "handles", static_cast<uint32_t>(ref.region));
    rz_apic_register_binding(state, "blank", blank);
    const std::string path = rz::test_scene::temp_path("locations.rzg");
    EXPECT_TRUE(rz_apic_state_save(state, path.c_str(), 0)) << rz_get_error_string();
    rz_apic_destroy_state(state);
    return rz_apic_load_graph(nullptr, path.c_str(), 1);
  };
  APICGraph* graph = save_with_location(0, 8, 2);
  ASSERT_NE(graph, nullptr) << rz_get_error_string();
  uint64_t loaded[2] = {};
  ASSERT_TRUE(rz_apic_get_param(graph, "handles", loaded, sizeof loaded));
  EXPECT_EQ(loaded[0], 0xABCDEFu);
  EXPECT_EQ(loaded[1], 0x123456u);
  std::vector<uint8_t> blank(16, 1);
  ASSERT_TRUE(rz_apic_get_param(graph, "blank", blank.data(), 16));
  EXPECT_EQ(blank, std::vector<uint8_t>(16, 0));  // a region without data loads as zeros
  rz_apic_destroy_graph(graph);

  for (const auto& [offset, stride, count] : {std::tuple{uint64_t{9}, uint64_t{8}, uint64_t{1}},
                                              std::tuple{uint64_t{0}, uint64_t{8}, uint64_t{3}},
                                              std::tuple{uint64_t{0}, uint64_t{0}, uint64_t{2}}}) {
    EXPECT_EQ(save_with_location(offset, stride, count), nullptr);
    EXPECT_STREQ(rz_get_error_string(),
                 "Ruzu APIC error: handle relocation is out of bounds for region 1");
  }
}

}  // namespace
