// Which physics solver a scene is built with: an explicit choice, or MuJoCo whenever anything
// in the scene needs it and its library loads, else Featherstone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

// What the choice asks of the engine's other parts.
struct SolverServices {
  // Whether the MuJoCo library's bindings load; asked only once a rule needs MuJoCo.
  std::function<bool()> mujoco_available;
  // The deployment configuration of a policy (YAML, or JSON for ".json"); throws on failure.
  std::function<Json(const std::string& path)> load_config;
  // Whether a policy with this configuration and joint count observes a height scan; throws on
  // a configuration it rejects. Without it no policy observes one.
  std::function<bool(const Json& cfg, long long num_dofs)> observes_height_scan;
};
// MuJoCo available; the engine's configuration loader and observation layouts.
SolverServices default_solver_services();

// "mujoco" or "featherstone", or the specification's explicit `solver` unchanged.
Json choose_solver(const Json& spec, const SolverServices& services = default_solver_services());

// Whether the USD file holds a prim with a rigid body; cached per path by (mtime ns, size).
// Never throws: any failure is false and caches nothing.
bool _scene_has_bodies(const std::string& path);
// The module's cache: path -> ((mtime ns, size), answer).
std::map<std::string, std::pair<std::pair<int64_t, uint64_t>, bool>>& _SCENE_BODIES();

std::optional<std::string> _policy_solver_hint(const Json& spec, const SolverServices& services);
bool _uses_height_scan(const Json& spec, const SolverServices& services);

}  // namespace yarvel::engine::scene
