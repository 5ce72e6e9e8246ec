/*
 * Prepares convex meshes for finding the farthest vertex in a direction. Coincident vertices are
 * merged, with triangles and collision edges renumbered to match, and an interior point can be
 * computed from the hull. The adjacency step accepts only triangles that form a closed, connected
 * convex surface, and returns nothing otherwise. The table builder uses that adjacency, or one
 * handed to it, to store the farthest vertex for a grid of directions beside a flat neighbour
 * list.
 */
#include "rirura/sim/convex_collision.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "rirura/sim/builder_log.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// The triangles of a flat index list, each index checked against the vertex count.
std::vector<std::array<int32_t, 3>> triangles_of(std::span<const int32_t> indices,
                                                 size_t vertex_count) {
  if (indices.size() % 3 != 0) {
    throw rz::InvalidValue("cannot reshape array of size " + std::to_string(indices.size()) +
                           " into shape (3)");
  }
  std::vector<std::array<int32_t, 3>> out(indices.size() / 3);
  for (size_t i = 0; i < indices.size(); ++i) {
    const int32_t v = indices[i];
    // The count is widened to a signed type so that negative indices compare correctly. With 4
    // vertices, -1 becomes 3, while -5 and 4 throw.
    if (v < -int64_t(vertex_count) || v >= int64_t(vertex_count)) {
      throw rz::InvalidValue("index " + std::to_string(v) +
                             " is out of bounds for axis 0 with size " +
                             std::to_string(vertex_count));
    }
    // Negative indices count from the end, as in an array gather.
    out[i / 3][i % 3] = v < 0 ? int32_t(v + int64_t(vertex_count)) : v;
  }
  return out;
}

// Positions compare by value: -0.0 equals 0.0.
std::array<float, 3> position_key(const rz::vec3f& p) {
  return {p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f};
}

using Vec3 = std::array<double, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 widen(const rz::vec3f& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

// NumPy's round to `decimals` places in the value's own precision (ties to even).
template <class T>
T round_to(T value, int decimals) {
  const T scale = T(std::pow(10.0, decimals));
  // Adding zero turns a negative zero into a plain one. For example, -0.04 at one decimal is
  // scaled to -0.4, rounds to -0.0 and comes back as 0.0.
  return std::nearbyint(value * scale) / scale + T(0);
}

}  // namespace

// Keeps the first copy of each position in input order and returns nothing if there was no
// duplicate. Positions A, B, A, C give vertices A, B, C and the remap 0, 1, 0, 2.
std::optional<DeduplicatedVertices> deduplicate_vertices(std::span<const rz::vec3f> vertices) {
  std::map<std::array<float, 3>, int32_t> first_of;
  DeduplicatedVertices out;
  out.vertex_remap.resize(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    // The size is read before the push below, so it is the index a new vertex is about to get; a
    // repeated position returns the index stored earlier.
    const auto [it, fresh] =
        first_of.try_emplace(position_key(vertices[i]), int32_t(out.vertices.size()));
    if (fresh) out.vertices.push_back(vertices[i]);
    out.vertex_remap[i] = it->second;
  }
  if (out.vertices.size() == vertices.size()) return std::nullopt;
  return out;
}

// Edges whose ends merged are dropped, as are repeats. With the remap 0, 1, 0, 2, edge (0, 2)
// vanishes, and (0, 1) and (2, 1) both become (0, 1), kept once. Direction counts, so (1, 0) would
// stay as a separate edge. Edge indices must lie within the remap.
std::vector<std::pair<int32_t, int32_t>> remap_collision_edges(
    std::span<const std::pair<int32_t, int32_t>> edges, std::span<const int32_t> vertex_remap) {
  std::vector<std::pair<int32_t, int32_t>> out;
  std::set<std::pair<int32_t, int32_t>> seen;
  for (const auto& [a, b] : edges) {
    const std::pair<int32_t, int32_t> mapped{vertex_remap[size_t(a)], vertex_remap[size_t(b)]};
    if (mapped.first == mapped.second) continue;
    if (seen.insert(mapped).second) out.push_back(mapped);
  }
  return out;
}

