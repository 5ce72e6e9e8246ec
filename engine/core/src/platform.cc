/*
 * Reads YARVEL_COPIES_MAC once per process; only exactly "1" gives true.
 */
#include "core/platform.h"

#include <cstdlib>
#include <cstring>

namespace yarvel::engine::core {

bool IS_MAC() {
  static const bool value = [] {
    const char* v = std::getenv("YARVEL_COPIES_MAC");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return value;
}

}  // namespace yarvel::engine::core
