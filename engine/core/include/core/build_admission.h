// What frames every build: the phone's shape budget, whether a failed build was the MuJoCo
// solver refusing the scene, and whether such a scene may be rebuilt with Featherstone.
#pragma once

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// Runs `build(spec)` inside a memory guard. When the MuJoCo solver refuses a scene left to the
// automatic choice that may fall back, notes it on the engine log, runs `build` again (new guard)
// with "solver": "featherstone" and returns the fallback sentence; none when the first build
// succeeds. A refusal that may not fall back becomes a SceneLoadError over `builder()` (the
// failed build's builder, or null); every other failure, and the second build's, passes unchanged.
std::optional<std::string> build_with_fallback(const nlohmann::ordered_json& spec,
                                               const std::function<void(const nlohmann::ordered_json&)>& build,
                                               const std::function<const rirura::ModelBuilder*()>& builder);

}  // namespace yarvel::engine::core