std::shared_ptr<Mesh> _deduplicate_convex_collision_mesh(const std::shared_ptr<Mesh>& source) {
  std::optional<DeduplicatedVertices> merged = deduplicate_vertices(source->vertices());
  // Nothing to merge means the caller gets the same mesh object back, not a copy.
  if (!merged) return source;
  std::vector<int32_t> indices(source->indices().size());
  for (size_t i = 0; i < indices.size(); ++i) {
    indices[i] = merged->vertex_remap.at(size_t(source->indices()[i]));
  }
  MeshOptions options;
  // Merging coincident points leaves the solid unchanged, so the mass properties are copied from
  // the source below instead of being computed again.
  options.compute_inertia = false;
  options.is_solid = source->is_solid;
  options.maxhullvert = source->maxhullvert;
  auto copy = std::make_shared<Mesh>(std::move(merged->vertices), std::move(indices), options);
  copy->mass = source->mass;
  copy->com = source->com;
  copy->inertia = source->inertia;
  copy->has_inertia = source->has_inertia;
  // Stored edges use the old vertex numbers and must go through the same remap as the triangles.
  if (source->collision_edges) {
    copy->collision_edges = remap_collision_edges(*source->collision_edges, merged->vertex_remap);
  }
  return copy;
}

// Returns the volume-weighted centroid of the tetrahedra that join each triangle to the vertex
// mean, which depends less on uneven vertex spacing than the plain mean does. There must be at
// least one vertex, since the mean divides by their number.
rz::vec3d _convex_hull_interior_point(std::span<const rz::vec3f> vertices,
                                      std::optional<std::span<const int32_t>> indices) {
  Vec3 mean{0.0, 0.0, 0.0};
  for (const rz::vec3f& v : vertices) {
    for (int k = 0; k < 3; ++k) mean[k] += double(v[k]);
  }
  for (int k = 0; k < 3; ++k) mean[k] /= double(vertices.size());
  const rz::vec3d mean_value(mean[0], mean[1], mean[2]);
  if (!indices || indices->size() < 3) return mean_value;

  double total = 0.0;
  Vec3 weighted{0.0, 0.0, 0.0};
  for (const auto& t : triangles_of(*indices, vertices.size())) {
    const Vec3 a = sub(widen(vertices[size_t(t[0])]), mean);
    const Vec3 b = sub(widen(vertices[size_t(t[1])]), mean);
    const Vec3 c = sub(widen(vertices[size_t(t[2])]), mean);
    // This is six times the tetrahedron's volume; the factor cancels when weighted is divided by
    // total. The absolute value makes the result independent of triangle winding.
    const double volume = std::abs(dot3(a, cross3(b, c)));
    total += volume;
    for (int k = 0; k < 3; ++k) weighted[k] += volume * (a[k] + b[k] + c[k]);
  }
  // A flat hull has no volume to weight by, so the vertex mean is the answer there and for sums
  // that are not finite.
  if (!std::isfinite(total) || total <= 0.0) return mean_value;
  // The fourth corner of each tetrahedron is the mean itself, the origin of a, b and c, so its
  // centroid is (a + b + c) / 4.
  return rz::vec3d(mean[0] + weighted[0] / (4.0 * total), mean[1] + weighted[1] / (4.0 * total),
                   mean[2] + weighted[2] / (4.0 * total));
}

