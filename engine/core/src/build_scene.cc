#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/engine.h"

namespace yarvel::engine::core {

void build_scene(Engine&, BuildState&) {}

}  // namespace yarvel::engine::core
