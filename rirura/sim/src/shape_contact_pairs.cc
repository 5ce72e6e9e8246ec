/*
 * Lists, at construction, the shape pairs that may collide. Colliding shapes are split into one
 * bucket per world plus the global ones; each world pairs its shapes with each other and with the
 * globals, and pairs of two globals come last. counts_ follows the same order, with its last slot
 * for the global pairs.
 */
#include "rirura/sim/shape_contact_pairs.h"

#include <algorithm>

#include "rirura/sim/enums.h"

namespace rirura {

bool shape_pair_may_collide(int32_t flags_a, int32_t flags_b, int32_t world_a, int32_t world_b,
                            int32_t group_a, int32_t group_b, int32_t body_a, int32_t body_b) {
  if (!has_flag(flags_a, ShapeFlags::COLLIDE_SHAPES) ||
      !has_flag(flags_b, ShapeFlags::COLLIDE_SHAPES)) {
    return false;
  }
  if (world_a != -1 && world_b != -1 && world_a != world_b) return false;
  // Group 0 collides with nothing, and two positive groups must be equal. Equal negative groups do
  // not collide, while -1 with -2 or with 1 does.
  if (group_a == 0 || group_b == 0) return false;
  if (group_a > 0 && group_b > 0 && group_a != group_b) return false;
  if (group_a < 0 && group_a == group_b) return false;
  // Shapes of one body never pair, except for negative body indices, which do not exclude each
  // other.
  return body_a < 0 || body_a != body_b;
}

uint64_t packed_shape_pair(int32_t a, int32_t b) {
  // The smaller index goes into the high half, so (5, 2) and (2, 5) give the same key.
  return (uint64_t(uint32_t(std::min(a, b))) << 32) | uint32_t(std::max(a, b));
}

ShapeContactPairs::ShapeContactPairs(const std::vector<int32_t>& shape_body,
                                     const std::vector<int32_t>& shape_world,
                                     const std::vector<int32_t>& shape_collision_group,
                                     const std::vector<int32_t>& shape_flags,
                                     const std::vector<uint64_t>& packed_filter, int world_count)
    : counts_(size_t(std::max(world_count, 1)) + 1, 0) {
  const int worlds = std::max(world_count, 1);
  std::vector<std::vector<int32_t>> by_world(static_cast<size_t>(worlds));
  std::vector<int32_t> global;
  for (size_t s = 0; s < shape_flags.size(); ++s) {
    if (!has_flag(shape_flags[s], ShapeFlags::COLLIDE_SHAPES)) continue;
    const int32_t w = shape_world[s];
    if (w < 0) {
      global.push_back(int32_t(s));
    } else if (w < worlds) {
      by_world[size_t(w)].push_back(int32_t(s));
    }
  }
  const auto consider = [&](int32_t a, int32_t b, size_t bucket) {
    if (a > b) std::swap(a, b);
    if (!shape_pair_may_collide(shape_flags[size_t(a)], shape_flags[size_t(b)],
                                shape_world[size_t(a)], shape_world[size_t(b)],
                                shape_collision_group[size_t(a)], shape_collision_group[size_t(b)],
                                shape_body[size_t(a)], shape_body[size_t(b)])) {
      return;
    }
    // The binary search needs packed_filter sorted ascending, with keys in the form
    // packed_shape_pair makes.
    if (std::binary_search(packed_filter.begin(), packed_filter.end(), packed_shape_pair(a, b))) {
      return;
    }
    pairs_.push_back(rz::vec2i(a, b));
    ++counts_[bucket];
  };
  for (size_t w = 0; w < by_world.size(); ++w) {
    const std::vector<int32_t>& own = by_world[w];
    for (size_t i = 0; i < own.size(); ++i) {
      for (size_t j = i + 1; j < own.size(); ++j) consider(own[i], own[j], w);
      for (int32_t g : global) consider(own[i], g, w);
    }
  }
  // Counted once in the last slot rather than once per world.
  for (size_t i = 0; i < global.size(); ++i) {
    for (size_t j = i + 1; j < global.size(); ++j) consider(global[i], global[j], by_world.size());
  }
}

}  // namespace rirura
