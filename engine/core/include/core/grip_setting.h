// Live grip setting: a calibrated gripper's force and closing speed changed on a built engine,
// each clamped into the calibration's range, written into the public gripper record, the grip
// records and the joint governor. Lasts until the scene is rebuilt.
#pragma once

#include <nlohmann/json.hpp>

#include "robots/governor.h"

namespace yarvel::engine::core {

// `request`: {"robot" (default 0), "force" (N), "speed" (m/s)}; other keys are ignored.
// Returns {"ok": true, "gripper": copy of the updated record, "notes": [...]}. InvalidRequest
// "no robot {i}" and "{name} is not a calibrated gripper". `governor` may be null.
nlohmann::ordered_json set_grip(const nlohmann::ordered_json& request, nlohmann::ordered_json& robots,
                                nlohmann::ordered_json& grips, robots::JointGovernor* governor);

}  // namespace yarvel::engine::core
