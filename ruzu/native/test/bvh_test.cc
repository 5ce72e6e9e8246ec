#include "ruzu/native/bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ruzu/native/bvh_query.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"

namespace {

using rz::BVH;
using rz::vec3f;

// Boxes of random small triangles in the unit cube.
struct Boxes {
  std::vector<vec3f> lowers, uppers;
  explicit Boxes(int n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 1.0f), size(0.0f, 0.05f);
    for (int i = 0; i < n; ++i) {
      const vec3f a(pos(rng), pos(rng), pos(rng));
      vec3f lo = a, hi = a;
      for (int k = 0; k < 2; ++k) {
        const vec3f p = a + vec3f(size(rng), size(rng), size(rng)) - vec3f(0.025f);
        lo = rz::min(lo, p);
        hi = rz::max(hi, p);
      }
      lowers.push_back(lo);
      uppers.push_back(hi);
    }
  }
  Boxes(std::vector<vec3f> lo, std::vector<vec3f> hi)
      : lowers(std::move(lo)), uppers(std::move(hi)) {}
  int n() const { return static_cast<int>(lowers.size()); }
};

BVH* create(Boxes& boxes, int constructor, int leaf_size = 1, int32_t* groups = nullptr) {
  return reinterpret_cast<BVH*>(rz_bvh_create_host(boxes.lowers.data(), boxes.uppers.data(),
                                                   boxes.n(), constructor, groups, leaf_size));
}

bool contains(const BVH& bvh, int outer, const vec3f& lo, const vec3f& hi) {
  const auto& a = bvh.node_lo[outer];
  const auto& b = bvh.node_hi[outer];
  return a.x <= lo[0] && a.y <= lo[1] && a.z <= lo[2] && b.x >= hi[0] && b.y >= hi[1] &&
         b.z >= hi[2];
}

// Every item sits in exactly one leaf, every box encloses what is below it, parents match.
void expect_well_formed(const BVH& bvh) {
  std::vector<int> seen(bvh.item_total, 0);
  std::vector<int> stack = {*bvh.root_slot};
  EXPECT_EQ(bvh.node_parent[*bvh.root_slot], -1);
  int nodes = 0, leaves = 0;
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    ++nodes;
    const auto& lo = bvh.node_lo[node];
    const auto& hi = bvh.node_hi[node];
    if (rz::bvh_is_leaf(lo)) {
      ++leaves;
      for (uint32_t i = lo.word & ~rz::kLeafBit; i < hi.word; ++i) {
        const int item = bvh.item_order[i];
        seen[item]++;
        EXPECT_TRUE(contains(bvh, node, bvh.lowers[item], bvh.uppers[item]));
      }
      continue;
    }
    for (uint32_t child : {lo.word, hi.word}) {
      EXPECT_EQ(bvh.node_parent[child], node);
      EXPECT_TRUE(contains(
          bvh, node, vec3f(bvh.node_lo[child].x, bvh.node_lo[child].y, bvh.node_lo[child].z),
          vec3f(bvh.node_hi[child].x, bvh.node_hi[child].y, bvh.node_hi[child].z)));
      stack.push_back(static_cast<int>(child));
    }
  }
  EXPECT_EQ(nodes, bvh.node_total);
  EXPECT_EQ(leaves, bvh.leaf_total);
  EXPECT_LE(bvh.node_total, bvh.max_nodes);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), bvh.item_total);
}

std::set<int> brute_force(const Boxes& boxes, const vec3f& lo, const vec3f& hi) {
  std::set<int> hits;
  for (int i = 0; i < boxes.n(); ++i) {
    const vec3f& a = boxes.lowers[i];
    const vec3f& b = boxes.uppers[i];
    if (lo[0] <= b[0] && hi[0] >= a[0] && lo[1] <= b[1] && hi[1] >= a[1] && lo[2] <= b[2] &&
        hi[2] >= a[2]) {
      hits.insert(i);
    }
  }
  return hits;
}

void expect_queries_match_brute_force(const BVH& bvh, const Boxes& boxes) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(-0.1f, 1.1f), size(0.0f, 0.3f);
  for (int q = 0; q < 200; ++q) {
    const vec3f lo(pos(rng), pos(rng), pos(rng));
    const vec3f hi = lo + vec3f(size(rng), size(rng), size(rng));
    std::set<int> hits;
    rz::bvh_query_aabb(bvh, lo, hi, [&](int item) { EXPECT_TRUE(hits.insert(item).second); });
    ASSERT_EQ(hits, brute_force(boxes, lo, hi)) << "query " << q;
  }
}