// Yields neighbour sets and edge records only if the triangles pass the tests in turn: no vertex
// on both sides of a face plane, two faces at each edge, and one connected surface. With certify
// the tolerances are tighter, and flat point sets and repeated faces are refused as well.
std::optional<ConvexHullTopology> _convex_hull_adjacency(std::span<const rz::vec3f> vertices,
                                                         std::span<const int32_t> indices,
                                                         bool certify) {
  const size_t vertex_count = vertices.size();
  if (vertex_count < 4) return std::nullopt;
  const std::vector<std::array<int32_t, 3>> triangles = triangles_of(indices, vertex_count);

  float lo[3] = {vertices[0][0], vertices[0][1], vertices[0][2]};
  float hi[3] = {lo[0], lo[1], lo[2]};
  for (const rz::vec3f& v : vertices) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], v[k]);
      hi[k] = std::max(hi[k], v[k]);
    }
  }
  double geometry_scale = 0.0;
  for (int k = 0; k < 3; ++k) geometry_scale = std::max(geometry_scale, double(hi[k] - lo[k]));
  // Tolerances below are multiples of the longest bounding box side; this floor keeps them above
  // zero when the vertices coincide.
  geometry_scale = std::max(geometry_scale, 1e-6);

  std::vector<Vec3> vertices64(vertex_count);
  Vec3 center{0.0, 0.0, 0.0};
  for (size_t i = 0; i < vertex_count; ++i) {
    vertices64[i] = widen(vertices[i]);
    for (int k = 0; k < 3; ++k) center[k] += vertices64[i][k];
  }
  for (int k = 0; k < 3; ++k) center[k] /= double(vertex_count);

  if (certify) {
    Eigen::MatrixXd centered(Eigen::Index(vertex_count), 3);
    for (size_t i = 0; i < vertex_count; ++i) {
      for (int k = 0; k < 3; ++k) centered(Eigen::Index(i), k) = vertices64[i][k] - center[k];
    }
    // The singular values of the centred points measure their spread along three perpendicular
    // directions. A flat or straight set has at least one near zero, so its rank stays below 3.
    const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXd>(centered).singularValues();
    int rank = 0;
    for (Eigen::Index k = 0; k < singular.size(); ++k) {
      if (singular[k] > geometry_scale * 1e-10) ++rank;
    }
    if (rank < 3) return std::nullopt;
  }

  // Faces whose normal is long enough take part in every later step.
  std::vector<size_t> kept;
  std::vector<Vec3> normals;
  std::vector<double> offsets;
  for (size_t f = 0; f < triangles.size(); ++f) {
    const Vec3& p0 = vertices64[size_t(triangles[f][0])];
    const Vec3 n = cross3(sub(vertices64[size_t(triangles[f][1])], p0),
                          sub(vertices64[size_t(triangles[f][2])], p0));
    const double length = std::sqrt(dot3(n, n));
    // The length is twice the triangle's area, hence the squared scale. The negated comparison
    // also drops a length that is not a number.
    if (!(length > geometry_scale * geometry_scale * 1e-12)) continue;
    const Vec3 unit{n[0] / length, n[1] / length, n[2] / length};
    kept.push_back(f);
    normals.push_back(unit);
    offsets.push_back(dot3(unit, p0));
  }
  if (kept.empty()) return std::nullopt;

  const double plane_tolerance = geometry_scale * (certify ? 1e-12 : 2e-6);
  for (size_t f = 0; f < kept.size(); ++f) {
    double smallest = INFINITY, largest = -INFINITY;
    for (const Vec3& v : vertices64) {
      const double projection = dot3(normals[f], v);
      smallest = std::min(smallest, projection);
      largest = std::max(largest, projection);
    }
    // Winding is not settled yet, so the vertices may all lie on either side of the plane; having
    // them on both sides shows that the surface is not convex.
    if (!(largest <= offsets[f] + plane_tolerance || smallest >= offsets[f] - plane_tolerance)) {
      return std::nullopt;
    }
  }

  // Welding: vertices whose normalised positions round to one key count as one.
  double coordinate_scale = geometry_scale;
  if (!certify) {
    float largest = 0.0f;
    for (const rz::vec3f& v : vertices) {
      for (int k = 0; k < 3; ++k) largest = std::max(largest, std::abs(v[k]));
    }
    // Without certify, positions are rounded relative to the largest absolute coordinate, taken as
    // at least 1. If that is 4, six decimals give a grid of 4e-6. Two close points can still round
    // to different keys when they fall on either side of a rounding boundary.
    coordinate_scale = std::max(double(largest), 1.0);
  }
  std::map<std::array<double, 3>, size_t> group_of_key;
  std::vector<std::vector<int32_t>> weld_groups;  // in key insertion order
  std::vector<int32_t> welded_vertex(vertex_count);
  for (size_t i = 0; i < vertex_count; ++i) {
    std::array<double, 3> key;
    for (int k = 0; k < 3; ++k) {
      if (certify) {
        key[size_t(k)] = round_to((vertices64[i][k] - vertices64[0][k]) / coordinate_scale, 12);
      } else {
        key[size_t(k)] = double(round_to(vertices[i][k] / float(coordinate_scale), 6));
      }
    }
    const auto [it, fresh] = group_of_key.try_emplace(key, weld_groups.size());
    if (fresh) weld_groups.emplace_back();
    std::vector<int32_t>& group = weld_groups[it->second];
    // The first vertex of a group stands for all of it; a vertex with no twin stands for itself.
    welded_vertex[i] = group.empty() ? int32_t(i) : group.front();
    group.push_back(int32_t(i));
  }

  std::map<std::pair<int32_t, int32_t>, int> edge_incidence;
  std::map<std::pair<int32_t, int32_t>, size_t> edge_record_of;
  std::vector<std::array<int32_t, 4>> edge_records;  // in insertion order
  std::set<std::array<int32_t, 3>> faces;
  for (const size_t f : kept) {
    const auto& t = triangles[f];
    std::array<int32_t, 3> face{welded_vertex[size_t(t[0])], welded_vertex[size_t(t[1])],
                                welded_vertex[size_t(t[2])]};
    // A triangle that welding reduced to a line or a point bounds no area and must not count
    // towards its edges.
    if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) continue;
    std::sort(face.begin(), face.end());
    // Without certify a repeated face goes on, and its edges are counted again for the closedness
    // test to judge.
    if (!faces.insert(face).second && certify) return std::nullopt;
    int32_t a = t[0], b = t[1], c = t[2];
    const Vec3& va = vertices64[size_t(a)];
    const Vec3 outward = cross3(sub(vertices64[size_t(b)], va), sub(vertices64[size_t(c)], va));
    // For a convex surface the vertex mean lies inside, so a normal pointing towards it means the
    // winding is reversed. Swapping two corners gives all recorded faces the same outward order.
    if (dot3(outward, sub(va, center)) < 0.0) std::swap(b, c);
    for (const auto& [first, second, third] :
         {std::array<int32_t, 3>{a, b, c}, std::array<int32_t, 3>{b, c, a},
          std::array<int32_t, 3>{c, a, b}}) {
      const int32_t w0 = welded_vertex[size_t(first)], w1 = welded_vertex[size_t(second)];
      // Edges are matched by welded vertices regardless of direction, so faces that use different
      // copies of a corner still meet. The record keeps the original indices.
      const std::pair<int32_t, int32_t> key{std::min(w0, w1), std::max(w0, w1)};
      ++edge_incidence[key];
      const auto [it, fresh] = edge_record_of.try_emplace(key, edge_records.size());
      if (fresh) edge_records.push_back({first, second, third, -1});
      std::array<int32_t, 4>& record = edge_records[it->second];
      // A record holds the edge's two ends and the opposite corner of each face. Triangles (0, 1,
      // 2) and (1, 0, 3) give {0, 1, 2, 3} for their shared edge; the last place is -1 until the
      // second face arrives.
      if (record[2] != third) record[3] = third;
    }
  }

  bool closed = !edge_incidence.empty();
  // A count of 1 marks a hole, and more than 2 marks extra sheets meeting at the edge.
  for (const auto& [key, count] : edge_incidence) closed = closed && count == 2;
  if (!closed) {
    // Smaller meshes are searched exhaustively anyway, so the fallback is worth a warning only
    // from the size at which tables would be built.
    if (!certify && int(vertex_count) >= _CONVEX_SUPPORT_MIN_VERTICES) {
      builder_log(
          rz::LogLevel::WARNING,
          "Convex support acceleration requires complete closed hull topology; falling back to "
          "exhaustive support mapping.");
    }
    return std::nullopt;
  }

  ConvexHullTopology out;
  out.adjacent.resize(vertex_count);
  const auto link = [&out](int32_t p, int32_t q) {
    if (p == q) return;
    out.adjacent[size_t(p)].insert(q);
    out.adjacent[size_t(q)].insert(p);
  };
  for (const size_t f : kept) {
    const auto& t = triangles[f];
    link(t[0], t[1]);
    link(t[0], t[2]);
    link(t[1], t[2]);
  }
  // Copies of one position must offer the same ways onward. If 1 and 5 are welded, 1 touches 2 and
  // 5 touches 3, then 1 gets {2, 3, 5} and 5 gets {1, 2, 3}.
  for (const std::vector<int32_t>& group : weld_groups) {
    if (group.size() < 2) continue;
    std::set<int32_t> merged(group.begin(), group.end());
    for (const int32_t m : group) {
      merged.insert(out.adjacent[size_t(m)].begin(), out.adjacent[size_t(m)].end());
    }
    for (const int32_t m : group) {
      out.adjacent[size_t(m)].insert(merged.begin(), merged.end());
      // The merged set contains m as well, and a vertex must not be its own neighbour.
      out.adjacent[size_t(m)].erase(m);
    }
  }

  // Vertices without neighbours, such as interior points, are left out of the connectivity test.
  std::set<int32_t> surface;
  for (size_t v = 0; v < vertex_count; ++v) {
    if (!out.adjacent[v].empty()) surface.insert(int32_t(v));
  }
  if (surface.empty()) return std::nullopt;
  std::set<int32_t> visited{*surface.begin()};
  std::vector<int32_t> stack{*surface.begin()};
  while (!stack.empty()) {
    const int32_t v = stack.back();
    stack.pop_back();
    for (const int32_t n : out.adjacent[size_t(v)]) {
      if (visited.insert(n).second) stack.push_back(n);
    }
  }
  // Two separate closed shells would pass the edge count but fail here, because the walk reaches
  // only one of them.
  if (visited != surface) return std::nullopt;
  out.edges = std::move(edge_records);
  return out;
}

