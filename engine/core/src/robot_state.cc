/*
 * Puts a robot's saved joint coordinates and velocities back into the model-wide arrays, within
 * the slices that its ranges name. The work is done on copies which replace the outputs at the
 * end, so a rejected or throwing restore leaves both unchanged. The result is null when nothing
 * was restored, otherwise "full" or "base".
 */
#include "core/robot_state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "core/state_report.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;
using common::is_set;

namespace {

std::vector<float> float32s(const Json& values) {
  std::vector<float> out;
  if (!common::truthy(values)) return out;
  for (const Json& v : values) out.push_back(float(common::python_float(v)));
  return out;
}

}  // namespace

Json restore_robot_state(const Json& rs, const Json& robot, std::vector<float>& q_out, std::vector<float>& qd_out) {
  if (!common::truthy(rs) || !is_set(rs, "joint_q")) return nullptr;
  const Json& ranges = robot.at("ranges");
  const auto [c0, c1] = index_range(ranges.at("coords"), "coords");
  const auto [d0, d1] = index_range(ranges.at("dofs"), "dofs");
  const bool floating = common::truthy(robot.at("floating"));
  const size_t nc = size_t(c1 - c0), nd = size_t(d1 - d0);
  if (size_t(c1) > q_out.size() || size_t(d1) > qd_out.size())
    throw std::out_of_range("the robot's coordinates lie beyond the model's");
  std::vector<float> mq = q_out, mqd = qd_out;
  const std::vector<float> q = float32s(rs["joint_q"]);
  const bool exact = q.size() == nc;
  if (!floating && !exact) return nullptr;
  // When the counts differ, a floating robot still gets its base position and quaternion: 20 saved
  // values for 15 coordinates give n = 7.
  const size_t n = exact ? nc : std::min<size_t>(q.size(), 7);
  if (floating && n < 7) return nullptr;
  std::copy(q.begin(), q.begin() + long(n), mq.begin() + c0);
  if (floating) {
    float norm = 0.0f;
    for (int64_t k = c0 + 3; k < c0 + 7; ++k) norm += mq.at(size_t(k)) * mq.at(size_t(k));
    // The floor keeps an all-zero quaternion from causing a division by zero.
    norm = std::max(std::sqrt(norm), 1e-9f);
    for (int64_t k = c0 + 3; k < c0 + 7; ++k) mq[size_t(k)] /= norm;
  }
  const std::vector<float> qd = float32s(rs.value("joint_qd", Json()));
  // Velocities without a usable saved value end at zero, not at their earlier value.
  std::fill(mqd.begin() + d0, mqd.begin() + d1, 0.0f);
  if (exact && qd.size() == nd) std::copy(qd.begin(), qd.end(), mqd.begin() + d0);
  else if (qd.size() >= 6) std::copy(qd.begin(), qd.begin() + 6, mqd.begin() + d0);
  q_out = std::move(mq);
  qd_out = std::move(mqd);
  return exact ? "full" : "base";
}

}  // namespace yarvel::engine::core
