// Which task, robot and back end a trained-policy file belongs to, and whether the system can run
// it, as a verdict record (never an error for an unusable file). The recipe modules live outside
// this library and are reached through hooks; a hook left empty means that module isn't there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "pt/convert.h"

namespace yarvel::engine::pt {

struct RecipeHooks {
  // Locomotion recipes: the recipe for a run name and sizes, or none.
  std::function<std::optional<Json>(const std::string& name, std::optional<Dims> dims)> recipe_for_file;
  // Whether the recipe has height-scan settings; throws RecipeFieldError when it is malformed.
  std::function<bool(const Json& recipe)> has_scan_settings;
  // The recipe module's refusal of a recipe, or none when the engine can run it.
  std::function<std::optional<std::string>(const Json& recipe)> validate;
  // The recipe's (observation size, action count), or the text of why they can't be computed.
  std::function<std::variant<Dims, std::string>(const Json& recipe)> sizes;
  // Manipulation recipes: whether one matches the run name (false on any error of the module).
  std::function<bool(const std::string& name)> manip_knows;
  // The manipulation verdict map for a checkpoint and its sizes.
  std::function<Json(const std::string& path, long long n_in, long long n_out)> manip_identify;
};

// A recipe whose fields the recipe module can't read (its attribute, key, type or value errors).
class RecipeFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The identification record of the file `arg` names ("path", "pt" or "onnx"; "yaml" beside it).
Json identify(const Json& arg, const LoadOptions& options, const RecipeHooks& hooks);

// For a Direct-workflow run name, the manager-based twin the manipulation recipes support.
std::optional<Json> supported_twin(const std::string& stem, const RecipeHooks& hooks);

// str.title() of a text.
std::string title_case(const std::string& text);

}  // namespace yarvel::engine::pt
