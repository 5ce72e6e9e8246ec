// Completing a converted policy's deployment settings before they are written: the armature a
// training run implied, the gains of a fallback deployment YAML, and the solver hint.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pt/tables.h"

namespace yarvel::engine::pt {

// A joint trained with a stiffness and no armature, whose armature the settings lack, gets 0.0.
void trained_armature(Json& cfg, const Json& recipe);
// Gains the settings lack come from the fallback YAML; a smaller armature is raised to its value.
void validated_settings(Json& cfg, const std::optional<std::string>& fallback_yaml);
// ("mujoco", reason) when the smallest armature is below FEATHERSTONE_MIN_ARMATURE.
std::optional<std::pair<std::string, std::string>> solver_hint(const Json& cfg);

}  // namespace yarvel::engine::pt
