// A fixed corpus of damaged .rzg files, generated from one valid file: every truncation, bit
// flips at every byte, huge counts, bad section offsets and seeded random overwrites. Each must
// be refused with a loader message or load into a graph that replays without crashing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recorded_scene.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/scan_sort.h"

namespace {

using rz::test_scene::Bytes;
using rz::test_scene::get;
using rz::test_scene::put;

// A capture with one record of most kinds, so damage reaches every part of the loader and the
// replayer: copies, fills, a tile, a scan, a sort, an if, a while and a kernel launch.
Bytes base_file() {
  std::vector<int32_t> words(16, 3);
  std::vector<int32_t> keys = {4, 2, 8, 6, 0, 0, 0, 0};
  std::vector<int32_t> values = {0, 1, 2, 3, 0, 0, 0, 0};
  std::vector<int32_t> cond = {1};
  uint64_t handle_slot[1] = {0x42};
  APICState* state = rz_apic_create_state();
  const auto ref = [&](const void* p, uint64_t n) {
    return rz::apic_resolve_host_ptr(state, p, n);
  };
  rz_apic_begin_recording(state, 1);
  rz::apic_record_memset(state, ref(words.data(), 16), 16, 1);
  rz::apic_record_memcpy_d2d(state, ref(words.data() + 8, 16), ref(words.data(), 16), 16);
  const int32_t tile = 9;
  rz::apic_record_memtile(state, ref(words.data() + 12, 16), 4, &tile, 4);
  rz_array_scan_int_host(reinterpret_cast<uint64_t>(words.data()),
                         reinterpret_cast<uint64_t>(words.data()), 16, 4, 4, 1, true);
  rz_radix_sort_pairs_int_host(reinterpret_cast<uint64_t>(keys.data()),
                               reinterpret_cast<uint64_t>(values.data()), 4, 0, 32, 4);
  APICBranchStart* start = rz_apic_begin_branch(state);
  rz::apic_record_memset(state, ref(words.data(), 4), 4, 2);
  APICBranchBody* then_body = rz_apic_end_branch(state, start);
  start = rz_apic_begin_branch(state);
  rz::apic_record_memset(state, ref(words.data() + 1, 4), 4, 3);
  APICBranchBody* else_body = rz_apic_end_branch(state, start);
  const rz::APICRegionRef cond_ref = ref(cond.data(), 4);
  rz_apic_record_conditional(state, APIC_OP_IF, cond_ref.region, cond_ref.offset, then_body,
                             else_body);
  std::vector<uint8_t> blob(16, 0);
  rz::test_scene::record_launch(
      state, "k", "m", 4, 4, {rz::test_scene::param(0, 8, 8, 1), rz::test_scene::param(8, 8, 8, 0)},
      {rz::test_scene::data_ptr(ref(words.data(), 64))}, blob);
  // The loop body is a kernel that is never bound, so a damaged condition cannot keep it going.
  start = rz_apic_begin_branch(state);
  rz::test_scene::record_launch(state, "unbound", "m", 1, 1, {}, {}, {});
  APICBranchBody* loop_body = rz_apic_end_branch(state, start);
  rz_apic_record_conditional(state, APIC_OP_WHILE, cond_ref.region, cond_ref.offset, loop_body,
                             nullptr);
  rz_apic_end_recording(state);
  const rz::APICRegionRef handles = ref(handle_slot, 8);
  rz_apic_register_module(state, "m", "module", "module.o", 0);
  rz_apic_register_kernel(state, "k", "m", "k_cpu_forward", "k_cpu_backward", 1, 2, 3);
  rz_apic_register_binding(state, "words", 1);
  rz_apic_register_binding(state, "cond", static_cast<uint32_t>(cond_ref.region));
  rz_apic_register_ptr_location(state, static_cast<uint32_t>(handles.region), 0, 0, 1);
  const std::string path = rz::test_scene::temp_path("corpus_base.rzg");
  EXPECT_TRUE(rz_apic_state_save(state, path.c_str(), 0)) << rz_get_error_string();
  rz_apic_destroy_state(state);
  return rz::test_scene::read_bytes(path);
}

void ignore_args(void*, void*) {}

struct Mutation {
  std::string name;
  Bytes bytes;
};

std::vector<Mutation> corpus(const Bytes& base) {
  std::vector<Mutation> out;
  for (size_t length = 0; length < base.size(); ++length) {
    out.push_back(
        {"truncate_" + std::to_string(length), Bytes(base.begin(), base.begin() + length)});
  }
  for (size_t at = 0; at < base.size(); ++at) {
    for (int bit : {0, 3, 7}) {
      Bytes bytes = base;
      bytes[at] ^= static_cast<uint8_t>(1u << bit);
      out.push_back({"flip_" + std::to_string(at) + "_" + std::to_string(bit), bytes});
    }
  }
  // Every 32-bit field set to values that read as huge counts, lengths or ids.
  for (size_t at = 0; at + 4 <= base.size(); at += 4) {
    for (uint32_t huge : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
      Bytes bytes = base;
      put<uint32_t>(bytes, at, huge);
      out.push_back({"huge_" + std::to_string(at) + "_" + std::to_string(huge), bytes});
    }
  }
  // Section table offsets and sizes pointing at and past the end.
  for (int entry = 0; entry < 3; ++entry) {
    for (uint64_t value : {uint64_t(base.size()), uint64_t(base.size() - 1), uint64_t(1) << 63,
                           ~uint64_t(0), uint64_t(3)}) {
      for (size_t field : {8, 16, 24}) {
        Bytes bytes = base;
        put<uint64_t>(bytes, 64 + 32 * entry + field, value);
        if (field == 16) put<uint64_t>(bytes, 64 + 32 * entry + 24, value);
        out.push_back({"section_" + std::to_string(entry) + "_" + std::to_string(field) + "_" +
                           std::to_string(value),
                       bytes});
      }
    }
  }
  // Seeded overwrites of a few bytes at a time.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 2000; ++i) {
    Bytes bytes = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) bytes[next() % bytes.size()] = static_cast<uint8_t>(next());
    out.push_back({"random_" + std::to_string(i), bytes});
  }
  return out;
}

TEST(RzgCorpus, DamagedFilesAreRefusedOrReplaySafely) {
  const Bytes base = base_file();
  ASSERT_GT(base.size(), 206u);
  rz::set_error_output_enabled(false);
  int refused = 0;
  int loaded = 0;
  for (const Mutation& mutation : corpus(base)) {
    // An exactly sized copy, so a read past the end leaves the block.
    const Bytes bytes = mutation.bytes;
    rz::set_error_string("%s", "");
    testing::internal::CaptureStderr();
    APICGraph* graph = rz_apic_load_graph_from_bytes(
        nullptr, bytes.empty() ? nullptr : bytes.data(), bytes.size(), nullptr, 0, 1);
    if (graph != nullptr) {
      rz_apic_register_loaded_cpu_kernel(graph, "k", "m", reinterpret_cast<void*>(&ignore_args),
                                         nullptr);
      rz_apic_cpu_replay_graph(graph);
      rz_apic_destroy_graph(graph);
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    if (graph == nullptr) {
      ++refused;
      // Allocation and mesh failures are reported on standard error only.
      const std::string reason = *rz_get_error_string() != 0 ? rz_get_error_string() : messages;
      EXPECT_EQ(reason.rfind("Ruzu APIC error: ", 0), 0u) << mutation.name << ": " << reason;
    } else {
      ++loaded;
    }
  }
  rz::set_error_output_enabled(true);
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

}  // namespace
