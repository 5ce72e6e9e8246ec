/*
 * Turns triangle meshes into convex collision hulls and swaps them into the shapes of a model
 * builder. _hull_collider reads a shape's mesh at its scale, lets _hull_pieces choose between one
 * piece and several, has _thick_hull give each piece a minimum thickness, and stores the results
 * through hull_mesh. Finished hulls sit in one process-wide cache, which hull_all in objects.cc
 * clears after a batch. _extrude_flat_colliders is a separate route for near-flat meshes, and
 * _nearly_convex compares a mesh's volume with that of its hull. Geometry is worked in doubles but
 * drops to floats when it is handed to the hull library.
 */
#include "scene/hulls.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "rirura/geometry/convex_hull.h"
#include "scene/errors.h"

namespace yarvel::engine::scene {

namespace {

std::vector<rz::vec3f> to_floats(const Points& p) {
  std::vector<rz::vec3f> out(size_t(p.rows()));
  for (Eigen::Index i = 0; i < p.rows(); ++i)
    out[size_t(i)] = rz::vec3f(float(p(i, 0)), float(p(i, 1)), float(p(i, 2)));
  return out;
}

Hull remesh(const Points& p, int maxhullvert) {
  const std::vector<rz::vec3f> pts = to_floats(p);
  const rirura::ConvexHull h = rirura::remesh_convex_hull(pts, maxhullvert);
  Hull out;
  out.vertices.resize(Eigen::Index(h.vertices.size()), 3);
  for (size_t i = 0; i < h.vertices.size(); ++i)
    out.vertices.row(Eigen::Index(i)) << h.vertices[i][0], h.vertices[i][1], h.vertices[i][2];
  // Row count is the index count divided by three, so the list must hold whole triangles. Index 7
  // lands in row 2, column 1.
  out.triangles.resize(Eigen::Index(h.indices.size() / 3), 3);
  for (size_t i = 0; i < h.indices.size(); ++i)
    out.triangles(Eigen::Index(i / 3), Eigen::Index(i % 3)) = h.indices[i];
  return out;
}

Points rows_of(const Points& v, const std::vector<int64_t>& idx) {
  Points out(Eigen::Index(idx.size()), 3);
  for (size_t i = 0; i < idx.size(); ++i) out.row(Eigen::Index(i)) = v.row(idx[i]);
  return out;
}

// Needs at least one center. The strict comparison below means a tie goes to the lower index,
// which keeps the labelling repeatable.
Eigen::Index nearest(const Eigen::RowVector3d& p, const Points& centers) {
  Eigen::Index best = 0;
  double best_d = (p - centers.row(0)).squaredNorm();
  for (Eigen::Index k = 1; k < centers.rows(); ++k) {
    const double d = (p - centers.row(k)).squaredNorm();
    if (d < best_d) best_d = d, best = k;
  }
  return best;
}

// n distinct indices drawn with probability proportional to the weights (Efraimidis-Spirakis).
std::vector<int64_t> weighted_sample(std::mt19937_64& rng, const std::vector<double>& w, size_t n) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::pair<double, int64_t>> keys(w.size());
  // Each key is log(u) / w with u below 1, so keys are negative and a large weight pulls them
  // towards zero. For u = 0.5, weight 1 gives -0.69 and weight 2 gives -0.35, so the heavier item
  // ranks higher. Weights must be positive.
  for (size_t i = 0; i < w.size(); ++i) keys[i] = {std::log(uniform(rng)) / w[i], int64_t(i)};
  // Only the n largest keys get sorted to the front, so n must not exceed the number of weights.
  std::partial_sort(keys.begin(), keys.begin() + long(n), keys.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = keys[i].second;
  return out;
}

}  // namespace

// Divides the vertices by the scale because the shape keeps its own scale, which is applied again
// on use: a hull vertex at 3 under scale 2 is stored as 1.5. The scale must have no zero
// component, which effective_scale takes care of.
std::shared_ptr<rirura::Mesh> hull_mesh(const Hull& h, const Vec3& scale, int32_t maxhullvert) {
  std::vector<rz::vec3f> hv(size_t(h.vertices.rows()));
  for (Eigen::Index i = 0; i < h.vertices.rows(); ++i)
    hv[size_t(i)] = rz::vec3f(float(h.vertices(i, 0) / scale[0]), float(h.vertices(i, 1) / scale[1]),
                              float(h.vertices(i, 2) / scale[2]));
  std::vector<int32_t> hi;
  for (Eigen::Index t = 0; t < h.triangles.rows(); ++t)
    for (int c = 0; c < 3; ++c) hi.push_back(int32_t(h.triangles(t, c)));
  rirura::MeshOptions opt;
  opt.compute_inertia = false;
  opt.is_solid = true;
  opt.maxhullvert = maxhullvert;
  return std::make_shared<rirura::Mesh>(std::move(hv), std::move(hi), opt);
}

// A component within 1e-12 of zero becomes 1.0 so that later divisions stay finite. Negative
// components pass through, so mirrored shapes stay mirrored.
Vec3 effective_scale(const rz::vec3f& scale) {
  Vec3 s(scale[0], scale[1], scale[2]);
  for (int i = 0; i < 3; ++i)
    if (std::abs(s[i]) <= 1e-12) s[i] = 1.0;
  return s;
}

Points mesh_points(const rirura::Mesh& mesh, const Vec3& scale) {
  const auto& v = mesh.vertices();
  Points p(Eigen::Index(v.size()), 3);
  for (size_t i = 0; i < v.size(); ++i)
    p.row(Eigen::Index(i)) << v[i][0] * scale[0], v[i][1] * scale[1], v[i][2] * scale[2];
  return p;
}

Triangles mesh_triangles(const rirura::Mesh& mesh) {
  const auto& f = mesh.indices();
  Triangles t(Eigen::Index(f.size() / 3), 3);
  // The bound i + 2 < size drops an incomplete triple at the end: 7 indices give 2 triangles.
  for (size_t i = 0; i + 2 < f.size(); i += 3) t.row(Eigen::Index(i / 3)) << f[i], f[i + 1], f[i + 2];
  return t;
}

// Sums the signed volumes of the tetrahedra spanned by the origin and each hull face. Parts
// outside the hull cancel, so the origin need not lie inside, and the absolute value makes the
// overall winding direction irrelevant. Zero stands for "no usable volume": too few points, or a
// hull build that threw.
double _hull_volume(const Points& p) {
  if (p.rows() <= 3) return 0.0;
  try {
    const Hull h = remesh(p, 0);
    double vol = 0.0;
    for (Eigen::Index t = 0; t < h.triangles.rows(); ++t) {
      const Vec3 a = h.vertices.row(h.triangles(t, 0)), b = h.vertices.row(h.triangles(t, 1)),
                 c = h.vertices.row(h.triangles(t, 2));
      vol += a.dot(b.cross(c));
    }
    return std::abs(vol) / 6.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

// Splits a mesh into vertex index lists, one per future hull, or returns a single list with every
// vertex when splitting is impossible or gains too little. The trial run works on a sample of
// faces. Only if it pays off are all faces assigned to the centers it found.
std::vector<Piece> _hull_pieces(const Points& v, const Triangles& f) {
  Piece all(size_t(v.rows()));
  std::iota(all.begin(), all.end(), 0);
  const Eigen::Index m = f.rows();
  if (m < 4 * HULL_PIECES) return {all};
  Points g(m, 3);
  for (Eigen::Index t = 0; t < m; ++t)
    g.row(t) = (v.row(f(t, 0)) + v.row(f(t, 1)) + v.row(f(t, 2))) / 3.0;
  // The spread of the face centroids, measured as a bounding box diagonal, stands in for the mesh
  // size.
  if ((g.colwise().maxCoeff() - g.colwise().minCoeff()).norm() < HULL_MIN_SPLIT_SIZE) return {all};

  // The fixed seed makes the sample and the starting centers repeatable, so the same mesh splits
  // the same way on each run.
  std::mt19937_64 rng(0);
  std::vector<double> w(static_cast<size_t>(m));
  for (Eigen::Index t = 0; t < m; ++t) {
    const Vec3 a = v.row(f(t, 0)), b = v.row(f(t, 1)), c = v.row(f(t, 2));
    // The cross product length is twice the triangle's area, which serves equally well as a
    // relative weight. The small addend keeps degenerate triangles from causing a division by zero
    // in weighted_sample.
    w[size_t(t)] = (b - a).cross(c - a).norm() + 1e-12;
  }
  const size_t n = std::min<size_t>(size_t(m), HULL_SAMPLE);
  const std::vector<int64_t> sample = weighted_sample(rng, w, n);
  Points p(Eigen::Index(n), 3);
  std::vector<int64_t> corner_rows;
  for (size_t i = 0; i < n; ++i) {
    p.row(Eigen::Index(i)) = g.row(sample[i]);
    for (int k = 0; k < 3; ++k) corner_rows.push_back(f(sample[i], k));
  }
  // The reference volume uses the corners of the sampled faces, not the full mesh, so that it is
  // comparable with the piece volumes below, which come from the same sample.
  const double vol = _hull_volume(rows_of(v, corner_rows));
  // A flat or failed hull gives no volume to compare against, so the mesh stays whole.
  if (vol <= 0.0) return {all};

  std::vector<int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  Points centers(HULL_PIECES, 3);
  // Starting centers are distinct sampled faces taken in shuffled order. This needs n to be at
  // least HULL_PIECES, so HULL_SAMPLE must not be set below it.
  for (int k = 0; k < HULL_PIECES; ++k) centers.row(k) = p.row(order[size_t(k)]);
  std::vector<Eigen::Index> labels(n);
  // Twelve rounds of k-means: label each sample with its nearest center, then move each center to
  // the mean of its samples.
  for (int iter = 0; iter < 12; ++iter) {
    for (size_t i = 0; i < n; ++i) labels[i] = nearest(p.row(Eigen::Index(i)), centers);
    for (int k = 0; k < HULL_PIECES; ++k) {
      Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
      int count = 0;
      for (size_t i = 0; i < n; ++i)
        if (labels[i] == k) sum += p.row(Eigen::Index(i)), ++count;
      // A center that attracted no samples keeps its position, which avoids dividing by zero.
      if (count) centers.row(k) = sum / count;
    }
  }
  double total = 0.0;
  for (int k = 0; k < HULL_PIECES; ++k) {
    std::vector<int64_t> rows;
    for (size_t i = 0; i < n; ++i)
      if (labels[i] == k)
        for (int c = 0; c < 3; ++c) rows.push_back(f(sample[i], c));
    if (!rows.empty()) total += _hull_volume(rows_of(v, rows));
  }
  // Splitting must shrink the enclosed volume enough. With a whole volume of 8 and pieces summing
  // to 6 the ratio is 0.75, so the split goes ahead only if HULL_SPLIT is above 0.75.
  if (total >= HULL_SPLIT * vol) return {all};

  // Sets remove repeated corners within a group. A vertex shared by faces of two groups goes into
  // both, so neighbouring pieces meet at the seam instead of leaving a gap.
  std::vector<std::set<int64_t>> groups(HULL_PIECES);
  for (Eigen::Index t = 0; t < m; ++t) {
    const Eigen::Index k = nearest(g.row(t), centers);
    for (int c = 0; c < 3; ++c) groups[size_t(k)].insert(f(t, c));
  }
  std::vector<Piece> out;
  for (const auto& grp : groups)
    if (!grp.empty()) out.emplace_back(grp.begin(), grp.end());
  return out;
}

// Measures the points along their principal axes and pads the axes that are too thin before
// building the hull. Takes the points by value because padding replaces them.
Hull _thick_hull(Points p) {
  const Eigen::RowVector3d c = p.colwise().mean();
  const Points q = p.rowwise() - c;
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(q, Eigen::ComputeThinV);
  const Eigen::MatrixXd axes = svd.matrixV().transpose();  // rows: principal axes
  // The thin SVD yields min(points, 3) axes, so one or two points leave some axes to be filled in
  // below.
  const Eigen::Index na = std::min<Eigen::Index>(3, axes.rows());
  std::vector<double> ext(3, 0.0);
  std::vector<Eigen::RowVector3d> axis(3, Eigen::RowVector3d::Zero());
  for (Eigen::Index i = 0; i < na; ++i) {
    axis[size_t(i)] = axes.row(i);
    const Eigen::VectorXd proj = q * axes.row(i).transpose();
    ext[size_t(i)] = proj.maxCoeff() - proj.minCoeff();
  }
  // A piece with fewer points than dimensions has no axis beyond its rank: thicken along a
  // direction orthogonal to the ones it has.
  for (Eigen::Index i = na; i < 3; ++i) {
    Eigen::Vector3d cand = Eigen::Vector3d::Unit(i);
    for (Eigen::Index j = 0; j < i; ++j) cand -= cand.dot(axis[size_t(j)].transpose()) * axis[size_t(j)].transpose();
    if (cand.norm() < 1e-9) cand = Eigen::Vector3d::Unit((i + 1) % 3);
    axis[size_t(i)] = cand.normalized().transpose();
  }
  for (int i = 0; i < 3; ++i) {
    if (ext[size_t(i)] >= HULL_MIN_THICKNESS) continue;
    // Each copy moves by half the shortfall. For a minimum of 4 and an extent of 1 the copies
    // shift by 1.5 each way, giving 1 + 3 = 4. The point count doubles per thin axis, so it grows
    // at most eightfold.
    const Eigen::RowVector3d off = axis[size_t(i)] * (HULL_MIN_THICKNESS - ext[size_t(i)]) / 2.0;
    Points grown(p.rows() * 2, 3);
    grown.topRows(p.rows()) = p.rowwise() + off;
    grown.bottomRows(p.rows()) = p.rowwise() - off;
    p = std::move(grown);
  }
  Hull h = remesh(p, HULL_MAX_VERTS);
  // Fewer vertices than the cap means the cap did not bind, so the error check below is not
  // needed.
  if (h.vertices.rows() < HULL_MAX_VERTS) return h;
  std::vector<std::pair<Vec3, double>> planes;
  for (Eigen::Index t = 0; t < h.triangles.rows(); ++t) {
    const Vec3 a = h.vertices.row(h.triangles(t, 0)), b = h.vertices.row(h.triangles(t, 1)),
               cc = h.vertices.row(h.triangles(t, 2));
    const Vec3 n = (b - a).cross(cc - a);
    // Sliver faces have no dependable normal and would give a meaningless plane.
    if (n.norm() <= 1e-15) continue;
    const Vec3 u = n.normalized();
    planes.push_back({u, u.dot(a)});
  }
  // A capped hull may cut off input points. If one lies further outside a face plane than
  // HULL_MAX_INWARD_ERROR, the hull is rebuilt with 0 as the limit. The test reads the face
  // normals as pointing outward.
  for (Eigen::Index i = 0; i < p.rows(); ++i) {
    const Vec3 x = p.row(i);
    for (const auto& [u, d] : planes)
      if (u.dot(x) - d > HULL_MAX_INWARD_ERROR) return remesh(p, 0);
  }
  return h;
}

HullCache& _hull_cache() {
  static HullCache cache;
  return cache;
}

// Replaces the mesh of shape si by its hulls and returns how many there are. The first hull takes
// over the shape itself, and the others become new shapes on the same body.
int _hull_collider(rirura::ModelBuilder& b, int si) {
  const auto src_any = b.shape_source.at(si);
  const auto src = std::dynamic_pointer_cast<rirura::Mesh>(src_any);
  if (!src) throw InvalidValue("shape " + std::to_string(si) + " has no mesh with vertices");
  const Vec3 s = effective_scale(b.shape_scale.at(si));
  const Points v = mesh_points(*src, s);
  const Triangles f = mesh_triangles(*src);
  if (v.rows() == 0) {
    // With no vertices there is nothing to build a hull from, so the shape just stops colliding.
    b.shape_flags[si] &= ~rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES);
    return 0;
  }
  HullCache& cache = _hull_cache();
  // The scale is part of the key because the splitting and thickness limits apply to scaled
  // geometry, so the same mesh at two sizes can need different hulls.
  const auto key = std::make_tuple(static_cast<const void*>(src.get()), s[0], s[1], s[2]);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end() || it->second.first != src_any) {
    const std::vector<Piece> pieces = f.rows() < 4 ? std::vector<Piece>{[&] {
      Piece all(size_t(v.rows()));
      std::iota(all.begin(), all.end(), 0);
      return all;
    }()} : _hull_pieces(v, f);
    std::vector<std::shared_ptr<rirura::Mesh>> meshes;
    for (const Piece& piece : pieces) {
      const Hull h = _thick_hull(rows_of(v, piece));
      meshes.push_back(hull_mesh(h, s, std::max<int32_t>(4, int32_t(h.vertices.rows()))));
    }
    it = cache.entries.insert_or_assign(key, std::make_pair(src_any, std::move(meshes))).first;
  }
  const std::vector<std::shared_ptr<rirura::Mesh>> meshes = it->second.second;
  b.shape_source[si] = meshes[0];
  b.shape_type[si] = static_cast<int32_t>(rirura::GeoType::CONVEX_MESH);
  if (meshes.size() < 2) return int(meshes.size());

  rirura::ShapeConfig cfg;
  // Zero density keeps the extra hulls from adding mass to a body that already has its own.
  cfg.density = 0.0;
  cfg.is_visible = false;
  cfg.has_shape_collision = true;
  cfg.collision_group = b.shape_collision_group[si];
  cfg.mu = b.shape_material_mu[si];
  cfg.ke = b.shape_material_ke[si];
  cfg.kd = b.shape_material_kd[si];
  cfg.kf = b.shape_material_kf[si];
  cfg.margin = b.shape_margin[si];
  cfg.gap = b.shape_gap[si];
  cfg.collision_filter_parent = false;
  // Collision filters name shape indices, so the new hulls would not inherit those of si. With si
  // = 7, the pair (3, 7) is repeated as (12, 3) for an added shape 12.
  std::vector<rirura::ShapePair> pairs;
  if (const auto all = b._materialized_filter_template())
    for (const auto& pr : *all)
      if (pr.first == si || pr.second == si) pairs.push_back(pr);
  for (size_t i = 1; i < meshes.size(); ++i) {
    rirura::ShapeOptions opt;
    opt.xform = b.shape_transform[si];
    opt.cfg = cfg;
    opt.label = b.shape_label[si] + "/hull" + std::to_string(i);
    const int added = b.add_shape_convex_hull(b.shape_body[si], meshes[i], b.shape_scale[si], opt);
    for (const auto& [a, c] : pairs) b.add_shape_collision_filter_pair(added, a == si ? c : a);
  }
  return int(meshes.size());
}

// Compares the volume enclosed by the faces with that of the hull. A mesh volume of 0.9 in a hull
// of 1.0 passes a ratio of 0.85 but not 0.95. Bad indices, tiny hulls and exceptions count as not
// convex.
bool _nearly_convex(const rirura::Mesh& mesh, double ratio) {
  try {
    const Points v = mesh_points(mesh);
    const Triangles f = mesh_triangles(mesh);
    if (f.rows() <= 3) return false;
    double e = 0.0;
    for (Eigen::Index k = 0; k < f.rows(); ++k) {
      for (int c = 0; c < 3; ++c)
        if (f(k, c) < 0 || f(k, c) >= v.rows()) return false;
      const Vec3 a = v.row(f(k, 0)), b = v.row(f(k, 1)), c = v.row(f(k, 2));
      e += a.dot(b.cross(c));
    }
    e = std::abs(e) / 6.0;
    const double h = _hull_volume(v);
    return h > 1e-9 && e / h >= ratio;
  } catch (const std::exception&) {
    return false;
  }
}

RenderMeshes _extrude_flat_colliders(rirura::ModelBuilder& b, const std::vector<int>& colliders) {
  RenderMeshes out;
  for (int s : colliders) {
    const auto mesh = std::dynamic_pointer_cast<rirura::Mesh>(b.shape_source.at(s));
    if (!mesh) continue;
    const auto t = static_cast<rirura::GeoType>(b.shape_type.at(s));
    if (t != rirura::GeoType::MESH && t != rirura::GeoType::CONVEX_MESH) continue;
    const Vec3 c = effective_scale(b.shape_scale[s]);
    const Points p = mesh_points(*mesh, c);
    if (p.rows() < 3) continue;
    const Points q = p.rowwise() - p.colwise().mean();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(q, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::MatrixXd vt = svd.matrixV().transpose();
    const Eigen::MatrixXd l = q * svd.matrixV();
    const Eigen::VectorXd e = (l.colwise().maxCoeff() - l.colwise().minCoeff()).transpose();
    Eigen::Index k = 0;
    // k becomes the principal axis along which the mesh is thinnest.
    e.minCoeff(&k);
    if (e[k] >= HULL_MIN_THICKNESS || e.maxCoeff() <= 0.0) continue;
    const Vec3 n = vt.row(k).transpose();
    Vec3 w = _quat_rotate(quat_of(b.shape_transform[s]), n);
    // The shape pose is relative to its body, so the body rotation comes second. A negative body
    // index means there is none to apply.
    if (b.shape_body[s] >= 0) w = _quat_rotate(quat_of(b.body_q.at(size_t(b.shape_body[s]))), w);
    // Picks the sign of the thin axis that points up in the world. The copy is then pushed the
    // opposite way, so the upper surface stays where it was and the added thickness goes below.
    const Vec3 d = w[2] < 0.0 ? Vec3(-n) : n;
    Points set(p.rows() * 2, 3);
    set.topRows(p.rows()) = p;
    set.bottomRows(p.rows()) = p.rowwise() - (d * (HULL_MIN_THICKNESS - e[k])).transpose();
    const Hull h = remesh(set, HULL_MAX_VERTS);
    if (b.shape_flags[s] & rirura::to_int(rirura::ShapeFlags::VISIBLE))
      out.push_back({s, {{b.shape_label[s], mesh}}});
    b.shape_source[s] = hull_mesh(h, c, HULL_MAX_VERTS);
    b.shape_type[s] = static_cast<int32_t>(rirura::GeoType::CONVEX_MESH);
  }
  return out;
}

}  // namespace yarvel::engine::scene
