// The policy record of a robot record: its `policy` when that is a mapping with a set `config`,
// else one made from `policy_yaml` (and `policy_onnx`), else none.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "common/json_helpers.h"

namespace yarvel::engine::core {

inline std::optional<nlohmann::ordered_json> _robot_policy(const nlohmann::ordered_json& robot) {
  using common::is_set;
  if (!robot.is_object()) return std::nullopt;
  auto policy = robot.find("policy");
  if (policy != robot.end() && policy->is_object() && is_set(*policy, "config")) return *policy;
  if (!is_set(robot, "policy_yaml")) return std::nullopt;
  nlohmann::ordered_json out;
  out["onnx"] = robot.value("policy_onnx", nlohmann::ordered_json());
  out["config"] = robot["policy_yaml"];
  out["convention"] = "auto";
  return out;
}

}  // namespace yarvel::engine::core
