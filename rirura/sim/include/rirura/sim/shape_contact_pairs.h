// The candidate shape contact pairs of a model, computed once at finalisation: every pair of
// shapes that the collision rules let touch, grouped by world.
#pragma once

#include <cstdint>
#include <vector>

#include "ruzu/native/vec.h"

namespace rirura {

// Whether two distinct shapes may collide: both have COLLIDE_SHAPES, they share a world or one
// is global (-1), their collision groups allow it (0 collides with nothing; equal positive
// groups, or a negative group with anything but itself), and they sit on different bodies (or
// on none).
bool shape_pair_may_collide(int32_t flags_a, int32_t flags_b, int32_t world_a, int32_t world_b,
                            int32_t group_a, int32_t group_b, int32_t body_a, int32_t body_b);

// The key of a filtered pair in the packed filter: (smaller << 32) | larger.
uint64_t packed_shape_pair(int32_t a, int32_t b);

class ShapeContactPairs {
 public:
  // `packed_filter` sorted; `world_count` at least 1.
  ShapeContactPairs(const std::vector<int32_t>& shape_body, const std::vector<int32_t>& shape_world,
                    const std::vector<int32_t>& shape_collision_group,
                    const std::vector<int32_t>& shape_flags,
                    const std::vector<uint64_t>& packed_filter, int world_count);

  // (a, b) with a < b, world by world, global-with-global pairs last.
  const std::vector<rz::vec2i>& pairs() const { return pairs_; }
  // Pairs of each world (world_count entries), then the pairs among global shapes.
  const std::vector<int32_t>& counts() const { return counts_; }

 private:
  std::vector<rz::vec2i> pairs_;
  std::vector<int32_t> counts_;
};

}  // namespace rirura
