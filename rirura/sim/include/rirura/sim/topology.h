// Orderings of kinematic trees given as (parent body, child body) edges, one edge per joint.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rirura {

// The joint indices (`custom_indices`, or 0..n-1) ordered so that every joint comes after the
// joint whose child body is its parent body. Roots are joints whose parent body no joint of the
// list has as child; siblings keep their list order. With `use_dfs` the order is depth-first
// (each subtree complete before the next sibling), otherwise breadth-first (level by level).
// A body that is the child of several joints is reached through the first of them. Throws
// rz::InvalidValue when some joints cannot be reached from a root (a cycle), or when
// `custom_indices` does not hold one index per edge.
std::vector<int32_t> topological_sort(
    const std::vector<std::pair<int32_t, int32_t>>& joints,
    const std::optional<std::vector<int32_t>>& custom_indices = std::nullopt, bool use_dfs = false);

}  // namespace rirura
