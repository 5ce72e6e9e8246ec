// The native runtime's internal checks: a failed one stops the process through _rz_assert, naming
// the runtime part (`part`, e.g. "ruzu/native/reduce") and the line of the check.
#pragma once

#include <source_location>

#include "ruzu/native/block_runtime.h"

namespace rz {

inline void internal_check(bool ok, const char* message, const char* part,
                           std::source_location where = std::source_location::current()) {
  if (!ok) _rz_assert(message, part, where.line());
}

}  // namespace rz
