// Which task, robot and back end a trained-policy file belongs to, and whether the system can run
// it, as a verdict record (never an error for an unusable file). The recipe modules live outside
// this library and are reached through hooks; a hook left empty means that module isn't there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pt/convert.h"

namespace yarvel::engine::pt {

// The identification record of the file `arg` names ("path", "pt" or "onnx"; "yaml" beside it).
Json identify(const Json& arg, const LoadOptions& options, const RecipeHooks& hooks);

// For a Direct-workflow run name, the manager-based twin the manipulation recipes support.
std::optional<Json> supported_twin(const std::string& stem, const RecipeHooks& hooks);

// str.title() of a text.
std::string title_case(const std::string& text);

}  // namespace yarvel::engine::pt
