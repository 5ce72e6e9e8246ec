/*
 * Reads a policy checkpoint's config and brings the shapes it may have (a flat mapping, an ordered
 * recipe, an Isaac Lab environment file) to one JSON object, then settles which joint naming
 * convention applies. _load_config parses the text, wraps a bare recipe under "recipe" and lets
 * the recipe services derive the flat joint lists, which policy_convention may then consult. Parse
 * failures caught here leave as the scene's InvalidValue, the type _bind_policy catches to run a
 * robot without its policy. _short and _per_joint are the name and value readers that
 * policy_layout builds on.
 */
#include "scene/policy_config.h"

#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "pt/constants.h"
#include "pt/errors.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"
#include "scene/errors.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

namespace {

// The file's text; a file that isn't UTF-8 is bad input (a missing one is the reader's error).
std::string utf8_text(const std::string& path) {
  try {
    return pt::read_text_file(path);
  } catch (const pt::InvalidValue& e) {
    throw InvalidValue(e.what());
  }
}

bool has_isaac_keys(const Json& cfg) {
  return cfg.contains("scene") && cfg.contains("observations") && cfg.contains("actions");
}

// An Isaac Lab environment file carries application tags the safe loader refuses; its top-level
// keys are enough to recognise it, its content is read again from the text.
Json parse_yaml(const std::string& source) {
  try {
    return pt::yaml_safe_load(source);
  } catch (const pt::YamlConstructorError&) {
    // The values stay null because the tags keep them from being read here; the Isaac Lab branch
    // of _load_config tests only which keys exist, then hands on the raw text.
    Json keys = Json::object();
    for (const std::string& k : pt::yaml_top_level_keys(source)) keys[k] = nullptr;
    if (!has_isaac_keys(keys))
      throw InvalidValue("The checkpoint config uses unsupported YAML tags.");
    return keys;
  }
}

Json parse(const std::string& source, bool json) {
  if (!json) return parse_yaml(source);
  try {
    return Json::parse(source);
  } catch (const Json::parse_error& e) {
    throw InvalidValue(e.what());
  }
}

// True once one gain group's armature lies under the solver's minimum. A missing or null armature,
// or a group that is no object, counts as 0.0; gains that are no object or hold no group give
// false.
bool below_featherstone_minimum(const Json& gains) {
  if (!gains.is_object()) return false;
  for (const Json& group : gains) {
    const Json arm = group.is_object() ? group.value("armature", Json()) : Json();
    const double a = arm.is_null() ? 0.0 : number(arm, "armature");
    if (a < pt::FEATHERSTONE_MIN_ARMATURE) return true;
  }
  return false;
}

// The recipe's default pose as a record of joint name to position.
Json default_pose_record(const Json& names, const Json& pos) {
  Json out = Json::object();
  // Three names with two positions give two entries; the unmatched tail is dropped without an
  // error.
  const size_t n = std::min(names.size(), pos.size());
  for (size_t i = 0; i < n; ++i) out[text_of(names[i])] = pos[i];
  return out;
}

// Replaces the file's recipe with the derived one, then lays the file's other keys over the
// derived keys, so solver_hint survives and a file's own value wins. obs is held back to let the
// derived one stand.
Json normalised_recipe(const Json& cfg, const RecipeServices& recipes) {
  const Json c = recipes.recipe_cfg(cfg["recipe"]);
  Json recipe = required(c, "recipe");
  recipe["default_joint_pos"] =
      default_pose_record(required(c, "mjrz_joint_names"), required(c, "mjrz_joint_pos"));
  Json out = c;
  for (const auto& [k, v] : cfg.items())
    if (k != "obs" && k != "recipe") out[k] = v;
  out["recipe"] = recipe;
  return out;
}

}  // namespace

