// Travel directions of the rollers of a roller conveyor.
#pragma once

#include <array>
#include <vector>

namespace yarvel::engine::conveyor {

using Point3 = std::array<double, 3>;
using Vec2 = std::array<double, 2>;

// One unit travel direction (x, y) per roller, perpendicular to its axis: rollers that follow
// each other in one run agree in sense, and the most upstream roller of each run (along
// `forward`) points along `forward`. An axis without a horizontal part gives (0, 0). With fewer
// than two rollers the perpendiculars are returned as they are. `centres` are (x, y, z) with z
// up, `axes` the horizontal parts of the roller axes; `centres` and `axes` have one row per
// roller (std::invalid_argument otherwise, when there are two or more rollers).
std::vector<Vec2> orient_rollers(const std::vector<Point3>& centres, const std::vector<Vec2>& axes,
                                 Vec2 forward = {1.0, 0.0});

}  // namespace yarvel::engine::conveyor
