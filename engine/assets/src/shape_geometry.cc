/*
 * Measures and rebuilds collision geometry. builder_aabbs turns shapes into points, carries them
 * through the shape, body and optional frame transforms, and takes their minimum and maximum.
 * thick_hull builds a convex hull from loose points, using principal_frame to find directions that
 * are too thin, while nearly_convex compares a mesh's volume with that of its hull. Points are
 * handled in double and cast to float for the hull routine. Two further functions work on the
 * builder's joints, gathering connected bodies and widening locked ranges.
 */
#include "assets/shape_geometry.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "assets/constants.h"
#include "rirura/geometry/convex_hull.h"
#include "rirura/sim/enums.h"

namespace yarvel::engine::assets {

using rirura::GeoType;
using rirura::JointType;

// q is x, y, z, w and must have unit length. A quarter turn about z, (0, 0, 0.7071, 0.7071), takes
// (1, 0, 0) through t = (0.7071, 0.7071, 0) and c = (-0.5, 0.5, 0) to (0, 1, 0).
rz::vec3d quat_rotate(const std::array<double, 4>& q, const rz::vec3d& v) {
  const rz::vec3d u(q[0], q[1], q[2]);
  const double w = q[3];
  auto cross = [](const rz::vec3d& a, const rz::vec3d& b) {
    return rz::vec3d(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
  };
  const rz::vec3d uv = cross(u, v);
  const rz::vec3d t(uv[0] + w * v[0], uv[1] + w * v[1], uv[2] + w * v[2]);
  const rz::vec3d c = cross(u, t);
  return rz::vec3d(v[0] + 2.0 * c[0], v[1] + 2.0 * c[1], v[2] + 2.0 * c[2]);
}

std::vector<rz::vec3d> quat_rotate(const std::array<double, 4>& q, const std::vector<rz::vec3d>& v) {
  std::vector<rz::vec3d> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back(quat_rotate(q, p));
  return out;
}

// Position sits at 0 to 2 and the quaternion x, y, z, w at 3 to 6, the layout that place expects.
Pose pose_of(const rz::transformf& t) {
  Pose p;
  for (unsigned i = 0; i < 7; ++i) p[i] = t[i];
  return p;
}

namespace {

std::vector<rz::vec3d> corners(double x, double y, double z) {
  std::vector<rz::vec3d> out;
  for (double sx : {-1.0, 1.0})
    for (double sy : {-1.0, 1.0})
      for (double sz : {-1.0, 1.0}) out.emplace_back(sx * x, sy * y, sz * z);
  return out;
}

void place(std::vector<rz::vec3d>& points, const Pose& pose) {
  // Rotation has to come before the shift, or the offset itself would be turned.
  points = quat_rotate({pose[3], pose[4], pose[5], pose[6]}, points);
  for (auto& p : points)
    for (unsigned k = 0; k < 3; ++k) p[k] += pose[k];
}

std::vector<rz::vec3d> source_vertices(const rirura::GeometrySource* src) {
  std::vector<rz::vec3d> out;
  if (const auto* mesh = dynamic_cast<const rirura::Mesh*>(src))
    for (const auto& v : mesh->vertices()) out.emplace_back(v[0], v[1], v[2]);
  return out;
}

}  // namespace

// Skipped shapes get no entry, so match results by the shape index in each pair and not by
// position. A given body_q replaces the builder's body poses and must cover each body index used.
std::vector<std::pair<int, Bounds>> builder_aabbs(const rirura::ModelBuilder& b,
                                                  const std::vector<int>& shapes,
                                                  const std::optional<std::vector<Pose>>& body_q,
                                                  const std::optional<Matrix3>& frame_rotation) {
  std::vector<std::pair<int, Bounds>> out;
  for (int s : shapes) {
    const auto t = static_cast<GeoType>(b.shape_type.at(s));
    if (t == GeoType::NONE || t == GeoType::HFIELD) continue;
    const rz::vec3f& scf = b.shape_scale.at(s);
    const double sc0 = scf[0], sc1 = scf[1], sc2 = scf[2];
    const Pose tf = pose_of(b.shape_transform.at(s));
    if (t == GeoType::PLANE) {
      // A plane is unbounded, so a slab 2000 wide and 0.01 deep stands in, with its top at the
      // shape's own z; body pose and frame rotation aren't applied to it.
      out.push_back({s, {rz::vec3d(-1000.0, -1000.0, tf[2] - 0.01), rz::vec3d(1000.0, 1000.0, tf[2])}});
      continue;
    }
    std::vector<rz::vec3d> pts;
    if (t == GeoType::MESH || t == GeoType::CONVEX_MESH) {
      const auto& src = b.shape_source.at(s);
      if (!src) continue;
      pts = source_vertices(src.get());
      for (auto& p : pts) p = rz::vec3d(p[0] * sc0, p[1] * sc1, p[2] * sc2);
    } else if (t == GeoType::BOX) {
      pts = corners(sc0, sc1, sc2);
    } else if (t == GeoType::CAPSULE || t == GeoType::CYLINDER || t == GeoType::CONE) {
      // sc1 is the half height without the caps, so a capsule of radius 0.1 and half height 0.3
      // reaches 0.4. Turning this box later gives bounds that hold the shape but can be larger
      // than it.
      const double h = sc1 + (t == GeoType::CAPSULE ? sc0 : 0.0);
      pts = corners(sc0, sc0, h);
    } else if (t == GeoType::ELLIPSOID) {
      const double r = std::max({sc0, sc1, sc2});
      pts = corners(r, r, r);
    } else {
      pts = corners(sc0, sc0, sc0);
    }
    place(pts, tf);
    const int bi = b.shape_body.at(s);
    // Shape points are in the body's frame here, so the body pose comes second; an index below
    // zero means the shape has no body to follow.
    if (bi >= 0) place(pts, body_q ? body_q->at(bi) : pose_of(b.body_q.at(bi)));
    if (frame_rotation) {
      const Matrix3& m = *frame_rotation;
      for (auto& p : pts) {
        rz::vec3d r;
        // Row vector times matrix: row j of m is where axis j ends up.
        for (int j = 0; j < 3; ++j) r[j] = p[0] * m[0][j] + p[1] * m[1][j] + p[2] * m[2][j];
        p = r;
      }
    }
    // Without this, a source with no vertices would report infinite bounds.
    if (pts.empty()) continue;
    rz::vec3d lo(std::numeric_limits<double>::infinity()), hi(-std::numeric_limits<double>::infinity());
    for (const auto& p : pts)
      for (unsigned k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    out.push_back({s, {lo, hi}});
  }
  return out;
}

namespace {

std::vector<rz::vec3f> as_float(const std::vector<rz::vec3d>& p) {
  std::vector<rz::vec3f> out;
  out.reserve(p.size());
  for (const auto& v : p) out.emplace_back(float(v[0]), float(v[1]), float(v[2]));
  return out;
}

// Volume of a closed, outward-wound triangle set.
double enclosed_volume(const std::vector<rz::vec3f>& v, const std::vector<int32_t>& idx) {
  double sum = 0.0;
  for (size_t t = 0; t + 2 < idx.size(); t += 3) {
    const auto& a = v.at(idx[t]);
    const auto& b = v.at(idx[t + 1]);
    const auto& c = v.at(idx[t + 2]);
    const double cx = double(b[1]) * c[2] - double(b[2]) * c[1];
    const double cy = double(b[2]) * c[0] - double(b[0]) * c[2];
    const double cz = double(b[0]) * c[1] - double(b[1]) * c[0];
    // Six times the signed volume of the tetrahedron from the origin to this triangle; parts
    // outside the solid cancel. The triangle (1, 0, 0), (0, 1, 0), (0, 0, 1) adds 1, which becomes
    // 1/6.
    sum += a[0] * cx + a[1] * cy + a[2] * cz;
  }
  return sum / 6.0;
}

}  // namespace

bool nearly_convex(const rirura::Mesh& mesh, double ratio) {
  try {
    const auto& v = mesh.vertices();
    const auto& f = mesh.indices();
    if (f.size() / 3 <= 3) return false;
    for (int32_t i : f)
      if (i < 0 || size_t(i) >= v.size()) return false;
    const double enclosed = std::abs(enclosed_volume(v, f));
    const rirura::ConvexHull hull = rirura::remesh_convex_hull(v, 0);
    const double h = std::abs(enclosed_volume(hull.vertices, hull.indices));
    // A flat hull has almost no volume and is refused before the division. A unit cube with a
    // quarter column cut out encloses 0.75 against a hull of 0.875, so it scores about 0.857.
    return h > 1e-9 && enclosed / h >= ratio;
  } catch (const std::exception&) {
    return false;
  }
}

PrincipalFrame principal_frame(const std::vector<rz::vec3d>& p) {
  const Eigen::Index n = Eigen::Index(p.size());
  Eigen::MatrixXd c(n, 3);
  for (Eigen::Index i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) c(i, k) = p[size_t(i)][unsigned(k)];
  const Eigen::RowVector3d mean = c.colwise().mean();
  c.rowwise() -= mean;
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(c, Eigen::ComputeThinV);
  const Eigen::MatrixXd axes = svd.matrixV();  // columns: principal axes
  PrincipalFrame out{};
  // Fewer than three points give fewer than three axes; the rest keep their initial values.
  for (Eigen::Index i = 0; i < std::min<Eigen::Index>(axes.cols(), 3); ++i) {
    const Eigen::VectorXd proj = c * axes.col(i);
    out.axes[size_t(i)] = rz::vec3d(axes(0, i), axes(1, i), axes(2, i));
    out.extents[size_t(i)] = proj.maxCoeff() - proj.minCoeff();
  }
  return out;
}

std::pair<std::vector<rz::vec3d>, std::vector<rz::vec3i>> thick_hull(std::vector<rz::vec3d> p) {
  const PrincipalFrame frame = principal_frame(p);
  const auto& ext = frame.extents;
  for (size_t i = 0; i < ext.size(); ++i) {
    if (ext[i] >= HULL_MIN_THICKNESS) continue;
    // Copies of the points move half the shortfall each way: with a minimum of 0.002, an extent of
    // 0.0004 grows by 0.0008 on each side to 0.002. The axes are perpendicular, so extents
    // measured on the others stay valid.
    const double half = (HULL_MIN_THICKNESS - ext[i]) / 2.0;
    const rz::vec3d& axis = frame.axes[i];
    const rz::vec3d off(axis[0] * half, axis[1] * half, axis[2] * half);
    const size_t count = p.size();
    std::vector<rz::vec3d> grown;
    grown.reserve(count * 2);
    for (size_t j = 0; j < count; ++j) grown.emplace_back(p[j][0] + off[0], p[j][1] + off[1], p[j][2] + off[2]);
    for (size_t j = 0; j < count; ++j) grown.emplace_back(p[j][0] - off[0], p[j][1] - off[1], p[j][2] - off[2]);
    p = std::move(grown);
  }
  const std::vector<rz::vec3f> pf = as_float(p);
  rirura::ConvexHull hull = rirura::remesh_convex_hull(pf, HULL_MAX_VERTS);
  // Only a hull that reached the vertex cap can have lost points to it. If an input point then
  // lies farther outside a face than HULL_MAX_INWARD_ERROR, the hull is rebuilt with 0 in place of
  // the cap.
  if (int(hull.vertices.size()) >= HULL_MAX_VERTS) {
    bool cuts = false;
    for (size_t t = 0; t + 2 < hull.indices.size() && !cuts; t += 3) {
      const auto& a = hull.vertices[size_t(hull.indices[t])];
      const auto& bb = hull.vertices[size_t(hull.indices[t + 1])];
      const auto& cc = hull.vertices[size_t(hull.indices[t + 2])];
      const Eigen::Vector3d A(a[0], a[1], a[2]), B(bb[0], bb[1], bb[2]), C(cc[0], cc[1], cc[2]);
      Eigen::Vector3d nrm = (B - A).cross(C - A);
      if (nrm.norm() <= 1e-15) continue;
      nrm.normalize();
      const double d = nrm.dot(A);
      for (const auto& x : p)
        if (nrm.dot(Eigen::Vector3d(x[0], x[1], x[2])) - d > HULL_MAX_INWARD_ERROR) {
          cuts = true;
          break;
        }
    }
    if (cuts) hull = rirura::remesh_convex_hull(pf, 0);
  }
  std::pair<std::vector<rz::vec3d>, std::vector<rz::vec3i>> out;
  for (const auto& v : hull.vertices) out.first.emplace_back(v[0], v[1], v[2]);
  for (size_t t = 0; t + 2 < hull.indices.size(); t += 3)
    out.second.emplace_back(hull.indices[t], hull.indices[t + 1], hull.indices[t + 2]);
  return out;
}

// Climbs to the topmost body, then collects what hangs below it. With joints -1 to 0, 0 to 1, 0 to
// 2 and -1 to 3, body 2 climbs to 0 and gives 0, 1 and 2.
std::set<int> robot_bodies_of(const rirura::ModelBuilder& b, int body) {
  std::map<int, int> parent;
  std::map<int, std::vector<int>> children;
  for (int j = 0; j < b.joint_count(); ++j) {
    parent[b.joint_child[size_t(j)]] = b.joint_parent[size_t(j)];
    children[b.joint_parent[size_t(j)]].push_back(b.joint_child[size_t(j)]);
  }
  int root = body;
  std::set<int> climbed{root};
  for (auto it = parent.find(root); it != parent.end() && it->second >= 0; it = parent.find(root)) {
    if (!climbed.insert(it->second).second) break;  // a joint loop: stop at the repeat
    root = it->second;
  }
  std::set<int> out;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (!out.insert(x).second) continue;
    if (auto it = children.find(x); it != children.end())
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

// Joints before j0 are left alone. A revolute or prismatic joint whose limits are equal and finite
// is moved to that value, and its range grows slightly on both sides.
void preserve_locked_ranges(rirura::ModelBuilder& b, int j0) {
  for (int j = j0; j < b.joint_count(); ++j) {
    const auto type = static_cast<JointType>(b.joint_type[size_t(j)]);
    if (type != JointType::REVOLUTE && type != JointType::PRISMATIC) continue;
    const size_t d = size_t(b.joint_qd_start[size_t(j)]);
    const size_t q = size_t(b.joint_q_start[size_t(j)]);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    if (lo != hi || !std::isfinite(lo)) continue;
    const double eps = std::max(std::abs(lo) * 1e-7, 1e-7);
    b.joint_limit_lower[d] = float(lo - eps);
    b.joint_limit_upper[d] = float(lo + eps);
    b.joint_q.at(q) = float(lo);
  }
}

}  // namespace yarvel::engine::assets
