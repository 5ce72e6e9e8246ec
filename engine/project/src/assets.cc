// Content checks of a project folder's assets.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/text.h"
#include "import/errors.h"
#include "import/xml_tree.h"
#include "project/errors.h"
#include "project/project.h"
#include "usd/layer.h"
#include "usd/prim.h"
#include "usd/stage.h"
#include "usd/utils.h"

namespace fs = std::filesystem;
namespace im = yarvel::engine::import;

namespace yarvel::engine::project {

namespace {

// The lower-cased last suffix; empty when the name has no dot or only a leading or final one.
std::string suffix_of(const std::string& name) {
  // The dot is kept and only the last one counts, so "Arm.tar.USD" gives ".usd". Names such as
  // ".hidden", "LICENSE" and "model." all give the empty string.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return common::ascii_lower(name.substr(dot));
}

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes as stored, and the whole file is held in memory at once.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// POSIX shell words with comments, as shlex.split(line, comments=True) gives them.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tracks whether a word has begun, separately from whether it holds text, so a quoted empty
  // string still counts as a word. Quoted and bare pieces that touch join up: ab'c d'e becomes the
  // single word "abc de".
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string::npos) throw ProjectError("No closing quotation");
      word += line.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      // j runs ahead to the closing quote while i stays on the opening one. Reaching the end of
      // the line without a closing quote throws, otherwise i jumps to that quote and the loop
      // steps past it.
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            (line[j + 1] == '"' || line[j + 1] == '\\' || line[j + 1] == '$' || line[j + 1] == '`'))
          ++j;
        word += line[j];
      }
      if (j >= line.size()) throw ProjectError("No closing quotation");
      in_word = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) throw ProjectError("No escaped character");
      word += line[++i];
      in_word = true;
    } else if (c == '#' && !in_word) {
      break;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // A word that runs to the end of the line has no space after it to trigger the push in the loop.
  if (in_word) words.push_back(word);
  return words;
}

// Works on one layer file by itself, before any composition, and gathers the paths it authors into
// one list. This covers layers that no entry stage pulls in, which check_composed_stage would not
// see.
void check_usd_layer(const std::string& root, const fs::path& file) {
  usd::Layer::Ptr layer;
  try {
    layer = usd::Layer::open_as_anonymous(file.string());
  } catch (const std::exception&) {
    // An exception and a null result are treated alike, so callers see one ProjectError that names
    // the file without its folder.
    layer = nullptr;
  }
  if (!layer) throw ProjectError("Invalid USD layer: " + file.filename().string());
  std::vector<std::string> refs;
  const auto external = layer->get_external_references();
  for (const auto* list : {&external.sublayers, &external.references, &external.payloads})
    refs.insert(refs.end(), list->begin(), list->end());
  for (const auto& sub : layer->sub_layer_paths()) refs.push_back(sub);
  layer->traverse(usd::Path::absolute_root(), [&](const usd::Path& path) {
    const usd::Spec* spec = layer->get_spec(path);
    if (!spec || spec->type != usd::SpecType::Attribute) return;
    // The declared type decides whether an attribute is looked at. Specs without a typeName, or
    // with one other than the two asset types, add nothing to the list.
    const usd::Value* type = spec->field("typeName");
    const auto type_name = type ? type->get<std::string>() : std::nullopt;
    if (!type_name || (*type_name != "asset" && *type_name != "asset[]")) return;
    auto add = [&](const usd::Value& value) {
      if (auto single = value.get<usd::AssetPath>()) refs.push_back(single->path);
      if (auto many = value.get<std::vector<usd::AssetPath>>())
        for (const auto& item : *many) refs.push_back(item.path);
    };
    if (const usd::Value* value = spec->field("default")) add(*value);
    // An asset attribute can change over time, so the path in each sample is gathered as well as
    // the default. An attribute may have either, both or neither.
    if (const usd::Value* samples = spec->field("timeSamples"))
      if (const usd::TimeSamples* map = samples->time_samples())
        for (const auto& [time, value] : *map) add(value);
  });
  // References are checked only after the traversal has ended. The list is not deduplicated, so a
  // path gathered twice is checked twice. No warning set is passed, unlike in the checks that take
  // one.
  for (const auto& ref : refs) asset_reference(root, file.string(), ref, false, nullptr, false);
}

