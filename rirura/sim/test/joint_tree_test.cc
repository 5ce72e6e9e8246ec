/*
 * Checks the joint ordering helpers against small trees whose answers were worked out by hand.
 * Joints are given by the bodies they connect: topological_sort takes (parent, child) pairs, while
 * the forward kinematics helpers take parallel parent, child and articulation lists. The table
 * test follows the order the helpers need: ancestors first, then the joint order, which takes the
 * ancestors and the joint range of each articulation. The level schedule is built separately from
 * the raw lists.
 */
#include "rirura/sim/joint_tree.h"

#include <gtest/gtest.h>

#include "rirura/sim/topology.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using Ints = std::vector<int32_t>;

// The result holds positions in the input list, or the matching entries of the index list when one
// is given.
TEST(TopologicalSort, DepthFirstAndBreadthFirstOrders) {
  // world -> 0 -> {1 -> 3, 2}: joint 3 hangs from body 1, listed last.
  const std::vector<std::pair<int32_t, int32_t>> tree = {{-1, 0}, {0, 1}, {0, 2}, {1, 3}};
  // Depth first finishes the subtree of joint 1, so joint 3 comes before its sibling 2; breadth
  // first below takes both siblings before joint 3.
  EXPECT_EQ(topological_sort(tree, std::nullopt, true), (Ints{0, 1, 3, 2}));
  EXPECT_EQ(topological_sort(tree, std::nullopt, false), (Ints{0, 1, 2, 3}));
  EXPECT_EQ(topological_sort(tree, Ints{10, 11, 12, 13}, true), (Ints{10, 11, 13, 12}));
  // Stored world -> 0, 1 -> 2, 0 -> 1: the third joint comes before the second.
  EXPECT_EQ(topological_sort({{-1, 0}, {1, 2}, {0, 1}}, Ints{0, 1, 2}, true), (Ints{0, 2, 1}));
  // Reversed chain.
  EXPECT_EQ(topological_sort({{1, 2}, {0, 1}, {-1, 0}}, std::nullopt, false), (Ints{2, 1, 0}));
  EXPECT_TRUE(topological_sort({}, std::nullopt, true).empty());
}

// The message must name the caller's indices (6, 7), not positions 1 and 2, and leave out joint 5,
// which can be ordered because its parent is the world.
TEST(TopologicalSort, RefusesCyclesAndMismatchedIndices) {
  try {
    topological_sort({{-1, 0}, {1, 2}, {2, 1}}, Ints{5, 6, 7}, true);
    FAIL();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Joints [6, 7] cannot be ordered: their parent bodies form a cycle");
  }
  // One joint with two indices: the lists must have equal length.
  EXPECT_THROW(topological_sort({{-1, 0}}, Ints{0, 1}), rz::InvalidValue);
}

// One row of the table. The first three lists run parallel, one entry per joint, with articulation
// -1 for a joint outside them all. An empty fk_order means no reordering is reported, as for a
// chain already stored parent first; empty levels mean no schedule exists.
struct TreeCase {
  const char* name;
  Ints parent, child, articulation;
  int articulation_count;
  Ints ancestor;
  std::optional<Ints> fk_order;
  // Levels: articulation_level_start, level_joint_start, level_joints, level_parent_pos.
  std::optional<std::array<Ints, 4>> levels;
};

