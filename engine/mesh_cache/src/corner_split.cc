/*
 * Gathers the corners of each source point and decides how many vertices the point needs from the
 * corners' directions and texture coordinates. Three passes, for simple, small and large points,
 * append to one vertex list and note a provisional id for each sorted corner. The last step
 * renumbers the vertices by their first corner's input position, so the order of the passes does
 * not show in the result. It relies on the sort keeping each point's corners in input order.
 */
#include "mesh_cache/corner_split.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace yarvel::engine::mesh_cache {

namespace {

double dot(const Direction& a, const Direction& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The floor avoids a division by zero: opposite directions (1, 0, 0) and (-1, 0, 0) sum to zero,
// and their unit vector is then zero instead of NaN.
double floored_length(const Direction& v) { return std::max(std::sqrt(dot(v, v)), 1e-30); }
Direction unit(const Direction& v) {
  const double n = floored_length(v);
  return {v[0] / n, v[1] / n, v[2] / n};
}
// Exact comparison: 0.0 equals -0.0, NaN equals nothing.
bool same_uv(const Uv& a, const Uv& b) {
  // The length of `a` sets the count, so `b` must have at least as many values.
  for (size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}
// Rounds to single precision but keeps the double type. Normals from the library's splitting do
// not pass through here.
Direction as_float(const Direction& v) { return {double(float(v[0])), double(float(v[1])), double(float(v[2]))}; }

struct Vertex {
  int64_t creation;  // input position of its first corner
  Direction normal;
  Uv uv;
  int64_t source;
};

}  // namespace

CornerVertices _split_usd_corners(const std::vector<int64_t>& indices, const std::vector<Direction>& corner_dirs,
                                  const std::optional<std::vector<Uv>>& corner_uvs, double angle_threshold_deg,
                                  const OriginalSplit& original) {
  const size_t corners = indices.size();
  if (corners == 0) return original({});
  const double radians = angle_threshold_deg * std::numbers::pi / 180.0;
  // Directions within half the threshold of a mean are within the whole threshold of each other,
  // so one test per corner replaces comparing pairs. For 30 degrees the limits are cos 30 = 0.866
  // and cos 15 = 0.966.
  const double cos_threshold = std::cos(radians), cos_half = std::cos(radians * 0.5);
  const bool with_uvs = corner_uvs.has_value();

  std::vector<size_t> order(corners);
  std::iota(order.begin(), order.end(), size_t(0));
  // The sort must be stable: the first corner of each run is then the earliest in the input, and
  // its position becomes the vertex's creation.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indices[a] < indices[b]; });
  std::vector<size_t> starts;
  for (size_t p = 0; p < corners; ++p)
    if (p == 0 || indices[order[p]] != indices[order[p - 1]]) starts.push_back(p);
  // The end mark lets the last run be read like the others. Indices {5, 2, 5} give the order {1,
  // 0, 2} and the starts {0, 1, 3}.
  starts.push_back(corners);

  std::vector<Vertex> vertices;                 // in provisional-id order
  std::vector<int64_t> provisional(corners);    // per sorted corner
  std::vector<size_t> hard, large;
  // Simple points first: one vertex each.
  for (size_t g = 0; g + 1 < starts.size(); ++g) {
    const size_t first = starts[g], end = starts[g + 1];
    Direction sum = {0, 0, 0};
    for (size_t p = first; p < end; ++p)
      for (int c = 0; c < 3; ++c) sum[size_t(c)] += corner_dirs[order[p]][size_t(c)];
    const Direction mean = unit(sum);
    bool simple = true;
    for (size_t p = first; p < end && simple; ++p) {
      simple = dot(corner_dirs[order[p]], mean) >= cos_half;
      // Comparing with the first corner also covers the first corner itself, so a NaN coordinate
      // makes the point not simple.
      if (simple && with_uvs) simple = same_uv((*corner_uvs)[order[p]], (*corner_uvs)[order[first]]);
    }
    if (!simple) {
      (end - first <= 64 ? hard : large).push_back(g);
      continue;
    }
    for (size_t p = first; p < end; ++p) provisional[p] = int64_t(vertices.size());
    vertices.push_back({int64_t(order[first]), as_float(unit(sum)), with_uvs ? (*corner_uvs)[order[first]] : Uv{},
                        indices[order[first]]});
  }
  // Small hard points: each corner joins the first cluster within the threshold.
  for (const size_t g : hard) {
    const size_t first = starts[g], end = starts[g + 1];
    struct Cluster {
      Direction sum;
      Uv uv;
      int64_t creation;
    };
    std::vector<Cluster> clusters;
    std::vector<size_t> chosen;
    for (size_t p = first; p < end; ++p) {
      const Direction& d = corner_dirs[order[p]];
      size_t selected = clusters.size();
      for (size_t j = 0; j < clusters.size(); ++j) {
        // The cosine against the cluster's running mean, not its first corner. At a threshold of
        // 30 degrees, corners at 0, 20 and 35 degrees share a cluster: the mean is 10 when the
        // third arrives, 25 away.
        const double score = dot(clusters[j].sum, d) / floored_length(clusters[j].sum);
        // Written as "not below" so that a NaN score joins the cluster. A NaN texture coordinate
        // matches no cluster, and its corner opens a new one.
        if (!(score < cos_threshold) && (!with_uvs || same_uv(clusters[j].uv, (*corner_uvs)[order[p]]))) {
          selected = j;
          // The first match wins, even if a later cluster is closer, so the result depends on the
          // corner order.
          break;
        }
      }
      // The new cluster starts with a zero sum, since its corner is added just below like any
      // other.
      if (selected == clusters.size())
        clusters.push_back({{0, 0, 0}, with_uvs ? (*corner_uvs)[order[p]] : Uv{}, int64_t(order[p])});
      for (int c = 0; c < 3; ++c) clusters[selected].sum[size_t(c)] += d[size_t(c)];
      chosen.push_back(selected);
    }
    const int64_t base = int64_t(vertices.size());
    for (size_t p = first; p < end; ++p) provisional[p] = base + int64_t(chosen[p - first]);
    for (const Cluster& c : clusters)
      vertices.push_back({c.creation, as_float(unit(c.sum)), c.uv, indices[order[first]]});
  }
  // Large hard points go to the library's own splitting, one at a time.
  for (const size_t g : large) {
    const size_t first = starts[g], end = starts[g + 1];
    std::vector<size_t> group;
    for (size_t p = first; p < end; ++p) group.push_back(order[p]);
    const CornerVertices local = original(group);
    const int64_t base = int64_t(vertices.size());
    std::vector<int64_t> creation(local.sources.size(), -1);
    for (size_t p = first; p < end; ++p) {
      // The library numbers the group's corners from 0 in the order passed, hence the offset from
      // `first`.
      const int64_t id = local.ids.at(p - first);
      provisional[p] = base + id;
      // Corners run in input order, so the first one seen for an id gives the vertex its creation.
      if (creation.at(size_t(id)) < 0) creation[size_t(id)] = int64_t(order[p]);
    }
    for (size_t j = 0; j < local.sources.size(); ++j)
      vertices.push_back({creation[j], local.normals.at(j), with_uvs ? local.uvs.at(j) : Uv{}, local.sources[j]});
  }

  // Final numbering: by the input position of each vertex's first corner.
  std::vector<size_t> creation_order(vertices.size());
  std::iota(creation_order.begin(), creation_order.end(), size_t(0));
  std::stable_sort(creation_order.begin(), creation_order.end(),
                   [&](size_t a, size_t b) { return vertices[a].creation < vertices[b].creation; });
  // The inverse of `creation_order`: vertices created at 4, 0 and 2 give the order {1, 2, 0} and
  // the final ids {2, 0, 1}.
  std::vector<int64_t> final_ids(vertices.size());
  for (size_t i = 0; i < creation_order.size(); ++i) final_ids[creation_order[i]] = int64_t(i);
  CornerVertices out;
  out.ids.resize(corners);
  // Writing through `order` undoes the sort, so the ids line up with `indices` again.
  for (size_t p = 0; p < corners; ++p) out.ids[order[p]] = final_ids[size_t(provisional[p])];
  for (const size_t v : creation_order) {
    out.normals.push_back(vertices[v].normal);
    out.uvs.push_back(vertices[v].uv);
    out.sources.push_back(vertices[v].source);
  }
  // The loop added an empty entry per vertex; callers expect no list at all without texture
  // coordinates.
  if (!with_uvs) out.uvs.clear();
  return out;
}

}  // namespace yarvel::engine::mesh_cache
