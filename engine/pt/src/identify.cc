/*
 * Describes a policy file and says whether the app can run it, without writing anything. The
 * identify function fills a record with defaults and guesses from the name, then replaces them
 * with what the file, a recipe or a preset shows. ONNX and YAML files take one road, names known
 * to the manipulation hook another, and the rest are loaded and have their sizes compared with a
 * recipe or, failing that, a preset. The roads end in done, which sets the verdict and derives
 * display labels. Many problems with a file thus become a reason in the record instead of an
 * exception.
 */
#include "pt/identify.h"

#include <filesystem>

#include "common/json_helpers.h"
#include "common/text.h"
#include "pt/actor.h"
#include "pt/constants.h"
#include "pt/errors.h"
#include "pt/onnx_summary.h"
#include "pt/regex.h"
#include "pt/robots.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"

namespace yarvel::engine::pt {

using common::truthy;

std::string title_case(const std::string& text) {
  std::string out = text;
  bool after_letter = false;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A letter is raised after a non-letter and lowered after a letter: "my robot2b" gives "My
    // Robot2B", and "ANYmal" gives "Anymal".
    if (letter) c = static_cast<char>(after_letter ? std::tolower(c) : std::toupper(c));
    after_letter = letter;
  }
  return out;
}

namespace {

Json get(const Json& obj, const char* key) { return common::get_or(obj, key, Json()); }

std::optional<std::string> text_of_json(const Json& v) {
  // Null stays apart from text here, so a missing backend isn't looked up under the text form of
  // null.
  if (v.is_null()) return std::nullopt;
  return python_str(v);
}

// Closes a record. It reads the backend and robot fields to derive their labels, so it must run
// after they are final; a later change would leave the labels stale.
Json& done(Json& out, bool supported, const std::string& reason = "") {
  out["supported"] = supported;
  out["reason"] = reason;
  const auto fam = family(text_of_json(out["backend"]));
  // The raw backend is the label until its family is found in the table, so an unknown backend is
  // still shown.
  out["backend_label"] = out["backend"];
  for (const auto& [key, label] : backend_labels())
    if (fam && key == *fam) out["backend_label"] = label;
  if (truthy(out["robot_id"]) && !truthy(out["robot_name"])) {
    const std::string id = python_str(out["robot_id"]);
    std::string name;
    for (const auto& [key, display] : robot_names())
      if (key == id) name = display;
    // An id without a display name is turned into one: "my_robot" becomes "My Robot".
    if (name.empty()) {
      name = id;
      for (char& c : name)
        if (c == '_') c = ' ';
      name = title_case(name);
    }
    out["robot_name"] = name;
  }
  return out;
}

// Judges a policy from its deployment YAML. When a YAML is found the model itself isn't opened, so
// sizes and joints are those the YAML states.
Json identify_rirura(const Json& arg, Json& out) {
  const std::string path =
      truthy(get(arg, "path")) ? python_str(arg["path"]) : python_str(get(arg, "onnx"));
  const std::string low_path = common::ascii_lower(path);
  std::optional<std::string> y;
  // A YAML named in the request wins; otherwise the file itself serves if it is one.
  if (truthy(get(arg, "yaml")))
    y = python_str(arg["yaml"]);
  else if (low_path.ends_with(".yaml") || low_path.ends_with(".yml"))
    y = path;
  out["kind"] = "rirura_yaml";
  if (!y || !std::filesystem::is_regular_file(*y)) {
    if (low_path.ends_with(".onnx")) {
      Json info;
      try {
        // Without a YAML the answer is no in any case, but the model is still read so that the
        // record and the message can give its joints and sizes.
        info = onnx_info(path);
      } catch (const FileSystemError& e) {
        return done(out, false, e.what());
      } catch (const std::invalid_argument& e) {
        return done(out, false, e.what());
      }
      out["joint_names"] = info.at("joint_names");
      out["obs_size"] = info.at("obs_size");
      out["action_dim"] = info.at("action_dim");
      return done(out, false, missing_yaml_message(base_name(path), info));
    }
    return done(
        out, false,
        "A .onnx checkpoint needs the .yaml it was trained with (Rirura rl_policies format).");
  }
  Json cfg = yaml_safe_load(read_text_file(*y));
  // An empty document counts as an empty map, while a list or a plain value with content is an
  // error.
  if (!truthy(cfg)) cfg = Json::object();
  if (!cfg.is_object()) throw WrongType("the deployment YAML's top level isn't a map");
  // A recipe entry that isn't a map is treated as absent.
  const Json rec = get(cfg, "recipe").is_object() ? cfg["recipe"] : Json(nullptr);
  const std::string names = base_name(path) + " " + base_name(*y);
  if (truthy(rec)) {
    const Json task = get(rec, "task"), backend = get(rec, "backend");
    const auto robot =
        robot_id(truthy(get(rec, "robot")) ? std::optional<std::string>(python_str(rec["robot"]))
                                           : std::nullopt);
    // The recipe block replaces the task and backend guessed from the file name, even where it
    // holds null.
    out["task"] = task;
    out["backend"] = backend;
    out["robot_id"] = robot ? Json(*robot) : Json(nullptr);
  } else {
    out["task"] = nullptr;
    // With no recipe block the backend is read from the two file names: "physx" in either one
    // decides it, and anything else gets the other backend.
    out["backend"] = common::ascii_lower(names).find("physx") != std::string::npos ? "physx" : "riruramjrezo";
    const auto robot = robot_id(preset_for({base_name(path), base_name(*y)}));
    out["robot_id"] = robot ? Json(*robot) : Json(nullptr);
  }
  // The physx joint order is used only if the backend belongs to that family and the YAML has the
  // list; otherwise the mjrz order is used.
  const std::string conv =
      family(text_of_json(out["backend"])) == "physx" && truthy(get(cfg, "physx_joint_names"))
          ? "physx"
          : "mjrz";
  Json joints = Json::array();
  if (truthy(get(cfg, (conv + "_joint_names").c_str())))
    joints = cfg[conv + "_joint_names"];
  else if (truthy(get(cfg, "mjrz_joint_names")))
    joints = cfg["mjrz_joint_names"];
  out["joint_names"] = joints;
  // A stated num_dofs wins over the length of the joint list. If both give zero, the count is
  // reported as null, meaning unknown.
  const long long actions = truthy(get(cfg, "num_dofs")) ? int_of(cfg["num_dofs"])
                                                         : static_cast<long long>(joints.size());
  out["action_dim"] = actions == 0 ? Json(nullptr) : Json(actions);
  out["obs_size"] = get(cfg, "num_observations");
  out["height_scan"] =
      truthy(get(cfg, "height_scan")) || (truthy(rec) && truthy(get(rec, "height_scan")));
  // A height scan can only raise the terrain to rough; without one the guess from the name stays.
  if (out["height_scan"].get<bool>()) out["terrain"] = "rough";
  return done(out, true);
}

std::optional<Json> identify_manip(const std::string& path, const std::string& base,
                                   const std::string& stem, Json& out, const LoadOptions& options,
                                   const RecipeHooks& hooks) {
  // The hooks are tested before they are called, and nullopt lets identify go on with its other
  // checks. Once the name is known here, this function gives the final answer.
  if (!hooks.manip_knows || !hooks.manip_identify || !hooks.manip_knows(stem)) return std::nullopt;
  std::vector<Layer> layers;
  try {
    layers = actor_layers(load(path, options).root, base);
  } catch (const PtError& e) {
    return done(out, false, e.what());
  }
  const long long n_in = layers.front().weight.shape.at(1),
                  n_out = layers.back().weight.shape.at(0);
  const Json info = hooks.manip_identify(path, n_in, n_out);
  for (const auto& [k, v] : info.items())
    if (k != "supported" && k != "reason") out[k] = v;
  // Set after the copy, so the sizes measured from the weights win over any the hook returned.
  out["obs_size"] = n_in;
  out["action_dim"] = n_out;
  return done(out, truthy(info.at("supported")), python_str(info.at("reason")));
}

}  // namespace

