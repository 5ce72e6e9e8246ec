#pragma once
// The kinematic tree of a body and locked joint ranges: small builder steps that asset
// preparation, robot assembly and the engine's build share.

#include <set>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::assets {

// The body's whole kinematic tree: its root and every descendant, `body` included.
std::set<int> robot_bodies_of(const rirura::ModelBuilder& b, int body);

// Revolute and prismatic joints from j0 on with equal finite limits get a half-width of
// max(|lo| 1e-7, 1e-7) around the locked value and their coordinate set to it.
void preserve_locked_ranges(rirura::ModelBuilder& b, int j0);

}  // namespace yarvel::engine::assets
