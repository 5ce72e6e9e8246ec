// Block runtime of tile kernels on the CPU: the lanes of one block run as fibers of the launching
// thread, one at a time, and give up the processor only at a barrier or at their end.
//
// All state is per thread. Lane code needs no locks for data shared within its block.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

extern "C" {

// Called as function(user_data, first, lane_index, second).
typedef void (*rz_cpu_lane_function)(void* user_data, uint64_t first, int32_t lane_index,
                                     uint64_t second);

// Runs lanes 0 .. lane_count-1 of a block; 1 when every lane ran to its end, 0 with a pending
// error (see rz_take_cpu_block_error). Bad dimensions stop the process.
RZ_EXPORT int32_t rz_cpu_run_block(int32_t block_dim, int32_t lane_count,
                                   rz_cpu_lane_function function, void* user_data, uint64_t first,
                                   uint64_t second);
// Block-wide barrier; returns when the calling lane may pass. Does nothing outside a block.
RZ_EXPORT void rz_cpu_tile_sync(void);
// Lane index of the caller (0 outside a block).
RZ_EXPORT int32_t rz_cpu_get_thread_idx(void);
// Lanes of the block whose function has not returned yet (1 outside a block).
RZ_EXPORT int32_t rz_cpu_get_active_count(void);
// Lowest lane waiting or runnable in the block, -1 when none (0 outside a block).
RZ_EXPORT int32_t rz_cpu_get_first_active_lane(void);
// The calling thread's pending block error, or null; clears it.
RZ_EXPORT const char* rz_take_cpu_block_error(void);

// The functions compiled CPU modules reach through the runtime, in this order.
struct rz_cpu_block_runtime_api {
  int32_t (*get_thread_idx)(void);
  int32_t (*get_active_count)(void);
  int32_t (*get_first_active_lane)(void);
  void (*tile_sync)(void);
  int32_t (*run_block)(int32_t, int32_t, rz_cpu_lane_function, void*, uint64_t, uint64_t);
};
RZ_EXPORT const rz_cpu_block_runtime_api* rz_cpu_block_runtime_get_api(void);

// Prints the failed check to standard error and stops the process.
[[noreturn]] RZ_EXPORT void _rz_assert(const char* message, const char* file, uint32_t line);
}
