// Carrying the live state of the room from the engine being replaced into its successor.
#pragma once

#include <functional>
#include <span>
#include <stdexcept>

#include "asset_cache/asset_store.h"
#include "rirura/sim/control.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace yarvel::engine::asset_cache {

// The carried room state holds a NaN or an infinity (ValueError).
struct RoomStateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// What restoring reads of an engine, and writes of the new one.
struct RoomWorld {
  const Json& scene;  // the room record; null without a room
  bool has_graph = false;
  const rirura::ModelBuilder& builder;
  rirura::SolverMuJoCo* mujoco = nullptr;  // none unless the world steps on MuJoCo
  rirura::State* s0 = nullptr;
  rirura::State* s1 = nullptr;
  rirura::Control* ctl = nullptr;
  rirura::Model* model = nullptr;
  // Writes joint coordinates and velocities into s0 and recomputes its body poses.
  std::function<void(std::span<const float> q, std::span<const float> qd)> write_state;
};

// When both engines hold the same room (file, version, wall edits, the same furniture), neither
// steps through a captured graph, both run on MuJoCo and no furniture changed other than by a
// resize: the room's joint coordinates, velocities and targets (matched by child body label,
// joint label and type; resized furniture left out), the MuJoCo time and the gravity of
// `previous` go to `engine`. Otherwise nothing changes. RoomStateError "The retained room state
// is not finite" before anything is written.
void restore_room(RoomWorld& engine, const RoomWorld& previous);

}  // namespace yarvel::engine::asset_cache
