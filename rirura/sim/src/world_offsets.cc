/*
 * Places worlds on a line, square or cubic grid, depending on how many spacings are nonzero, then
 * centres the grid on the origin. No worlds give an empty list; all-zero spacing gives zero
 * offsets.
 */
#include "rirura/sim/world_offsets.h"

#include <algorithm>
#include <cmath>

namespace rirura {

std::vector<rz::vec3f> compute_world_offsets(int64_t world_count,
                                             const std::array<float, 3>& spacing,
                                             std::optional<Axis> up_axis) {
  std::vector<rz::vec3f> out;
  if (world_count <= 0) return out;
  std::vector<unsigned> axes;
  for (unsigned a = 0; a < 3; ++a) {
    if (spacing[a] != 0.0f) axes.push_back(a);
  }
  out.assign(size_t(world_count), rz::vec3f(0.0f, 0.0f, 0.0f));
  if (axes.empty()) return out;
  // Rounded up so that every world gets its own cell: 5 worlds on two axes give side 3, and world
  // 4 lands in column 1, row 1.
  const int64_t side = int64_t(std::ceil(std::pow(double(world_count), 1.0 / double(axes.size()))));
  for (int64_t i = 0; i < world_count; ++i) {
    rz::vec3f& o = out[size_t(i)];
    if (axes.size() == 1) {
      for (unsigned a = 0; a < 3; ++a) o[a] = float(i) * spacing[a];
    } else if (axes.size() == 2) {
      o[axes[0]] = float(i % side) * spacing[axes[0]];
      o[axes[1]] = float(i / side) * spacing[axes[1]];
    } else {
      o[0] = float(i % side) * spacing[0];
      o[1] = float((i / side) % side) * spacing[1];
      o[2] = float(i / (side * side)) * spacing[2];
    }
  }
  // Midpoint of the occupied range, not the mean. Three worlds spaced 2 apart sit at 0, 2, 4 and
  // shift by 2 to -2, 0, 2.
  rz::vec3f correction;
  for (unsigned a = 0; a < 3; ++a) {
    float lo = out[0][a], hi = out[0][a];
    for (const rz::vec3f& o : out) lo = std::min(lo, o[a]), hi = std::max(hi, o[a]);
    correction[a] = lo + (hi - lo) / 2.0f;
  }
  // The up axis is not centred, so with positive spacing no world drops below zero height.
  if (up_axis) correction[static_cast<unsigned>(*up_axis)] = 0.0f;
  for (rz::vec3f& o : out) {
    for (unsigned a = 0; a < 3; ++a) o[a] -= correction[a];
  }
  return out;
}

}  // namespace rirura
