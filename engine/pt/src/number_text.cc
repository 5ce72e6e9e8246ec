/*
 * Formats a double as text with printf's %g, giving at most six significant digits.
 */
#include "pt/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace yarvel::engine::pt {

std::string percent_g(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace yarvel::engine::pt
