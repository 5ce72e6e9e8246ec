// The registry of compiled GPU shader libraries: `<dir>/<key>.metallib` for the registry key of
// a shader source, looked up in the registry directories (joined by ":"; unset: the environment
// variable RZ_METAL_LIBRARY_PATH). There is no shader compiler here, so a request that no file
// satisfies fails whether or not the required-precompiled mode is on.
//
// On the CPU-backed Metal device a compiled library file is a text file whose first line names the
// kernel module whose registered kernels it holds (an empty file: the module of the file's stem);
// its entry points are `<kernel key>_metal_forward` and `_metal_backward`. The device has no
// pipeline archives: saving reports nothing new and the statistics describe no archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ruzu/native/export.h"

namespace rz::shaders {

// SHA-256 (lowercase hex) of the source with every line that begins, after spaces and tabs, with
// "//" removed; lines are split and joined at line feeds only.
std::string library_key(std::string_view source);

}  // namespace rz::shaders

extern "C" {
RZ_EXPORT void rz_metal_set_library_path(const char* dirs);
RZ_EXPORT void rz_metal_set_require_precompiled(int32_t on);
RZ_EXPORT int32_t rz_metal_get_require_precompiled(void);
RZ_EXPORT void* rz_metal_load_library_ex(int32_t ordinal, const char* source, const char* key);
RZ_EXPORT void* rz_metal_load_library_file(int32_t ordinal, const char* path);
RZ_EXPORT int32_t rz_metal_get_kernel_max_threads_per_threadgroup(void* kernel);
RZ_EXPORT void rz_metal_library_stats(int32_t* hits, int32_t* misses, int32_t* compiles,
                                      double* load_ms, double* compile_ms);
RZ_EXPORT int32_t rz_metal_device_get_memory_info(int32_t ordinal, uint64_t* allocated,
                                                  uint64_t* working_set,
                                                  uint64_t* process_available);
RZ_EXPORT int32_t rz_metal_pipeline_archive_save(int32_t ordinal, int32_t wait);
RZ_EXPORT int32_t rz_metal_pipeline_archive_stats(int32_t ordinal, int32_t* counts, double* times,
                                                  uint64_t* slot_address, char* text,
                                                  int32_t text_size);
}
