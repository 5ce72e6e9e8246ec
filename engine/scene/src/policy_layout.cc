/*
 * Matches a policy's joints to a robot's by name and collects the config's per-joint settings in
 * the robot's order. policy_layout first fixes the policy's name list and size, then builds one
 * name index that serves both the joint map and the setting lookups; overrides are laid on last.
 * Two orders meet here: names, joint_map and the override lists follow the policy, while pose, kp,
 * kd, armature and effort follow the robot. A policy joint the robot lacks maps to -1 and is
 * listed in missing for the caller to judge.
 */
#include "scene/policy_layout.h"

#include <map>
#include <set>

#include "scene/errors.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

namespace {

using Values = std::vector<std::optional<double>>;
using NameIndex = std::map<std::string, size_t>;

// Config names may be full paths, while robot names are compared just as they are given, so names
// from cfg pass through here before any lookup.
Json shorts(const Json& names) {
  Json out = Json::array();
  for (const Json& nm : names) out.push_back(_short(nm));
  return out;
}

bool present(const Json& cfg, const std::string& key) {
  return cfg.contains(key) && !cfg[key].is_null();
}

// The policy's names: the convention's list, or the robot's first n names padded with
// placeholders that no robot joint matches.
Json policy_names(const Json& cfg, const std::string& convention,
                  const std::vector<std::string>& robot, long long& n) {
  // A list found in cfg leaves n alone; policy_layout then checks its length against num_dofs.
  const std::string key = convention + "_joint_names";
  if (present(cfg, key)) return shorts(cfg[key]);
  if (convention == "physx")
    throw InvalidValue("physx checkpoint but the yaml has no physx_joint_names");
  // An undeclared size is written back to the caller through n. With n = 3 and two robot joints,
  // the third name is a placeholder numbered 2, which ends up in missing.
  if (n == 0) n = (long long)robot.size();
  Json names = Json::array();
  for (long long i = 0; i < n; ++i)
    names.push_back(size_t(i) < robot.size() ? robot[size_t(i)]
                                             : "<joint " + std::to_string(i) + ">");
  return names;
}

// Robot names by position (a repeated name keeps its later position), then a policy name that is
// no robot name takes the one robot name it prefixes with "_" that no policy name claims.
NameIndex name_index(const std::vector<std::string>& robot, const Json& names) {
  NameIndex index;
  for (size_t i = 0; i < robot.size(); ++i) index[robot[i]] = i;
  // Seeded with the policy's own names, so that a robot joint the policy names in full can't also
  // be claimed by a shorter name.
  std::set<std::string> taken;
  for (const Json& nm : names) taken.insert(nm.get<std::string>());
  for (const Json& j : names) {
    const std::string nm = j.get<std::string>();
    if (index.count(nm)) continue;
    std::vector<size_t> candidates;
    // hip matches hip_joint but not hipster, as the underscore is part of the test.
    for (size_t i = 0; i < robot.size(); ++i)
      if (robot[i].rfind(nm + "_", 0) == 0 && !taken.count(robot[i])) candidates.push_back(i);
    // With several candidates the choice would be a guess, and with none there is nothing to take;
    // either way the name stays out of the index and later maps to -1.
    if (candidates.size() != 1) continue;
    index[nm] = candidates[0];
    // A claimed joint is closed to the policy names that follow, so their order can matter.
    taken.insert(robot[candidates[0]]);
  }
  return index;
}

// One setting in robot order, from the convention's key or else the mjrz one, following the
// joint order that convention lists.
Values robot_values(const Json& cfg, const std::string& convention, size_t nd, const Json& names,
                    const NameIndex& index, const std::string& suffix) {
  // An empty optional marks a joint the config says nothing about, which lets _bind_policy fall
  // back to the robot file's gains.
  Values out(nd);
  std::string conv;
  // Values and name order must come from the same convention, so conv, not convention, picks both
  // once it is found.
  for (const std::string& c : {convention, std::string("mjrz")})
    if (present(cfg, c + "_" + suffix)) {
      conv = c;
      break;
    }
  if (conv.empty()) return out;
  const std::string key = conv + "_" + suffix;
  const Json& listed = cfg.value(conv + "_joint_names", Json());
  const Json order = shorts(!listed.is_null() && !listed.empty() ? listed : names);
  const Values values = _per_joint(cfg[key], order.size(), key);
  // With order [knee, hip], values [100, 50] and a robot listing [hip, knee], out becomes [50,
  // 100]. A listed name that is not in the index is skipped.
  for (size_t k = 0; k < order.size() && k < values.size(); ++k) {
    const auto it = index.find(order[k].get<std::string>());
    if (it != index.end()) out[it->second] = values[k];
  }
  return out;
}

// Writes values given in policy order to their robot positions: map [2, 0] with [40, 60] sets
// target[2] to 40 and target[0] to 60. A null entry clears what the config had set, and a lone
// number reaches each mapped joint.
void override_into(Values& target, const Json& overrides, const char* key, size_t n,
                   const Json& map) {
  if (!overrides.contains(key)) return;
  const Values values = _per_joint(overrides[key], n, key);
  for (size_t k = 0; k < n; ++k)
    if (const long long at = map[k].get<long long>(); at >= 0) target[size_t(at)] = values[k];
}

Json as_json(const Values& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v ? Json(*v) : Json());
  return out;
}

}  // namespace

