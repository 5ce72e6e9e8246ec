// Bounding-volume hierarchies over caller-supplied boxes, built top-down on the host with the
// surface-area heuristic or a median split, optionally grouped (one subtree per item group),
// refitted after the items moved and rebuilt in place. A host BVH's identifier is the address
// of its descriptor; compiled kernels traverse the same descriptor and node arrays.
//
// No locks: callers serialise operations on one BVH. The descriptor registry is not
// thread-safe either.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"
#include "ruzu/native/vec.h"

namespace rz {

// Lower half of a node: box minimum and, for an internal node, the left child; for a leaf the
// first position of its items in item_order with bit 31 set. Upper half: box maximum and the
// right child, or one past the leaf's last item position.
struct NodeHalf {
  float x, y, z;
  uint32_t word;
};
static_assert(sizeof(NodeHalf) == 16);

constexpr uint32_t kLeafBit = 0x80000000u;

enum BvhConstructor : int32_t { kBvhSah = 0, kBvhMedian = 1, kBvhCubql = -1 };

struct BVH {
  NodeHalf* node_lo;
  NodeHalf* node_hi;
  int32_t* node_parent;  // -1 for the root
  void* reserved_counts;
  int32_t* item_order;  // item_total entries
  int32_t max_level;
  int32_t max_nodes;  // 2 n - 1
  int32_t node_total;
  int32_t leaf_total;
  int32_t* root_slot;
  vec3f* lowers;    // caller-owned
  vec3f* uppers;    // caller-owned
  int32_t* groups;  // caller-owned or null
  int32_t item_total;
  int32_t leaf_size;
  int32_t constructor;
  void* reserved_ptr;
};

inline bool bvh_is_leaf(const NodeHalf& lower) { return (lower.word & kLeafBit) != 0; }

// A box of two corners; the empty box has lower = +FLT_MAX and upper = -FLT_MAX. Inline: the
// builder calls these once per item per level.
struct bounds3 {
  vec3f lower{3.4028235e38f};
  vec3f upper{-3.4028235e38f};

  // The accumulated corners are never NaN, so a comparison that fails for a NaN coordinate
  // leaves them as they were: NaNs never enter a box.
  void add_point(const vec3f& p) {
    for (int i = 0; i < 3; ++i) {
      lower[i] = p[i] < lower[i] ? p[i] : lower[i];
      upper[i] = p[i] > upper[i] ? p[i] : upper[i];
    }
  }
  void add_bounds(const vec3f& lo, const vec3f& hi) {
    for (int i = 0; i < 3; ++i) {
      lower[i] = lo[i] < lower[i] ? lo[i] : lower[i];
      upper[i] = hi[i] > upper[i] ? hi[i] : upper[i];
    }
  }
  vec3f edges() const { return upper - lower; }
  vec3f center() const { return (lower + upper) * 0.5f; }
  float area() const {
    const vec3f e = edges();
    return 2.0f * (e[0] * e[1] + e[0] * e[2] + e[1] * e[2]);
  }
};

inline bounds3 bounds_union(const bounds3& a, const bounds3& b) {
  bounds3 u = a;
  u.add_bounds(b.lower, b.upper);
  return u;
}

// Index of the axis along which the box is longest (z, then y, then x on ties).
inline int longest_axis(const vec3f& lower, const vec3f& upper) {
  const float dx = upper[0] > lower[0] ? upper[0] - lower[0] : lower[0] - upper[0];
  const float dy = upper[1] > lower[1] ? upper[1] - lower[1] : lower[1] - upper[1];
  const float dz = upper[2] > lower[2] ? upper[2] - lower[2] : lower[2] - upper[2];
  if (dz > (dx > dy ? dx : dy)) return 2;
  if (dy > dx) return 1;
  return 0;
}

class TopDownBVHBuilder {
 public:
  // The descriptor's lowers, uppers, groups, leaf_size and constructor are already set.
  void build(BVH& bvh, const vec3f* lowers, const vec3f* uppers, int n, int constructor,
             const int* groups);
  void rebuild(BVH& bvh, int constructor);
  // Builds the subtree over item_order[start, end); node_index -1 asks for a new node.
  int build_recursive(BVH& bvh, const vec3f* lowers, const vec3f* uppers, int start, int end,
                      int depth, int parent, int node_index);
  void build_with_groups(BVH& bvh, const vec3f* lowers, const vec3f* uppers, const int* groups,
                         int n);
  void initialize_empty(BVH& bvh);

