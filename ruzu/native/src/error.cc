#include "ruzu/native/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rz {
namespace {

char g_error_buffer[kErrorBufferSize] = {};
bool g_error_output_enabled = true;
FILE* const g_error_stream = stderr;

void print_error_line(const char* text) {
  std::fputs(text, g_error_stream);
  std::fputc('\n', g_error_stream);
  std::fflush(g_error_stream);
}

}  // namespace

void set_error_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error_buffer, sizeof(g_error_buffer), format, args);
  va_end(args);
  if (g_error_output_enabled) print_error_line(g_error_buffer);
}

void append_error_string(const char* format, ...) {
  const size_t length = std::strlen(g_error_buffer);
  if (length >= kErrorBufferSize - 1) return;
  g_error_buffer[length] = '\n';
  char* line = g_error_buffer + length + 1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, kErrorBufferSize - 1 - length, format, args);
  va_end(args);
  if (g_error_output_enabled) print_error_line(line);
}

const char* get_error_string() { return g_error_buffer; }

void set_error_output_enabled(bool enabled) { g_error_output_enabled = enabled; }

bool is_error_output_enabled() { return g_error_output_enabled; }

}  // namespace rz

extern "C" {

const char* rz_get_error_string() { return rz::get_error_string(); }

void rz_set_error_output_enabled(int32_t enabled) { rz::set_error_output_enabled(enabled != 0); }

int32_t rz_is_error_output_enabled() { return rz::is_error_output_enabled() ? 1 : 0; }
}
