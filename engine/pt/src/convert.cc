/*
 * Converts a checkpoint into an ONNX model and a deployment YAML written side by side. The weights
 * are loaded and measured first, then a recipe is sought: the one named by a verified release,
 * then one found by file name, then, if the request insists on a recipe, one found by its task
 * hints. With a recipe, the hooks supply joints and settings; without one, a robot preset or a
 * fallback YAML does, and the observation count must fit a known layout. Both roads check the
 * network's sizes before write_pair creates the files. A folder conversion repeats this for each
 * checkpoint and deletes the source once its pair is written.
 */
#include "pt/convert.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/json_helpers.h"
#include "common/text.h"
#include "pt/actor.h"
#include "pt/constants.h"
#include "pt/errors.h"
#include "pt/number_text.h"
#include "pt/onnx_writer.h"
#include "pt/regex.h"
#include "pt/settings.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"

namespace yarvel::engine::pt {

namespace fs = std::filesystem;
using common::truthy;

std::string file_stem(const std::string& base) {
  const auto dot = base.find_last_of('.');
  // Leading dots don't start an extension: "walk.v2.pt" gives "walk.v2", but ".pt" stays whole.
  if (dot == std::string::npos || base.find_first_not_of('.') >= dot) return base;
  return base.substr(0, dot);
}

namespace {

Json get(const Json& obj, const char* key) { return common::get_or(obj, key, Json()); }

std::optional<std::string> text_if_set(const Json& obj, const char* key) {
  const Json v = get(obj, key);
  // An absent key and a value that truthy rejects look the same to callers, which lets them chain
  // defaults.
  if (!truthy(v)) return std::nullopt;
  return python_str(v);
}

// Checks presence only, so a null value passes. The reference points into obj and is valid only as
// long as obj is.
const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyMissing(key);
  return *it;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed stream isn't bound to set errno, so a fixed code stands in for zero and the message
  // still names an error.
  if (!out) throw_file_error(errno ? errno : EACCES, path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw_file_error(errno ? errno : EIO, path.string());
}

// Writes the pair into `out_dir` (created with its parents) and starts the result with its paths.
Json write_pair(const std::string& out_dir, const std::string& onnx_name, const std::string& stem,
                const std::vector<Layer>& layers, const std::string& act, const std::string& text,
                const std::string& conv, long long n_in, long long n_out) {
  fs::create_directories(out_dir);
  const fs::path onnx_path = fs::path(out_dir) / onnx_name;
  const fs::path yaml_path = fs::path(out_dir) / (stem + ".yaml");
  write_file(onnx_path, onnx::onnx_bytes(layers, act));
  write_file(yaml_path, text);
  Json result = Json::object();
  result["onnx"] = onnx_path.string();
  result["yaml"] = yaml_path.string();
  result["convention"] = conv;
  result["inputs"] = n_in;
  result["outputs"] = n_out;
  return result;
}

}  // namespace

// Returns nullopt for an ordinary checkpoint, which tells the caller to search by file name. For a
// verified one a missing recipe is an error and not a reason to search further.
std::optional<Json> release_recipe(const Checkpoint& ckpt, Dims dims, const RecipeLookup& lookup) {
  if (!is_dict(ckpt.root) || !ckpt.root->verified) return std::nullopt;
  const Value name = ckpt.root->dict.get("deployment_recipe");
  if (!name) throw KeyMissing("deployment_recipe");
  // The recipe's name comes from the loaded tree and not from the path, so renaming the file
  // doesn't change the result.
  auto recipe = lookup(Json::object(), text_of(*name), dims);
  if (!recipe)
    throw PtError("The deployment recipe for this verified policy is missing from this build.");
  return recipe;
}

// Builds the pair from a recipe. The task's observation and action counts must equal the network's
// before anything else is used, because the joint list and gains written to the YAML describe that
// task.
Json convert_recipe(const Json& arg, const Json& recipe, const std::vector<Layer>& layers,
                    const std::string& act, long long n_in, long long n_out,
                    const std::string& base, const std::string& stem, const RecipeHooks& hooks) {
  // These two hooks are called below without another test; has_scan_settings is optional and is
  // tested where it's used.
  if (!hooks.recipe_cfg || !hooks.action_dim)
    throw NotBuilt(base + ": its recipe can't be used: the recipe module isn't part of this build");
  const std::string task = python_str(get(recipe, "task"));
  const auto settings = hooks.recipe_cfg(recipe);
  // A string in the variant is the reason the recipe can't be used; otherwise it holds the
  // settings.
  if (std::holds_alternative<std::string>(settings))
    throw PtError(base + ": recipe " + task + ": " + std::get<std::string>(settings));
  Json cfg = std::get<Json>(settings);
  const long long observations = int_of(cfg.at("num_observations"));
  if (observations != n_in)
    throw PtError(base + " observes " + std::to_string(n_in) + " values; its task " + task +
                  " gives " + std::to_string(observations) + " (another observation setup?)");
  if (hooks.action_dim(recipe) != n_out)
    throw PtError(base + " outputs " + std::to_string(n_out) + " actions; its task " + task +
                  " drives " + std::to_string(hooks.action_dim(recipe)) + " joints");

  std::optional<std::string> preset = text_if_set(arg, "preset");
  // The request's own preset wins, then one matched by file name, then one matched by the recipe's
  // robot.
  if (!preset) preset = preset_for({stem});
  if (!preset)
    preset =
        preset_for({truthy(get(recipe, "robot")) ? python_str(recipe["robot"]) : std::string()});
  const Json names = cfg.at("mjrz_joint_names");
  if (preset) {
    const Json& all = presets();
    bool same = all.contains(*preset);
    if (same) {
      // Sets ignore order, so a preset that lists the same joints in another order still counts.
      // That is enough because gains are looked up by joint name below. A different set, or a
      // preset name not in the table, drops the preset.
      std::set<std::string> a, b;
      for (const auto& j : all[*preset]["dfs"]) a.insert(python_str(j));
      for (const auto& j : names) b.insert(python_str(j));
      same = a == b;
    }
    if (!same) preset.reset();
  }
  // Preset gains fill in only where the task's settings bring no stiffness of their own.
  if (preset && !cfg.contains("mjrz_joint_stiffness")) {
    const Json& pr = presets().at(*preset);
    Json kp = Json::array(), kd = Json::array();
    // Walking names in the task's order puts each gain at the index of its joint, which the YAML's
    // parallel lists depend on.
    for (const auto& j : names) kp.push_back(match(pr.at("kp"), python_str(j)));
    for (const auto& j : names) kd.push_back(match(pr.at("kd"), python_str(j)));
    cfg["mjrz_joint_stiffness"] = kp;
    cfg["mjrz_joint_damping"] = kd;
    // The preset holds one number for the robot, repeated once per joint: 12 joints get a list of
    // 12 equal values.
    cfg["mjrz_joint_armature"] =
        Json(std::vector<double>(names.size(), float_of(pr.at("armature"))));
    // If effort is absent or null the key isn't set here, and the YAML loop below leaves out keys
    // that cfg lacks.
    if (pr.contains("effort") && !pr["effort"].is_null())
      cfg["mjrz_joint_effort"] = Json(std::vector<double>(names.size(), float_of(pr["effort"])));
  }
  // Runs after the preset block, which would otherwise overwrite an armature already put into cfg.
  trained_armature(cfg, recipe);
  if (!preset) validated_settings(cfg, text_if_set(arg, "fallback_yaml"));
  std::optional<std::pair<std::string, std::string>> hint;
  // The recipe's own hint wins over one worked out from the settings. The second half of the pair
  // says where the hint came from and becomes the comment above it in the YAML.
  if (truthy(get(recipe, "solver_hint")))
    hint = std::make_pair(python_str(recipe["solver_hint"]), "recipe " + task + ": solver_hint");
  else
    hint = solver_hint(cfg);
  Json public_recipe = Json::object();
  for (const auto& [k, v] : recipe.items())
    if (!k.starts_with("_")) public_recipe[k] = v;

  std::string text = "# " + base + " (Isaac Lab rsl_rl, task " + task + ") -> yarvel_pt (recipe)\n";
  text += "num_dofs: " + number_text(cfg.at("num_dofs")) + "\n";
  text += "num_observations: " + std::to_string(n_in) + "\n";
  text += "action_scale: " + number_text(cfg.at("action_scale")) + "\n";
  text += "mjrz_joint_names:\n";
  for (const auto& j : names) text += "  - \"" + python_str(j) + "\"\n";
  text += "mjrz_joint_pos: " + yaml_list(cfg.at("mjrz_joint_pos")) + "\n";
  for (const char* kind : {"stiffness", "damping", "armature", "effort"}) {
    const std::string key = std::string("mjrz_joint_") + kind;
    if (!cfg.contains(key)) continue;
    std::string line = key + ": [";
    bool first = true;
    for (const auto& v : cfg[key]) {
      // A null keeps its place in the list, as in "[20, null, 20]", so later values still line up
      // with their joints.
      line += (first ? "" : ", ") + (v.is_null() ? std::string("null") : percent_g(float_of(v)));
      first = false;
    }
    text += line + "]\n";
  }
  text += "obs: {layout: " + hooks.layout + ", size: " + std::to_string(n_in) + "}\n";
  if (hint) text += "# " + hint->second + "\nsolver_hint: " + hint->first + "\n";
  text += "recipe: " + json_dumps(public_recipe, true) + "\n";

  // Only the model gets the convention prefix: "walk.pt" gives "mjrz_walk.onnx" and "walk.yaml".
  Json result = write_pair(python_str(required(arg, "out_dir")), "mjrz_" + stem + ".onnx", stem,
                           layers, act, text, "mjrz", n_in, n_out);
  result["preset"] = preset ? Json(*preset) : Json(nullptr);
  result["activation"] = act;
  result["height_scan"] = hooks.has_scan_settings ? hooks.has_scan_settings(recipe) : false;
  result["recipe"] = get(recipe, "task");
  result["obs_layout"] = hooks.layout;
  return result;
}

Json convert(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup,
             const RecipeHooks& hooks) {
  // Both required keys are read before loading, so an incomplete request fails without opening the
  // checkpoint.
  const std::string pt = python_str(required(arg, "pt"));
  const std::string out_dir = python_str(required(arg, "out_dir"));
  const std::string base = base_name(pt);
  const std::string stem = file_stem(base);

  const Checkpoint ckpt = load(pt, options);
  const std::vector<Layer> layers = actor_layers(ckpt.root, base);
  // The activation comes from the request, else from a hint in the checkpoint, else it is elu.
  // Lower-casing comes last, so "ELU" from either source is accepted.
  std::string act = text_if_set(arg, "activation").value_or("");
  if (act.empty()) act = activation_hint(ckpt.root).value_or("");
  if (act.empty()) act = "elu";
  act = common::ascii_lower(act);
  if (!activation_op(act))
    throw PtError(base + ": activation " + common::python_text_repr(act) +
                  " isn't supported (elu, relu, tanh)");
  // A weight is stored as outputs by inputs. With a first layer of 128 x 48 and a last one of 12 x
  // 128, the policy observes 48 values and drives 12 joints.
  const long long n_in = layers.front().weight.shape.at(1);
  const long long n_out = layers.back().weight.shape.at(0);
  const Dims dims{n_in, n_out};

  auto recipe_road = [&](const Json& recipe) {
    return convert_recipe(arg, recipe, layers, act, n_in, n_out, base, stem, hooks);
  };
  std::optional<Json> found = release_recipe(ckpt, dims, lookup);
  // The file name is tried only when no release recipe was found. This lookup also gets the
  // request, which the release lookup doesn't.
  if (!found || !truthy(*found)) found = lookup(arg, stem, dims);
  if (found) return recipe_road(*found);
  // The caller asks for a recipe or nothing, so the preset road below is closed. Hints are tried
  // in the order given, and the first with a recipe is used.
  if (truthy(get(arg, "require_training_recipe"))) {
    if (arg.contains("training_task_hints")) {
      const Json& hints = arg["training_task_hints"];
      if (!hints.is_array()) throw WrongType("training_task_hints must be a list");
      for (const auto& hint : hints)
        if (auto r = lookup(arg, python_str(hint), dims)) return recipe_road(*r);
    }
    throw PtError(
        "The weights don\u2019t identify a supported training task. Import from the training "
        "release with a "
        "known task name, or use the ONNX and deployment YAML from that release.");
  }

  // A flat walking policy observes 12 values plus 3 per joint: 12 joints make 48, so an input of
  // 48 leaves 0 and one of 40 leaves -8. The type is signed so that a too small network shows up
  // as negative and is refused below.
  long long extra = n_in - (12 + 3 * n_out);
  const std::optional<std::string> robot = text_if_set(arg, "robot");
  std::optional<std::string> preset = text_if_set(arg, "preset");
  if (!preset) preset = preset_for({stem});
  if (!preset) preset = preset_for({robot});
  std::optional<Json> recipe = preset ? recipe_for(*preset, stem) : std::nullopt;
  // Reads through preset, so it may be called only while one is set.
  auto preset_joints = [&]() {
    return static_cast<long long>(presets().at(*preset).at("dfs").size());
  };
  if (recipe) {
    const long long pn = preset_joints();
    // A preset with a recipe has its own observation count, which replaces the 12 + 3 per joint
    // rule.
    const long long obs = recipe_obs_size(*preset);
    if (n_out != pn || n_in != obs)
      throw PtError(base + ": a " + *preset + " checkpoint observes " + std::to_string(obs) +
                    " values and drives " + std::to_string(pn) + " joints; this one observes " +
                    std::to_string(n_in) + " and drives " + std::to_string(n_out) +
                    ": it was trained for another robot or task");
    // The recipe's layout accounts for the whole input, so no height scan block is added later.
    extra = 0;
  } else if (extra != 0 && extra != HEIGHT_SCAN_RAYS) {
    const std::string what =
        extra == 160 ? "a rough-terrain policy with an unknown height scan"
                     : "not a velocity-locomotion policy (or one with extra observations)";
    const long long flat = 12 + 3 * n_out;
    const std::string details = base + " is " + what + ": it observes " + std::to_string(n_in) +
                                " values; a walking policy for " + std::to_string(n_out) +
                                " joints observes 12 + 3 x " + std::to_string(n_out) + " = " +
                                std::to_string(flat) + " (flat ground) or " +
                                std::to_string(flat + HEIGHT_SCAN_RAYS) + " (rough terrain, + a " +
                                std::to_string(HEIGHT_SCAN_RAYS) +
                                "-ray height scan). Only Isaac Lab velocity checkpoints "
                                "(Velocity-Flat-* / Velocity-Rough-*, and DarizEdad's) are "
                                "supported.";
    // A name without a walking word gets the message for other tasks wrapped around the details;
    // otherwise the details stand alone.
    if (!regex_search("velocity|walk|locomotion|rough|flat", common::ascii_lower(stem)))
      throw PtError(not_walking_message(stem, details));
    throw PtError(details);
  }

  const std::optional<std::string> fallback = text_if_set(arg, "fallback_yaml");
  // A preset for another joint count would give wrong joint lists. It is dropped if the request
  // brings a fallback YAML and is an error if not. A preset with a recipe can't get here, because
  // its count was compared above.
  if (preset && preset_joints() != n_out) {
    if (fallback) {
      preset.reset();
    } else {
      throw PtError("The checkpoint drives " + std::to_string(n_out) + " joints; " +
                    robot.value_or(*preset) + " has " + std::to_string(preset_joints()) +
                    ": it was trained for another robot");
    }
  }
  std::string text;
  // The preset goes first; the fallback is read only when no preset is left, and a path that isn't
  // a regular file counts as none.
  if (preset) {
    text = yaml_from_preset(presets().at(*preset), n_in, n_out, base);
  } else if (fallback && fs::is_regular_file(*fallback)) {
    text = yaml_from_fallback(*fallback, n_in, n_out, base);
  } else {
    throw PtError("The app doesn't know the joint order, pose and gains for " +
                  robot.value_or(stem) +
                  " (known: Go1, Go2, ANYmal, H1, DarizEdad). Export it with its .yaml instead.");
  }
  // By now extra is either 0 or HEIGHT_SCAN_RAYS, so any other value than 0 means a height scan.
  if (extra != 0) text += height_scan_yaml(stem, robot);
  if (recipe) text += recipe_yaml(*recipe);
  // The convention is both a field of the result and the prefix of the model's file name.
  const std::string conv = text_if_set(arg, "convention").value_or(convention_from_name(stem));

  Json result =
      write_pair(out_dir, conv + "_" + stem + ".onnx", stem, layers, act, text, conv, n_in, n_out);
  result["preset"] = preset ? Json(*preset) : Json(nullptr);
  result["activation"] = act;
  result["height_scan"] = extra != 0;
  result["obs_layout"] = recipe       ? "isaaclab_terms"
                         : extra != 0 ? "rirura_locomotion_heightscan"
                                      : "rirura_locomotion";
  return result;
}

// Converts the checkpoints of a folder tree in place, each pair landing next to its source. The
// first failure ends the walk with an exception; checkpoints converted before it are already gone,
// and their results aren't returned.
Json convert_dir(const Json& arg, const LoadOptions& options, const RecipeLookup& lookup,
                 const RecipeHooks& hooks) {
  const std::string folder = python_str(required(arg, "folder"));
  Json done = Json::array();
  std::vector<fs::path> pending = {folder};
  // Top-down: a folder's checkpoints before its subfolders, which keep the listing's order.
  while (!pending.empty()) {
    const fs::path dirpath = pending.front();
    pending.erase(pending.begin());
    std::error_code error;
    std::vector<fs::path> subfolders;
    std::vector<std::string> files;
    fs::directory_iterator it(dirpath, error), end;
    // A folder that can't be listed is passed over and the walk goes on.
    if (error) continue;
    for (; it != end; it.increment(error)) {
      if (error) break;
      const fs::directory_entry& entry = *it;
      std::error_code kind_error;
      if (entry.is_directory(kind_error)) {
        // Links to folders aren't followed, so a link back to a parent can't make the walk
        // endless.
        if (!entry.is_symlink(kind_error)) subfolders.push_back(entry.path());
      } else {
        files.push_back(entry.path().filename().string());
      }
    }
    // Directory iteration has no set order, so sorting makes the order of conversions and results
    // repeatable within a folder.
    std::sort(files.begin(), files.end());
    for (const auto& fn : files) {
      const std::string low = common::ascii_lower(fn);
      if (!std::any_of(PT_EXTS.begin(), PT_EXTS.end(),
                       [&](std::string_view ext) { return low.ends_with(ext); }))
        continue;
      if (fn.starts_with(".")) continue;
      const fs::path p = dirpath / fn;
      // Each file gets its own copy of the request, which shares the other options but not the
      // paths.
      Json request = arg;
      request["pt"] = p.string();
      request["out_dir"] = dirpath.string();
      Json r = convert(request, options, lookup, hooks);
      // Deletion comes after convert has returned, so a checkpoint whose conversion throws stays
      // on disk.
      fs::remove(p);
      done.push_back(std::move(r));
    }
    // Inserting at the front makes the walk depth-first: with folders a and b, where a holds x,
    // the order is a, a/x, b.
    pending.insert(pending.begin(), subfolders.begin(), subfolders.end());
  }
  Json out = Json::object();
  out["converted"] = done;
  return out;
}

}  // namespace yarvel::engine::pt
