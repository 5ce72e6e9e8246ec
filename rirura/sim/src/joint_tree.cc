/*
 * Derives the orderings that forward kinematics needs from flat per-joint arrays of parent body,
 * child body and articulation. One function links each joint to the joint that moves its parent
 * body, and the next uses those links to find articulations whose joints are listed child before
 * parent and reorders them. Another groups joints into depth levels, where a joint depends only on
 * the level before its own. In these arrays a negative number means none, and an empty optional
 * means that no reordering is needed or that no level layout can be built.
 */
#include "rirura/sim/joint_tree.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "rirura/sim/topology.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

int32_t largest_or(const std::vector<int32_t>& values, int32_t fallback) {
  return values.empty() ? fallback : *std::max_element(values.begin(), values.end());
}

}  // namespace

// Returns, for each joint, the index of the joint whose child is this joint's parent body, or -1
// if there is none.
std::vector<int32_t> _build_joint_ancestor(const std::vector<int32_t>& joint_parent,
                                           const std::vector<int32_t>& joint_child,
                                           const std::vector<int32_t>& joint_articulation) {
  const size_t joints = joint_child.size();
  const int32_t max_child = largest_or(joint_child, -1);
  // Body -> joint that moves it: articulated joints win over the others, later over earlier.
  std::vector<int32_t> body_joint(size_t(max_child + 1), -1);
  for (size_t j = 0; j < joints; ++j) {
    if (joint_child[j] >= 0) body_joint[size_t(joint_child[j])] = int32_t(j);
  }
  std::vector<size_t> tree_joints;
  for (size_t j = 0; j < joints; ++j) {
    if (joint_child[j] >= 0 && joint_articulation[j] >= 0) {
      body_joint[size_t(joint_child[j])] = int32_t(j);
      tree_joints.push_back(j);
    }
  }
  const auto in_table = [&](int32_t body) { return body >= 0 && body <= max_child; };
  std::vector<int32_t> parent_joint(joints, -1);
  for (size_t j = 0; j < joints; ++j) {
    // Joints outside an articulation search the table of all bodies, so a loop-closing joint can
    // still find the articulated joint that moves its parent body.
    if (joint_articulation[j] < 0 && in_table(joint_parent[j])) {
      parent_joint[j] = body_joint[size_t(joint_parent[j])];
    }
  }
  if (tree_joints.empty()) return parent_joint;

  // Articulated joints look up their parent body among the joints of their own articulation.
  const int64_t stride = int64_t(max_child) + 1;
  std::vector<std::pair<int64_t, int32_t>> keyed;
  keyed.reserve(tree_joints.size());
  for (size_t t : tree_joints) {
    // Folds articulation and child body into one number that stays unique because a child is
    // always below stride. With max_child 9 the stride is 10, so child 3 in articulation 2 gets
    // key 23. The 64-bit type keeps the product from overflowing.
    keyed.emplace_back(int64_t(joint_articulation[t]) * stride + joint_child[t], int32_t(t));
  }
  // Stability keeps joints with equal keys in index order, so the element just before upper_bound
  // is the last joint that moves the body.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t c = 0; c < joints; ++c) {
    // The range test also protects the key: with stride 10, parent 13 in articulation 2 would give
    // 33, the key of body 3 in articulation 3.
    if (joint_articulation[c] < 0 || !in_table(joint_parent[c])) continue;
    const int64_t key = int64_t(joint_articulation[c]) * stride + joint_parent[c];
    const auto after = std::upper_bound(keyed.begin(), keyed.end(), key,
                                        [](int64_t k, const auto& e) { return k < e.first; });
    if (after != keyed.begin() && std::prev(after)->first == key) {
      parent_joint[c] = std::prev(after)->second;
    }
  }
  return parent_joint;
}

