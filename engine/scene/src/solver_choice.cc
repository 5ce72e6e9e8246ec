/*
 * Decides which physics solver a scene specification runs on. An explicit choice is returned as it
 * is; for "auto", choose_solver tries a series of rules that each lead to "mujoco" if that solver
 * is available, and ends at "featherstone". The rules look at the robots, the USD scene, the
 * objects and the policy configurations, which are loaded through replaceable SolverServices
 * callbacks. Files that cannot be read count as giving no evidence instead of stopping the choice.
 */
#include "scene/solver_choice.h"

#include <filesystem>

#include "common/json_helpers.h"
#include "core/robot_policy.h"
#include "scene/errors.h"
#include "scene/policy_config.h"
#include "scene/policy_obs.h"
#include "scene/robot_entries.h"
#include "spec_values.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

using common::truthy;

namespace {

// A missing, null or empty robot becomes an empty object, so callers can look up keys without
// checking first.
Json robot_of(const Json& entry) {
  const Json r = entry.value("robot", Json());
  return truthy(r) ? r : Json::object();
}

// A policy without a "config" key and a configuration that fails to load both give nullopt. Errors
// from _robot_policy itself lie outside the try block and reach the caller.
std::optional<Json> policy_config(const Json& robot, const SolverServices& services) {
  const auto policy = core::_robot_policy(robot);
  if (!policy || !truthy(*policy)) return std::nullopt;
  try {
    return services.load_config(text_of(required(*policy, "config")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

SolverServices default_solver_services() {
  SolverServices s;
  s.mujoco_available = [] { return true; };
  s.load_config = [](const std::string& path) { return _load_config(path); };
  s.observes_height_scan = [](const Json& cfg, long long n) {
    return policy_obs_size(cfg, n).height_scan.has_value();
  };
  return s;
}

// One map for the whole process, from path to file signature (modification time in nanoseconds,
// size) and the answer found for it.
std::map<std::string, std::pair<std::pair<int64_t, uint64_t>, bool>>& _SCENE_BODIES() {
  static std::map<std::string, std::pair<std::pair<int64_t, uint64_t>, bool>> cache;
  return cache;
}

bool _scene_has_bodies(const std::string& path) {
  try {
    namespace fs = std::filesystem;
    const auto mtime = fs::last_write_time(path).time_since_epoch();
    const std::pair<int64_t, uint64_t> signature{
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count(), fs::file_size(path)};
    auto& cache = _SCENE_BODIES();
    auto it = cache.find(path);
    // Both time and size must match; otherwise the stage is opened and searched again.
    if (it != cache.end() && it->second.first == signature) return it->second.second;
    const auto stage = usd::Stage::open(path);
    // Layers are shared: a file that changed since the cached answer is read afresh.
    if (it != cache.end()) stage->reload();
    bool answer = false;
    for (const usd::Prim& prim : stage->traverse())
      if (prim.has_api("PhysicsRigidBodyAPI")) {
        answer = true;
        break;
      }
    // Stored only after a complete search. A failure returns false without an entry, so the next
    // call tries again.
    cache[path] = {signature, answer};
    return answer;
  } catch (const std::exception&) {
    return false;
  }
}

// The first robot with a hint decides. Its own "solver_hint" goes before the one in its policy
// configuration, which is loaded only when the robot has none.
std::optional<std::string> _policy_solver_hint(const Json& spec, const SolverServices& services) {
  for (const Json& entry : _robot_entries(spec)) {
    const Json robot = robot_of(entry);
    if (robot.contains("solver_hint") && truthy(robot["solver_hint"]))
      return text_of(robot["solver_hint"]);
    const auto cfg = policy_config(robot, services);
    if (cfg && truthy(*cfg) && cfg->contains("solver_hint") && truthy((*cfg)["solver_hint"]))
      return text_of((*cfg)["solver_hint"]);
  }
  return std::nullopt;
}

bool _uses_height_scan(const Json& spec, const SolverServices& services) {
  if (!services.observes_height_scan) return false;
  for (const Json& entry : _robot_entries(spec)) {
    // An error in one robot's configuration only skips that robot; the others are still examined.
    try {
      const auto cfg = policy_config(robot_of(entry), services);
      if (!cfg || !truthy(*cfg)) continue;
      const Json n = cfg->value("num_dofs", Json());
      // A missing or zero "num_dofs" is passed on as 0.
      if (services.observes_height_scan(*cfg, truthy(n) ? integer(n, "num_dofs") : 0)) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

Json choose_solver(const Json& spec, const SolverServices& services) {
  const Json choice = spec.contains("solver") ? spec["solver"] : Json("auto");
  // Anything but "auto" is returned unchecked, without asking whether that solver is available.
  if (choice != Json("auto")) return choice;
  const Json entries = _robot_entries(spec);
  const auto mujoco = [&] { return services.mujoco_available(); };
  for (const Json& entry : entries)
    if (truthy(robot_of(entry).value("articulated", Json()))) {
      if (mujoco()) return "mujoco";
      // If MuJoCo is unavailable, further entries cannot change this rule's outcome, so the loop
      // ends and the later rules run.
      break;
    }
  const Json scene =
      spec.contains("scene") && truthy(spec["scene"]) ? spec["scene"] : Json::object();
  if (scene.contains("usd") && truthy(scene["usd"]) && _scene_has_bodies(text_of(scene["usd"])) &&
      mujoco())
    return "mujoco";
  for (const Json& entry : entries) {
    const Json robot = robot_of(entry);
    if ((robot.contains("imported_meta") && !robot["imported_meta"].is_null()) ||
        truthy(robot.value("imported", Json()))) {
      if (mujoco()) return "mujoco";
      break;
    }
  }
  // A playground counts only when the specification names no scene.
  const bool playground =
      truthy(spec.value("playground", Json())) && !truthy(spec.value("scene", Json()));
  // The height scan test stands last because it may load a policy configuration for each robot;
  // objects or a playground settle the rule without it.
  if ((truthy(spec.value("objects", Json())) || playground || _uses_height_scan(spec, services)) &&
      mujoco())
    return "mujoco";
  // A missing hint compares unequal, and a hint for another solver also falls through to
  // "featherstone".
  if (_policy_solver_hint(spec, services) == std::optional<std::string>("mujoco") && mujoco())
    return "mujoco";
  return "featherstone";
}

}  // namespace yarvel::engine::scene
