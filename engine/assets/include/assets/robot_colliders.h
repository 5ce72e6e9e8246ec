#pragma once
// Colliders, masses and contact settings of a robot just added to the builder.

#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::assets {

// Visual meshes become colliders when the robot has none; large multi-piece meshes become
// grouped piece hulls; hidden meshes their convex hulls; thin colliders are thickened.
void hull_robot_colliders(rirura::ModelBuilder& b, int s0);

// Masses below ROBOT_BODY_MASS_MIN and inertias whose smallest eigenvalue is below
// ROBOT_BODY_INERTIA_MIN are raised, with their inverses, for bodies from b0 on.
void fill_massless(rirura::ModelBuilder& b, int b0);

// One support-point hull per link whose colliders cover less than half its visual box, above
// the robot's contact level. Returns the new shape indices.
std::vector<int> robot_object_colliders(rirura::ModelBuilder& b, int b0, int s0);

// World-attached shapes from s0 on stop colliding with shapes and particles.
void drop_static_robot_shapes(rirura::ModelBuilder& b, int s0);
// Caps contact stiffness, damping and friction stiffness of robots lighter than 5 kg.
void light_robot_contacts(rirura::ModelBuilder& b, int b0, const std::vector<int>& shapes);
// Friction stiffness at most FS_ROBOT_KF.
void featherstone_robot_friction(rirura::ModelBuilder& b, const std::vector<int>& shapes);

}  // namespace yarvel::engine::assets
