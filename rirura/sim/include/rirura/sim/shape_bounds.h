// Shape-local collision bounds and the voxel resolution of the contact-reduction grid over them.
#pragma once

#include <array>
#include <optional>

#include "rirura/sim/enums.h"

namespace rirura {

class Mesh;

// Voxel budget of one shape's contact-reduction grid.
inline constexpr int NUM_VOXEL_DEPTH_SLOTS = 512;

using Vec3d = std::array<double, 3>;

// (nx, ny, nz), each at least 1, with cubic voxels that spend about `voxel_budget`: counts are
// rounded half to even and then reduced one layer at a time on the largest axis (ties x, y, z)
// until their product fits the budget or all are 1.
std::array<int, 3> compute_voxel_resolution_from_aabb(const Vec3d& aabb_lower,
                                                      const Vec3d& aabb_upper, double voxel_budget);

// The heightfield numbers the bounds read.
struct HeightfieldExtent {
  double hx, hy, min_z, max_z;
};

struct ShapeLocalBounds {
  Vec3d lower, upper, interior_point{0.0, 0.0, 0.0};
  std::array<int, 3> voxel_resolution{1, 1, 1};
};

// Bounds in the shape's frame by its type and scale; a mesh or hull reads `mesh` (hulls also get
// their interior point), a heightfield `heightfield`. A cylinder's third scale component is its
// barrel radius (0 when `size_is_display`). Types without bounds, and mesh or heightfield shapes
// without source, get the unit box with resolution (1, 1, 1).
ShapeLocalBounds shape_local_bounds(GeoType type, const Vec3d& scale, const Mesh* mesh,
                                    const std::optional<HeightfieldExtent>& heightfield,
                                    bool size_is_display, int voxel_budget);

}  // namespace rirura
