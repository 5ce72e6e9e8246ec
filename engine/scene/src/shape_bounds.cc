/*
 * Computes axis-aligned bounding boxes for builder shapes. Each shape is reduced to a set of local
 * points, either its scaled mesh vertices or the eight corners of an enclosing box. The points go
 * through the shape transform, then the body pose if there is one, then an optional frame
 * rotation, and their minimum and maximum form the box. Because corners stand in for curved
 * surfaces, a rotated cylinder or sphere can get a box larger than the shape itself.
 */
#include "scene/shape_bounds.h"

#include <memory>
#include <string>

#include "rirura/geometry/mesh.h"
#include "scene/errors.h"

namespace yarvel::engine::scene {

// Rotates without building a matrix; q is ordered x, y, z, w and must have unit length. For q =
// (0, 0, 0.7071, 0.7071) and v = (1, 0, 0) the bracket is (0.7071, 0.7071, 0), its doubled cross
// product (-1, 1, 0), and the result (0, 1, 0).
Vec3 _quat_rotate(const Quat& q, const Vec3& v) {
  const Vec3 u(q[0], q[1], q[2]);
  const double w = q[3];
  return v + 2.0 * u.cross(u.cross(v) + w * v);
}

Points _quat_rotate(const Quat& q, const Points& v) {
  Points out(v.rows(), 3);
  for (Eigen::Index i = 0; i < v.rows(); ++i)
    out.row(i) = _quat_rotate(q, Vec3(v.row(i).transpose())).transpose();
  return out;
}

Quat quat_of(const rz::transformf& t) { return {t.q.x, t.q.y, t.q.z, t.q.w}; }

Pose pose_of(const rz::transformf& t) {
  return {t.p[0], t.p[1], t.p[2], t.q.x, t.q.y, t.q.z, t.q.w};
}

namespace {

using rirura::GeoType;

GeoType geo_type(int32_t code) {
  // The range check relies on GAUSSIAN having the highest code in the enumeration.
  if (code < 0 || code > static_cast<int32_t>(GeoType::GAUSSIAN))
    throw InvalidValue(std::to_string(code) + " is not a valid GeoType");
  return static_cast<GeoType>(code);
}

Points corners(double x, double y, double z) {
  Points p(8, 3);
  int row = 0;
  for (double sx : {-x, x})
    for (double sy : {-y, y})
      for (double sz : {-z, z}) p.row(row++) << sx, sy, sz;
  return p;
}

}  // namespace

std::vector<std::pair<int, Bounds>> _builder_aabbs(const rirura::ModelBuilder& b,
                                                  const std::vector<int>& shapes,
                                                  const std::optional<std::vector<Pose>>& body_q,
                                                  const std::optional<Eigen::Matrix3d>& frame_rotation) {
  std::vector<std::pair<int, Bounds>> out;
  for (int s : shapes) {
    const GeoType t = geo_type(b.shape_type.at(s));
    // Skipped shapes get no entry, so the result can be shorter than the input; that is why each
    // box carries its shape index.
    if (t == GeoType::NONE || t == GeoType::HFIELD) continue;
    const auto& scale = b.shape_scale.at(s);
    const Vec3 sc(scale[0], scale[1], scale[2]);
    const rz::transformf& tf = b.shape_transform.at(s);
    if (t == GeoType::PLANE) {
      // A plane becomes a thin slab at the height of its own transform. Its rotation, its body and
      // frame_rotation do not enter.
      const double z = tf.p[2];
      out.push_back({s, {Vec3(-1000, -1000, z - 0.01), Vec3(1000, 1000, z)}});
      continue;
    }
    Points p;
    if (t == GeoType::MESH || t == GeoType::CONVEX_MESH) {
      const auto mesh = std::dynamic_pointer_cast<const rirura::Mesh>(b.shape_source.at(s));
      if (!mesh) continue;
      const auto& v = mesh->vertices();
      p.resize(Eigen::Index(v.size()), 3);
      for (size_t i = 0; i < v.size(); ++i)
        p.row(Eigen::Index(i)) << v[i][0] * sc[0], v[i][1] * sc[1], v[i][2] * sc[2];
    } else if (t == GeoType::BOX) {
      p = corners(sc[0], sc[1], sc[2]);
    } else if (t == GeoType::CAPSULE || t == GeoType::CYLINDER || t == GeoType::CONE) {
      // A capsule's caps add the radius to the half height: radius 0.1 and half height 0.3 reach
      // 0.4 along Z.
      const double h = sc[1] + (t == GeoType::CAPSULE ? sc[0] : 0.0);
      p = corners(sc[0], sc[0], h);
    } else if (t == GeoType::ELLIPSOID) {
      // The largest semi-axis is used in all directions, so (0.1, 0.2, 0.3) gives a cube of half
      // size 0.3.
      const double r = sc.maxCoeff();
      p = corners(r, r, r);
    } else {
      p = corners(sc[0], sc[0], sc[0]);
    }
    Points w = _quat_rotate(quat_of(tf), p);
    w.rowwise() += Eigen::RowVector3d(tf.p[0], tf.p[1], tf.p[2]);
    const int bi = b.shape_body.at(s);
    if (bi >= 0) {
      // Poses passed by the caller replace the builder's and are indexed by body, not by shape.
      const Pose bq = body_q ? body_q->at(size_t(bi)) : pose_of(b.body_q.at(size_t(bi)));
      w = _quat_rotate({bq[3], bq[4], bq[5], bq[6]}, w);
      w.rowwise() += Eigen::RowVector3d(bq[0], bq[1], bq[2]);
    }
    // The points are rows, so multiplying from the right applies the transpose, which is the
    // inverse rotation.
    if (frame_rotation) w = w * (*frame_rotation);
    // A mesh without vertices has no minimum or maximum to take.
    if (w.rows() == 0) continue;
    out.push_back({s, {w.colwise().minCoeff().transpose(), w.colwise().maxCoeff().transpose()}});
  }
  return out;
}

}  // namespace yarvel::engine::scene