// Both services refuse with InvalidValue, so a config that needs one ends in an error and not in a
// half-read policy.
RecipeServices engine_recipe_services() {
  RecipeServices r;
  r.recipe_cfg = [](const Json&) -> Json {
    throw InvalidValue("policy recipes cannot be read in this engine build");
  };
  r.training_env_recipe = [](const std::string&) -> Json {
    throw InvalidValue("Isaac Lab environment files cannot be read in this engine build");
  };
  return r;
}

Json _load_config(const std::string& path, const RecipeServices& recipes) {
  const bool json = common::ascii_lower(path).ends_with(".json");
  const std::string source = utf8_text(path);
  Json cfg = parse(source, json);
  if (!cfg.is_object())
    throw InvalidValue(
        "The checkpoint config must contain an ordered deployment recipe or a Rirura policy "
        "mapping.");
  // A file with joint_order or recipe skips this branch even if it shows the Isaac Lab keys as
  // well.
  if (has_isaac_keys(cfg) && !cfg.contains("joint_order") && !cfg.contains("recipe")) {
    if (json) throw InvalidValue("Use the published Isaac Lab env.yaml alongside its ONNX.");
    const Json recipe = recipes.training_env_recipe(source);
    cfg = Json{{"recipe", recipe}};
    if (below_featherstone_minimum(recipe.value("gains", Json()))) cfg["solver_hint"] = "mujoco";
  } else if (cfg.contains("observations") && cfg.contains("joint_order")) {
    cfg = Json{{"recipe", cfg}};
  }
  if (cfg.contains("recipe") && cfg["recipe"].is_object()) return normalised_recipe(cfg, recipes);
  return cfg;
}

// The first rule that answers wins: an Isaac Lab recipe is mjrz even against an explicit request,
// then come the request, the ONNX file name, the joint lists in cfg, and mjrz as the fallback. cfg
// has to be an object.
std::string policy_convention(const Json& cfg, const Json& onnx, const std::string& convention) {
  const Json recipe = cfg.value("recipe", Json());
  if (recipe.is_object() && recipe.value("source", Json()) == "isaaclab_env") return "mjrz";
  if (convention == "mjrz" || convention == "physx") return convention;
  if (!convention.empty() && convention != "auto")
    throw InvalidValue("unknown policy convention " + common::python_text_repr(convention) +
                       " (mjrz, physx or auto)");
  const std::string file = onnx.is_string() ? onnx.get<std::string>() : std::string();
  // Walk_PhysX.onnx becomes walk_physx and matches the suffix; the underscore keeps a name like
  // myphysx from matching. Without an ONNX the name is empty and the joint lists decide.
  const std::string name = common::ascii_lower(std::filesystem::path(file).stem().string());
  if (name.starts_with("mjrz") || name.ends_with("_mjrz")) return "mjrz";
  if (name.starts_with("physx") || name.ends_with("_physx")) return "physx";
  if (cfg.contains("physx_joint_names") && !cfg.contains("mjrz_joint_names")) return "physx";
  return "mjrz";
}

// a/b/hip gives hip; a name without a slash comes back whole.
std::string _short(const Json& n) {
  const std::string s = text_of(n);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// A lone number is repeated n times, while a list must have exactly n entries. A null entry
// becomes an empty optional, so callers can tell "not set" from 0.0.
std::vector<std::optional<double>> _per_joint(const Json& v, size_t n, const std::string& what) {
  if (v.is_number() || v.is_boolean())
    return std::vector<std::optional<double>>(n, number(v, what.c_str()));
  if (!v.is_array()) throw WrongType(what + " must be a number or a list, not " + v.type_name());
  if (v.size() != n)
    throw Inconsistent(what + " has " + std::to_string(v.size()) + " values, expected " +
                       std::to_string(n));
  std::vector<std::optional<double>> out;
  for (const Json& x : v)
    out.push_back(x.is_null() ? std::nullopt : std::optional<double>(number(x, what.c_str())));
  return out;
}

}  // namespace yarvel::engine::scene
