#pragma once
// The model builder every scene build and robot import starts from, and the physics back end
// an engine specification asks for.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::assets {

// A new, empty builder: Z up, the MuJoCo solver's custom attributes, joint armature 0.1, contact
// ke 5e4, kd 500, mu 0.75 and no default contact gap.
std::unique_ptr<rirura::ModelBuilder> make_builder();

// spec["physics_backend"] when set, else $YARVEL_PHYSICS_BACKEND when not empty, else "auto";
// as text, trimmed and lower-cased. Not validated.
std::string physics_backend_requested(const nlohmann::json& spec);

}  // namespace yarvel::engine::assets
