// The check that every articulation's joints are stored in depth-first topological order.
#include <set>
#include <string>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/topology.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// Confirms that the joints of an articulation already sit in the order topological_sort would give
// them. Joint indices are grouped by articulation id in storage order, sorted from their parent
// and child bodies, and compared as whole lists. A mismatch or a failed sort becomes a warning and
// a false result, so one bad articulation does not hide problems in the next.
std::string index_list(const std::vector<int32_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

bool ModelBuilder::validate_joint_ordering() const {
  if (joint_count() == 0) return true;
  // The set drops repeated ids and yields them in ascending order, which fixes the order of the
  // warnings.
  const std::set<int32_t> articulations(joint_articulation.begin(), joint_articulation.end());
  bool all_ordered = true;
  for (int32_t art_id : articulations) {
    // A negative id marks a joint that belongs to no articulation.
    if (art_id < 0) continue;
    std::vector<int32_t> art_joints;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t j = 0; j < joint_articulation.size(); ++j) {
      if (joint_articulation[j] != art_id) continue;
      art_joints.push_back(int32_t(j));
      pairs.emplace_back(joint_parent.at(j), joint_child.at(j));
    }
    // A single joint cannot be out of order.
    if (art_joints.size() < 2) continue;
    const std::string label = size_t(art_id) < articulation_label.size()
                                  ? articulation_label[size_t(art_id)]
                                  : "articulation_" + std::to_string(art_id);
    const std::string named = "articulation '" + label + "' (id=" + std::to_string(art_id) + ")";
    try {
      const std::vector<int32_t> order = topological_sort(pairs, art_joints, true);
      // Storage indices ascend, so stored joints [0, 1, 2] sorted as [0, 2, 1] are reported.
      if (order != art_joints) {
        warn("Joints in " + named +
                 " are not in DFS topological order. This may cause issues with some solvers "
                 "(e.g., MuJoCo). Current order: " +
                 index_list(art_joints) + ", expected: " + index_list(order) + ".",
             WarningCategory::VadedeDazozer, 2);
        all_ordered = false;
      }
    } catch (const rz::InvalidValue& e) {
      warn("Failed to validate joint ordering for " + named + ": " + e.what(),
           WarningCategory::VadedeDazozer, 2);
      all_ordered = false;
    }
  }
  return all_ordered;
}

}  // namespace rirura
