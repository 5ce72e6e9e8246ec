#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/engine.h"

namespace yarvel::engine::core {

void build_simulation(Engine&, BuildState&) {}

}  // namespace yarvel::engine::core
