#include "ruzu/native/runtime_core.h"

#include <cstdio>
#include <cstring>

#include "ruzu/native/error.h"

extern "C" {

int32_t rz_init(const char* expected) {
  if (expected == nullptr || std::strcmp(expected, rz::kRuntimeVersion) == 0) return 0;
  rz::set_error_string(
      "Version mismatch detected in Ruzu native library.\n"
      "  Expected Ruzu version: %s\n"
      "  Loaded native library version: %s\n"
      "  This may occur due to environment variables or multiple Ruzu installations.",
      expected, rz::kRuntimeVersion);
  return 1;
}

const char* rz_version() { return rz::kRuntimeVersion; }

const char* rz_host_compiler_version() {
  static char text[128];
  std::snprintf(text, sizeof(text), "Clang %d.%d.%d", 21, 0, 0);
  return text;
}

// This runtime is built for the CPU only, without the optional GPU libraries.
int32_t rz_is_cuda_enabled() { return 0; }
int32_t rz_is_cuda_compatibility_enabled() { return 0; }
int32_t rz_is_mathdx_enabled() { return 0; }
int32_t rz_is_cubql_enabled() { return 0; }
int32_t rz_is_debug_enabled() { return 0; }
int32_t rz_is_verify_fp_enabled() { return 0; }
int32_t rz_is_fast_math_enabled() { return 0; }
}
