#include "ruzu/native/bvh.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/native/operation_recording.h"

namespace rz {
namespace {

constexpr const char* kBvhTag = "(native:bvh)";
constexpr int kMaxDepth = 30;
constexpr int kSahBucketCount = 16;
constexpr float kFloatMax = 3.4028235e38f;
// Ranges at least this long fill two sets of SAH buckets.
constexpr int kPairedBucketItems = 64;

template <typename T>
T* allocate(size_t count) {
  return static_cast<T*>(rz_alloc_host(sizeof(T) * count, kBvhTag));
}

void write_node(BVH& bvh, int node, const bounds3& box, uint32_t lower_word, uint32_t upper_word,
                int parent) {
  bvh.node_lo[node] = {box.lower[0], box.lower[1], box.lower[2], lower_word};
  bvh.node_hi[node] = {box.upper[0], box.upper[1], box.upper[2], upper_word};
  bvh.node_parent[node] = parent;
}

void print_constructor_message(int constructor) {
  std::fprintf(stderr,
               "Unrecognized Constructor type: %d! For CPU constructor it should be either SAH "
               "(%d) or Median (%d)!\n",
               constructor, kBvhSah, kBvhMedian);
}

// Box corners as four-lane vectors (the fourth lane is ignored). The selects are those of
// bounds3, lane by lane, so the corners come out the same bit for bit and NaNs never enter.
using Lanes4 = float __attribute__((vector_size(16)));

Lanes4 lanes_of(const vec3f& v) { return Lanes4{v[0], v[1], v[2], 0.0f}; }

struct Box4 {
  Lanes4 lower = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
  Lanes4 upper = {-kFloatMax, -kFloatMax, -kFloatMax, -kFloatMax};
  void add_bounds(Lanes4 lo, Lanes4 hi) {
    lower = lo < lower ? lo : lower;
    upper = hi > upper ? hi : upper;
  }
  void add_box(const Box4& b) { add_bounds(b.lower, b.upper); }
  float area() const {
    const Lanes4 e = upper - lower;
    return 2.0f * (e[0] * e[1] + e[0] * e[2] + e[1] * e[2]);
  }
  bounds3 to_bounds() const {
    bounds3 b;
    b.lower = vec3f(lower[0], lower[1], lower[2]);
    b.upper = vec3f(upper[0], upper[1], upper[2]);
    return b;
  }
};

// Items addressed through an index array (the builder's public split rules).
struct IndexedItems {
  const vec3f* lowers;
  const vec3f* uppers;
  int* order;
  const vec3f& lower(int i) const { return lowers[order[i]]; }
  const vec3f& upper(int i) const { return uppers[order[i]]; }
  Lanes4 lower4(int i) const { return lanes_of(lower(i)); }
  Lanes4 upper4(int i) const { return lanes_of(upper(i)); }
  void swap(int i, int j) { std::swap(order[i], order[j]); }
  template <typename Less>
  void nth_element(int start, int mid, int end, Less less) {
    std::nth_element(order + start, order + mid, order + end, [&](int a, int b) {
      return less(lowers[a], uppers[a], lowers[b], uppers[b]);
    });
  }
};

// Item boxes gathered in build order, so splits read and move memory in sequence instead of
// chasing indices; the order is written back to item_order afterwards.
struct BuildItem {
  vec3f lower;
  vec3f upper;
  int32_t index;
};

struct GatheredItems {
  BuildItem* items;
  const vec3f& lower(int i) const { return items[i].lower; }
  const vec3f& upper(int i) const { return items[i].upper; }
  // Sixteen bytes from each corner stay inside the item; the fourth lane of the upper corner
  // (the index bits) is cleared so it never reaches arithmetic as a subnormal.
  Lanes4 lower4(int i) const {
    Lanes4 v;
    std::memcpy(&v, &items[i].lower, sizeof(v));
    return v;
  }
  Lanes4 upper4(int i) const {
    Lanes4 v;
    std::memcpy(&v, &items[i].upper, sizeof(v));
    v[3] = 0.0f;
    return v;
  }
  void swap(int i, int j) { std::swap(items[i], items[j]); }
  template <typename Less>
  void nth_element(int start, int mid, int end, Less less) {
    std::nth_element(items + start, items + mid, items + end,
                     [&](const BuildItem& a, const BuildItem& b) {
                       return less(a.lower, a.upper, b.lower, b.upper);
                     });
  }
};

std::vector<BuildItem> gather(const vec3f* lowers, const vec3f* uppers, const int* order, int n) {
  std::vector<BuildItem> items(n);
  for (int i = 0; i < n; ++i) items[i] = {lowers[order[i]], uppers[order[i]], order[i]};
  return items;
}

void scatter_order(const std::vector<BuildItem>& items, int* order) {
  for (size_t i = 0; i < items.size(); ++i) order[i] = items[i].index;
}

template <typename Items>
bounds3 items_bounds(const Items& items, int start, int end) {
  bounds3 box;
  for (int i = start; i < end; ++i) box.add_bounds(items.lower(i), items.upper(i));
  return box;
}

template <typename Items>
float item_centroid(const Items& items, int i, int axis) {
  return (items.lower(i)[axis] + items.upper(i)[axis]) * 0.5f;
}

template <typename Items>
int median_split(Items& items, int start, int end, const bounds3& range_bounds) {
  const int axis = longest_axis(range_bounds.lower, range_bounds.upper);
  const int mid = (start + end) / 2;
  items.nth_element(start, mid, end,
                    [axis](const vec3f& la, const vec3f& ua, const vec3f& lb, const vec3f& ub) {
                      return (la[axis] + ua[axis]) * 0.5f < (lb[axis] + ub[axis]) * 0.5f;
                    });
  return mid;
}

template <typename Items>
bounds3 centroid_bounds(const Items& items, int start, int end) {
  bounds3 centroids;
  for (int i = start; i < end; ++i) centroids.add_point((items.lower(i) + items.upper(i)) * 0.5f);
  return centroids;
}

// The node box and the box of the item centroids in one read of the items.
template <typename Items>
void items_bounds_and_centroids(const Items& items, int start, int end, bounds3& box,
                                bounds3& centroids) {
  for (int i = start; i < end; ++i) {
    const vec3f& lo = items.lower(i);
    const vec3f& hi = items.upper(i);
    box.add_bounds(lo, hi);
    centroids.add_point((lo + hi) * 0.5f);
  }
}

// Boxes and centroid boxes of the two parts of a split, gathered while partitioning.
struct SplitBounds {
  Box4 box[2];
  Box4 centroids[2];
  template <typename Items>
  void add(const Items& items, int i, int side) {
    const Lanes4 lo = items.lower4(i);
    const Lanes4 hi = items.upper4(i);
    box[side].add_bounds(lo, hi);
    const Lanes4 c = (lo + hi) * 0.5f;
    centroids[side].add_bounds(c, c);
  }
};

// Item counts and box unions of the SAH buckets along one axis. Large ranges fill two sets of
// buckets from alternate items, so consecutive items of one bucket do not wait on each other;
// unions are exact, so the merged boxes are the same.
struct SahBuckets {
  int counts[kSahBucketCount] = {};
  Box4 boxes[kSahBucketCount];
  uint32_t occupied = 0;

