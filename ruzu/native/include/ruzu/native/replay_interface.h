// Native replay of a recorded graph with no interpreter: load a .rzg for the CPU, bind its
// kernels to the entry points of the static-kernel registry by name, step it, read and write its
// named parameters.
//
// A handle is used by one thread at a time; every function accepts a null handle and then gives
// its neutral result.
#pragma once

#include <cstdint>
#include <span>

#include "ruzu/native/compiled_kernels.h"
#include "ruzu/native/export.h"

struct APICGraph;

struct NativeReplayHandle {
  APICGraph* graph;
  int32_t kernel_count;        // kernels the graph records
  int32_t kernels_registered;  // of those, bound to a compiled entry point at load
};

namespace rz {

// nr_load against a given kernel table instead of the static-kernel registry.
NativeReplayHandle* nr_load_with_kernels(const char* path, char* error, int32_t error_size,
                                         std::span<const CompiledKernelEntry> kernels);

}  // namespace rz

extern "C" {
// Null when the graph cannot be loaded ("load failed: ..." in error); a handle whose kernels are
// not all compiled in is returned too, with "only N of M kernels compiled in" in error.
RZ_EXPORT NativeReplayHandle* nr_load(const char* path, char* error, int32_t error_size);
RZ_EXPORT void nr_destroy(NativeReplayHandle* handle);
RZ_EXPORT int32_t nr_kernel_count(NativeReplayHandle* handle);
RZ_EXPORT int32_t nr_kernels_registered(NativeReplayHandle* handle);
// Runs the whole stream once; 0 when it failed or not every kernel is bound.
RZ_EXPORT int32_t nr_step(NativeReplayHandle* handle);
RZ_EXPORT int32_t nr_set_param(NativeReplayHandle* handle, const char* name, const void* source,
                               uint64_t size);
RZ_EXPORT int32_t nr_get_param(NativeReplayHandle* handle, const char* name, void* destination,
                               uint64_t size);
RZ_EXPORT const char* nr_last_error(void);
}
