// What frames every build: the phone's shape budget, whether a failed build was the MuJoCo
// solver refusing the scene, and whether such a scene may be rebuilt with Featherstone.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>

#include "core/engine_constants.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

// ResourceLimitError when, outside the Mac form, the builder holds more than MAX_SHAPES shapes.
void _check_shape_budget(const rirura::ModelBuilder& b);

// True exactly for failures the MuJoCo solver raised: its conversion and compile refusals.
bool _mujoco_rejected(const std::exception& e);

// Whether a scene the MuJoCo solver refused may run on Featherstone instead: no objects, no
// playground props, no rigid bodies in the room, no articulated or imported robots.
bool _allows_featherstone_fallback(const nlohmann::ordered_json& spec);

}  // namespace yarvel::engine::core
