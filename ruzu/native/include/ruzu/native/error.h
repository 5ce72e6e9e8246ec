// The native runtime's one error text: the most recent failure of any native operation.
// Process-wide and unlocked; callers drive the runtime from one thread at a time and read
// the text right after the failing call.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {

// Capacity of the error buffer including its terminating NUL.
constexpr int kErrorBufferSize = 4096;

// Replaces the text (cut to 4095 characters); prints it while output is on.
void set_error_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Adds a line to the text (dropped when the buffer is full); prints only the new line.
void append_error_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* get_error_string();
void set_error_output_enabled(bool enabled);
bool is_error_output_enabled();

}  // namespace rz

extern "C" {
RZ_EXPORT const char* rz_get_error_string();
RZ_EXPORT void rz_set_error_output_enabled(int32_t enabled);
RZ_EXPORT int32_t rz_is_error_output_enabled();
}
