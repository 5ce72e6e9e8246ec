/*
 * Detects meshes that are flat within a tolerance and turns such a mesh into one with volume by
 * adding a vertex just off its plane. Detection and repair both scale their tolerance with the
 * bounding-box diagonal, and both accept an extent the caller has already computed. Detection goes
 * from cheap to costly: box extents, then a sample of the vertices, then all of them. The repair
 * works on a copy and throws on mesh data it cannot use. A separate key identifies a mesh together
 * with its scale and hull limit.
 */
#include "rirura/solvers/mujoco/mujoco_mesh.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "rirura/geometry/mesh.h"
#include "ruzu/errors.h"

namespace rirura::mujoco {

namespace {

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Point& a) { return std::sqrt(dot(a, a)); }

// Needs at least one vertex, since the first one seeds both corners.
Point extent_of(std::span<const Point> vertices) {
  Point lo = vertices[0], hi = vertices[0];
  for (const Point& v : vertices) {
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
  }
  return sub(hi, lo);
}

// The tolerance relative to the bounding-box diagonal, never below eps squared.
double tolerance_of(const Point& extent, double eps) { return eps * std::max(norm(extent), eps); }

// Index of the largest value, the first on ties.
template <class F>
size_t argmax(size_t n, F value) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (value(i) > value(best)) best = i;
  return best;
}

}  // namespace

// The hull limit is part of the key, so the same geometry at the same scale but with another
// maxhullvert gets a key of its own.
MeshScaleKey _mesh_scale_key(const Mesh& mesh, const rz::vec3f& scale) {
  return {mesh.hash(), {double(scale[0]), double(scale[1]), double(scale[2])}, mesh.maxhullvert};
}

// Spans a plane from the first point, the point farthest from it and the point farthest from the
// line through those two, then measures every point against it. Taking far points keeps rounding
// from tilting the normal. `points` must not be empty.
bool _points_are_planar(std::span<const Point> points, double tolerance) {
  const Point& p0 = points[0];
  const size_t n = points.size();
  const size_t p1 = argmax(n, [&](size_t i) { return norm(sub(points[i], p0)); });
  const double line_length = norm(sub(points[p1], p0));
  // All points lie within the tolerance of the first one, so there is no line to build on and the
  // set counts as planar.
  if (line_length <= tolerance) return true;
  const Point line = sub(points[p1], p0);
  const size_t p2 = argmax(n, [&](size_t i) { return norm(cross(sub(points[i], p0), line)); });
  const Point normal_raw = cross(sub(points[p2], p0), line);
  const double normal_length = norm(normal_raw);
  // The cross product's length is the distance from the line times line_length, so this asks
  // whether even the farthest point is within the tolerance of the line. Collinear points count as
  // planar.
  if (normal_length <= tolerance * line_length) return true;
  const Point normal = {normal_raw[0] / normal_length, normal_raw[1] / normal_length,
                        normal_raw[2] / normal_length};
  return std::all_of(points.begin(), points.end(), [&](const Point& p) {
    return std::abs(dot(sub(p, p0), normal)) <= tolerance;
  });
}

bool _mujoco_mesh_vertices_are_planar(std::span<const Point> vertices,
                                      std::optional<Point> extent_axis, double eps) {
  // Too few vertices for a face is reported as not planar, so it does not lead to a repair, which
  // would throw on them.
  if (vertices.size() < 3) return false;
  const Point extent = extent_axis ? *extent_axis : extent_of(vertices);
  const double tolerance = tolerance_of(extent, eps);
  // Flat along a coordinate axis (or small along all of them).
  if (std::any_of(extent.begin(), extent.end(), [&](double e) { return e <= tolerance; })) {
    return true;
  }
  const size_t n = vertices.size();
  constexpr size_t kSamples = 64;
  if (n > kSamples) {
    // A clearly non-planar mesh is rejected on evenly spaced samples.
    std::vector<Point> samples;
    for (size_t k = 0; k < kSamples; ++k) {
      // The samples include both ends: with 128 vertices, k = 0 picks vertex 0, k = 1 picks 2 and
      // k = 63 picks 127.
      samples.push_back(
          vertices[size_t(int32_t(double(k) * double(n - 1) / double(kSamples - 1)))]);
    }
    // Samples can only reject. A vertex off the plane may sit between them, so a planar sample
    // still needs the full pass below.
    if (!_points_are_planar(samples, tolerance)) return false;
  }
  return _points_are_planar(vertices, tolerance);
}