// Looks for the same task without the "-Direct" part, so that an unsupported file can be answered
// with the name of a supported one.
std::optional<Json> supported_twin(const std::string& stem, const RecipeHooks& hooks) {
  // "^(?P<task>.+?)-Direct(?P<rest>_.+)?$": the shortest task part before a "-Direct" that ends the
  // name or is followed by an underscore and at least one character.
  for (std::size_t at = stem.find("-Direct", 1); at != std::string::npos;
       at = stem.find("-Direct", at + 1)) {
    // Seven is the length of "-Direct". "Reach-Direct_physx" leaves "_physx" and leads to the
    // candidate "Reach_physx", while "Reach-Directed" leaves "ed" and is passed over.
    const std::string rest = stem.substr(at + 7);
    if (!rest.empty() &&
        !(rest.size() >= 2 && rest[0] == '_' && rest.find('\n') == std::string::npos))
      continue;
    const std::string task = stem.substr(0, at);
    const std::string candidate = task + rest;
    try {
      // The first valid split settles the matter: if its candidate is unknown, later ones aren't
      // tried.
      if (!hooks.manip_knows || !hooks.manip_knows(candidate)) return std::nullopt;
    } catch (const std::exception&) {
      // The twin is only a suggestion in a message, so a failing hook means no suggestion and
      // doesn't stop the identification.
      return std::nullopt;
    }
    Json twin = Json::object();
    twin["task"] = task;
    twin["file"] = candidate + ".pt";
    twin["why"] = "Direct-workflow variant";
    return twin;
  }
  return std::nullopt;
}

