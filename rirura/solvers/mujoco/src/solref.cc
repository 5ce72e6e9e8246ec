#include "rirura/solvers/mujoco/solref.h"

#include <cmath>

namespace rirura::mujoco {

std::array<double, 2> convert_solref(double ke, double kd, double d_width, double d_r) {
  if (!(ke > 0.0 && kd > 0.0)) return DEFAULT_LIMIT_SOLREF;
  const double timeconst = 2.0 / (kd * d_width);
  const double dampratio = std::sqrt(d_r / ke) / (d_width * timeconst);
  return {timeconst, dampratio};
}

std::vector<bool> solref_invalid_mask(const std::vector<double>& pairs) {
  std::vector<bool> invalid(pairs.size() / 2);
  for (size_t i = 0; i < invalid.size(); ++i) {
    const double a = pairs[2 * i], b = pairs[2 * i + 1];
    invalid[i] = !((a > 0.0 && b > 0.0) || (a < 0.0 && b < 0.0));
  }
  return invalid;
}

}  // namespace rirura::mujoco
