// Value types shared by robot assembly: JSON rows and records in insertion order, the finger map
// and the mimic map.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

namespace yarvel::engine::robots {

// Calibration rows, public records, grip records and ranges records keep their key order.
using Json = nlohmann::ordered_json;

// Driven DOF index -> (force or effort, position gain).
using FingerMap = std::map<int, std::pair<double, double>>;
// Follower DOF index -> (leader's first DOF index, multiplier).
using MimicMap = std::map<int, std::pair<int, double>>;
// DOF index -> (speed limit, acceleration limit).
using SpeedMap = std::map<int, std::pair<double, double>>;

using IndexList = std::vector<int>;
using IndexSet = std::set<int>;

}  // namespace yarvel::engine::robots
