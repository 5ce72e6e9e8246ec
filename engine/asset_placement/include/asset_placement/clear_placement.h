// Moving newly added assets out of whatever they were spawned into, in MuJoCo worlds built
// from a scene.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/state.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace yarvel::engine::asset_placement {

using Json = nlohmann::ordered_json;

// No clear spot was found (ValueError).
struct PlacementError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// What the clearing reads and writes of a freshly built engine.
struct PlacementWorld {
  bool has_scene = false;
  Json& objects;  // records: "entry", "joints" [first, end), "bodies" (root first), "position"
  rirura::ModelBuilder& builder;
  const Json& scene_spawn;        // {"x", "y", ...} or null
  std::vector<float>& spawn_q;    // what a reset restores
  rirura::SolverMuJoCo* solver;   // none unless the world steps on MuJoCo
  bool engine_contacts = false;   // the solver runs on the engine's own contacts
  const rirura::State& s0;        // the current state
  // Writes a moved state into the current state (body poses recomputed), the model's initial
  // coordinates and the second state buffer.
  std::function<void(const std::vector<float>& q, const std::vector<float>& qd)> write_state;
};

// Each new asset (no saved placement, not "fixed", on a free joint, with MuJoCo geoms) that
// penetrates anything it can collide with by more than 2 mm is moved to the nearest clear
// offset on rings of 0.2 m to 3.2 m, starting towards the spawn point, and one
// "[placement] <title> moved (+dx, +dy) m to clear room geometry" line is written.
// PlacementError "No clear placement for <title>. Pan to more open space and add it again."
// when no ring has a clear spot (the search gives up after 0.4 s); assets moved before stay.
// Nothing happens without a scene, without MuJoCo or with the engine's own contacts.
void clear_new_assets(PlacementWorld& world);

}  // namespace yarvel::engine::asset_placement