Json policy_layout(const Json& cfg, const std::string& convention,
                   const std::vector<std::string>& robot_names, const Json& overrides) {
  const size_t nd = robot_names.size();
  // 0 stands for an undeclared size, which policy_names or the length of the name list then
  // supplies.
  long long n = cfg.contains("num_dofs") ? integer(cfg["num_dofs"], "num_dofs") : 0;
  const Json names = policy_names(cfg, convention, robot_names, n);
  if (n == 0) n = (long long)names.size();
  if ((long long)names.size() != n)
    throw Inconsistent(convention + "_joint_names has " + std::to_string(names.size()) +
                       " names, num_dofs " + std::to_string(n));
  const NameIndex index = name_index(robot_names, names);
  Json map = Json::array(), missing = Json::array(), extra = Json::array();
  // A -1 may land in this set without effect, since the loop that fills extra asks only for
  // indices from 0 up.
  std::set<long long> driven;
  for (const Json& nm : names) {
    const auto it = index.find(nm.get<std::string>());
    const long long at = it == index.end() ? -1 : (long long)it->second;
    map.push_back(at);
    driven.insert(at);
    if (at < 0) missing.push_back(nm);
  }
  for (size_t i = 0; i < nd; ++i)
    if (!driven.count((long long)i)) extra.push_back(robot_names[i]);
  const auto values = [&](const char* suffix) {
    return robot_values(cfg, convention, nd, names, index, suffix);
  };
  Values pose = values("joint_pos"), kp = values("joint_stiffness"), kd = values("joint_damping"),
         armature = values("joint_armature"), effort = values("joint_effort");
  const Json ov = overrides.is_object() ? overrides : Json::object();
  // The overrides follow the config's values and so win over them, on the mapped joints alone.
  override_into(kp, ov, "stiffness", size_t(n), map);
  override_into(kd, ov, "damping", size_t(n), map);
  override_into(armature, ov, "armature", size_t(n), map);
  override_into(pose, ov, "joint_pos", size_t(n), map);
  const Json scale =
      ov.contains("action_scale") ? ov["action_scale"] : cfg.value("action_scale", Json(1.0));
  Json out;
  out["names"] = names;
  out["num_dofs"] = n;
  out["joint_map"] = map;
  out["missing"] = missing;
  out["extra"] = extra;
  out["pose"] = as_json(pose);
  out["kp"] = as_json(kp);
  out["kd"] = as_json(kd);
  out["armature"] = as_json(armature);
  out["effort"] = as_json(effort);
  out["action_scale"] = number(scale, "action_scale");
  return out;
}

}  // namespace yarvel::engine::scene
