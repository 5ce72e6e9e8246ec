// The touch-picking interaction a solver wrapper applies while it steps: the picking area makes
// it for a built world, the wrapper adds its drag force before every solver step and the engine's
// reset ends a drag. Engine thread only.
#pragma once

#include "rirura/sim/state.h"

namespace yarvel::engine::core {

class PickingInteraction {
 public:
  virtual ~PickingInteraction() = default;
  // Adds the current pick-drag force to state.body_f.
  virtual void apply_force(rirura::State& state) = 0;
  // Ends a drag in progress.
  virtual void release() = 0;
};

}  // namespace yarvel::engine::core
