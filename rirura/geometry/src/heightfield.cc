/*
 * Stores a grid of elevations as values normalised against a height range, plus the range and the
 * half extents needed to restore them. The constructor checks everything before it normalises,
 * heights reverses the mapping, and hash covers the stored form.
 */
#include "rirura/geometry/heightfield.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "hashing.h"
#include "ruzu/errors.h"

namespace rirura {

Heightfield::Heightfield(std::vector<float> elevation, int32_t rows, int32_t cols, float half_x,
                         float half_y, std::optional<float> low, std::optional<float> high)
    : nrow(rows), ncol(cols), hx(half_x), hy(half_y) {
  if (nrow < 2 || ncol < 2) {
    throw rz::InvalidValue("Heightfield needs at least 2 x 2 samples, got " + std::to_string(nrow) +
                           " x " + std::to_string(ncol) + ".");
  }
  // Widening before the multiply avoids 32-bit overflow: 50000 x 50000 is 2.5e9. The size check
  // above has already ruled out negatives.
  if (elevation.size() != static_cast<std::size_t>(nrow) * ncol) {
    throw rz::InvalidValue("Heightfield data must hold nrow * ncol = " +
                           std::to_string(static_cast<int64_t>(nrow) * ncol) + " values, got " +
                           std::to_string(elevation.size()) + ".");
  }
  if (!std::isfinite(hx) || !std::isfinite(hy) || hx <= 0.0f || hy <= 0.0f) {
    throw rz::InvalidValue("Heightfield half extents must be positive and finite, got hx=" +
                           std::to_string(hx) + ", hy=" + std::to_string(hy) + ".");
  }
  if (!std::all_of(elevation.begin(), elevation.end(), [](float v) { return std::isfinite(v); })) {
    throw rz::InvalidValue("Heightfield data must be finite.");
  }
  const auto [lo, hi] = std::minmax_element(elevation.begin(), elevation.end());
  // An explicit low or high replaces the one found in the data. Samples are not clamped: with low
  // 0 and high 10, 5 becomes 0.5 and 12 becomes 1.2.
  min_z = low.value_or(*lo);
  max_z = high.value_or(*hi);
  const float range = max_z - min_z;
  data.resize(elevation.size(), 0.0f);
  // A zero range would divide by zero, so data stays all zero and heights returns min_z
  // everywhere.
  if (range != 0.0f) {
    for (std::size_t i = 0; i < elevation.size(); ++i) data[i] = (elevation[i] - min_z) / range;
  }
}

std::vector<float> Heightfield::heights() const {
  std::vector<float> out(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = min_z + data[i] * (max_z - min_z);
  return out;
}

std::size_t Heightfield::hash() const {
  detail::ContentHash h;
  h.add(std::span<const float>(data));
  // The dimensions tell a 2 x 3 grid from a 3 x 2 grid holding the same samples.
  h.add(nrow);
  h.add(ncol);
  h.add(hx);
  h.add(hy);
  h.add(min_z);
  h.add(max_z);
  return h.value();
}

}  // namespace rirura
