// What a joint's drive or limit moves: the children of each body and the effective inertia of
// one joint DOF.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::scene {

using JointKids = std::map<int, std::vector<int>>;

// Parent body (-1 the world) to the child bodies of its joints, in joint order.
JointKids _joint_kids(const rirura::ModelBuilder& b);

// Armature plus the mass (prismatic) or the moment of inertia about the joint axis (any other
// joint) of the bodies the joint carries, plus coeff^2 times the inertia of each joint that
// mimics it. Body poses are the builder's initial ones.
double _dof_inertia(const rirura::ModelBuilder& b, int j, int d,
                    const std::optional<JointKids>& kids = std::nullopt);

}  // namespace yarvel::engine::scene