  template <typename Items>
  void fill(const Items& items, int start, int end, int axis, float cmin, float range) {
    auto bucket_of = [&](int i) {
      const float c = item_centroid(items, i, axis);
      return std::clamp(static_cast<int>((c - cmin) * kSahBucketCount / range), 0,
                        kSahBucketCount - 1);
    };
    int i = start;
    if (end - start >= kPairedBucketItems) {
      SahBuckets odd;
      for (; i + 1 < end; i += 2) {
        add(bucket_of(i), items.lower4(i), items.upper4(i));
        odd.add(bucket_of(i + 1), items.lower4(i + 1), items.upper4(i + 1));
      }
      for (int b = 0; b < kSahBucketCount; ++b) {
        counts[b] += odd.counts[b];
        boxes[b].add_box(odd.boxes[b]);
      }
      occupied |= odd.occupied;
    }
    for (; i < end; ++i) add(bucket_of(i), items.lower4(i), items.upper4(i));
  }

  void add(int bucket, Lanes4 lo, Lanes4 hi) {
    counts[bucket]++;
    boxes[bucket].add_bounds(lo, hi);
    occupied |= 1u << bucket;
  }

  // The first split with the smallest cost. A split between two empty buckets costs exactly
  // what the split before it costs, and a split with an empty side costs NaN and never wins,
  // so only the splits just after occupied buckets are priced, in ascending order.
  int best_split(const bounds3& range_bounds) const {
    int order[kSahBucketCount];
    int k = 0;
    for (uint32_t m = occupied; m != 0; m &= m - 1) order[k++] = __builtin_ctz(m);
    if (k < 2 || (k == 2 && order[0] == 0)) return 0;
    // Unions in the order the full sweeps take them: ascending on the left, descending on the
    // right (empty buckets leave a union as it is).
    Box4 right_boxes[kSahBucketCount];
    int right_counts[kSahBucketCount];
    Box4 sweep;
    int count = 0;
    for (int j = k - 1; j > 0; --j) {
      sweep.add_box(boxes[order[j]]);
      count += counts[order[j]];
      right_boxes[j - 1] = sweep;
      right_counts[j - 1] = count;
    }
    const float inv_area = 1.0f / range_bounds.area();
    float best_cost = kFloatMax;
    int best = 0;
    sweep = Box4();
    count = 0;
    for (int j = 0; j + 1 < k; ++j) {
      sweep.add_box(boxes[order[j]]);
      count += counts[order[j]];
      const float cost =
          sweep.area() * inv_area * count + right_boxes[j].area() * inv_area * right_counts[j];
      if (cost < best_cost) {
        best_cost = cost;
        best = order[j];
      }
    }
    return best;
  }
};

template <typename Items>
int sah_split(Items& items, int start, int end, const bounds3& range_bounds,
              const bounds3& centroids, int& split_axis, SplitBounds* parts = nullptr) {
  const int axis = longest_axis(centroids.lower, centroids.upper);
  split_axis = axis;
  const float cmin = centroids.lower[axis];
  const float cmax = centroids.upper[axis];

  float split_value = cmin;  // nothing goes left: the caller splits at the middle
  if (cmax > cmin) {
    const float range = cmax - cmin;
    SahBuckets buckets;
    buckets.fill(items, start, end, axis, cmin, range);
    split_value = cmin + (range * (buckets.best_split(range_bounds) + 1)) * 0.0625f;
  }

  // Exchange pairs from both ends: left gets centroids strictly below the split value.
  int i = start;
  int j = end - 1;
  while (true) {
    while (i <= j && item_centroid(items, i, axis) < split_value) {
      if (parts != nullptr) parts->add(items, i, 0);
      ++i;
    }
    while (i <= j && !(item_centroid(items, j, axis) < split_value)) {
      if (parts != nullptr) parts->add(items, j, 1);
      --j;
    }
    if (i >= j) break;
    items.swap(i, j);
    if (parts != nullptr) {
      parts->add(items, i, 0);
      parts->add(items, j, 1);
    }
    ++i;
    --j;
  }
  return i;
}

std::map<uint64_t, BVH>& bvh_registry() {
  static std::map<uint64_t, BVH> registry;
  return registry;
}

}  // namespace

bool TopDownBVHBuilder::accept_constructor(int constructor) {
  constructor_ = constructor;
  if (constructor == kBvhSah || constructor == kBvhMedian) return true;
  print_constructor_message(constructor);
  return false;
}

void TopDownBVHBuilder::initialize_empty(BVH& bvh) {
  bvh.node_lo = nullptr;
  bvh.node_hi = nullptr;
  bvh.node_parent = nullptr;
  bvh.reserved_counts = nullptr;
  bvh.item_order = nullptr;
  bvh.root_slot = nullptr;
  bvh.max_level = 0;
  bvh.max_nodes = 0;
  bvh.node_total = 0;
  bvh.leaf_total = 0;
  bvh.item_total = 0;
  bvh.constructor = 0;
}

void TopDownBVHBuilder::build(BVH& bvh, const vec3f* lowers, const vec3f* uppers, int n,
                              int constructor, const int* groups) {
  if (n <= 0) {
    if (accept_constructor(constructor)) initialize_empty(bvh);
    return;
  }
  if (!accept_constructor(constructor)) return;
  if (n >= (1 << 30)) {
    std::fprintf(
        stderr, "Error: Primitive count %d is too large and would cause an integer overflow.\n", n);
    initialize_empty(bvh);
    return;
  }
  bvh.max_level = 0;
  bvh.max_nodes = 2 * n - 1;
  bvh.node_lo = allocate<NodeHalf>(bvh.max_nodes);
  bvh.node_hi = allocate<NodeHalf>(bvh.max_nodes);
  bvh.node_parent = allocate<int32_t>(bvh.max_nodes);
  bvh.reserved_counts = nullptr;
  bvh.item_total = n;
  bvh.root_slot = allocate<int32_t>(1);
  *bvh.root_slot = 0;
  bvh.item_order = allocate<int32_t>(n);
  std::iota(bvh.item_order, bvh.item_order + n, 0);
  bvh.node_total = 0;
  bvh.leaf_total = 0;
  if (groups != nullptr) {
    build_with_groups(bvh, lowers, uppers, groups, n);
  } else {
    build_gathered(bvh, lowers, uppers, n);
  }
}

void TopDownBVHBuilder::build_gathered(BVH& bvh, const vec3f* lowers, const vec3f* uppers, int n) {
  std::vector<BuildItem> gathered = gather(lowers, uppers, bvh.item_order, n);
  GatheredItems items{gathered.data()};
  build_node(bvh, items, 0, n, 0, -1, -1);
  scatter_order(gathered, bvh.item_order);
}

void TopDownBVHBuilder::rebuild(BVH& bvh, int constructor) {
  if (constructor != kBvhSah && constructor != kBvhMedian) {
    print_constructor_message(constructor);
    return;
  }
  if (bvh.item_total == 0) return;
  constructor_ = constructor;
  std::iota(bvh.item_order, bvh.item_order + bvh.item_total, 0);
  bvh.max_level = 0;
  bvh.node_total = 0;
  bvh.leaf_total = 0;
  if (bvh.groups != nullptr) {
    build_with_groups(bvh, bvh.lowers, bvh.uppers, bvh.groups, bvh.item_total);
  } else {
    build_gathered(bvh, bvh.lowers, bvh.uppers, bvh.item_total);
  }
}

int TopDownBVHBuilder::build_recursive(BVH& bvh, const vec3f* lowers, const vec3f* uppers,
                                       int start, int end, int depth, int parent, int node_index) {
  IndexedItems items{lowers, uppers, bvh.item_order};
  return build_node(bvh, items, start, end, depth, parent, node_index);
}

template <typename Items>
int TopDownBVHBuilder::build_node(BVH& bvh, Items& items, int start, int end, int depth, int parent,
                                  int node_index, const bounds3* known_box,
                                  const bounds3* known_centroids) {
  const int node = node_index < 0 ? bvh.node_total++ : node_index;
  bvh.max_level = std::max(bvh.max_level, depth);
  // A SAH split hands its parts' boxes down, so each level reads its items only twice.
  bounds3 box, centroids;
  if (known_box != nullptr) {
    box = *known_box;
    centroids = *known_centroids;
  } else if (constructor_ == kBvhSah) {
    items_bounds_and_centroids(items, start, end, box, centroids);
  } else {
    box = items_bounds(items, start, end);
  }

  // A leaf size below 1 would split single items forever; it counts as 1.
  if (depth > kMaxDepth || end - start <= std::max(bvh.leaf_size, 1)) {
    write_node(bvh, node, box, static_cast<uint32_t>(start) | kLeafBit, static_cast<uint32_t>(end),
               parent);
    bvh.leaf_total++;
    return node;
  }

  int mid;
  SplitBounds parts;
  bool parts_valid = false;
  if (constructor_ == kBvhMedian) {
    mid = median_split(items, start, end, box);
  } else if (constructor_ == kBvhSah) {
    int axis = 0;
    mid = sah_split(items, start, end, box, centroids, axis, &parts);
    parts_valid = true;
  } else {
    std::printf("Unknown type of BVH constructor: %d!\n", constructor_);
    return -1;
  }
  if (mid == start || mid == end) {
    mid = (start + end) / 2;
    parts_valid = false;
  }

  bounds3 part_box[2], part_centroids[2];
  for (int side = 0; side < 2 && parts_valid; ++side) {
    part_box[side] = parts.box[side].to_bounds();
    part_centroids[side] = parts.centroids[side].to_bounds();
  }
  const int left =
      build_node(bvh, items, start, mid, depth + 1, node, -1, parts_valid ? &part_box[0] : nullptr,
                 parts_valid ? &part_centroids[0] : nullptr);
  const int right =
      build_node(bvh, items, mid, end, depth + 1, node, -1, parts_valid ? &part_box[1] : nullptr,
                 parts_valid ? &part_centroids[1] : nullptr);
  write_node(bvh, node, box, static_cast<uint32_t>(left), static_cast<uint32_t>(right), parent);
  return node;
}

bounds3 TopDownBVHBuilder::calc_bounds(const vec3f* lowers, const vec3f* uppers, const int* indices,
                                       int start, int end) {
  return items_bounds(IndexedItems{lowers, uppers, const_cast<int*>(indices)}, start, end);
}

int TopDownBVHBuilder::partition_median(const vec3f* lowers, const vec3f* uppers, int* indices,
                                        int start, int end, const bounds3& range_bounds) {
  IndexedItems items{lowers, uppers, indices};
  return median_split(items, start, end, range_bounds);
}

int TopDownBVHBuilder::partition_midpoint(const vec3f* lowers, const vec3f* uppers, int* indices,
                                          int start, int end, const bounds3& range_bounds) {
  const int axis = longest_axis(range_bounds.lower, range_bounds.upper);
  const float pivot = range_bounds.center()[axis];
  int* split = std::partition(indices + start, indices + end, [&](int item) {
    return (lowers[item][axis] + uppers[item][axis]) * 0.5f <= pivot;
  });
  const int mid = static_cast<int>(split - indices);
  return mid == start || mid == end ? (start + end) / 2 : mid;
}

int TopDownBVHBuilder::partition_sah_indices(const vec3f* lowers, const vec3f* uppers, int* indices,
                                             int start, int end, const bounds3& range_bounds,
                                             int& split_axis) {
  IndexedItems items{lowers, uppers, indices};
  return sah_split(items, start, end, range_bounds, centroid_bounds(items, start, end), split_axis);
}

int TopDownBVHBuilder::build_group_tree(BVH& bvh, const bounds3* group_bounds,
                                        const int* group_start, const int* group_end,
                                        int* group_root, int gs, int ge, int depth, int parent) {
  const int node = bvh.node_total++;
  bvh.max_level = std::max(bvh.max_level, depth);
  bounds3 box;
  for (int g = gs; g < ge; ++g) box = bounds_union(box, group_bounds[g]);
  if (ge - gs == 1) {
    write_node(bvh, node, box, static_cast<uint32_t>(group_start[gs]) | kLeafBit,
               static_cast<uint32_t>(group_end[gs]), parent);
    group_root[gs] = node;
    return node;
  }
  const int mid = (gs + ge) / 2;
  const int left = build_group_tree(bvh, group_bounds, group_start, group_end, group_root, gs, mid,
                                    depth + 1, node);
  const int right = build_group_tree(bvh, group_bounds, group_start, group_end, group_root, mid, ge,
                                     depth + 1, node);
  write_node(bvh, node, box, static_cast<uint32_t>(left), static_cast<uint32_t>(right), parent);
  return node;
}

void TopDownBVHBuilder::build_with_groups(BVH& bvh, const vec3f* lowers, const vec3f* uppers,
                                          const int* groups, int n) {
  // Items stably ordered by group, then each group's range and box.
  std::stable_sort(bvh.item_order, bvh.item_order + n,
                   [groups](int a, int b) { return groups[a] < groups[b]; });
  std::vector<int> group_start, group_end;
  std::vector<bounds3> group_bounds;
  for (int i = 0; i < n; ++i) {
    const int item = bvh.item_order[i];
    if (i == 0 || groups[item] != groups[bvh.item_order[i - 1]]) {
      group_start.push_back(i);
      group_end.push_back(i);
      group_bounds.emplace_back();
    }
    group_end.back() = i + 1;
    group_bounds.back().add_bounds(lowers[item], uppers[item]);
  }
  const int group_count = static_cast<int>(group_start.size());
  std::vector<int> group_root(group_count, -1);

  bvh.node_total = 0;
  bvh.leaf_total = 0;
  *bvh.root_slot = build_group_tree(bvh, group_bounds.data(), group_start.data(), group_end.data(),
                                    group_root.data(), 0, group_count, 0, -1);
  std::vector<BuildItem> gathered = gather(lowers, uppers, bvh.item_order, n);
  GatheredItems items{gathered.data()};
  for (int g = 0; g < group_count; ++g) {
    const int root = group_root[g];
    bvh.node_lo[root].word &= ~kLeafBit;
    build_node(bvh, items, group_start[g], group_end[g], 0, bvh.node_parent[root], root);
  }
  scatter_order(gathered, bvh.item_order);
  reorder_top_down_bvh(bvh);
}

void reorder_top_down_bvh(BVH& bvh) {
  const int capacity = bvh.max_nodes;
  const int total = bvh.node_total;
  auto* node_lo = allocate<NodeHalf>(capacity);
  auto* node_hi = allocate<NodeHalf>(capacity);
  auto* node_parent = allocate<int32_t>(capacity);
  std::vector<int> new_index(total, -1);

  std::vector<int> leaves;
  for (int i = 0; i < total; ++i) {
    if (bvh_is_leaf(bvh.node_lo[i])) leaves.push_back(i);
  }
  if (bvh.groups != nullptr) {
    auto leaf_group = [&](int node) {
      return bvh.groups[bvh.item_order[bvh.node_lo[node].word & ~kLeafBit]];
    };
    bool ordered = true;
    for (size_t k = 1; k < leaves.size() && ordered; ++k) {
      ordered = leaf_group(leaves[k - 1]) <= leaf_group(leaves[k]);
    }
    if (!ordered) {
      std::stable_sort(leaves.begin(), leaves.end(),
                       [&](int a, int b) { return leaf_group(a) < leaf_group(b); });
    }
  }
  int next = 0;
  for (int leaf : leaves) new_index[leaf] = next++;
  bvh.leaf_total = static_cast<int>(leaves.size());
  for (int i = 0; i < total; ++i) {
    if (new_index[i] < 0) new_index[i] = next++;
  }
  if (bvh.root_slot != nullptr && total > 0) *bvh.root_slot = new_index[*bvh.root_slot];

  for (int i = 0; i < total; ++i) {
    const int to = new_index[i];
    node_lo[to] = bvh.node_lo[i];
    node_hi[to] = bvh.node_hi[i];
    node_parent[to] = bvh.node_parent[i] < 0 ? -1 : new_index[bvh.node_parent[i]];
    if (!bvh_is_leaf(node_lo[to])) {
      node_lo[to].word = static_cast<uint32_t>(new_index[node_lo[to].word]);
      node_hi[to].word = static_cast<uint32_t>(new_index[node_hi[to].word]);
    }
  }
  rz_free_host(bvh.node_lo);
  rz_free_host(bvh.node_hi);
  rz_free_host(bvh.node_parent);
  bvh.node_lo = node_lo;
  bvh.node_hi = node_hi;
  bvh.node_parent = node_parent;
}

bounds3 bvh_refit_recursive(BVH& bvh, int node) {
  NodeHalf& lower = bvh.node_lo[node];
  NodeHalf& upper = bvh.node_hi[node];
  bounds3 box;
  if (bvh_is_leaf(lower)) {
    const int start = static_cast<int>(lower.word & ~kLeafBit);
    const int end = static_cast<int>(upper.word);
    for (int i = start; i < end; ++i) {
      const int item = bvh.item_order[i];
      box.add_bounds(bvh.lowers[item], bvh.uppers[item]);
    }
  } else {
    const bounds3 left = bvh_refit_recursive(bvh, static_cast<int>(lower.word));
    const bounds3 right = bvh_refit_recursive(bvh, static_cast<int>(upper.word));
    box = bounds_union(left, right);
  }
  lower.x = box.lower[0];
  lower.y = box.lower[1];
  lower.z = box.lower[2];
  upper.x = box.upper[0];
  upper.y = box.upper[1];
  upper.z = box.upper[2];
  return box;
}

// An empty BVH has no root slot and nothing to refit.
void bvh_refit_host(BVH& bvh) {
  if (bvh.root_slot == nullptr || bvh.node_lo == nullptr) return;
  bvh_refit_recursive(bvh, *bvh.root_slot);
}

void cubql_bvh_create_host(vec3f*, vec3f*, int, int, BVH&) {
  std::fprintf(stderr, "Yarvel: cuBQL BVH construction is not available\n");
}

void cubql_bvh_rebuild_host(BVH&) {
  std::fprintf(stderr, "Yarvel: cuBQL BVH rebuild is not available\n");
}

void bvh_create_host(vec3f* lowers, vec3f* uppers, int num_items, int constructor, int* groups,
                     int leaf_size, BVH& bvh) {
  if (constructor == kBvhCubql) {
    std::memset(&bvh, 0, sizeof(bvh));
    if (groups != nullptr) {
      set_error_string("Ruzu error: grouped BVHs are not supported with cuBQL construction");
      return;
    }
    // No cuBQL here: the descriptor stays empty and creation fails.
    cubql_bvh_create_host(lowers, uppers, num_items, leaf_size, bvh);
    return;
  }
  std::memset(&bvh, 0, sizeof(bvh));
  bvh.lowers = lowers;
  bvh.uppers = uppers;
  bvh.groups = groups;
  bvh.item_total = num_items;
  bvh.leaf_size = leaf_size;
  bvh.constructor = constructor;
  TopDownBVHBuilder builder;
  builder.build(bvh, lowers, uppers, num_items, constructor, groups);
}

void bvh_destroy_host(BVH& bvh) {
  rz_free_host(bvh.node_lo);
  rz_free_host(bvh.node_hi);
  rz_free_host(bvh.node_parent);
  rz_free_host(bvh.item_order);
  rz_free_host(bvh.root_slot);
  bvh.node_lo = nullptr;
  bvh.node_hi = nullptr;
  bvh.node_parent = nullptr;
  bvh.item_order = nullptr;
  bvh.root_slot = nullptr;
  bvh.max_nodes = 0;
  bvh.item_total = 0;
  bvh.constructor = 0;
}

void bvh_rebuild_host(BVH& bvh, int constructor) {
  if (constructor == kBvhCubql) {
    if (bvh.groups != nullptr) {
      set_error_string("Ruzu error: grouped BVHs are not supported with cuBQL construction");
    } else if (bvh.constructor != kBvhCubql) {
      set_error_string(
          "Ruzu error: cannot rebuild a non-cuBQL BVH with cuBQL construction in "
          "place");
    } else {
      cubql_bvh_rebuild_host(bvh);
    }
    return;
  }
  if (bvh.constructor == kBvhCubql) {
    set_error_string(
        "Ruzu error: cannot rebuild a cuBQL BVH with a different constructor in "
        "place");
    return;
  }
  TopDownBVHBuilder builder;
  builder.rebuild(bvh, constructor);
  bvh.constructor = constructor;
}

bool bvh_get_descriptor(uint64_t id, BVH& out) {
  const auto found = bvh_registry().find(id);
  if (found == bvh_registry().end()) return false;
  out = found->second;
  return true;
}

void bvh_add_descriptor(uint64_t id, const BVH& bvh) { bvh_registry()[id] = bvh; }

void bvh_rem_descriptor(uint64_t id) { bvh_registry().erase(id); }

}  // namespace rz

