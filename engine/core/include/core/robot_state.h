// A robot state handed over from the application (its specification entry's "state": "joint_q"
// in coordinate order, floating base first, and optionally "joint_qd") written into joint
// coordinate and velocity arrays of the whole model.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace yarvel::engine::core {

// Writes the state of robot record `robot` into `q` and `qd`: "full" when every coordinate was
// given, "base" when only a floating base's pose (7 values) was, null when the state does not
// fit (nothing is changed then). The base quaternion is normalised.
nlohmann::ordered_json restore_robot_state(const nlohmann::ordered_json& rs, const nlohmann::ordered_json& robot,
                                           std::vector<float>& q, std::vector<float>& qd);

}  // namespace yarvel::engine::core
