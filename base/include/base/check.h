// Invariant checks. A broken invariant is a bug in this program, not bad input: it stops the
// process with the place it was found, in every build. Bad input throws the area's typed errors.
#pragma once

#include <string_view>

namespace yarvel {

[[noreturn]] void invariant_failed(std::string_view condition, std::string_view message,
                                   std::string_view file, int line) noexcept;

}  // namespace yarvel

#define YARVEL_CHECK(condition, message)                                        \
  ((condition) ? static_cast<void>(0)                                           \
               : ::yarvel::invariant_failed(#condition, (message), __FILE__, __LINE__))