TEST(BvhBuildTest, QueriesMatchBruteForceForEveryConstructor) {
  struct Case {
    int constructor, leaf_size;
    bool grouped;
  };
  for (const Case c : {Case{0, 1, false}, Case{1, 1, false}, Case{0, 4, false}, Case{1, 3, true},
                       Case{0, 2, true}}) {
    Boxes boxes(3000);
    std::vector<int32_t> groups(boxes.n());
    for (int i = 0; i < boxes.n(); ++i) groups[i] = (i * 7) % 5 - 2;
    BVH* bvh = create(boxes, c.constructor, c.leaf_size, c.grouped ? groups.data() : nullptr);
    ASSERT_NE(bvh, nullptr);
    SCOPED_TRACE(testing::Message() << "constructor " << c.constructor << " grouped " << c.grouped);
    expect_well_formed(*bvh);
    EXPECT_LE(bvh->max_level, c.grouped ? 31 + 3 : 31);
    expect_queries_match_brute_force(*bvh, boxes);
    rz_bvh_destroy_host(reinterpret_cast<uint64_t>(bvh));
  }
}

// The SAH build in its plainest form: items read through the order, all 16 buckets priced by
// full sweeps, pairwise exchanges, pre-order numbering. The library's build must give the same
// tree node for node.
struct ReferenceSahBuild {
  const Boxes& boxes;
  int leaf_size;
  std::vector<int> order;
  std::vector<rz::NodeHalf> lo, hi;
  std::vector<int> parent;
  int max_level = 0;

  ReferenceSahBuild(const Boxes& b, int leaf) : boxes(b), leaf_size(leaf), order(b.n()) {
    for (int i = 0; i < b.n(); ++i) order[i] = i;
    build(0, b.n(), 0, -1);
  }
  float centroid(int i, int axis) const {
    return (boxes.lowers[order[i]][axis] + boxes.uppers[order[i]][axis]) * 0.5f;
  }
  int build(int start, int end, int depth, int parent_node) {
    const int node = static_cast<int>(lo.size());
    lo.emplace_back();
    hi.emplace_back();
    parent.push_back(parent_node);
    max_level = std::max(max_level, depth);
    rz::bounds3 box, centroids;
    for (int i = start; i < end; ++i) {
      box.add_bounds(boxes.lowers[order[i]], boxes.uppers[order[i]]);
      centroids.add_point((boxes.lowers[order[i]] + boxes.uppers[order[i]]) * 0.5f);
    }
    auto write = [&](uint32_t lower_word, uint32_t upper_word) {
      lo[node] = {box.lower[0], box.lower[1], box.lower[2], lower_word};
      hi[node] = {box.upper[0], box.upper[1], box.upper[2], upper_word};
    };
    if (depth > 30 || end - start <= leaf_size) {
      write(static_cast<uint32_t>(start) | rz::kLeafBit, static_cast<uint32_t>(end));
      return node;
    }
    const int axis = rz::longest_axis(centroids.lower, centroids.upper);
    const float cmin = centroids.lower[axis], cmax = centroids.upper[axis];
    float split_value = cmin;
    if (cmax > cmin) {
      int counts[16] = {};
      rz::bounds3 buckets[16];
      for (int i = start; i < end; ++i) {
        const int b =
            std::clamp(static_cast<int>((centroid(i, axis) - cmin) * 16 / (cmax - cmin)), 0, 15);
        counts[b]++;
        buckets[b].add_bounds(boxes.lowers[order[i]], boxes.uppers[order[i]]);
      }
      float best_cost = 3.4028235e38f;
      int best = 0;
      for (int split = 0; split < 15; ++split) {
        rz::bounds3 left, right;
        int left_count = 0, right_count = 0;
        for (int b = 0; b <= split; ++b) {
          left = rz::bounds_union(left, buckets[b]);
          left_count += counts[b];
        }
        for (int b = 15; b > split; --b) {
          right = rz::bounds_union(right, buckets[b]);
          right_count += counts[b];
        }
        const float inv_area = 1.0f / box.area();
        const float cost =
            left.area() * inv_area * left_count + right.area() * inv_area * right_count;
        if (cost < best_cost) {
          best_cost = cost;
          best = split;
        }
      }
      split_value = cmin + ((cmax - cmin) * (best + 1)) * 0.0625f;
    }
    int i = start, j = end - 1;
    for (;;) {
      while (i <= j && centroid(i, axis) < split_value) ++i;
      while (i <= j && !(centroid(j, axis) < split_value)) --j;
      if (i >= j) break;
      std::swap(order[i++], order[j--]);
    }
    const int mid = i == start || i == end ? (start + end) / 2 : i;
    const int left = build(start, mid, depth + 1, node);
    const int right = build(mid, end, depth + 1, node);
    write(static_cast<uint32_t>(left), static_cast<uint32_t>(right));
    return node;
  }
};