// level_parent_pos is a position inside the preceding level, not in level_joints: the last joint
// of the chain has 0 although its parent stands at 1 there. Each root has -1. In "two
// articulations" the level starts {0, 2, 4} give levels 0 and 1 to the first and 2 and 3 to the
// second.
TEST(JointTree, AncestorsOrderAndLevels) {
  const std::vector<TreeCase> cases = {
      {"no joints", {}, {}, {}, 0, {}, std::nullopt, std::nullopt},
      {"chain",
       {-1, 0, 1},
       {0, 1, 2},
       {0, 0, 0},
       1,
       {-1, 0, 1},
       std::nullopt,
       std::array<Ints, 4>{Ints{0, 3}, Ints{0, 1, 2, 3}, Ints{0, 1, 2}, Ints{-1, 0, 0}}},
      {"reversed chain",
       {1, 0, -1},
       {2, 1, 0},
       {0, 0, 0},
       1,
       {1, 2, -1},
       Ints{2, 1, 0},
       std::array<Ints, 4>{Ints{0, 3}, Ints{0, 1, 2, 3}, Ints{2, 1, 0}, Ints{-1, 0, 0}}},
      {"branch",
       {-1, 0, 0},
       {0, 1, 2},
       {0, 0, 0},
       1,
       {-1, 0, 0},
       std::nullopt,
       std::array<Ints, 4>{Ints{0, 2}, Ints{0, 1, 3}, Ints{0, 1, 2}, Ints{-1, 0, 0}}},
      // Articulation 1 hangs from body 1 of articulation 0: it is a root of its own.
      {"two articulations",
       {-1, 0, 1, 2},
       {0, 1, 2, 3},
       {0, 0, 1, 1},
       2,
       {-1, 0, -1, 2},
       std::nullopt,
       std::array<Ints, 4>{Ints{0, 2, 4}, Ints{0, 1, 2, 3, 4}, Ints{0, 1, 2, 3},
                           Ints{-1, 0, -1, 0}}},
      // A joint outside any articulation takes the articulated joint that moves its parent.
      {"loose joint",
       {-1, 0, 0},
       {0, 1, 2},
       {0, 0, -1},
       1,
       {-1, 0, 0},
       std::nullopt,
       std::array<Ints, 4>{Ints{0, 2}, Ints{0, 1, 2}, Ints{0, 1}, Ints{-1, 0}}},
      // Two joints move body 1: no schedule; the child of body 1 takes the later one.
      {"shared child",
       {-1, 0, 0, 1},
       {0, 1, 1, 2},
       {0, 0, 0, 0},
       1,
       {-1, 0, 0, 2},
       std::nullopt,
       std::nullopt},
      {"articulations without joints",
       {-1},
       {0},
       {-1},
       2,
       {-1},
       std::nullopt,
       std::array<Ints, 4>{Ints{0, 0, 0}, Ints{0}, Ints{}, Ints{}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Ints ancestor = _build_joint_ancestor(c.parent, c.child, c.articulation);
    EXPECT_EQ(ancestor, c.ancestor);
    // Derives half-open joint ranges from the articulation list: {0, 0, 1, 1} gives starts {0, 2}
    // and ends {2, 4}.
    Ints starts, ends;
    for (int a = 0; a < c.articulation_count; ++a) {
      int first = -1, last = -1;
      for (size_t j = 0; j < c.articulation.size(); ++j) {
        if (c.articulation[j] != a) continue;
        if (first < 0) first = int(j);
        last = int(j) + 1;
      }
      // An articulation without joints still has first and last at -1; clamping turns that into
      // the empty range [0, 0).
      starts.push_back(std::max(first, 0));
      ends.push_back(std::max(last, 0));
    }
    EXPECT_EQ(_build_fk_joint_order(c.parent, c.child, c.articulation, ancestor, starts, ends),
              c.fk_order);
    const auto levels =
        _build_fk_level_topology(c.articulation_count, c.articulation, c.parent, c.child);
    ASSERT_EQ(levels.has_value(), c.levels.has_value());
    // The assert above has shown that both sides are present or absent together, so this one check
    // also guards *c.levels.
    if (!levels) continue;
    EXPECT_EQ(levels->articulation_level_start, (*c.levels)[0]);
    EXPECT_EQ(levels->level_joint_start, (*c.levels)[1]);
    EXPECT_EQ(levels->level_joints, (*c.levels)[2]);
    EXPECT_EQ(levels->level_parent_pos, (*c.levels)[3]);
  }
}

// Capacity follows the widest level: joints 1 and 2 of the branch share one, giving 2. With no
// scheduled joint at all it is still 1.
TEST(JointTree, LevelCapacityAndRefusals) {
  const auto branch = _build_fk_level_topology(1, {0, 0, 0}, {-1, 0, 0}, {0, 1, 2});
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->capacity(), 2);
  EXPECT_EQ(_build_fk_level_topology(2, {-1}, {-1}, {0})->capacity(), 1);
  try {
    // With one articulation the only valid index is 0, so the 1 of the second joint is refused.
    // The -1 accepted above is not an error.
    _build_fk_level_topology(1, {0, 1}, {-1, 0}, {0, 1});
    FAIL();
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Joint references an invalid articulation");
  }
  // A parent cycle (bodies 1 and 2 move each other) has no schedule.
  EXPECT_FALSE(_build_fk_level_topology(1, {0, 0, 0}, {-1, 2, 1}, {0, 1, 2}));
}

}  // namespace
}  // namespace rirura