// Selects the simulator's physics variants on the default prim, in the session layer only.
void select_physics_variants(usd::Stage& stage) {
  const usd::Prim prim = stage.get_default_prim();
  if (!prim.is_valid()) return;
  // The edit target must stay on the session layer for both blocks below, so this local has to
  // live until the function returns. As a temporary it would be gone before the first selection is
  // made.
  const usd::EditContext session(stage.shared_from_this(), stage.get_session_layer());
  const usd::VariantSets sets = prim.get_variant_sets();
  const std::vector<std::string> names = sets.get_names();
  auto has = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (has("Rirura")) {
    // Handled only when the "Rirura" set exists. A set that is absent, or that lacks the wanted
    // choice, keeps its current selection. For example, a "PhysX" set offering only "On" and "Off"
    // is left alone.
    for (const auto& [set, choice] : {std::pair<std::string, std::string>{"Rirura", "Enabled"},
                                      {"MuJoCo", "Disabled"},
                                      {"PhysX", "Disabled"}}) {
      if (!has(set)) continue;
      const auto variants = sets.get_variant_set(set).get_variant_names();
      if (std::find(variants.begin(), variants.end(), choice) != variants.end())
        sets.get_variant_set(set).set_variant_selection(choice);
    }
  }
  if (has("Physics")) {
    const usd::VariantSet physics = sets.get_variant_set("Physics");
    const auto variants = physics.get_variant_names();
    // Compares in lower case but returns a pointer to the original spelling, which the selection
    // call needs. The pointer refers into variants, so that vector must outlive chosen.
    auto first = [&](const std::function<bool(const std::string&)>& fits) -> const std::string* {
      for (const auto& v : variants)
        if (fits(common::ascii_lower(v))) return &v;
      return nullptr;
    };
    const std::string* chosen =
        first([](const std::string& v) { return v == "rirura_parallel_grip"; });
    // The passes run in order of preference, not in the order the variants are listed. With
    // "MuJoCo" and "Rirura_Hand", the exact name fails, then the prefix test picks "Rirura_Hand"
    // although it comes second. If nothing fits, the selection is unchanged.
    if (!chosen) chosen = first([](const std::string& v) { return v.rfind("rirura", 0) == 0; });
    if (!chosen) chosen = first([](const std::string& v) { return v == "mujoco"; });
    if (chosen) physics.set_variant_selection(*chosen);
  }
}

void check_composed_stage(const std::string& root, const usd::Stage& stage,
                          std::set<std::string>& warnings) {
  for (const auto& layer : stage.get_used_layers()) {
    // Layers without a file on disk, such as the session layer, have no location to check a path
    // from and are skipped. The same test guards the prim and attribute loops below.
    if (!layer || layer->real_path().empty()) continue;
    for (const auto& sub : layer->sub_layer_paths()) asset_reference(root, layer->real_path(), sub);
  }
  // Instance proxies are included so that prims beneath instances are visited too; a plain
  // traversal would stop at the instance.
  const usd::PrimPredicate everything =
      usd::traverse_instance_proxies(usd::PrimPredicate{true, false});
  for (const auto& prim : usd::PrimRange(stage.get_pseudo_root(), everything)) {
    // Walks every layer that contributes to the prim, because a reference belongs to the layer
    // that authored it. Passing that layer's own path keeps each item tied to its source file.
    for (const auto& [layer, spec_path] : prim.get_prim_stack()) {
      if (!layer || layer->real_path().empty()) continue;
      for (const char* field : {"references", "payload"}) {
        const usd::Value* value = layer->get_field(spec_path, field);
        if (!value) continue;
        std::vector<usd::Reference> items;
        if (const auto* op = value->reference_list_op()) items = op->get_applied_items();
        if (const usd::Payload* single = value->payload()) items.push_back(*single);
        // An empty asset path means the reference targets a prim in the same layer stack, so there
        // is no file to look for.
        for (const auto& item : items)
          if (!item.asset_path.empty()) asset_reference(root, layer->real_path(), item.asset_path);
      }
    }
    for (const auto& attribute : prim.get_attributes()) {
      const std::string type = attribute.get_type_name();
      if (type != "asset" && type != "asset[]") continue;
      // The front of the stack is the strongest opinion, and its layer is used as the file the
      // resolved value is checked from.
      const auto stack = attribute.get_property_stack();
      if (stack.empty() || !stack.front().first || stack.front().first->real_path().empty())
        continue;
      const std::string& file = stack.front().first->real_path();
      const std::string name = attribute.get_name();
      // Only shader inputs and the MDL source attribute are passed as optional. Asset attributes
      // on other prims are passed as required.
      const bool optional = prim.get_type_name() == "Shader" &&
                            (name.rfind("inputs:", 0) == 0 || name == "info:mdl:sourceAsset");
      const usd::Value value = attribute.get();
      std::vector<std::string> paths;
      if (auto single = value.get<usd::AssetPath>()) paths.push_back(single->path);
      if (auto many = value.get<std::vector<usd::AssetPath>>())
        for (const auto& item : *many) paths.push_back(item.path);
      for (const auto& p : paths) asset_reference(root, file, p, optional, &warnings);
    }
  }
}

