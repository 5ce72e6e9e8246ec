// The belt's local travel direction and centre-line offset over a roller conveyor.
#pragma once

#include <utility>
#include <vector>

#include "conveyor/roller_orientation.h"

namespace yarvel::engine::conveyor {

// (d, side) at the planar point `xy` and `height`: d blends the travel directions of the four
// rollers nearest to `xy` among those within 0.2 of `height` (all rollers when none is), and
// side points from `xy` to their weighted centre across d. std::out_of_range without rollers,
// std::invalid_argument when `directions` has another row count than `centres`.
std::pair<Vec2, Vec2> sample_path(const std::vector<Point3>& centres,
                                  const std::vector<Vec2>& directions, Vec2 xy, double height);

// The direction alone.
Vec2 sample_direction(const std::vector<Point3>& centres, const std::vector<Vec2>& directions,
                      Vec2 xy, double height);

}  // namespace yarvel::engine::conveyor
