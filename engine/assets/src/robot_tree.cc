/*
 * Works on the joint lists of a rirura::ModelBuilder: one function gathers the bodies joined to a
 * given body, the other opens joint ranges of zero width so that the lower limit stays below the
 * upper.
 */
#include "assets/robot_tree.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "rirura/sim/enums.h"

namespace yarvel::engine::assets {

using rirura::JointType;

std::set<int> robot_bodies_of(const rirura::ModelBuilder& b, int body) {
  std::map<int, int> parent;
  std::map<int, std::vector<int>> children;
  for (int j = 0; j < b.joint_count(); ++j) {
    parent[b.joint_child[size_t(j)]] = b.joint_parent[size_t(j)];
    children[b.joint_parent[size_t(j)]].push_back(b.joint_child[size_t(j)]);
  }
  int root = body;
  std::set<int> climbed{root};
  // A parent below zero is the world. Stopping short of it keeps other robots that also hang on
  // the world out of the result.
  for (auto it = parent.find(root); it != parent.end() && it->second >= 0; it = parent.find(root)) {
    if (!climbed.insert(it->second).second) break;  // a joint loop: stop at the repeat
    root = it->second;
  }
  std::set<int> out;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (!out.insert(x).second) continue;
    if (auto it = children.find(x); it != children.end())
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

void preserve_locked_ranges(rirura::ModelBuilder& b, int j0) {
  for (int j = j0; j < b.joint_count(); ++j) {
    const auto type = static_cast<JointType>(b.joint_type[size_t(j)]);
    if (type != JointType::REVOLUTE && type != JointType::PRISMATIC) continue;
    const size_t d = size_t(b.joint_qd_start[size_t(j)]);
    const size_t q = size_t(b.joint_q_start[size_t(j)]);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    if (lo != hi || !std::isfinite(lo)) continue;
    // A relative 1e-7 is more than half a float step, so the limits still differ after the cast; a
    // joint locked at 0 gets -1e-7 to 1e-7.
    const double eps = std::max(std::abs(lo) * 1e-7, 1e-7);
    b.joint_limit_lower[d] = float(lo - eps);
    b.joint_limit_upper[d] = float(lo + eps);
    b.joint_q.at(q) = float(lo);
  }
}

}  // namespace yarvel::engine::assets
