#include "common/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace yarvel::engine::common {

double round_decimals(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // The C library prints the exact binary value correctly rounded, ties to even.
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::strtod(text, nullptr);
}

}  // namespace yarvel::engine::common