std::optional<std::vector<int32_t>> _build_fk_joint_order(
    const std::vector<int32_t>& joint_parent, const std::vector<int32_t>& joint_child,
    const std::vector<int32_t>& joint_articulation, const std::vector<int32_t>& joint_ancestor,
    const std::vector<int32_t>& articulation_start, const std::vector<int32_t>& articulation_end) {
  std::set<int32_t> unordered;
  for (size_t j = 0; j < joint_articulation.size(); ++j) {
    // An ancestor with a higher index means the parent joint is listed after its child, so walking
    // the joints in index order would use a pose not yet computed.
    if (joint_articulation[j] >= 0 && joint_ancestor[j] > int32_t(j)) {
      unordered.insert(joint_articulation[j]);
    }
  }
  if (unordered.empty()) return std::nullopt;
  // Starts as the identity, so joints in articulations that are already ordered, or in none, keep
  // their place.
  std::vector<int32_t> order(joint_articulation.size());
  std::iota(order.begin(), order.end(), 0);
  bool changed = false;
  for (int32_t a : unordered) {
    const int32_t start = articulation_start.at(size_t(a));
    const int32_t end = articulation_end.at(size_t(a));
    std::vector<std::pair<int32_t, int32_t>> pairs;
    std::vector<int32_t> indices;
    for (int32_t j = start; j < end; ++j) {
      pairs.emplace_back(joint_parent.at(size_t(j)), joint_child.at(size_t(j)));
      indices.push_back(j);
    }
    std::vector<int32_t> sorted;
    try {
      sorted = topological_sort(pairs, indices, false);
    } catch (const rz::InvalidValue&) {
      continue;  // left as it is: such an articulation has no tree order
    }
    // Writing a shorter result would leave the slots of this range with repeated or lost joints,
    // so the order is replaced only when every joint came back.
    if (sorted.size() != size_t(end - start)) continue;
    for (int32_t k = 0; k < end - start; ++k) {
      changed = changed || sorted[size_t(k)] != start + k;
      order[size_t(start + k)] = sorted[size_t(k)];
    }
  }
  if (!changed) return std::nullopt;
  return order;
}

// Gives the joint count of the widest level, and at least 1 even without levels. Starts 0, 1, 4, 5
// describe widths 1, 3 and 1, so the result is 3.
int FkLevelTopology::capacity() const {
  int widest = 1;
  for (size_t l = 1; l < level_joint_start.size(); ++l) {
    widest = std::max(widest, level_joint_start[l] - level_joint_start[l - 1]);
  }
  return widest;
}

