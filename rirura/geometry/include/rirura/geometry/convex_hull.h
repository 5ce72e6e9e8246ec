// Convex hulls of point sets through qhull, with the options SciPy's ConvexHull passes for three
// dimensions ("Qt": triangulated output).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ruzu/native/vec.h"

namespace rirura {

struct ConvexHull {
  std::vector<rz::vec3f> vertices;  // the hull's vertices, in the order of the input points
  std::vector<int32_t> indices;     // three per triangle, wound so the normal points outward
};

// The convex hull of `points`; with `maxhullvert` > 0 qhull stops once the hull has that many
// vertices (at least 4 then). RuntimeFailure naming qhull when qhull cannot build a hull (fewer
// than 4 points, all points on one plane, non-finite coordinates); InvalidValue for a limit of
// 1 to 3.
ConvexHull remesh_convex_hull(std::span<const rz::vec3f> points, int32_t maxhullvert = 0);

}  // namespace rirura
