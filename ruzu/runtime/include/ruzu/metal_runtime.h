// The Metal runtime's C interface, served on this platform by a CPU-backed stand-in: Metal
// memory is aligned host memory with ownership tracking, a library resolves "<key>_metal_forward"
// and "<key>_metal_backward" to the registered CPU entries of its module's kernels, a launch runs
// that entry with the same bounds and argument record, and captures record launches and memory
// operations into graphs (nested branch bodies, if/while nodes) that replay on demand.
// Statuses: 0 success, nonzero failure with the native error text set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ruzu/native/export.h"

extern "C" {
RZ_EXPORT int32_t rz_is_metal_enabled(void);
RZ_EXPORT int32_t rz_metal_device_get_count(void);
RZ_EXPORT const char* rz_metal_device_get_name(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_device_get_max_threadgroup_memory(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_device_get_max_threads_per_threadgroup(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_device_get_core_count(int32_t ordinal);
RZ_EXPORT void* rz_alloc_metal(int32_t ordinal, size_t size);
RZ_EXPORT void rz_free_metal(int32_t ordinal, void* ptr);
RZ_EXPORT uint64_t rz_metal_gpu_address(int32_t ordinal, void* ptr);
RZ_EXPORT int32_t rz_metal_capture_host_call(int32_t ordinal, void* function, uint64_t* args,
                                             int32_t arg_count);
RZ_EXPORT int32_t rz_metal_owns_pointer(int32_t ordinal, const void* ptr);
// 0 failure, 2 imported anew, 1 already covered by memory the device knows.
RZ_EXPORT int32_t rz_metal_import_host_memory(int32_t ordinal, void* ptr, size_t size);
RZ_EXPORT void rz_metal_release_host_memory(int32_t ordinal, void* ptr, size_t size);
RZ_EXPORT int32_t rz_metal_capture_begin(int32_t ordinal);
RZ_EXPORT void* rz_metal_capture_end(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_graph_launch(int32_t ordinal, void* graph);
RZ_EXPORT void rz_metal_graph_destroy(int32_t ordinal, void* graph);

RZ_EXPORT const char* rz_metal_profile_report(void);
// The shader-library search path: folders joined by ":", empty when none is set.
RZ_EXPORT const char* rz_metal_get_library_path(void);
RZ_EXPORT void* rz_metal_load_library(int32_t ordinal, const char* path);
RZ_EXPORT void rz_metal_unload_library(void* library);
RZ_EXPORT void* rz_metal_get_kernel(void* library, const char* name);
RZ_EXPORT int32_t rz_metal_capture_push(int32_t ordinal);
RZ_EXPORT void* rz_metal_capture_pop(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_capture_conditional(int32_t ordinal, int32_t loop, void* condition,
                                               void* true_body, void* false_body,
                                               int32_t true_captured, int32_t false_captured);
// `args` of a backward kernel is the forward record followed by the adjoint record.
RZ_EXPORT int32_t rz_metal_launch_kernel(int32_t ordinal, void* kernel, size_t dim,
                                         int32_t block_dim, void* bounds, size_t bounds_size,
                                         void* args, size_t args_size, size_t* pointer_offsets,
                                         int32_t pointer_offset_count, size_t shared_memory);
RZ_EXPORT int32_t rz_metal_synchronize(int32_t ordinal);
RZ_EXPORT int32_t rz_metal_memset(int32_t ordinal, void* dst, int32_t value, size_t size);
RZ_EXPORT int32_t rz_metal_memtile(int32_t ordinal, void* dst, const void* pattern,
                                   size_t pattern_size, size_t count);
RZ_EXPORT int32_t rz_metal_memcpy(int32_t ordinal, void* dst, const void* src, size_t size);
}

namespace rz {

// Figures of one Metal device since start.
struct MetalStatistics {
  uint64_t kernel_launches = 0;
  uint64_t graph_launches = 0;
  uint64_t memory_operations = 0;
  uint64_t bytes_in_use = 0;
  uint64_t peak_bytes_in_use = 0;
  uint64_t imported_bytes = 0;
};

MetalStatistics metal_statistics(int32_t ordinal);
// Whether a graph capture is under way on the device.
bool metal_is_capturing(int32_t ordinal);

// Name of the shader library file of a kernel module; the stand-in reads the module name back.
std::string metal_library_path(const std::string& module);

// Sets the shader-library search path that rz_metal_get_library_path answers.
void set_metal_library_search_path(const std::string& path);

}  // namespace rz