bool same_half(const rz::NodeHalf& a, const rz::NodeHalf& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.word == b.word;
}

TEST(BvhBuildTest, SahTreeFollowsTheBucketRule) {
  std::vector<vec3f> clustered, line, geometric, huge;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  for (int i = 0; i < 600; ++i) {
    clustered.push_back(vec3f(static_cast<float>(i % 5), 0.5f * (i % 3), 0.f) +
                        vec3f(unit(rng) * 1e-3f, 0.f, 0.f));
    line.push_back(vec3f(unit(rng), 0.f, 0.f));
    huge.push_back(vec3f(unit(rng) * 3e37f, unit(rng) * 3e37f, unit(rng)));
  }
  for (int k = 0; k < 90; ++k) geometric.push_back(vec3f(std::ldexp(1.f, k - 45), 0.f, 1.f));
  struct Case {
    Boxes boxes;
    int leaf_size;
  };
  std::vector<Case> cases = {{Boxes(2500), 1},
                             {Boxes(2500, 9), 3},
                             {Boxes(clustered, clustered), 1},
                             {Boxes(line, line), 2},
                             {Boxes(geometric, geometric), 1},
                             {Boxes(huge, huge), 1}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "case " << c);
    const ReferenceSahBuild expected(cases[c].boxes, cases[c].leaf_size);
    BVH* bvh = create(cases[c].boxes, 0, cases[c].leaf_size);
    ASSERT_EQ(bvh->node_total, static_cast<int>(expected.lo.size()));
    EXPECT_EQ(bvh->max_level, expected.max_level);
    for (int n = 0; n < bvh->node_total; ++n) {
      ASSERT_TRUE(same_half(bvh->node_lo[n], expected.lo[n])) << "node " << n;
      ASSERT_TRUE(same_half(bvh->node_hi[n], expected.hi[n])) << "node " << n;
      ASSERT_EQ(bvh->node_parent[n], expected.parent[n]) << "node " << n;
    }
    EXPECT_TRUE(std::equal(expected.order.begin(), expected.order.end(), bvh->item_order));
    rz_bvh_destroy_host(reinterpret_cast<uint64_t>(bvh));
  }
  // The public split rule, through an index array: one split of the whole range is the
  // reference's root split (whose children are leaves when the leaf size is n - 1).
  Boxes boxes(2500, 5);
  const ReferenceSahBuild one_split(boxes, boxes.n() - 1);
  std::vector<int> order(boxes.n());
  for (int i = 0; i < boxes.n(); ++i) order[i] = i;
  const rz::bounds3 box = rz::TopDownBVHBuilder::calc_bounds(
      boxes.lowers.data(), boxes.uppers.data(), order.data(), 0, boxes.n());
  int axis = -1;
  const int mid = rz::TopDownBVHBuilder::partition_sah_indices(
      boxes.lowers.data(), boxes.uppers.data(), order.data(), 0, boxes.n(), box, axis);
  EXPECT_EQ(static_cast<uint32_t>(mid), one_split.hi[1].word);
  EXPECT_EQ(order, one_split.order);
  EXPECT_GE(axis, 0);
}

TEST(BvhBuildTest, SmallTrees) {
  Boxes one({vec3f(0.f)}, {vec3f(1.f)});
  BVH* single = create(one, 0);
  EXPECT_EQ(single->node_total, 1);
  EXPECT_EQ(single->leaf_total, 1);
  EXPECT_EQ(*single->root_slot, 0);
  EXPECT_EQ(single->max_nodes, 1);
  rz_bvh_destroy_host(reinterpret_cast<uint64_t>(single));

  Boxes few(10);
  BVH* leaf = create(few, 1, 10);
  EXPECT_EQ(leaf->node_total, 1);
  EXPECT_EQ(leaf->node_lo[0].word, rz::kLeafBit | 0);
  EXPECT_EQ(leaf->node_hi[0].word, 10u);
  rz_bvh_destroy_host(reinterpret_cast<uint64_t>(leaf));
}