std::optional<FkLevelTopology> _build_fk_level_topology(
    int articulation_count, const std::vector<int32_t>& joint_articulation,
    const std::vector<int32_t>& joint_parent, const std::vector<int32_t>& joint_child) {
  if (articulation_count == 0) return std::nullopt;
  const size_t joints = joint_articulation.size();
  std::vector<int32_t> articulated;
  for (size_t j = 0; j < joints; ++j) {
    if (joint_articulation[j] < 0) continue;
    if (joint_articulation[j] >= articulation_count) {
      throw rz::InvalidValue("Joint references an invalid articulation");
    }
    articulated.push_back(int32_t(j));
  }
  int32_t max_child = -1;
  for (int32_t j : articulated) {
    if (joint_child[size_t(j)] < 0) return std::nullopt;
    max_child = std::max(max_child, joint_child[size_t(j)]);
  }
  std::vector<int32_t> body_joint(size_t(max_child + 1), -1);
  size_t mapped = 0;
  for (int32_t j : articulated) {
    int32_t& slot = body_joint[size_t(joint_child[size_t(j)])];
    // Counts distinct child bodies; a body reached by a second joint overwrites its slot without
    // raising the count, which the comparison below detects.
    if (slot < 0) ++mapped;
    slot = j;
  }
  if (mapped != articulated.size()) return std::nullopt;  // two joints move one body

  std::vector<int32_t> parent_joint(joints, -1);
  for (int32_t j : articulated) {
    const int32_t p = joint_parent[size_t(j)];
    if (p < 0 || p > max_child) continue;
    const int32_t pj = body_joint[size_t(p)];
    // No tree crosses articulations.
    if (pj >= 0 && joint_articulation[size_t(pj)] == joint_articulation[size_t(j)]) {
      parent_joint[size_t(j)] = pj;
    }
  }
  std::vector<int32_t> depth(joints, -1);
  std::vector<int32_t> unresolved;
  for (int32_t j : articulated) {
    if (parent_joint[size_t(j)] < 0) {
      depth[size_t(j)] = 0;
    } else {
      unresolved.push_back(j);
    }
  }
  // Each round settles the joints whose parent already has a depth. In a chain of three joints the
  // root has depth 0 and two rounds give 1 and 2. A round that settles nothing would repeat
  // forever, hence the early return.
  while (!unresolved.empty()) {
    std::vector<int32_t> ready, waiting;
    for (int32_t j : unresolved) {
      (depth[size_t(parent_joint[size_t(j)])] >= 0 ? ready : waiting).push_back(j);
    }
    if (ready.empty()) return std::nullopt;  // the parent links form a cycle
    // Depths of one round are assigned after the round so they grow one level per round.
    for (int32_t j : ready) depth[size_t(j)] = depth[size_t(parent_joint[size_t(j)])] + 1;
    unresolved = std::move(waiting);
  }

  int32_t deepest = 0;
  for (int32_t j : articulated) deepest = std::max(deepest, depth[size_t(j)]);
  // Makes articulation the major sort key and depth the minor one. With deepest 2 the stride is 3,
  // so articulation 1 at depth 2 gets 5 and stays ahead of articulation 2 at depth 0 with 6.
  const int64_t stride = int64_t(deepest) + 1;
  FkLevelTopology out;
  out.level_joints = articulated;
  std::stable_sort(out.level_joints.begin(), out.level_joints.end(), [&](int32_t a, int32_t b) {
    return joint_articulation[size_t(a)] * stride + depth[size_t(a)] <
           joint_articulation[size_t(b)] * stride + depth[size_t(b)];
  });
  const size_t n = out.level_joints.size();
  std::vector<int32_t> levels_per_articulation(size_t(articulation_count), 0);
  std::vector<int32_t> position_in_level(joints, -1);
  // Say articulation 0 has root joint 0 with joints 1 and 2 attached, and articulation 1 has only
  // joint 3. Levels then start at 0, 1 and 3, with 4 as the closing entry;
  // articulation_level_start becomes 0, 2, 3 and level_parent_pos becomes -1, 0, 0, -1.
  for (size_t p = 0; p < n; ++p) {
    const int32_t j = out.level_joints[p];
    const bool starts_level =
        p == 0 ||
        joint_articulation[size_t(out.level_joints[p - 1])] != joint_articulation[size_t(j)] ||
        depth[size_t(out.level_joints[p - 1])] != depth[size_t(j)];
    if (starts_level) {
      out.level_joint_start.push_back(int32_t(p));
      ++levels_per_articulation[size_t(joint_articulation[size_t(j)])];
    }
    position_in_level[size_t(j)] = int32_t(p) - out.level_joint_start.back();
  }
  // The closing entry lets the last level's width be read as a difference, as capacity() does.
  out.level_joint_start.push_back(int32_t(n));
  out.articulation_level_start.push_back(0);
  // An articulation without joints repeats the previous offset and so owns an empty range of
  // levels.
  for (int32_t levels : levels_per_articulation) {
    out.articulation_level_start.push_back(out.articulation_level_start.back() + levels);
  }
  out.level_parent_pos.reserve(n);
  for (int32_t j : out.level_joints) {
    const int32_t pj = parent_joint[size_t(j)];
    // The position counts from the start of the parent's level, not from the start of
    // level_joints.
    out.level_parent_pos.push_back(pj < 0 ? -1 : position_in_level[size_t(pj)]);
  }
  return out;
}

}  // namespace rirura