  static bounds3 calc_bounds(const vec3f* lowers, const vec3f* uppers, const int* indices,
                             int start, int end);
  static int partition_median(const vec3f* lowers, const vec3f* uppers, int* indices, int start,
                              int end, const bounds3& range_bounds);
  static int partition_midpoint(const vec3f* lowers, const vec3f* uppers, int* indices, int start,
                                int end, const bounds3& range_bounds);
  // Returns the split position after partitioning; `split_axis` receives the axis.
  static int partition_sah_indices(const vec3f* lowers, const vec3f* uppers, int* indices,
                                   int start, int end, const bounds3& range_bounds,
                                   int& split_axis);

 private:
  bool accept_constructor(int constructor);
  template <typename Items>
  int build_node(BVH& bvh, Items& items, int start, int end, int depth, int parent, int node_index,
                 const bounds3* known_box = nullptr, const bounds3* known_centroids = nullptr);
  void build_gathered(BVH& bvh, const vec3f* lowers, const vec3f* uppers, int n);
  int build_group_tree(BVH& bvh, const bounds3* group_bounds, const int* group_start,
                       const int* group_end, int* group_root, int gs, int ge, int depth,
                       int parent);

  int constructor_ = -1;
};

void reorder_top_down_bvh(BVH& bvh);
bounds3 bvh_refit_recursive(BVH& bvh, int node);
void bvh_refit_host(BVH& bvh);

// Fills a caller-owned descriptor; meshes embed theirs.
void bvh_create_host(vec3f* lowers, vec3f* uppers, int num_items, int constructor, int* groups,
                     int leaf_size, BVH& bvh);
// Frees a descriptor's arrays but not the descriptor.
void bvh_destroy_host(BVH& bvh);
// The rebuild rules without the capture check.
void bvh_rebuild_host(BVH& bvh, int constructor);

// Descriptors by identifier; the host operations neither add to nor read this registry.
bool bvh_get_descriptor(uint64_t id, BVH& out);
void bvh_add_descriptor(uint64_t id, const BVH& bvh);
void bvh_rem_descriptor(uint64_t id);

// This runtime has no cuBQL builder: these print that it is not available.
void cubql_bvh_create_host(vec3f* lowers, vec3f* uppers, int num_items, int leaf_size, BVH& bvh);
void cubql_bvh_rebuild_host(BVH& bvh);

}  // namespace rz

extern "C" {
RZ_EXPORT uint64_t rz_bvh_create_host(rz::vec3f* lowers, rz::vec3f* uppers, int32_t num_items,
                                      int32_t constructor, int32_t* groups, int32_t leaf_size);
RZ_EXPORT void rz_bvh_refit_host(uint64_t id);
RZ_EXPORT void rz_bvh_rebuild_host(uint64_t id, int32_t constructor);
RZ_EXPORT void rz_bvh_destroy_host(uint64_t id);

RZ_EXPORT uint64_t rz_bvh_create_device(void* context, rz::vec3f* lowers, rz::vec3f* uppers,
                                        int32_t num_items, int32_t constructor, int32_t* groups,
                                        int32_t leaf_size);
RZ_EXPORT void rz_bvh_refit_device(uint64_t id);
RZ_EXPORT void rz_bvh_rebuild_device(uint64_t id, int32_t constructor);
RZ_EXPORT void rz_bvh_destroy_device(uint64_t id);
}
