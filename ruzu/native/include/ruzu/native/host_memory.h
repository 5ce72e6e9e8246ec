// Host memory of the native runtime and the one entry point of every CPU kernel launch.
// While the calling thread records a CPU graph capture, copies, sets, tiles and launches are
// recorded into it instead of being carried out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruzu/native/export.h"

struct APICLaunchParamRecord;
struct APICLaunchPtrLocation;

// What the front end tells about one launch while a capture records (same layout as its record).
struct APICLaunchInfo {
  const char* kernel_key;
  const char* module_hash;
  uint8_t forward;  // 1 forward, 0 adjoint
  const APICLaunchParamRecord* params;
  uint32_t params_count;
  int32_t ndim;
  uint32_t value_size;
  const void* value_data;
  const APICLaunchParamRecord* adjoint_params;
  uint32_t relocation_count;
  const APICLaunchPtrLocation* relocations;
};

// Shapes of the compiled CPU kernels' entries (`<kernel>_cpu_forward`, `<kernel>_cpu_backward`).
using rz_cpu_forward_kernel = void (*)(void* bounds, void* args);
using rz_cpu_backward_kernel = void (*)(void* bounds, void* args, void* adj_args);

namespace rz {
// Alignment of every host block.
constexpr size_t kHostAlignment = 64;
}  // namespace rz

extern "C" {
RZ_EXPORT void* rz_alloc_host(uint64_t size, const char* tag);
RZ_EXPORT void rz_free_host(void* block);
RZ_EXPORT void* rz_alloc_pinned(uint64_t size, const char* tag);
RZ_EXPORT void rz_free_pinned(void* block);
RZ_EXPORT bool rz_memcpy_h2h(void* dst, const void* src, uint64_t n);
RZ_EXPORT bool rz_memset_host(void* dst, int32_t value, uint64_t n);
RZ_EXPORT void rz_memtile_host(void* dst, const void* value, uint64_t size, uint64_t count);
// Runs `kernel` at once (backward shape when adj_args is set), or records the launch from
// `info` while the calling thread records a CPU capture.
RZ_EXPORT void rz_cpu_launch_kernel(void* kernel, const void* bounds, void* args, void* adj_args,
                                    const APICLaunchInfo* info);
}
