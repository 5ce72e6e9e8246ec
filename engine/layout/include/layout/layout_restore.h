// Putting saved layouts back into the builder of a new build, before it is finalised.
#pragma once

#include "layout/layout_world.h"

namespace yarvel::engine::layout {

// Moves every group whose entry has a saved placement rigidly onto it (joint frames attaching
// it to the outside, its bodies' initial poses, its world shapes) and writes its saved joint
// coordinates and velocities, matched by key when the saved keys allow it. LayoutError "The
// saved asset placement no longer matches its joints" or "The saved asset orientation is
// invalid"; groups restored before a failure stay restored.
void restore(LayoutWorld& world);

}  // namespace yarvel::engine::layout
