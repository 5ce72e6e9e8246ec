// A heightfield: a regular grid of elevations over a rectangle of half extents hx, hy centred at
// the origin. Rows run along y, columns along x; `data` holds the elevations normalised to
// [0, 1] between min_z and max_z, row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rirura/geometry/geometry_source.h"

namespace rirura {

class Heightfield : public GeometrySource {
 public:
  // `elevation` has nrow * ncol values, row by row. Without min_z / max_z the data's own
  // extremes are used. InvalidValue for a grid smaller than 2 x 2, a value count that is not
  // nrow * ncol, a non-finite value or half extent, or half extents that are not positive.
  Heightfield(std::vector<float> elevation, int32_t nrow, int32_t ncol, float hx = 1.0f,
              float hy = 1.0f, std::optional<float> min_z = std::nullopt,
              std::optional<float> max_z = std::nullopt);

  std::vector<float> data;  // normalised, nrow * ncol
  int32_t nrow = 0;
  int32_t ncol = 0;
  float hx = 1.0f;
  float hy = 1.0f;
  float min_z = 0.0f;
  float max_z = 0.0f;

  // min_z + data * (max_z - min_z), row by row.
  std::vector<float> heights() const;
  std::size_t hash() const;
};

}  // namespace rirura
