/*
 * Gives each roller a unit vector perpendicular to its axis and settles the signs run by run. Axes
 * are turned into perpendiculars, pairs that lie along each other's direction are marked, close
 * pairs are joined into trees, and each tree is walked from its most upstream roller, flipping
 * vectors that disagree. Marking pairs uses absolute dot products, so the arbitrary first signs do
 * not affect which rollers form a run.
 */
#include "conveyor/roller_orientation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>

namespace yarvel::engine::conveyor {

namespace {

double dot(const Vec2& a, const Vec2& b) { return a[0] * b[0] + a[1] * b[1]; }

}  // namespace

std::vector<Vec2> orient_rollers(const std::vector<Point3>& centres, const std::vector<Vec2>& axes,
                                 Vec2 forward) {
  std::vector<Vec2> dirs(axes.size());
  for (size_t k = 0; k < axes.size(); ++k) {
    // A quarter turn to the left: axis (0, 1) gives (-1, 0). The floor on the length makes a zero
    // axis yield (0, 0) instead of NaN.
    const Vec2 p = {-axes[k][1], axes[k][0]};
    const double len = std::max(std::hypot(p[0], p[1]), 1e-12);
    dirs[k] = {p[0] / len, p[1] / len};
  }
  const size_t n = centres.size();
  // This return comes before the size check, so with fewer than two centres the number of axes is
  // not compared.
  if (n < 2) return dirs;
  if (axes.size() != n) throw std::invalid_argument("every roller needs one centre and one axis");

  // Pairs that lie one behind the other in a run, at nearly one height.
  std::vector<double> dist(n * n);
  std::vector<char> seen_along(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const Vec2 delta = {centres[j][0] - centres[i][0], centres[j][1] - centres[i][1]};
      const double d = std::hypot(delta[0], delta[1]);
      dist[i * n + j] = d;
      const double s = std::max(d, 1e-12);
      // The limit allows about 49 degrees between i's direction and the line to j. The test is
      // one-sided, so both orders are needed below.
      seen_along[i * n + j] = std::abs(dot({delta[0] / s, delta[1] / s}, dirs[i])) > 0.65;
    }
  std::vector<char> aligned(n * n);
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      aligned[i * n + j] = seen_along[i * n + j] && seen_along[j * n + i] &&
                           std::abs(centres[i][2] - centres[j][2]) < 0.1 && dist[i * n + j] > 1e-5;
      if (aligned[i * n + j]) nearest[i] = std::min(nearest[i], dist[i * n + j]);
    }

  // Runs: a minimum spanning forest over the aligned pairs no farther apart than 2.5 pitches.
  std::vector<std::tuple<double, size_t, size_t>> edges;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (aligned[i * n + j] && dist[i * n + j] <= 2.5 * std::min(nearest[i], nearest[j]))
        edges.emplace_back(dist[i * n + j], i, j);
  // Shortest edges go first, so signs later pass between close neighbours; ties fall back to the
  // indices.
  std::sort(edges.begin(), edges.end());
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t(0));
  auto root = [&](size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  std::vector<std::vector<size_t>> adjacent(n);
  for (const auto& [d, a, b] : edges) {
    const size_t ra = root(a), rb = root(b);
    // Both ends are already connected, and another edge would close a loop.
    if (ra == rb) continue;
    parent[ra] = rb;
    adjacent[a].push_back(b);
    adjacent[b].push_back(a);
  }

  // Each run is seeded at its most upstream roller and the signs spread along the tree.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  auto projection = [&](size_t k) { return centres[k][0] * forward[0] + centres[k][1] * forward[1]; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::make_tuple(projection(a), centres[a][1], centres[a][2]) <
           std::make_tuple(projection(b), centres[b][1], centres[b][2]);
  });
  const Vec2 left = {-forward[1], forward[0]};
  std::vector<char> seen(n);
  for (const size_t seed : order) {
    if (seen[seed]) continue;
    const double along = dot(dirs[seed], forward);
    // When forward is perpendicular to the seed's direction, the sign is chosen to point to
    // forward's left.
    if (along < -1e-8 || (std::abs(along) <= 1e-8 && dot(dirs[seed], left) < 0))
      dirs[seed] = {-dirs[seed][0], -dirs[seed][1]};
    seen[seed] = 1;
    std::vector<size_t> stack = {seed};
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      for (const size_t j : adjacent[i]) {
        if (seen[j]) continue;
        // The comparison is with the neighbour, already settled, and not with forward, so a run
        // can curve past a right angle and keep its sense.
        if (dot(dirs[j], dirs[i]) < 0) dirs[j] = {-dirs[j][0], -dirs[j][1]};
        seen[j] = 1;
        stack.push_back(j);
      }
    }
  }
  return dirs;
}

}  // namespace yarvel::engine::conveyor
