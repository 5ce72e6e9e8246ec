#pragma once
// The physics back end an engine specification asks for.

#include <nlohmann/json.hpp>
#include <string>


namespace yarvel::engine::assets {

// The standing builder (Z up, the MuJoCo custom attributes, joint armature 0.1, contact ke 5e4,
// kd 500, mu 0.75, no default gap) is robot assembly's engine_builder() ("robots/articulated.h").

// spec["physics_backend"] when set, else $YARVEL_PHYSICS_BACKEND when not empty, else "auto";
// as text, trimmed and lower-cased. Not validated.
std::string physics_backend_requested(const nlohmann::json& spec);

}  // namespace yarvel::engine::assets