// Returns the input with one apex and one triangle appended. The original vertices and indices
// keep their order and numbering in front.
NonplanarMesh _make_nonplanar_mujoco_mesh(std::span<const Point> vertices,
                                          std::span<const int32_t> indices, int32_t maxhullvert,
                                          std::optional<Point> extent_axis, double eps) {
  const size_t n = vertices.size();
  const bool outside = std::any_of(indices.begin(), indices.end(),
                                   [&](int32_t i) { return i < 0 || size_t(i) >= n; });
  // The edge search below reads vertices through these indices, so each must be in range before it
  // starts.
  if (n < 3 || indices.size() < 3 || indices.size() % 3 != 0 || outside) {
    throw rz::InvalidValue(
        "Unable to build a temporary non-planar MuJoCo mesh from invalid mesh data");
  }
  NonplanarMesh out{
      {vertices.begin(), vertices.end()}, {indices.begin(), indices.end()}, maxhullvert};
  const Point extent_vec = extent_axis ? *extent_axis : extent_of(vertices);
  const double extent = norm(extent_vec);
  const double edge_tolerance = eps * std::max(extent, eps);
  const size_t axis =
      size_t(std::min_element(extent_vec.begin(), extent_vec.end()) - extent_vec.begin());
  Point normal{0.0, 0.0, 0.0};
  // A box that is thin along one axis gives the normal directly, without the decomposition.
  if (extent_vec[axis] <= edge_tolerance) {
    normal[axis] = 1.0;
  } else {
    // The best-fit plane: the direction of least spread of the centred vertices.
    Eigen::MatrixXd centred(Eigen::Index(n), 3);
    Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
    for (size_t i = 0; i < n; ++i)
      mean += Eigen::RowVector3d(vertices[i][0], vertices[i][1], vertices[i][2]);
    mean /= double(n);
    for (size_t i = 0; i < n; ++i) {
      centred.row(Eigen::Index(i)) =
          Eigen::RowVector3d(vertices[i][0], vertices[i][1], vertices[i][2]) - mean;
    }
    // Singular values come in descending order, so column 2 of V is the direction of least spread.
    // At least three vertices are needed for the thin V to have that column.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinV);
    const Eigen::VectorXd& sigma = svd.singularValues();
    const double largest = sigma.size() > 0 ? sigma[0] : 0.0;
    const auto significant =
        std::count_if(sigma.data(), sigma.data() + sigma.size(),
                      [&](double s) { return s > eps * std::max(largest, eps); });
    // Real spread in three directions means the mesh already has volume, so it is returned
    // unchanged.
    if (significant >= 3) return out;
    const Eigen::Vector3d least = svd.matrixV().col(2);
    if (least.norm() <= eps) {
      throw rz::InvalidValue(
          "Unable to build a temporary non-planar MuJoCo mesh from coincident vertices");
    }
    const Eigen::Vector3d unit = least / least.norm();
    normal = {unit[0], unit[1], unit[2]};
  }
  Point centroid{0.0, 0.0, 0.0};
  for (const Point& v : vertices)
    for (int a = 0; a < 3; ++a) centroid[a] += v[a];
  // The apex rises by a thousandth of the diagonal but at least 0.001: a diagonal of 5 gives
  // 0.005, one of 0.2 gives 0.001.
  const double lift = std::max(0.001, 0.001 * extent);
  Point apex;
  for (int a = 0; a < 3; ++a) apex[a] = centroid[a] / double(n) + normal[a] * lift;
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const int32_t corners[3] = {indices[t], indices[t + 1], indices[t + 2]};
    for (int e = 0; e < 3; ++e) {
      const int32_t a = corners[e], b = corners[(e + 1) % 3];
      // The first edge longer than the tolerance is enough. A shorter one would make the added
      // triangle nearly collapse.
      if (norm(sub(vertices[size_t(a)], vertices[size_t(b)])) > edge_tolerance) {
        out.vertices.push_back(apex);
        // The apex was appended after n vertices, so its index is n.
        out.indices.insert(out.indices.end(), {a, b, int32_t(n)});
        // A solid hull needs four vertices, so a limit of 3 becomes 4 while 64 stays.
        out.maxhullvert = std::max(maxhullvert, 4);
        return out;
      }
    }
  }
  throw rz::InvalidValue(
      "Unable to build a temporary non-planar MuJoCo mesh without a non-degenerate edge");
}

}  // namespace rirura::mujoco
