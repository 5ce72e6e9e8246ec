// Engine notes from C++: lines reach the engine log exactly as Python's own output does.
//
//   #include "yarvel/engine_log.h"
//   yarvel::engine_log::note("placement", "robot moved to a free spot");  // "[placement] ..."
//
// Inside a running interpreter a line is written through sys.stderr (or sys.stdout), so the
// bridge's tee copies it into the engine log and pytest's capture sees it; without an
// interpreter it goes straight to file descriptor 2 (or 1). Each call writes one whole line,
// flushed at once. Safe from any thread; it takes the interpreter's global lock itself.
// Link the target yarvel_log; it needs no link to the interpreter.
#pragma once

#include <string_view>

namespace yarvel::engine_log {

enum class Stream { output, error };

// Writes `line` and a line break.
void write_line(std::string_view line, Stream stream = Stream::error);

// Writes "[<tag>] <text>" to standard error.
void note(std::string_view tag, std::string_view text);

}  // namespace yarvel::engine_log
