// Converting a training checkpoint into its deployment pair, an ONNX graph of the actor and a
// deployment YAML, and converting every checkpoint of a folder tree in place. Task recipes are
// found through a lookup the caller provides (the recipe module lives outside this library).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "pt/actor.h"
#include "pt/checkpoint.h"
#include "pt/tables.h"

namespace yarvel::engine::pt {

using Dims = std::pair<long long, long long>;  // (inputs, outputs) of the actor
// The recipe a request names or the recipe folders hold for a name, or none.
using RecipeLookup = std::function<std::optional<Json>(const Json& arg, const std::string& name,
                                                       std::optional<Dims> dims)>;

// A recipe whose fields the recipe module can't read (its attribute, key, type or value errors).
class RecipeFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecipeHooks {
  // The deployment settings of a recipe (recipe_cfg), or the recipe module's refusal text.
  std::function<std::variant<Json, std::string>(const Json& recipe)> recipe_cfg;
  // The number of joints the recipe's actions drive.
  std::function<long long(const Json& recipe)> action_dim;
  // The recipe module's observation layout name.
  std::string layout = "isaaclab_terms";
  // Locomotion recipes: the recipe for a run name and sizes, or none.
  std::function<std::optional<Json>(const std::string& name, std::optional<Dims> dims)>
      recipe_for_file;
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

// A conversion road this build doesn't have (RuntimeError).
class NotBuilt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The recipe of a verified release (PtError when the recipe folders lack it); none otherwise.
std::optional<Json> release_recipe(const Checkpoint& ckpt, Dims dims, const RecipeLookup& lookup);

// Converts the checkpoint `arg["pt"]` into `arg["out_dir"]`. PtError for every refusal, before
// anything is written; KeyMissing for a request without "pt" or "out_dir".
Json convert(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup,
             const RecipeHooks& hooks);
// Converts every .pt/.pth file under `arg["folder"]` beside itself and deletes it.
Json convert_dir(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup,
                 const RecipeHooks& hooks);

// The recipe road: the deployment pair from a task recipe, checked against the network first.
Json convert_recipe(const Json& arg, const Json& recipe, const std::vector<Layer>& layers,
                    const std::string& act, long long n_in, long long n_out,
                    const std::string& base, const std::string& stem, const RecipeHooks& hooks);

// The file name without its last extension (leading dots never start one).
std::string file_stem(const std::string& base);

}  // namespace yarvel::engine::pt
