#pragma once
// Geometry of builder shapes shared by asset preparation, robot assembly and scene population:
// quaternion rotation, shape bounds, near-convexity, thickened hulls, and the kinematic tree of
// a body. Asset preparation is the lowest engine area, so these live here and the areas above
// call them.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/native/vec.h"

namespace yarvel::engine::assets {

using Pose = std::array<double, 7>;  // x, y, z, qx, qy, qz, qw
using Bounds = std::pair<rz::vec3d, rz::vec3d>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// v + 2 u x (u x v + w v) with u = (x, y, z); q is not normalised.
rz::vec3d quat_rotate(const std::array<double, 4>& q, const rz::vec3d& v);
std::vector<rz::vec3d> quat_rotate(const std::array<double, 4>& q,
                                   const std::vector<rz::vec3d>& v);
Pose pose_of(const rz::transformf& t);

// Axis-aligned boxes of the shapes in world coordinates (body poses from `body_q`, else the
// builder's), or along the columns of `frame_rotation`. Planes are a 2000 m square 1 cm thick;
// NONE, HFIELD and meshes without a source get no entry. Keys in the order of `shapes`.
std::vector<std::pair<int, Bounds>> builder_aabbs(
    const rirura::ModelBuilder& b, const std::vector<int>& shapes,
    const std::optional<std::vector<Pose>>& body_q = std::nullopt,
    const std::optional<Matrix3>& frame_rotation = std::nullopt);

// The mesh encloses at least `ratio` of its vertices' hull volume (hull volume above 1e-9);
// false on any failure.
bool nearly_convex(const rirura::Mesh& mesh, double ratio = 0.9);

// The principal axes of at least three points about their mean (thin SVD), and the points'
// extent along each.
struct PrincipalFrame {
  std::array<rz::vec3d, 3> axes;
  std::array<double, 3> extents;
};
PrincipalFrame principal_frame(const std::vector<rz::vec3d>& points);

// A closed hull of the points at least HULL_MIN_THICKNESS thick along each principal axis, with
// at most HULL_MAX_VERTS vertices unless the reduced hull would cut more than
// HULL_MAX_INWARD_ERROR into the points.
std::pair<std::vector<rz::vec3d>, std::vector<rz::vec3i>> thick_hull(
    std::vector<rz::vec3d> points);

// The body's whole kinematic tree: its root and every descendant, `body` included.
std::set<int> robot_bodies_of(const rirura::ModelBuilder& b, int body);

// Revolute and prismatic joints from j0 on with equal finite limits get a half-width of
// max(|lo| 1e-7, 1e-7) around the locked value and their coordinate set to it.
void preserve_locked_ranges(rirura::ModelBuilder& b, int j0);

}  // namespace yarvel::engine::assets