std::optional<ConvexSupportTables> _build_convex_support_acceleration(
    std::span<const rz::vec3f> vertices, std::span<const int32_t> indices,
    const std::vector<std::set<int32_t>>* adjacency) {
  const size_t vertex_count = vertices.size();
  if (int(vertex_count) < _CONVEX_SUPPORT_MIN_VERTICES) return std::nullopt;
  std::optional<ConvexHullTopology> derived;
  if (!adjacency) {
    // The result is kept in a variable outside this block because adjacency goes on pointing into
    // it.
    derived = _convex_hull_adjacency(vertices, indices, false);
    if (!derived) return std::nullopt;
    adjacency = &derived->adjacent;
  }
  for (const std::set<int32_t>& neighbours : *adjacency) {
    // A vertex with no neighbours would get an empty range in the tables, so the whole build is
    // given up.
    if (neighbours.empty()) return std::nullopt;
  }

  constexpr int R = _CONVEX_SUPPORT_LUT_RESOLUTION;
  ConvexSupportTables out;
  out.lut.resize(size_t(R) * R);
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < R; ++j) {
      // Evenly spaced from -1 to 1 as float32; the lower half of the octahedron folds outward.
      const float x0 = float(-1.0 + 2.0 * j / (R - 1));
      const float y0 = float(-1.0 + 2.0 * i / (R - 1));
      float x = x0, y = y0;
      const float z = 1.0f - std::abs(x0) - std::abs(y0);
      // The direction is on the lower half. The grid corner (1, 1) has z = -1 and folds to x = 0
      // and y = 0, which is straight down. Both formulas read the unfolded x0 and y0, so their
      // order does not matter.
      if (z < 0.0f) {
        x = (1.0f - std::abs(y0)) * (x0 >= 0.0f ? 1.0f : -1.0f);
        y = (1.0f - std::abs(x0)) * (y0 >= 0.0f ? 1.0f : -1.0f);
      }
      // The absolute values of x, y and z add up to 1 before and after folding, so the length
      // cannot be zero.
      const float length = std::sqrt(x * x + y * y + z * z);
      const rz::vec3f d(x / length, y / length, z / length);
      int32_t best = 0;
      float best_projection = -INFINITY;
      for (size_t v = 0; v < vertex_count; ++v) {
        const float projection =
            d[0] * vertices[v][0] + d[1] * vertices[v][1] + d[2] * vertices[v][2];
        // The strict comparison gives ties to the lowest vertex index.
        if (projection > best_projection) {
          best_projection = projection;
          best = int32_t(v);
        }
      }
      out.lut[size_t(i) * R + size_t(j)] = best;
    }
  }

  // The neighbours of v occupy offsets[v] up to, but not including, offsets[v + 1]. Vertices with
  // 3 and 4 neighbours give offsets 0, 3, 7, and the extra last entry closes the final range.
  out.offsets.assign(vertex_count + 1, 0);
  for (size_t v = 0; v < vertex_count; ++v) {
    const std::set<int32_t>& neighbours = (*adjacency)[v];
    out.neighbors.insert(out.neighbors.end(), neighbours.begin(), neighbours.end());
    out.offsets[v + 1] = int32_t(out.neighbors.size());
  }
  return out;
}

}  // namespace rirura
