// Scene tree walk, asset references and the referenced "assets/" paths.
#include <filesystem>

#include "common/python_json.h"
#include "common/text.h"
#include "project/errors.h"
#include "project/project.h"

namespace fs = std::filesystem;

namespace yarvel::engine::project {

// Keys whose string values are taken as file paths: referenced_paths collects from them, and
// require_asset refuses a non-empty value under them that lacks the "assets/" prefix.
const std::set<std::string> PATH_KEYS = {
    "usd",    "assetUSD",   "mjcf",     "urdf",     "config",          "onnx",
    "policy_yaml", "policy_onnx", "recipe", "checkpoint", "imported", "imported_folder",
    "file",   "mesh_path",  "source_usd", "folder"};
// Values under these keys are JSON documents stored as text, which walk parses and descends into.
const std::set<std::string> JSON_KEYS = {"projectDefinition", "projectSceneDefinition"};
const std::set<std::string> FORBIDDEN_KEYS = {"class_type", "python_module", "module_path",
                                              "entry_point", "pickle", "callback", "callbacks",
                                              "exec", "eval", "__reduce__"};
const std::set<std::string> IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".webp", ".bmp",
                                              ".tga", ".exr", ".hdr", ".ktx"};
const std::set<std::string> ASSET_SUFFIXES = {
    ".usd", ".usda", ".usdc", ".urdf", ".xml", ".mjcf", ".dae", ".obj", ".stl", ".ply", ".mtl",
    ".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tga", ".exr", ".hdr", ".ktx", ".bin", ".data",
    ".npy", ".npz", ".json", ".onnx", ".yaml", ".yml", ".txt", ".md", ".license"};

// Rebuilds the tree depth first, calling the transform on each value that is neither an object, an
// array nor embedded JSON text. A forbidden key at any depth ends the walk with a ProjectError.
Json walk(const Json& value, const Transform& transform, const std::optional<std::string>& key) {
  if (value.is_object()) {
    // Testing all keys of an object first means none of its children reach the transform when one
    // key is refused.
    for (auto it = value.begin(); it != value.end(); ++it)
      if (FORBIDDEN_KEYS.count(it.key()))
        throw ProjectError("Executable project configuration is not supported");
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = walk(*it, transform, it.key());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Items inherit the array's key, so in {"file": ["a", "b"]} both strings are seen under
    // "file".
    for (const auto& item : value) out.push_back(walk(item, transform, key));
    return out;
  }
  if (value.is_string() && key && JSON_KEYS.count(*key)) {
    // The embedded document goes through the same walk, so forbidden keys and paths inside it are
    // treated like those outside. Malformed text makes the parse throw.
    const Json document = Json::parse(value.get<std::string>());
    return common::python_dumps(walk(document, transform), {.sort_keys = false, .ensure_ascii = true,
                                                            .allow_nan = false});
  }
  return transform(value, key);
}

namespace {

// Follows symbolic links in the part of the path that exists, so a link leading out of the project
// shows its real target. If that fails, dots are folded by text alone.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path).lexically_normal() : out;
}

// Compares whole components, so "/p/ab" is not within "/p/a" as a plain prefix test would say.
bool within(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

void asset_reference(const std::string& root, const std::string& file, const std::string& reference,
                     bool optional_texture, std::set<std::string>* warnings, bool require_exists) {
  if (reference.empty()) return;
  if (reference.find("${") != std::string::npos || reference.find('`') != std::string::npos)
    throw ProjectError("Dynamic asset path expressions are not supported");
  const std::string name = fs::path(file).filename().string();
  // Looks for a letter, then letters, digits, "+", "." or "-", up to a colon. "C:/a.png" counts as
  // a scheme, while "tex/a:b.png" doesn't because the scan stops at the slash.
  bool scheme = std::isalpha(static_cast<unsigned char>(reference[0])) && reference[0] > 0;
  std::size_t i = 1;
  while (scheme && i < reference.size() &&
         (std::isalnum(static_cast<unsigned char>(reference[i])) || reference[i] == '+' ||
          reference[i] == '.' || reference[i] == '-'))
    ++i;
  scheme = scheme && i < reference.size() && reference[i] == ':';
  if (reference[0] == '/' || reference[0] == '\\' || scheme ||
      reference.find('\\') != std::string::npos)
    throw ProjectError("An asset references an external path: " + name);
  // References are relative to the folder of the referring file, so "../tex/a.png" is accepted as
  // long as it stays under the root.
  const fs::path target = resolved(fs::path(file).parent_path() / reference);
  if (!within(target, resolved(root)))
    throw ProjectError("An asset reference escapes this project: " + name);
  std::error_code error;
  // The containment test above applies even when existence isn't required. An error while checking
  // existence counts as a missing file.
  if (!require_exists || fs::exists(target, error)) return;
  const std::string suffix = common::ascii_lower(target.extension().string());
  // Only a missing image or .mdl file can be excused, and only if the caller marked it optional;
  // the warning is dropped when no set is given.
  if (optional_texture && (IMAGE_SUFFIXES.count(suffix) || suffix == ".mdl")) {
    if (warnings)
      warnings->insert("Missing optional rendering dependency; existing material fallback retained: " +
                       reference);
    return;
  }
  throw ProjectError("An asset dependency is missing: " + reference);
}

// Uses walk purely to visit values and discards the rebuilt tree. Paths inside embedded JSON are
// found too, and the set removes duplicates across scenes.
std::set<std::string> referenced_paths(const std::vector<Json>& scenes) {
  std::set<std::string> found;
  for (const auto& scene : scenes)
    walk(scene, [&](const Json& value, const std::optional<std::string>& key) {
      if (key && PATH_KEYS.count(*key) && value.is_string() &&
          value.get<std::string>().rfind("assets/", 0) == 0)
        found.insert(value.get<std::string>());
      return value;
    });
  return found;
}

// Returns the value unchanged or throws, in the form of a walk transform once the root is bound.
Json require_asset(const std::string& root, const Json& value, const std::optional<std::string>& key) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.rfind("assets/", 0) == 0) {
    // Runs before the disk lookup so that "assets/../x" is refused without being looked up.
    safe_path(text);
    std::error_code error;
    if (!fs::exists(fs::path(root) / text, error))
      throw ProjectError("Missing packaged dependency: " + text);
    return value;
  }
  // A leading slash is refused under any key, but other text only under a path key: "meshes/a.obj"
  // fails under "file" and passes under "name".
  if ((!text.empty() && text[0] == '/') || (key && PATH_KEYS.count(*key) && !text.empty()))
    throw ProjectError("Project scene references an external path");
  return value;
}

}  // namespace yarvel::engine::project
