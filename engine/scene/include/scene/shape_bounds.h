// World-space bounds of builder shapes and quaternion rotation of vectors, in double precision.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::scene {

using Vec3 = Eigen::Vector3d;
using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Quat = std::array<double, 4>;  // x, y, z, w
using Pose = std::array<double, 7>;  // x, y, z, then the quaternion
using Bounds = std::pair<Vec3, Vec3>;

// v + 2 u x (u x v + w v) with u the vector part; the quaternion is not normalised.
Vec3 _quat_rotate(const Quat& q, const Vec3& v);
Points _quat_rotate(const Quat& q, const Points& v);

Quat quat_of(const rz::transformf& t);
Pose pose_of(const rz::transformf& t);

// Shape index to its (lower, upper) corners, in the order of `shapes`; NONE and HFIELD shapes
// and mesh shapes without a source have no entry. Body poses come from `body_q` when given
// (one pose per body index), else from the builder. `frame_rotation` (row-vector convention,
// p * M) turns the points about the world origin before the bounds are taken.
std::vector<std::pair<int, Bounds>> _builder_aabbs(
    const rirura::ModelBuilder& b, const std::vector<int>& shapes,
    const std::optional<std::vector<Pose>>& body_q = std::nullopt,
    const std::optional<Eigen::Matrix3d>& frame_rotation = std::nullopt);

}  // namespace yarvel::engine::scene
