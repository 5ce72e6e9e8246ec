#include "rirura/geometry/oriented_box.h"

#include <Eigen/Dense>
#include <limits>

#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/inertia.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

// Second moment of the points about their mean: the axes of a set without volume.
Eigen::Matrix3d point_spread(std::span<const rz::vec3f> vertices) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& v : vertices) mean += Eigen::Vector3d(v[0], v[1], v[2]);
  mean /= double(vertices.size());
  Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
  for (const auto& v : vertices) {
    const Eigen::Vector3d d = Eigen::Vector3d(v[0], v[1], v[2]) - mean;
    spread += d * d.transpose();
  }
  return spread;
}

}  // namespace

OrientedBox compute_inertia_obb(std::span<const rz::vec3f> vertices) {
  if (vertices.empty())
    throw rz::InvalidValue("An oriented bounding box needs at least one point.");
  Eigen::Matrix3d tensor = point_spread(vertices);
  try {
    const ConvexHull hull = remesh_convex_hull(vertices);
    const MassProperties p = compute_inertia_mesh(1.0f, hull.vertices, hull.indices);
    if (p.mass > 0.0f) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) tensor(i, j) = p.inertia(i, j);
    }
  } catch (const rz::RuntimeFailure&) {
    // No volume: keep the spread of the points.
  }
  // The eigenvectors of the inertia and of the spread are the same axes.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(tensor);
  Eigen::Matrix3d axes = solver.eigenvectors();
  if (axes.determinant() < 0.0) axes.col(2) = -axes.col(2);
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d hi = -lo;
  for (const auto& v : vertices) {
    const Eigen::Vector3d local = axes.transpose() * Eigen::Vector3d(v[0], v[1], v[2]);
    lo = lo.cwiseMin(local);
    hi = hi.cwiseMax(local);
  }
  const Eigen::Vector3d centre = axes * ((lo + hi) / 2.0);
  const Eigen::Vector3d half = (hi - lo) / 2.0;
  const Eigen::Quaterniond q(axes);
  OrientedBox box;
  box.transform = rz::transformf(rz::vec3f(centre.x(), centre.y(), centre.z()),
                                 rz::quatf(q.x(), q.y(), q.z(), q.w()));
  box.half_extents = rz::vec3f(half.x(), half.y(), half.z());
  return box;
}

}  // namespace rirura
