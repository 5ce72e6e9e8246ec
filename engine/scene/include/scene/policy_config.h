// A policy's configuration file read into one record, the joint-ordering convention its network
// was trained with, and the two per-joint helpers the policy layout uses.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

// What the configuration loader asks of the locomotion policy recipes: the deployment settings of
// a recipe and the recipe of an Isaac Lab environment file's text.
struct RecipeServices {
  std::function<Json(const Json& recipe)> recipe_cfg;
  std::function<Json(const std::string& env_yaml)> training_env_recipe;
};
// The recipes are not part of this engine build: both refuse, so a recipe policy is held.
RecipeServices engine_recipe_services();

// The normalised configuration of the file at `path` (".json" in any case is JSON, else YAML).
Json _load_config(const std::string& path,
                  const RecipeServices& recipes = engine_recipe_services());

// "mjrz" or "physx"; `onnx` is the network path or null, `convention` "" counts as "auto".
std::string policy_convention(const Json& cfg, const Json& onnx,
                              const std::string& convention = "auto");

// The text after the last "/".
std::string _short(const Json& n);

// One value per joint: a number for every joint, or a list of exactly `n` (nulls kept).
std::vector<std::optional<double>> _per_joint(const Json& v, size_t n, const std::string& what);

}  // namespace yarvel::engine::scene