extern "C" {

uint64_t rz_bvh_create_host(rz::vec3f* lowers, rz::vec3f* uppers, int32_t num_items,
                            int32_t constructor, int32_t* groups, int32_t leaf_size) {
  auto* bvh = static_cast<rz::BVH*>(rz_alloc_host(sizeof(rz::BVH), rz::kBvhTag));
  if (bvh == nullptr) return 0;
  std::memset(bvh, 0, sizeof(*bvh));
  rz::bvh_create_host(lowers, uppers, num_items, constructor, groups, leaf_size, *bvh);
  if (num_items <= 0 || bvh->node_lo != nullptr) return reinterpret_cast<uint64_t>(bvh);
  rz::bvh_destroy_host(*bvh);
  rz_free_host(bvh);
  return 0;
}

void rz_bvh_refit_host(uint64_t id) {
  if (APICState* state = rz_apic_get_recording_state()) {
    rz::apic_record_bvh_refit(state, id);
    return;
  }
  rz::bvh_refit_host(*reinterpret_cast<rz::BVH*>(id));
}

void rz_bvh_rebuild_host(uint64_t id, int32_t constructor) {
  if (APICState* state = rz_apic_get_recording_state()) {
    rz::apic_record_bvh_rebuild(state, id, constructor);
    return;
  }
  rz::bvh_rebuild_host(*reinterpret_cast<rz::BVH*>(id), constructor);
}

void rz_bvh_destroy_host(uint64_t id) {
  auto* bvh = reinterpret_cast<rz::BVH*>(id);
  rz::bvh_destroy_host(*bvh);
  rz_free_host(bvh);
}

// The CPU-only build has no device BVHs: nothing is ever allocated.
uint64_t rz_bvh_create_device(void*, rz::vec3f*, rz::vec3f*, int32_t, int32_t, int32_t*, int32_t) {
  return 0;
}
void rz_bvh_refit_device(uint64_t) {}
void rz_bvh_rebuild_device(uint64_t, int32_t) {}
void rz_bvh_destroy_device(uint64_t) {}
}
