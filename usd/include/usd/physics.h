// UsdPhysics: stage mass units and joint helpers; schema attributes live in the registry.
#pragma once

#include <string>

#include "usd/prim.h"

namespace usd {
class Stage;
}

namespace usd::physics {

double get_stage_kilograms_per_unit(const Stage& stage);  // 1.0 unless authored
bool stage_has_authored_kilograms_per_unit(const Stage& stage);
void set_stage_kilograms_per_unit(Stage& stage, double kilograms_per_unit);

// The first target of physics:body0 / physics:body1, or an empty path.
Path get_joint_body0(const Prim& joint);
Path get_joint_body1(const Prim& joint);
// The physics material bound to a prim (material:binding:physics, then the general binding).
Prim get_bound_physics_material(const Prim& prim);

}  // namespace usd::physics
