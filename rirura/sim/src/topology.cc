/*
 * Orders joints so that the joint moving a body comes before the joints hanging from that body,
 * depth-first or breadth-first. The work is done on positions in the list; custom indices appear
 * only in the result and in the error text.
 */
#include "rirura/sim/topology.h"

#include <map>
#include <string>

#include "ruzu/errors.h"

namespace rirura {

std::vector<int32_t> topological_sort(const std::vector<std::pair<int32_t, int32_t>>& joints,
                                      const std::optional<std::vector<int32_t>>& custom_indices,
                                      bool use_dfs) {
  const size_t n = joints.size();
  if (custom_indices && custom_indices->size() != n) {
    throw rz::InvalidValue("custom_indices must hold one index per joint: got " +
                           std::to_string(custom_indices->size()) + " indices for " +
                           std::to_string(n) + " joints");
  }
  const auto label = [&](size_t j) { return custom_indices ? (*custom_indices)[j] : int32_t(j); };

  // Joints by parent body, in list order; bodies that some joint of the list moves.
  std::map<int32_t, std::vector<size_t>> children_of;
  // try_emplace keeps the first joint that moves a body. A later joint with the same child is
  // still placed, but opens no further branch.
  std::map<int32_t, size_t> moved_by;
  for (size_t j = 0; j < n; ++j) {
    children_of[joints[j].first].push_back(j);
    moved_by.try_emplace(joints[j].second, j);
  }
  // Roots are joints whose parent no joint moves, such as -1. For (-1,0), (0,1), (0,2), (1,3) only
  // joint 0 is a root; depth-first gives 0, 1, 3, 2 and breadth-first 0, 1, 2, 3.
  std::vector<size_t> roots;
  for (size_t j = 0; j < n; ++j) {
    if (!moved_by.count(joints[j].first)) roots.push_back(j);
  }

  std::vector<int32_t> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  // The joints that hang from joint j's child body (only through the joint that first moves it).
  const auto hanging_from = [&](size_t j) -> const std::vector<size_t>* {
    const int32_t body = joints[j].second;
    if (moved_by.at(body) != j) return nullptr;
    const auto it = children_of.find(body);
    return it == children_of.end() ? nullptr : &it->second;
  };
  if (use_dfs) {
    // Pushed in reverse, here and below, so that popping from the back visits joints in list
    // order.
    std::vector<size_t> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
      const size_t j = stack.back();
      stack.pop_back();
      if (placed[j]) continue;
      placed[j] = true;
      order.push_back(label(j));
      if (const auto* next = hanging_from(j)) {
        for (auto it = next->rbegin(); it != next->rend(); ++it) {
          if (!placed[*it]) stack.push_back(*it);
        }
      }
    }
  } else {
    std::vector<size_t> level = roots;
    for (size_t j : level) placed[j] = true;
    while (!level.empty()) {
      std::vector<size_t> next_level;
      for (size_t j : level) {
        order.push_back(label(j));
        if (const auto* next = hanging_from(j)) {
          for (size_t c : *next) {
            if (!placed[c]) {
              placed[c] = true;
              next_level.push_back(c);
            }
          }
        }
      }
      level = std::move(next_level);
    }
  }
  // Joints on a cycle are never reached from a root, nor are those hanging below it, so both kinds
  // are listed. With (0,1) and (1,0) there is no root and the text names 0 and 1.
  if (order.size() != n) {
    std::string missing;
    for (size_t j = 0; j < n; ++j) {
      if (placed[j]) continue;
      missing += (missing.empty() ? "" : ", ") + std::to_string(label(j));
    }
    throw rz::InvalidValue("Joints [" + missing +
                           "] cannot be ordered: their parent bodies form a cycle");
  }
  return order;
}

}  // namespace rirura
