/*
 * Reports a broken invariant on stderr and ends the process with abort; the texts print with
 * explicit lengths because a string_view need not end in a null.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace yarvel {

void invariant_failed(std::string_view condition, std::string_view message, std::string_view file,
                      int line) noexcept {
  std::fprintf(stderr, "%.*s:%d: invariant broken: %.*s (%.*s)\n", static_cast<int>(file.size()),
               file.data(), line, static_cast<int>(message.size()), message.data(),
               static_cast<int>(condition.size()), condition.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace yarvel
