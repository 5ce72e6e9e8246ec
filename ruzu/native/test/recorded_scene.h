// What the capture tests share: a CPU recording for a scope, byte access to saved files, and a
// small recorded capture: a kernel launch, an if, a while whose body is a
// kernel, and a copy inside one region, with every array bound as a parameter.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../src/apic_state.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/operation_recording.h"

namespace rz::test_scene {

struct ScaleArgs {
  float* data;
  int32_t n;
  float factor;
};

// bounds: one extent, then the thread count at byte 8.
inline void scale_kernel(void* bounds, void* args) {
  uint64_t count = 0;
  std::memcpy(&count, static_cast<uint8_t*>(bounds) + 8, sizeof count);
  auto* a = static_cast<ScaleArgs*>(args);
  for (uint64_t i = 0; i < count && i < static_cast<uint64_t>(a->n); ++i) a->data[i] *= a->factor;
}

struct CountdownArgs {
  int32_t* cond;
  int32_t* acc;
};

inline void countdown_kernel(void*, void* args) {
  auto* a = static_cast<CountdownArgs*>(args);
  *a->acc += 1;
  *a->cond -= 1;
}

inline APICLaunchParamRecord param(uint32_t offset, uint32_t size, uint32_t alignment,
                                   uint16_t relocations) {
  return APICLaunchParamRecord{0, relocations, offset, size, alignment};
}

inline APICLaunchPtrLocation data_ptr(rz::APICRegionRef ref, uint32_t slot = 0) {
  APICLaunchPtrLocation location{};
  location.slot_offset = slot;
  location.region = ref.region;
  location.value = ref.offset;
  location.kind = APIC_RELOC_DATA_PTR;
  return location;
}

// Records a forward launch with one extent.
inline void record_launch(APICState* state, const char* key, const char* hash, uint32_t extent,
                          uint64_t threads, const std::vector<APICLaunchParamRecord>& params,
                          const std::vector<APICLaunchPtrLocation>& relocations,
                          const std::vector<uint8_t>& blob) {
  rz::APICKernelLaunchRecord launch;
  launch.kernel_key = key;
  launch.module_hash = hash;
  launch.extents = &extent;
  launch.ndim = 1;
  launch.thread_count = threads;
  launch.params = params.data();
  launch.params_count = static_cast<int32_t>(params.size());
  launch.relocations = relocations.data();
  launch.relocation_count = static_cast<uint32_t>(relocations.size());
  launch.value_data = blob.data();
  launch.value_size = static_cast<uint32_t>(blob.size());
  rz::apic_record_kernel_launch(state, launch);
}

template <typename T>
void append_value(std::vector<uint8_t>& blob, T value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  blob.insert(blob.end(), bytes, bytes + sizeof value);
}

struct Scene {
  std::vector<float> data = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<int32_t> flag = {1};
  std::vector<int32_t> cond = {3};
  std::vector<int32_t> acc = {0};
  std::vector<uint8_t> marker = {0, 0, 0, 0};
  APICState* state = rz_apic_create_state();

  Scene() { record(); }
  ~Scene() { rz_apic_destroy_state(state); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  rz::APICRegionRef ref(const void* address, uint64_t bytes) {
    return rz::apic_resolve_host_ptr(state, address, bytes);
  }

  void record_scale() {
    std::vector<uint8_t> blob(8, 0);
    append_value<int32_t>(blob, 8);
    append_value<float>(blob, 2.0f);
    record_launch(state, "scale", "m1", 8, 8,
                  {param(0, 8, 8, 1), param(8, 4, 4, 0), param(12, 4, 4, 0)},
                  {data_ptr(ref(data.data(), 32))}, blob);
  }

  void record_countdown() {
    std::vector<uint8_t> blob(16, 0);
    record_launch(state, "countdown", "m1", 1, 1, {param(0, 8, 8, 1), param(8, 8, 8, 1)},
                  {data_ptr(ref(cond.data(), 4)), data_ptr(ref(acc.data(), 4))}, blob);
  }

  void record_marker(int32_t value) {
    rz::apic_record_memset(state, ref(marker.data(), 4), 4, value);
  }

  void record() {
    rz_apic_begin_recording(state, 1);
    record_scale();
    APICBranchStart* start = rz_apic_begin_branch(state);
    record_marker(0x11);
    APICBranchBody* then_body = rz_apic_end_branch(state, start);
    start = rz_apic_begin_branch(state);
    record_marker(0x22);
    APICBranchBody* else_body = rz_apic_end_branch(state, start);
    const rz::APICRegionRef flag_ref = ref(flag.data(), 4);
    rz_apic_record_conditional(state, APIC_OP_IF, flag_ref.region, flag_ref.offset, then_body,
                               else_body);
    start = rz_apic_begin_branch(state);
    record_countdown();
    APICBranchBody* loop_body = rz_apic_end_branch(state, start);
    const rz::APICRegionRef cond_ref = ref(cond.data(), 4);
    rz_apic_record_conditional(state, APIC_OP_WHILE, cond_ref.region, cond_ref.offset, loop_body,
                               nullptr);
    rz::apic_record_memcpy_d2d(state, ref(data.data() + 4, 16), ref(data.data(), 16), 16);
    rz_apic_end_recording(state);

    rz_apic_register_module(state, "m1", "scene", "scene.o", 0);
    rz_apic_register_kernel(state, "scale", "m1", "scale_cpu_forward", "", 0, 0, 0);
    rz_apic_register_kernel(state, "countdown", "m1", "countdown_cpu_forward", "", 0, 0, 0);
    rz_apic_register_cpu_kernel(state, "scale", "m1", reinterpret_cast<void*>(&scale_kernel),
                                nullptr);
    rz_apic_register_cpu_kernel(state, "countdown", "m1",
                                reinterpret_cast<void*>(&countdown_kernel), nullptr);
    bind("data", data.data(), 32);
    bind("flag", flag.data(), 4);
    bind("cond", cond.data(), 4);
    bind("acc", acc.data(), 4);
    bind("marker", marker.data(), 4);
  }

  void bind(const char* name, const void* address, uint64_t bytes) {
    rz_apic_register_binding(state, name,
                             rz_apic_register_memory_region_by_ptr(state, address, bytes));
  }
};

// Temporary files of this test process, removed when it exits.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};
inline TempFiles g_temp_files;

// A file in the temporary folder that no other test process uses.
inline std::string temp_path(const std::string& name) {
  std::string path = ::testing::TempDir() + "ruzu_native_" + std::to_string(getpid()) + "_" + name;
  g_temp_files.paths.push_back(path);
  return path;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A CPU capture on this thread for the lifetime of the object.
struct Recording {
  APICState* state = rz_apic_create_state();
  Recording() { rz_apic_begin_recording(state, 1); }
  ~Recording() {
    rz_apic_end_recording(state);
    rz_apic_destroy_state(state);
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // A field of the recorded operation bytes.
  template <typename T>
  T field(size_t offset) const {
    T value;
    std::memcpy(&value, state->ops.data() + offset, sizeof value);
    return value;
  }
};

using Bytes = std::vector<uint8_t>;

// Writes `value` at `offset`; a write past the end is dropped.
template <typename T>
void put(Bytes& bytes, size_t offset, T value) {
  if (offset + sizeof value <= bytes.size())
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T get(const Bytes& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace rz::test_scene
