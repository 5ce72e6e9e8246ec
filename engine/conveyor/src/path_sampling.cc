/*
 * Estimates a belt's direction and sideways offset at a point from the rollers around it.
 * sample_path keeps the rollers of one level, ranks them by planar distance, blends the nearest
 * with inverse-square weights and removes from the offset its part along the blended direction.
 * Indices come in two layers: take points into use and dist2, and use points into centres and
 * directions.
 */
#include "conveyor/path_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace yarvel::engine::conveyor {

std::pair<Vec2, Vec2> sample_path(const std::vector<Point3>& centres,
                                  const std::vector<Vec2>& directions, Vec2 xy, double height) {
  if (centres.empty()) throw std::out_of_range("a conveyor path needs at least one roller");
  if (directions.size() != centres.size())
    throw std::invalid_argument("every roller needs one centre and one direction");
  // Rollers of another level of a stacked conveyor stay out while some roller is at this height.
  std::vector<size_t> use;
  for (size_t k = 0; k < centres.size(); ++k)
    if (std::abs(centres[k][2] - height) < 0.2) use.push_back(k);
  if (use.empty()) {
    use.resize(centres.size());
    std::iota(use.begin(), use.end(), size_t(0));
  }
  std::vector<double> dist2(use.size());
  for (size_t i = 0; i < use.size(); ++i) {
    const double dx = centres[use[i]][0] - xy[0], dy = centres[use[i]][1] - xy[1];
    dist2[i] = dx * dx + dy * dy;
  }
  std::vector<size_t> take(use.size());
  std::iota(take.begin(), take.end(), size_t(0));
  // Stability makes rollers at equal distance keep their input order, so the choice of the fourth
  // is repeatable.
  std::stable_sort(take.begin(), take.end(), [&](size_t a, size_t b) { return dist2[a] < dist2[b]; });
  take.resize(std::min<size_t>(take.size(), 4));

  Vec2 d = {0.0, 0.0}, centre = {0.0, 0.0};
  double total = 0.0;
  for (const size_t t : take) {
    // The floor is 0.05 squared: it caps the weight and prevents division by zero on a roller's
    // centre.
    const double w = 1.0 / std::max(dist2[t], 0.0025);
    const size_t k = use[t];
    d[0] += directions[k][0] * w;
    d[1] += directions[k][1] * w;
    centre[0] += centres[k][0] * w;
    centre[1] += centres[k][1] * w;
    total += w;
  }
  // Opposite directions of equal weight cancel to zero; the nearest roller's direction then stands
  // in, without being normalised.
  const double norm = std::hypot(d[0], d[1]);
  if (norm > 1e-8)
    d = {d[0] / norm, d[1] / norm};
  else
    d = directions[use[take.front()]];
  Vec2 side = {centre[0] / total - xy[0], centre[1] / total - xy[1]};
  // As d has unit length, subtracting this projection leaves side perpendicular to d; a zero d
  // removes nothing.
  const double along = side[0] * d[0] + side[1] * d[1];
  side = {side[0] - d[0] * along, side[1] - d[1] * along};
  return {d, side};
}

Vec2 sample_direction(const std::vector<Point3>& centres, const std::vector<Vec2>& directions,
                      Vec2 xy, double height) {
  return sample_path(centres, directions, xy, height).first;
}

}  // namespace yarvel::engine::conveyor
