// The oriented bounding box of a point set along its principal axes of inertia.
#pragma once

#include <span>

#include "ruzu/native/transform.h"
#include "ruzu/native/vec.h"

namespace rirura {

struct OrientedBox {
  rz::transformf transform;  // box centre and axes in the points' frame
  rz::vec3f half_extents;    // along the box's own x, y, z
};

// Axes: the principal axes of the solid convex hull of the points, or of the points themselves
// when they span no volume (a flat or degenerate set). InvalidValue for no points.
OrientedBox compute_inertia_obb(std::span<const rz::vec3f> vertices);

}  // namespace rirura
