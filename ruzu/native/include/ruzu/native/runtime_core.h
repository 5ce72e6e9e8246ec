// Version handshake and build queries of the native runtime.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {
constexpr const char* kRuntimeVersion = "1.19.0";
}  // namespace rz

extern "C" {
// 0 when `expected` is null or equals the runtime version, else 1 with the mismatch error set.
RZ_EXPORT int32_t rz_init(const char* expected);
RZ_EXPORT const char* rz_version();
RZ_EXPORT const char* rz_host_compiler_version();
RZ_EXPORT int32_t rz_is_cuda_enabled();
RZ_EXPORT int32_t rz_is_cuda_compatibility_enabled();
RZ_EXPORT int32_t rz_is_mathdx_enabled();
RZ_EXPORT int32_t rz_is_cubql_enabled();
RZ_EXPORT int32_t rz_is_debug_enabled();
RZ_EXPORT int32_t rz_is_verify_fp_enabled();
RZ_EXPORT int32_t rz_is_fast_math_enabled();
}