TEST(BvhBuildTest, IdenticalCentroidsSplitAtTheMiddle) {
  Boxes same(std::vector<vec3f>(4, vec3f(0.f)), std::vector<vec3f>(4, vec3f(1.f)));
  BVH* bvh = create(same, 0);
  // Pre-order numbering of a balanced tree over 4 items.
  EXPECT_EQ(bvh->node_total, 7);
  EXPECT_EQ(bvh->node_lo[0].word, 1u);
  EXPECT_EQ(bvh->node_hi[0].word, 4u);
  EXPECT_EQ(bvh->node_lo[2].word, rz::kLeafBit | 0);
  EXPECT_EQ(bvh->node_hi[2].word, 1u);
  rz_bvh_destroy_host(reinterpret_cast<uint64_t>(bvh));
}

TEST(BvhBuildTest, MidpointPartitionSplitsAtTheBoxCentre) {
  Boxes boxes({vec3f(0.f), vec3f(10.f, 0.f, 0.f), vec3f(1.f, 0.f, 0.f), vec3f(2.f, 0.f, 0.f)},
              {vec3f(0.f), vec3f(10.f, 0.f, 0.f), vec3f(1.f, 0.f, 0.f), vec3f(2.f, 0.f, 0.f)});
  std::vector<int> order = {0, 1, 2, 3};
  const rz::bounds3 box = rz::TopDownBVHBuilder::calc_bounds(
      boxes.lowers.data(), boxes.uppers.data(), order.data(), 0, 4);
  const int mid = rz::TopDownBVHBuilder::partition_midpoint(
      boxes.lowers.data(), boxes.uppers.data(), order.data(), 0, 4, box);
  EXPECT_EQ(mid, 3);
  EXPECT_EQ(order[3], 1);
}

TEST(BvhBuildTest, LongestAxisPrefersTheLowerAxisOnTies) {
  EXPECT_EQ(rz::longest_axis(vec3f(0.f), vec3f(2.f, 2.f, 1.f)), 0);
  EXPECT_EQ(rz::longest_axis(vec3f(0.f), vec3f(1.f, 2.f, 2.f)), 1);
  EXPECT_EQ(rz::longest_axis(vec3f(0.f), vec3f(1.f, 2.f, 3.f)), 2);
}

TEST(BvhBuildTest, GroupedBuildOrdersItemsAndLeavesByGroup) {
  Boxes boxes(6);
  std::vector<int32_t> groups = {5, 2, 5, 2, 9, 2};
  // Leaves as large as the groups: no subtree reorders its items.
  BVH* bvh = create(boxes, 1, 3, groups.data());
  EXPECT_EQ(std::vector<int32_t>(bvh->item_order, bvh->item_order + 6),
            (std::vector<int32_t>{1, 3, 5, 0, 2, 4}));
  EXPECT_EQ(bvh->leaf_total, 3);
  int previous = INT32_MIN;
  for (int leaf = 0; leaf < bvh->leaf_total; ++leaf) {
    ASSERT_TRUE(rz::bvh_is_leaf(bvh->node_lo[leaf]));
    const int group = groups[bvh->item_order[bvh->node_lo[leaf].word & ~rz::kLeafBit]];
    EXPECT_GE(group, previous);
    previous = group;
  }
  EXPECT_EQ(*bvh->root_slot, bvh->leaf_total);
  expect_well_formed(*bvh);
  rz_bvh_destroy_host(reinterpret_cast<uint64_t>(bvh));
}

TEST(BvhBuildTest, RefitFollowsMovedItemsAndKeepsTheTopology) {
  Boxes boxes(500);
  BVH* bvh = create(boxes, 0, 2);
  std::vector<rz::NodeHalf> lo_before(bvh->node_lo, bvh->node_lo + bvh->node_total);
  std::vector<int32_t> order_before(bvh->item_order, bvh->item_order + bvh->item_total);
  for (int i = 0; i < boxes.n(); ++i) {
    boxes.lowers[i] = boxes.lowers[i] * 3.0f + vec3f(1.f, 0.f, 0.f);
    boxes.uppers[i] = boxes.uppers[i] * 3.0f + vec3f(1.f, 0.f, 0.f);
  }
  rz_bvh_refit_host(reinterpret_cast<uint64_t>(bvh));
  for (int node = 0; node < bvh->node_total; ++node) {
    EXPECT_EQ(bvh->node_lo[node].word, lo_before[node].word);
  }
  EXPECT_EQ(std::vector<int32_t>(bvh->item_order, bvh->item_order + bvh->item_total), order_before);
  expect_well_formed(*bvh);
  expect_queries_match_brute_force(*bvh, boxes);
  rz_bvh_destroy_host(reinterpret_cast<uint64_t>(bvh));
}

class BvhInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { rz::set_error_output_enabled(false); }
  void TearDown() override { rz::set_error_output_enabled(true); }
};

TEST_F(BvhInterfaceTest, EmptyAndRefusedBuilds) {
  Boxes none(0);
  const uint64_t empty = rz_bvh_create_host(nullptr, nullptr, 0, 0, nullptr, 1);
  ASSERT_NE(empty, 0u);
  rz_bvh_refit_host(empty);
  rz_bvh_rebuild_host(empty, 1);
  EXPECT_EQ(reinterpret_cast<BVH*>(empty)->node_lo, nullptr);
  rz_bvh_destroy_host(empty);

  Boxes boxes(8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(create(boxes, 7), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unrecognized Constructor type: 7! For CPU constructor it should be either SAH (0) or "
            "Median (1)!\n");

  std::vector<int32_t> groups(8, 0);
  EXPECT_EQ(create(boxes, -1, 1, groups.data()), nullptr);
  EXPECT_STREQ(rz::get_error_string(),
               "Ruzu error: grouped BVHs are not supported with cuBQL construction");
  testing::internal::CaptureStderr();
  EXPECT_EQ(create(boxes, -1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Yarvel: cuBQL BVH construction is not available\n");
  EXPECT_EQ(rz_bvh_create_device(nullptr, nullptr, nullptr, 8, 0, nullptr, 1), 0u);
}

TEST_F(BvhInterfaceTest, RebuildSwitchesConstructorsOrRefuses) {
  Boxes boxes(200);
  BVH* bvh = create(boxes, 0);
  const uint64_t id = reinterpret_cast<uint64_t>(bvh);
  rz_bvh_rebuild_host(id, 1);
  EXPECT_EQ(bvh->constructor, 1);
  expect_well_formed(*bvh);
  expect_queries_match_brute_force(*bvh, boxes);

  rz_bvh_rebuild_host(id, -1);
  EXPECT_STREQ(rz::get_error_string(),
               "Ruzu error: cannot rebuild a non-cuBQL BVH with cuBQL construction in place");
  EXPECT_EQ(bvh->constructor, 1);

  std::vector<rz::NodeHalf> before(bvh->node_lo, bvh->node_lo + bvh->node_total);
  testing::internal::CaptureStderr();
  rz_bvh_rebuild_host(id, 5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unrecognized Constructor type: 5!"),
            std::string::npos);
  for (int node = 0; node < bvh->node_total; ++node) {
    EXPECT_EQ(bvh->node_lo[node].word, before[node].word);
  }
  rz_bvh_destroy_host(id);
}

TEST_F(BvhInterfaceTest, RefitAndRebuildAreRecordedDuringACapture) {
  Boxes boxes(50);
  BVH* bvh = create(boxes, 0);
  const uint64_t id = reinterpret_cast<uint64_t>(bvh);
  const float root_x = bvh->node_hi[0].x;
  boxes.uppers[0] = vec3f(100.f);
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_bvh_refit_host(id);
  rz_bvh_rebuild_host(id, 1);
  rz_apic_end_recording(state);
  EXPECT_EQ(rz_apic_get_operation_count(state), 2u);
  EXPECT_EQ(bvh->node_hi[0].x, root_x);
  EXPECT_EQ(bvh->constructor, 0);
  rz_apic_destroy_state(state);
  rz_bvh_destroy_host(id);
}

TEST(BvhRegistryTest, StoresCopiesByIdentifier) {
  BVH bvh = {};
  bvh.item_total = 3;
  BVH out = {};
  EXPECT_FALSE(rz::bvh_get_descriptor(42, out));
  rz::bvh_add_descriptor(42, bvh);
  ASSERT_TRUE(rz::bvh_get_descriptor(42, out));
  EXPECT_EQ(out.item_total, 3);
  rz::bvh_rem_descriptor(42);
  EXPECT_FALSE(rz::bvh_get_descriptor(42, out));
}

}  // namespace