// Covers the XML based formats with one pass over the elements: paths in attributes first, then
// paths held as element text. The compiler directories have to be read before the pass, since mesh
// and texture elements depend on them.
void check_description(const std::string& root, const fs::path& file,
                       std::set<std::string>& warnings) {
  const im::ElementPtr doc = im::parse_xml_file(file.string());
  std::string meshdir, texturedir;
  if (const im::ElementPtr compiler = doc->find_child("compiler")) {
    if (const std::string* v = compiler->get("meshdir")) meshdir = *v;
    if (const std::string* v = compiler->get("texturedir")) texturedir = *v;
  }
  // With dir "meshes" and value "arm.stl" the result is "meshes/arm.stl", and "meshes/" gives the
  // same. An absolute value, or an empty dir, leaves the value as it was.
  auto joined = [](const std::string& dir, const std::string& value) {
    if (dir.empty() || (!value.empty() && value[0] == '/')) return value;
    return dir.back() == '/' ? dir + value : dir + "/" + value;
  };
  for (const auto& e : doc->iter(doc)) {
    const std::string tag = common::ascii_lower(e->tag);
    if (tag == "plugin" || tag == "extension")
      throw ProjectError("Executable asset plugins are not allowed in projects");
    // Only "file" on a mesh or texture element gets the directory prefix; other attributes are
    // checked exactly as written. Textures are passed as optional.
    for (const char* name : {"file", "filename", "meshdir", "texturedir"}) {
      const std::string* raw = e->get(name);
      if (!raw) continue;
      std::string value = *raw;
      if (std::string(name) == "file" && e->tag == "mesh") value = joined(meshdir, value);
      if (std::string(name) == "file" && e->tag == "texture") value = joined(texturedir, value);
      asset_reference(root, file.string(), value, e->tag == "texture", &warnings);
    }
    // Namespaced tags look like "{uri}init_from", so the part after the last brace is compared.
    // Here the path is the element's text, and blank text is ignored.
    const auto close = e->tag.rfind('}');
    const std::string local = close == std::string::npos ? e->tag : e->tag.substr(close + 1);
    if (local == "init_from" && !e->text.empty()) {
      const std::string reference = common::strip_blanks(e->text);
      if (!reference.empty()) asset_reference(root, file.string(), reference);
    }
  }
}

// Reads OBJ and MTL files line by line with the same rules. Blank and comment lines give no words
// and are passed over, while an unclosed quote makes shell_words throw and ends the validation.
void check_mesh_library(const std::string& root, const fs::path& file,
                        std::set<std::string>& warnings) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto words = shell_words(line);
    if (words.empty()) continue;
    const std::string first = common::ascii_lower(words[0]);
    if (words[0] == "mtllib") {
      // One mtllib line may name several libraries, so every word after the keyword is checked.
      for (std::size_t i = 1; i < words.size(); ++i) asset_reference(root, file.string(), words[i]);
    } else if ((first.rfind("map_", 0) == 0 || first == "bump" || first == "disp" ||
                first == "decal" || first == "norm") &&
               words.size() >= 2) {
      // Options can stand before the file name, so the last word is taken: "map_Kd -s 1 1 1
      // wood.png" checks "wood.png". Requiring two words keeps a bare keyword from being taken as
      // its own path.
      asset_reference(root, file.string(), words.back(), true, &warnings);
    }
  }
}

