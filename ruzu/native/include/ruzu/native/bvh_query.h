// Traversal of a built BVH, as kernels walk it: every item whose box overlaps a query box.
#pragma once

#include <cstdint>

#include "ruzu/native/bvh.h"

namespace rz {

inline bool boxes_overlap(const NodeHalf& lo, const NodeHalf& hi, const vec3f& query_lo,
                          const vec3f& query_hi) {
  return !(query_lo[0] > hi.x || query_hi[0] < lo.x || query_lo[1] > hi.y || query_hi[1] < lo.y ||
           query_lo[2] > hi.z || query_hi[2] < lo.z);
}

// Calls visit(item) for every item of a leaf whose node box overlaps [query_lo, query_hi] and
// whose own box overlaps it too.
template <typename Visit>
void bvh_query_aabb(const BVH& bvh, const vec3f& query_lo, const vec3f& query_hi, Visit&& visit) {
  if (bvh.root_slot == nullptr || bvh.node_lo == nullptr) return;
  int stack[128];
  int top = 0;
  stack[top++] = *bvh.root_slot;
  while (top > 0) {
    const int node = stack[--top];
    const NodeHalf& lo = bvh.node_lo[node];
    const NodeHalf& hi = bvh.node_hi[node];
    if (!boxes_overlap(lo, hi, query_lo, query_hi)) continue;
    if (bvh_is_leaf(lo)) {
      for (uint32_t i = lo.word & ~kLeafBit; i < hi.word; ++i) {
        const int item = bvh.item_order[i];
        const vec3f& a = bvh.lowers[item];
        const vec3f& b = bvh.uppers[item];
        if (!(query_lo[0] > b[0] || query_hi[0] < a[0] || query_lo[1] > b[1] ||
              query_hi[1] < a[1] || query_lo[2] > b[2] || query_hi[2] < a[2])) {
          visit(item);
        }
      }
    } else {
      stack[top++] = static_cast<int>(lo.word);
      stack[top++] = static_cast<int>(hi.word);
    }
  }
}

}  // namespace rz
