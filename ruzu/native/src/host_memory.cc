#include "ruzu/native/host_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ruzu/native/alloc_tracker.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/rzg_format.h"

namespace {

void* allocate_tracked(uint64_t size, const char* tag) {
  void* block = nullptr;
  if (posix_memalign(&block, rz::kHostAlignment, size) != 0) return nullptr;
  rz::AllocTracker& tracker = rz::alloc_tracker();
  if (block != nullptr && tracker.is_enabled()) {
    tracker.record_alloc(block, size, rz::AllocKind::cpu, -1, tag);
  }
  return block;
}

void free_tracked(void* block) {
  rz::AllocTracker& tracker = rz::alloc_tracker();
  if (block != nullptr && tracker.is_enabled()) tracker.record_free(block);
  std::free(block);
}

template <typename Word>
bool fill_words(void* dst, const void* value, uint64_t count) {
  if (reinterpret_cast<uintptr_t>(dst) % alignof(Word) != 0 ||
      reinterpret_cast<uintptr_t>(value) % alignof(Word) != 0) {
    return false;
  }
  const Word word = *static_cast<const Word*>(value);
  Word* out = static_cast<Word*>(dst);
  for (uint64_t i = 0; i < count; ++i) out[i] = word;
  return true;
}

void tile_now(void* dst, const void* value, uint64_t size, uint64_t count) {
  if (size == 8 && fill_words<uint64_t>(dst, value, count)) return;
  if (size == 4 && fill_words<uint32_t>(dst, value, count)) return;
  if (size == 2 && fill_words<uint16_t>(dst, value, count)) return;
  if (size == 1) {
    std::memset(dst, *static_cast<const uint8_t*>(value), count);
    return;
  }
  auto* out = static_cast<uint8_t*>(dst);
  for (uint64_t i = 0; i < count; ++i) std::memcpy(out + i * size, value, size);
}

// The kernel entry itself is not recorded: replay finds it again by kernel key and module hash.
void record_launch(APICState* state, const void* bounds, const APICLaunchInfo& info) {
  const int ndim = std::clamp(info.ndim, 1, 4);
  uint32_t extents[4] = {0, 0, 0, 0};
  uint64_t thread_count = 0;
  if (bounds != nullptr) {
    std::memcpy(extents, bounds, sizeof(uint32_t) * ndim);
    // The 64-bit count sits at the first 8-byte boundary after the extents.
    const size_t count_offset = ndim <= 2 ? 8 : 16;
    std::memcpy(&thread_count, static_cast<const uint8_t*>(bounds) + count_offset,
                sizeof(thread_count));
  }
  rz::APICKernelLaunchRecord launch;
  launch.kernel_key = info.kernel_key;
  launch.module_hash = info.module_hash;
  launch.forward = info.forward;
  launch.extents = extents;
  launch.ndim = ndim;
  launch.thread_count = thread_count;
  launch.config_byte = 1;
  launch.params = info.params;
  launch.params_count = static_cast<int32_t>(info.params_count);
  launch.adjoint_params = info.adjoint_params;
  launch.relocations = info.relocations;
  launch.relocation_count = info.relocation_count;
  launch.value_data = info.value_data;
  launch.value_size = info.value_size;
  rz::apic_record_kernel_launch(state, launch);
}

}  // namespace

extern "C" {

void* rz_alloc_host(uint64_t size, const char* tag) { return allocate_tracked(size, tag); }

void rz_free_host(void* block) { free_tracked(block); }

// Pinned memory is ordinary host memory in a CPU-only build.
void* rz_alloc_pinned(uint64_t size, const char* tag) { return allocate_tracked(size, tag); }

void rz_free_pinned(void* block) { free_tracked(block); }

bool rz_memcpy_h2h(void* dst, const void* src, uint64_t n) {
  if (APICState* state = rz_apic_get_recording_state()) {
    if (n > 0) {
      // Destination first, so a destination seen for the first time gets the lower region id.
      const rz::APICRegionRef dst_ref = rz::apic_resolve_host_ptr(state, dst, n);
      const rz::APICRegionRef src_ref = rz::apic_resolve_host_ptr(state, src, n);
      rz::apic_record_memcpy_d2d(state, dst_ref, src_ref, n);
    }
    return true;
  }
  if (n > 0) std::memcpy(dst, src, n);
  return true;
}

bool rz_memset_host(void* dst, int32_t value, uint64_t n) {
  if (APICState* state = rz_apic_get_recording_state()) {
    if (n > 0) rz::apic_record_memset(state, rz::apic_resolve_host_ptr(state, dst, n), n, value);
    return true;
  }
  if (n > 0) std::memset(dst, value & 0xFF, n);
  return true;
}

void rz_memtile_host(void* dst, const void* value, uint64_t size, uint64_t count) {
  if (APICState* state = rz_apic_get_recording_state()) {
    uint64_t total = 0;
    if (size > 0 && count > 0 && !__builtin_mul_overflow(size, count, &total)) {
      rz::apic_record_memtile(state, rz::apic_resolve_host_ptr(state, dst, total),
                              static_cast<uint32_t>(size), value, count);
    }
    return;
  }
  if (size == 0 || count == 0) return;
  tile_now(dst, value, size, count);
}

void rz_cpu_launch_kernel(void* kernel, const void* bounds, void* args, void* adj_args,
                          const APICLaunchInfo* info) {
  APICState* state = rz_apic_get_recording_state();
  if (state == nullptr) {
    if (kernel == nullptr) return;
    void* launch_bounds = const_cast<void*>(bounds);
    if (adj_args != nullptr) {
      reinterpret_cast<rz_cpu_backward_kernel>(kernel)(launch_bounds, args, adj_args);
    } else {
      reinterpret_cast<rz_cpu_forward_kernel>(kernel)(launch_bounds, args);
    }
    return;
  }
  if (info == nullptr) {
    std::fprintf(stderr, "Ruzu APIC error: kernel launch during capture without APICLaunchInfo\n");
    return;
  }
  record_launch(state, bounds, *info);
}
}
