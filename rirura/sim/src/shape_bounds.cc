/*
 * Computes the box a shape fills in its own frame and a voxel grid for that box.
 * shape_local_bounds chooses the corners by geometry type, from the scale, the mesh vertices or
 * the heightfield extent, and passes them to compute_voxel_resolution_from_aabb. Shapes it cannot
 * bound get a placeholder box and no computed grid.
 */
#include "rirura/sim/shape_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/convex_collision.h"

namespace rirura {

// Takes the edge of a cube holding an equal share of the volume, rounds each axis to whole voxels,
// then trims. A unit cube with a budget of 4 has an edge of about 0.63, rounds to 2x2x2 = 8, and
// one trim gives {1, 2, 2}.
std::array<int, 3> compute_voxel_resolution_from_aabb(const Vec3d& aabb_lower,
                                                      const Vec3d& aabb_upper,
                                                      double voxel_budget) {
  Vec3d size;
  // The floor keeps a flat box from having zero volume.
  for (size_t c = 0; c < 3; ++c) size[c] = std::max(aabb_upper[c] - aabb_lower[c], 1e-6);
  const double volume = size[0] * size[1] * size[2];
  const double v = std::max(std::pow(volume / voxel_budget, 0.3333333333333333), 1e-6);
  std::array<int64_t, 3> n;
  for (size_t c = 0; c < 3; ++c) n[c] = std::max<int64_t>(1, std::llrint(size[c] / v));
  // Rounding up can exceed the budget, so the longest axis loses one voxel at a time, the earlier
  // axis on a tie. No axis drops below 1, even for a budget under 1.
  while (double(n[0]) * double(n[1]) * double(n[2]) > voxel_budget) {
    if (n[0] >= n[1] && n[0] >= n[2] && n[0] > 1) {
      --n[0];
    } else if (n[1] >= n[2] && n[1] > 1) {
      --n[1];
    } else if (n[2] > 1) {
      --n[2];
    } else {
      break;
    }
  }
  return {int(n[0]), int(n[1]), int(n[2])};
}

ShapeLocalBounds shape_local_bounds(GeoType type, const Vec3d& s, const Mesh* mesh,
                                    const std::optional<HeightfieldExtent>& heightfield,
                                    bool size_is_display, int voxel_budget) {
  ShapeLocalBounds b;
  const auto symmetric = [&b](double x, double y, double z) {
    b.lower = {-x, -y, -z};
    b.upper = {x, y, z};
  };
  bool bounded = true;
  if ((type == GeoType::MESH || type == GeoType::CONVEX_MESH) && mesh) {
    Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    Vec3d hi{-lo[0], -lo[1], -lo[2]};
    for (const rz::vec3f& v : mesh->vertices()) {
      for (unsigned c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], double(v[c]));
        hi[c] = std::max(hi[c], double(v[c]));
      }
    }
    // Without vertices the ends are still infinite, and an infinity times a zero scale would be
    // NaN.
    if (mesh->vertices().empty()) lo = hi = {0.0, 0.0, 0.0};
    for (size_t c = 0; c < 3; ++c) {
      // A negative scale swaps the ends.
      b.lower[c] = std::min(lo[c] * s[c], hi[c] * s[c]);
      b.upper[c] = std::max(lo[c] * s[c], hi[c] * s[c]);
    }
    if (type == GeoType::CONVEX_MESH) {
      const rz::vec3d centroid =
          _convex_hull_interior_point(mesh->vertices(), std::span<const int32_t>(mesh->indices()));
      for (unsigned c = 0; c < 3; ++c) b.interior_point[c] = centroid[c] * s[c];
    }
  } else if (type == GeoType::ELLIPSOID || type == GeoType::BOX) {
    symmetric(s[0], s[1], s[2]);
  } else if (type == GeoType::SPHERE) {
    symmetric(s[0], s[0], s[0]);
  } else if (type == GeoType::CAPSULE) {
    // The caps add the radius along z: radius 0.5 and half height 1 reach 1.5.
    symmetric(s[0], s[0], s[1] + s[0]);
  } else if (type == GeoType::CYLINDER) {
    // With r = 1, h = 3 and a barrel of 5, the widest radius is 1 + 9 / (5 + 4) = 2.
    const double r = s[0], h = s[1], barrel = size_is_display ? 0.0 : s[2];
    // The bulge of a circular side profile of radius `barrel` over the half height, written
    // without cancellation; a barrel narrower than the half height has no such profile.
    const double radial =
        barrel > 0.0 ? r + h * h / (barrel + std::sqrt(std::max(0.0, barrel * barrel - h * h))) : r;
    symmetric(radial, radial, h);
  } else if (type == GeoType::CONE) {
    symmetric(s[0], s[0], s[1]);
  } else if (type == GeoType::HFIELD && heightfield) {
    const double z0 = heightfield->min_z * s[2], z1 = heightfield->max_z * s[2];
    b.lower = {-std::abs(heightfield->hx * s[0]), -std::abs(heightfield->hy * s[1]),
               std::min(z0, z1)};
    b.upper = {std::abs(heightfield->hx * s[0]), std::abs(heightfield->hy * s[1]),
               std::max(z0, z1)};
  } else {
    symmetric(1.0, 1.0, 1.0);
    bounded = false;
  }
  if (bounded)
    b.voxel_resolution = compute_voxel_resolution_from_aabb(b.lower, b.upper, voxel_budget);
  return b;
}

}  // namespace rirura