// Searches the raw bytes without parsing the model, so either word rejects the file wherever it
// occurs, even inside a node name.
void check_onnx(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string carry, chunk(1048576, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    // The last read is usually short. Taking only the bytes just read keeps leftovers of the
    // previous chunk out of the search.
    const std::string data = carry + chunk.substr(0, got);
    if (data.find("external_data") != std::string::npos ||
        data.find("location") != std::string::npos)
      throw ProjectError("Use a self-contained ONNX policy without external tensor files");
    // The 32 bytes carried over are longer than either search word, so a match split between two
    // reads is still found. If one chunk ends in "exter" and the next starts with "nal_data", the
    // joined data holds the whole word.
    carry = data.size() > 32 ? data.substr(data.size() - 32) : data;
  }
}

}  // namespace

// Runs in two passes: each file under assets on its own, then each USD entry as a composed stage.
// The first hard failure throws and ends the run, so warnings are returned only when nothing
// failed.
std::vector<std::string> validate_assets(const std::string& root,
                                         const std::vector<std::string>& entry_paths) {
  std::set<std::string> warnings;
  const fs::path assets = fs::path(root) / "assets";
  // With an error code, a project without an assets folder yields false here instead of an
  // exception, and the first pass is skipped.
  std::error_code error;
  if (fs::is_directory(assets, error)) {
    for (auto it = fs::recursive_directory_iterator(assets);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) continue;
      const fs::path file = it->path();
      const std::string name = file.filename().string();
      const std::string suffix = suffix_of(name);
      const std::string lname = common::ascii_lower(name);
      // Licence texts often have no suffix, so they are let through by the start of their name, in
      // any case. The content checks below still go by suffix alone.
      if (!ASSET_SUFFIXES.count(suffix) && lname.rfind("license", 0) != 0 &&
          lname.rfind("copying", 0) != 0 && lname.rfind("notice", 0) != 0)
        throw ProjectError("Unsupported executable or asset file: " + name);
      if (suffix == ".usd" || suffix == ".usda" || suffix == ".usdc") {
        check_usd_layer(root, file);
      } else if (suffix == ".xml" || suffix == ".urdf" || suffix == ".mjcf" || suffix == ".dae") {
        check_description(root, file, warnings);
      } else if (suffix == ".obj" || suffix == ".mtl") {
        check_mesh_library(root, file, warnings);
      } else if (suffix == ".yaml" || suffix == ".yml") {
        if (read_all(file).find("!!python") != std::string::npos)
          throw ProjectError("Executable YAML is not allowed");
      } else if (suffix == ".onnx") {
        check_onnx(file);
      }
    }
  }
  // Referenced USD entries, composed with the physics variants the simulator uses: every
  // sublayer, reference, payload and asset-valued attribute must stay inside and exist.
  for (const auto& entry : entry_paths) {
    const std::string suffix = suffix_of(fs::path(entry).filename().string());
    if (suffix != ".usd" && suffix != ".usda" && suffix != ".usdc") continue;
    const fs::path path = fs::path(root) / entry;
    usd::Stage::Ptr stage;
    try {
      stage = usd::Stage::open(path.string());
    } catch (const std::exception&) {
      stage = nullptr;
    }
    if (!stage) throw ProjectError("Cannot compose scene asset: " + path.filename().string());
    // Must come before the check, because the selected variants decide which prims, references and
    // attribute values the composed stage contains.
    select_physics_variants(*stage);
    check_composed_stage(root, *stage, warnings);
  }
  // The set has already merged repeated warnings, so the result is sorted and free of duplicates.
  return {warnings.begin(), warnings.end()};
}

}  // namespace yarvel::engine::project
