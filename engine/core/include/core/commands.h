// The module-level commands of yarvel_engine that the application calls by name: the registry
// of built engines and loading (`load_spec`, `release`, `_get`), stepping, reset, render meshes,
// the `control` dispatcher with its commands, gravity, carrying, the spawn check, policy
// contact bodies, the edit ops, and the developer self-tests. Every command runs on the engine
// thread, one at a time; none takes a lock. A command on a released engine or an unknown
// engine identifier fails with MissingKey (KeyError) naming the identifier.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <string_view>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::engine::core {

class Engine;
using Json = nlohmann::ordered_json;

// The control ops handed to the carry dispatcher.
inline constexpr std::array<std::string_view, 6> _CARRY_OPS{
    "object_at", "grab_object", "release_object", "bring_object", "carry_state", "support_z"};

// ---- registry (module state) ----
// Built engines by identifier (1, 2, 3, ... never reused), in registration order.
extern std::map<int64_t, std::shared_ptr<Engine>>& _alive;
// The current engine: the one identifier 0 names; none before the first build.
extern std::shared_ptr<Engine>& _engine;
extern int64_t _next_id;
extern bool _solver_selftest_done;
extern bool _extras_selftest_done;
// The platform flag that gates "policy_contacts"; set when the module loads.
extern bool IS_MAC;

// Builds an engine from the specification, registers it, makes it current and returns its
// `info` with "engine_id".
Json load_spec(const Json& spec);
// The same with JSON text in and out.
std::string load(const std::string& spec_json);
// Takes an engine out of the registry; an identifier that is not registered is no error.
void release(const Json& engine_id);
// Takes every engine but `keep_id` (none: the newest) out of the registry.
void release_previous(const Json& keep_id = nullptr);
void _close_orphan_copies();
// The engine registered under `engine_id`, or the current engine (possibly none) for 0.
std::shared_ptr<Engine> _get(int64_t engine_id = 0);

// ---- stepping, reset, meshes, application state ----
int64_t step(int64_t periods = 1, int64_t engine_id = 0);
void reset(int64_t engine_id = 0);
// `i` is a mesh index of the current engine or [index, engine_id].
std::string mesh(const Json& i);
Json set_app_active(const Json& active);
Json duplicate_entry(const Json& arg);

// ---- commands ----
// One command map (or its JSON text) with "op" and "engine_id".
Json control(const Json& arg);
Json _set_gravity(Engine& e, const Json& g);
Json _carry_control(Engine& e, const Json& a);
Json _spawn_check(Engine* e, const Json& a);
Json _policy_contacts(Engine* e);
Json _wall_edit(const Json& a);
// Refreshes the reply's "editable_assets" and "layout_states" from the current state and
// returns the whole reply.
Json _layout_snapshot(Engine& e);
// The object, robot and conveyor edit ops; none when `op` is not one of them.
std::optional<Json> _edit_op(Engine& e, const std::string& op, const Json& a);

// ---- developer self-tests ----
// A demo scene as its scene module builds it: advance by frames, read its particle (else body)
// positions, describe it.
struct DemoRunner {
  std::function<void(int64_t frames)> step;
  std::function<std::vector<float>()> positions;
  std::string info;
};
using DemoBuilder = std::function<DemoRunner(const std::string& device)>;
// The demo scene modules this installation has, by module name, each with its builders by name
// ("build_..."); the solver self-test finds them through _SOLVER_SCENES.
std::map<std::string, std::map<std::string, DemoBuilder>>& demo_scene_modules();
// Group name -> scene module name, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> _SOLVER_SCENES{{
    {"xpbd", "yarvel_scenes_xpbd"},       {"vbd", "yarvel_scenes_vbd"},
    {"mpm", "yarvel_scenes_mpm"},         {"coupled", "yarvel_scenes_coupled"},
    {"camera", "yarvel_scenes_camera"},   {"terrain", "yarvel_scenes_terrain"},
    {"hydro", "yarvel_scenes_hydro"},     {"ik", "yarvel_scenes_ik"},
    {"cloth", "yarvel_scenes_cloth"},     {"sand", "yarvel_scenes_sand"}}};

// Prints one "[solvers] " line per demo scene of each named group to standard error.
void _solver_selftest(const Json& names, int64_t frames = 120);
// Prints one "[copies] " line per requested copy count to standard error.
void _copies_selftest(Engine& engine, const Json& counts);

}  // namespace yarvel::engine::core