Json identify(const Json& request, const LoadOptions& options, const RecipeHooks& hooks) {
  Json arg = request;
  // A bare string is taken as the path.
  if (arg.is_string()) arg = Json::object({{"path", request}});
  Json path_value = nullptr;
  for (const char* key : {"path", "pt", "onnx"})
    if (truthy(get(arg, key))) {
      path_value = arg[key];
      break;
    }
  // Reached when none of the three keys holds a usable value. An "onnx" that is empty but not null
  // still counts as given; otherwise the request is an error.
  if (path_value.is_null()) path_value = get(arg, "onnx");
  if (path_value.is_null()) throw WrongType("identify needs the file's \"path\"");
  const std::string path = python_str(path_value);
  const std::string base = base_name(path);
  const std::string stem = file_stem(base);
  // What the stem leaves over is the extension with its dot: "walk.PT" gives ".PT", and a name
  // without one gives an empty string.
  const std::string ext = base.substr(stem.size());
  const Json nm = parse_name(stem);
  const std::string low = common::ascii_lower(stem);

  // The keys are set up front, so an early return still gives a record with the full set of
  // fields.
  Json out = Json::object();
  out["file"] = base;
  out["path"] = path_value;
  out["task"] = nm["task"];
  out["backend"] = nm["backend"];
  out["backend_label"] = nullptr;
  out["recipe"] = nullptr;
  out["robot_id"] = nullptr;
  out["robot_name"] = nullptr;
  out["joint_names"] = Json::array();
  out["obs_size"] = nullptr;
  out["action_dim"] = nullptr;
  out["terrain"] = low.find("rough") != std::string::npos ? "rough" : "flat";
  out["height_scan"] = false;
  out["supported"] = false;
  out["reason"] = "";
  out["kind"] = "isaaclab";

  const std::string low_ext = common::ascii_lower(ext);
  if (low_ext == ".onnx" || low_ext == ".yaml" || low_ext == ".yml")
    return identify_rirura(arg, out);
  // Decided by name before any loading, so the reader gets this explanation and not an error about
  // the network's shape.
  if (low.find("feature_extractor") != std::string::npos)
    return done(out, false,
                "This is the camera feature extractor (a CNN) of a vision policy. The app runs "
                "proprioceptive locomotion checkpoints only.");
  if (auto manip = identify_manip(path, base, stem, out, options, hooks)) return *manip;

  std::optional<Dims> dims;
  std::optional<Json> release;
  std::optional<std::string> read_error;
  // Adapts the hook to the signature release_recipe expects. The request argument is ignored, and
  // a missing hook acts as if no recipe existed.
  const RecipeLookup lookup = [&](const Json&, const std::string& name,
                                  std::optional<Dims> d) -> std::optional<Json> {
    return hooks.recipe_for_file ? hooks.recipe_for_file(name, d) : std::nullopt;
  };
  try {
    const Checkpoint checkpoint = load(path, options);
    const auto layers = actor_layers(checkpoint.root, base);
    dims = Dims{layers.front().weight.shape.at(1), layers.back().weight.shape.at(0)};
    release = release_recipe(checkpoint, *dims, lookup);
  } catch (const PtError& e) {
    // The error is kept for later instead of returned, because a recipe found by name can still
    // fill in the task, robot and joints.
    read_error = e.what();
  }
  // A verified release's recipe wins over the file name. If loading failed, dims is empty and the
  // lookup goes by name alone.
  std::optional<Json> recipe =
      release && truthy(*release) ? release : lookup(Json::object(), stem, dims);

  if (recipe) {
    const Json& r = *recipe;
    out["task"] = r.at("task");
    const std::string recipe_file =
        base_name(truthy(get(r, "_path")) ? python_str(r["_path"]) : "");
    out["recipe"] = recipe_file.empty() ? Json(nullptr) : Json(recipe_file);
    // A backend read from the file name is kept, unless the recipe comes from a verified release,
    // where the name has no say.
    if (release || !truthy(out["backend"])) out["backend"] = get(r, "backend");
    const auto robot =
        robot_id(truthy(get(r, "robot")) ? std::optional<std::string>(python_str(r["robot"]))
                                         : std::nullopt);
    out["robot_id"] = robot ? Json(*robot) : Json(nullptr);
    out["joint_names"] = r.at("joint_order");
    try {
      out["height_scan"] = hooks.has_scan_settings ? hooks.has_scan_settings(r) : false;
    } catch (const RecipeFieldError&) {
      // If the scan settings can't be read, the recipe's plain flag is used, so the record can
      // still be completed.
      out["height_scan"] = truthy(get(r, "height_scan"));
    }
    if (common::ascii_lower(python_str(out["task"])).find("rough") != std::string::npos ||
        out["height_scan"].get<bool>())
      out["terrain"] = "rough";
    // A problem in the recipe is reported ahead of a read error, since this return comes first.
    if (hooks.validate)
      if (auto problem = hooks.validate(r))
        return done(out, false,
                    needs_more_message(stem, python_str(r["task"]) + ": " + *problem + "."));
  }
  // Placed before the read error so that a vision policy is explained as such even when its
  // network couldn't be loaded. With a recipe the word in the name doesn't matter.
  if (!recipe && low.find("camera") != std::string::npos)
    return done(
        out, false,
        "This is a camera (vision) checkpoint: it needs rendered camera images, which Yarvel "
        "doesn't simulate yet.\n" +
            python_str(out["task"]) +
            " observes images; the app runs proprioceptive checkpoints only.");
  if (read_error) {
    // The case is recognised by the wording of the error, so this phrase has to match the text
    // used where the error is thrown.
    if (!recipe && read_error->find(" isn't a plain MLP") != std::string::npos) {
      if (task_kind(stem) != kNonWalking)
        return done(out, false, not_walking_message(stem, *read_error));
      return done(out, false,
                  "This checkpoint's network isn't a plain MLP policy, so the app can't run it.\n" +
                      *read_error);
    }
    return done(out, false, *read_error);
  }
  // dims is set here: the try block either assigned it or recorded an error, and a recorded error
  // has already returned.
  const auto [n_in, n_out] = *dims;
  out["obs_size"] = n_in;
  out["action_dim"] = n_out;

  if (recipe) {
    const std::string task = python_str((*recipe)["task"]);
    // A missing hook is turned into an error text, so it gives an unsupported verdict like any
    // other recipe that can't run.
    const auto sizes = hooks.sizes
                           ? hooks.sizes(*recipe)
                           : std::variant<Dims, std::string>(std::string("no recipe module"));
    if (std::holds_alternative<std::string>(sizes))
      return done(out, false,
                  "The " + task + " recipe can't run in the app: " + std::get<std::string>(sizes));
    const auto [want_in, want_out] = std::get<Dims>(sizes);
    if (n_in != want_in || n_out != want_out)
      return done(out, false,
                  base + " observes " + std::to_string(n_in) + " values and drives " +
                      std::to_string(n_out) + " joints; " + task + " gives " +
                      std::to_string(want_in) + " and " + std::to_string(want_out) +
                      " (another observation setup).");
    return done(out, true);
  }

  if (const auto preset = preset_for({stem})) {
    out["kind"] = "preset";
    const auto id = robot_id(*preset);
    out["robot_id"] = id ? Json(*id) : Json(nullptr);
    const Json& record = presets().at(*preset);
    // The preset stores its joints in two orders, and the backend's family picks the one to
    // report.
    const Json joints =
        family(text_of_json(out["backend"])) == "physx" ? record.at("bfs") : record.at("dfs");
    out["joint_names"] = joints;
    if (n_out != static_cast<long long>(joints.size())) {
      std::string display;
      for (const auto& [key, name] : robot_names())
        if (id && key == *id) display = name;
      if (display.empty()) throw KeyMissing(id.value_or(""));
      return done(out, false,
                  base + " drives " + std::to_string(n_out) + " joints; " + display + " has " +
                      std::to_string(joints.size()) + ".");
    }
    bool ok;
    // A preset with its own observation list must match that size exactly. The others follow the
    // walking layout: 12 joints need 48 values, or 48 plus HEIGHT_SCAN_RAYS with a height scan.
    if (record.contains("observations") && !record["observations"].empty()) {
      ok = n_in == recipe_obs_size(*preset);
    } else {
      const long long extra = n_in - (12 + 3 * n_out);
      ok = extra == 0 || extra == HEIGHT_SCAN_RAYS;
      out["height_scan"] = extra == HEIGHT_SCAN_RAYS;
      // The measured input replaces the terrain guessed from the name, so a file called "rough"
      // that has no scan is reported as flat.
      out["terrain"] = extra == HEIGHT_SCAN_RAYS ? "rough" : "flat";
    }
    if (ok) return done(out, true);
    return done(out, false,
                base + " observes " + std::to_string(n_in) +
                    " values: not the walking layout for " + std::to_string(n_out) + " joints.");
  }

  // No recipe and no preset matched, so what remains is to choose the reason: a walking word in
  // the name first, then a supported twin, then the general message.
  out["kind"] = "unsupported";
  const std::string task = python_str(out["task"]);
  const std::string details = task + " observes " + std::to_string(n_in) + " values and drives " +
                              std::to_string(n_out) + " joints.";
  if (regex_search("velocity|walk|locomotion", low))
    return done(out, false,
                task + " is a walking task the app has no Isaac Lab recipe for.\n" + details);
  if (const auto twin = supported_twin(stem, hooks))
    return done(out, false,
                "This is the " + python_str((*twin)["why"]) + " of " + python_str((*twin)["task"]) +
                    ". Yarvel runs the same task as " + python_str((*twin)["file"]) +
                    " \u2014 import that file instead.\n" + details);
  return done(out, false, not_walking_message(stem, details));
}

}  // namespace yarvel::engine::pt
