/*
 * Stores a layer as a map from path to spec, and handles opening, editing, traversing, copying and
 * writing it. Opened and created layers are shared through a process-wide registry, while
 * read_file picks the package, crate or text reader and fills specs_. Parents keep ordered lists
 * of child names; create_spec extends them and traverse follows them, so a spec that is not listed
 * is not visited. Edits raise version_, and those that affect composition also raise
 * structure_version_. The mutex guards the registry alone; edits to a layer's specs take no lock.
 */
#include "usd/layer.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "usd/errors.h"
#include "usd/resolver.h"
#include "usd/zip_package.h"

namespace fs = std::filesystem;

namespace usd {

namespace {

// The registry holds layers weakly: a layer lives while a stage or caller holds it.
struct Registry {
  // Guards layers and is not recursive. The Layer destructor locks it too, so the last pointer to
  // a registered layer must not be dropped while it is held.
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Layer>> layers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Fields whose change alters what a stage composes.
bool is_structural(const std::string& field) {
  // Creating or deleting a spec raises the structure version directly, which is why "properties"
  // need not be listed here.
  static const std::set<std::string> fields = {
      "primChildren",    "specifier",          "references",       "payload",
      "inheritPaths",    "specializes",        "variantSelection", "variantSetNames",
      "variantChildren", "variantSetChildren", "instanceable",     "active",
      "subLayers",       "subLayerOffsets",    "primOrder",        "relocates"};
  return fields.count(field) != 0;
}

// Makes one file map to one registry key: "a/../b.usda" and "b.usda" become the same absolute path
// with forward slashes. Symbolic links are not resolved. A path into a package is not a file
// system path and is kept as it is.
std::string identifier_for(const std::string& path) {
  if (ar::is_package_relative_path(path)) return path;
  return fs::absolute(path).lexically_normal().generic_string();
}

// Gives the lower-case extension with its dot, so "X.USDA" yields ".usda". For a path into a
// package, the inner file's extension counts.
std::string extension_of(const std::string& path) {
  std::string p = path;
  if (ar::is_package_relative_path(p)) p = ar::split_package_relative_path_inner(p).second;
  std::string ext = fs::path(p).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return ext;
}

}  // namespace

std::string specifier_token(Specifier s) {
  switch (s) {
    case Specifier::Def:
      return "def";
    case Specifier::Over:
      return "over";
    case Specifier::Class:
      return "class";
  }
  return "over";
}

Layer::Layer(std::string identifier, std::string real_path)
    : identifier_(std::move(identifier)), real_path_(std::move(real_path)) {
  // The pseudo-root must exist from the start: top-level prims are listed in it, and
  // Stage::flatten reads it without a null check.
  specs_[Path::absolute_root()].type = SpecType::PseudoRoot;
}

Layer::~Layer() {
  // A layer from open_as_anonymous keeps its file path as identifier but was never registered, so
  // it has no entry to remove.
  if (anonymous() && identifier_.rfind("anon:", 0) != 0) return;
  std::lock_guard lock(registry().mutex);
  auto it = registry().layers.find(identifier_);
  // The entry is erased only when expired, because a live layer may hold the same identifier, as
  // happens with the temporary in import_from_string.
  if (it != registry().layers.end() && it->second.expired()) registry().layers.erase(it);
}

// The counter keeps identifiers distinct even for equal tags, as in "anon:1:a.usda" and
// "anon:2:a.usda". It is atomic because it is raised before the lock is taken.
Layer::Ptr Layer::create_anonymous(const std::string& tag) {
  static std::atomic<uint64_t> counter{0};
  std::string id = "anon:" + std::to_string(++counter) + ":" + tag;
  auto layer = std::make_shared<Layer>(id, "");
  std::lock_guard lock(registry().mutex);
  registry().layers[id] = layer;
  return layer;
}

// Registers an empty layer for the path without touching the disk; the file is written on save. An
// expired registry entry is reused, while a live one is refused.
Layer::Ptr Layer::create_new(const std::string& path) {
  std::string id = identifier_for(path);
  std::lock_guard lock(registry().mutex);
  auto& slot = registry().layers[id];
  if (auto existing = slot.lock())
    throw Error("a layer with the identifier " + id + " is already open");
  auto layer = std::make_shared<Layer>(id, id);
  slot = layer;
  return layer;
}

Layer::Ptr Layer::find(const std::string& identifier) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().layers.find(identifier);
  // The exact identifier is tried first, which anonymous layers need; the second try lets a
  // relative path find its layer. An expired entry yields null.
  if (it == registry().layers.end()) it = registry().layers.find(identifier_for(identifier));
  return it == registry().layers.end() ? nullptr : it->second.lock();
}

// Returns the open layer for a path or reads it from disk. An anonymous identifier has no file
// behind it, so once that layer is closed the call throws.
Layer::Ptr Layer::find_or_open(const std::string& path) {
  if (path.rfind("anon:", 0) == 0) {
    if (auto l = find(path)) return l;
    throw AssetNotFound("the anonymous layer " + path + " is no longer open");
  }
  std::string id = identifier_for(path);
  {
    // The lock covers just the lookup and is released before the file is read, so a slow read does
    // not block other users of the registry.
    std::lock_guard lock(registry().mutex);
    auto it = registry().layers.find(id);
    if (it != registry().layers.end())
      if (auto l = it->second.lock()) return l;
  }
  // Declared before the second lock so that it is destroyed after it. If another thread wins, this
  // copy dies on return and its destructor takes the same mutex.
  auto layer = std::make_shared<Layer>(id, id);
  layer->read_file();
  std::lock_guard lock(registry().mutex);
  auto& slot = registry().layers[id];
  // Two threads may both have read the file; the first to register wins, so that callers share one
  // layer.
  if (auto raced = slot.lock()) return raced;
  slot = layer;
  return layer;
}

// Gives the caller a private copy that find does not return. The real path is cleared only after
// read_file has used it.
Layer::Ptr Layer::open_as_anonymous(const std::string& path) {
  std::string id = identifier_for(path);
  auto layer = std::make_shared<Layer>(id, id);
  layer->read_file();
  layer->real_path_.clear();
  return layer;
}

std::string Layer::display_name() const {
  if (anonymous()) {
    // Position 5 is just past "anon:", so the search finds the colon after the counter:
    // "anon:3:scene.usda" shows as "scene.usda". An empty tag shows the full identifier.
    size_t tag = identifier_.find(':', 5);
    return tag != std::string::npos && tag + 1 < identifier_.size() ? identifier_.substr(tag + 1)
                                                                    : identifier_;
  }
  std::string p = identifier_;
  if (ar::is_package_relative_path(p)) p = ar::split_package_relative_path_inner(p).second;
  return fs::path(p).filename().string();
}

void Layer::read_file() {
  // The bytes are fetched before specs_ is cleared, so an asset that cannot be opened leaves the
  // old content in place.
  std::string bytes = ar::open_asset(real_path_.empty() ? identifier_ : real_path_);
  std::string name = display_name();
  specs_.clear();
  specs_[Path::absolute_root()].type = SpecType::PseudoRoot;
  anchor_.clear();
  std::string ext = extension_of(identifier_);
  if (ext == ".usdz") {
    ZipPackage zip(bytes, name);
    const ZipPackage::Entry* root = nullptr;
    // The first entry with a USD extension, in package order, is the root layer.
    for (const auto& e : zip.entries()) {
      std::string x = extension_of(e.name);
      if (x == ".usda" || x == ".usdc" || x == ".usd") {
        root = &e;
        break;
      }
    }
    if (!root) throw MalformedLayer("the package " + name + " holds no USD layer");
    // Relative asset paths in the root layer are resolved from its place inside the package, not
    // from the package's folder.
    anchor_ = ar::join_package_relative_path(identifier_, root->name);
    std::string_view data = zip.read(*root);
    // The encoding is judged from the data, not the extension, and remembered so that save can
    // keep it for a ".usd" file.
    crate_encoded_ = is_crate_data(data);
    if (crate_encoded_)
      read_crate(*this, data, root->name);
    else
      read_usda(*this, data, root->name);
  } else {
    crate_encoded_ = is_crate_data(bytes);
    if (crate_encoded_)
      read_crate(*this, bytes, name);
    else
      read_usda(*this, bytes, name);
  }
  ++version_;
  ++structure_version_;
}

// Replaces the content with what is on disk, dropping unsaved edits. An anonymous layer has no
// file, so nothing happens and the result is false.
bool Layer::reload() {
  if (anonymous()) return false;
  read_file();
  return true;
}

void Layer::save() const {
  if (anonymous()) throw Error("the anonymous layer " + identifier_ + " has no file to save to");
  std::string ext = extension_of(real_path_);
  // A ".usd" file may hold either encoding; other tools expect it to keep the one it had.
  write_file(real_path_, ext == ".usdc" || (ext == ".usd" && crate_encoded_));
}

void Layer::export_to(const std::string& path) const {
  // Unlike save, this writes text for ".usd" even when the layer was read from crate data.
  write_file(path, extension_of(path) == ".usdc");
}

void Layer::write_file(const std::string& path, bool crate) const {
  if (extension_of(path) == ".usdz")
    throw Error("writing .usdz packages is not supported: " + path);
  // The data is built in full before the file is opened, because opening truncates it; an error
  // while serialising leaves the old file intact.
  std::string data = crate ? write_crate(*this) : write_usda(*this);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("cannot write the file " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw Error("cannot write the file " + path);
}

std::string Layer::export_to_string() const { return write_usda(*this); }

void Layer::import_from_string(const std::string& text) {
  // Parses into a temporary, so text that fails to parse leaves this layer as it was.
  Layer fresh(identifier_, "");
  read_usda(fresh, text, display_name());
  specs_ = std::move(fresh.specs_);
  ++version_;
  ++structure_version_;
}

void Layer::clear() {
  specs_.clear();
  specs_[Path::absolute_root()].type = SpecType::PseudoRoot;
  ++version_;
  ++structure_version_;
}

// The pointer refers into specs_, so deleting the spec or clearing the layer invalidates it.
const Spec* Layer::get_spec(const Path& path) const {
  auto it = specs_.find(path);
  return it == specs_.end() ? nullptr : &it->second;
}

SpecType Layer::get_spec_type(const Path& path) const {
  const Spec* s = get_spec(path);
  return s ? s->type : SpecType::Unknown;
}

const Value* Layer::get_field(const Path& path, const std::string& field) const {
  const Spec* s = get_spec(path);
  return s ? s->field(field) : nullptr;
}

void Layer::touch(const std::string& field) {
  ++version_;
  if (is_structural(field)) ++structure_version_;
}

// Does not create the spec: a missing one is refused. Callers that write to a Spec's fields
// directly bypass the version counters that touch raises here.
void Layer::set_field(const Path& path, const std::string& field, Value value) {
  auto it = specs_.find(path);
  if (it == specs_.end())
    throw EditRefused("there is no spec at " + path.str() + " in " + display_name());
  it->second.fields[field] = std::move(value);
  touch(field);
}

void Layer::erase_field(const Path& path, const std::string& field) {
  auto it = specs_.find(path);
  if (it == specs_.end()) return;
  // Removing a field that is not there leaves the versions alone, so dependents do not recompute
  // for nothing.
  if (it->second.fields.erase(field)) touch(field);
}

void Layer::add_child_name(const Path& parent, const std::string& list_field,
                           const std::string& name) {
  Spec& p = specs_[parent];
  Value& v = p.fields[list_field];
  if (std::vector<std::string>* names = v.mutable_string_vector()) {
    // A new spec is listed at most once; files may list it before creating it.
    if (names->empty() || names->back() != name) names->push_back(name);
    return;
  }
  // A missing list, or a value that is not a string list, is replaced by a new one holding this
  // name.
  v = Value::token_vector({name});
}

// An existing spec is returned as it is, even if its type differs from the one asked for.
// Otherwise the name is entered in the parent's list that fits the type, unless list_in_parent is
// false; that maps to Unknown and falls to the default case.
Spec& Layer::create_spec(const Path& path, SpecType type, bool list_in_parent) {
  auto it = specs_.find(path);
  if (it != specs_.end()) return it->second;
  Path parent = path.get_parent_path();
  switch (list_in_parent ? type : SpecType::Unknown) {
    case SpecType::Prim:
      add_child_name(parent, "primChildren", path.get_name());
      break;
    case SpecType::Attribute:
    case SpecType::Relationship:
      add_child_name(parent, "properties", path.get_name());
      break;
    case SpecType::VariantSet:
      add_child_name(parent, "variantSetChildren", path.get_variant_selection().first);
      break;
    case SpecType::Variant: {
      auto [set, variant] = path.get_variant_selection();
      // A variant is listed in its set's spec, which has the same parent and an empty variant
      // name: "/A{v=x}" goes under "/A{v=}". The set is created on demand, which in turn lists it
      // in the prim.
      Path set_path = parent.append_variant_selection(set, "");
      if (!specs_.count(set_path)) create_spec(set_path, SpecType::VariantSet);
      add_child_name(set_path, "variantChildren", variant);
      break;
    }
    default:
      break;
  }
  Spec& s = specs_[path];
  s.type = type;
  ++version_;
  ++structure_version_;
  return s;
}

// Removes the spec with everything below it. The root and paths without a spec are ignored.
void Layer::delete_spec(const Path& path) {
  if (path.is_absolute_root_path() || !specs_.count(path)) return;
  // Paths are gathered first, because erasing from specs_ while looping over it would invalidate
  // the iterator.
  std::vector<Path> doomed;
  for (const auto& [p, s] : specs_)
    if (p.has_prefix(path)) doomed.push_back(p);
  SpecType type = specs_[path].type;
  for (const Path& p : doomed) specs_.erase(p);
  Path parent = path.get_parent_path();
  std::string list = type == SpecType::Prim ? "primChildren"
                     : (type == SpecType::Attribute || type == SpecType::Relationship)
                         ? "properties"
                         : "";
  if (!list.empty()) {
    auto it = specs_.find(parent);
    if (it != specs_.end()) {
      if (Value* v = &it->second.fields[list]; v->string_vector()) {
        auto names = *v->string_vector();
        names.erase(std::remove(names.begin(), names.end(), path.get_name()), names.end());
        *v = Value::token_vector(names);
      }
    }
  }
  ++version_;
  ++structure_version_;
}

// Missing prim ancestors are created as "over", so they state no definition of their own. The name
// is checked before any ancestor is made. An empty type_name leaves an existing type alone.
Spec& Layer::create_prim_spec(const Path& path, Specifier specifier, const std::string& type_name) {
  if (!path.is_prim_path() || !path.is_absolute_path())
    throw EditRefused("'" + path.str() + "' is not a prim path");
  if (!Path::is_valid_identifier(path.get_name()))
    throw EditRefused("'" + path.get_name() + "' is not a valid prim name");
  Path parent = path.get_parent_path();
  if (!parent.is_absolute_root_path() && !has_spec(parent) && parent.is_prim_path())
    create_prim_spec(parent, Specifier::Over);
  // Asking for Over on an existing spec must not demote it: a "def" stays a "def", while Def or
  // Class does replace an "over".
  bool existed = has_spec(path);
  Spec& s = create_spec(path, SpecType::Prim);
  if (!existed || specifier != Specifier::Over)
    s.fields["specifier"] = Value::token(specifier_token(specifier));
  if (!type_name.empty()) s.fields["typeName"] = Value::token(type_name);
  // Specifier and type are written straight into the fields, without touch, so the structure
  // version is raised by hand.
  ++structure_version_;
  return s;
}

// Creates the owning prim as an "over" if needed. On an existing attribute the type name is
// replaced, while custom and uniform can be switched on here but not off.
Spec& Layer::create_attribute_spec(const Path& path, const std::string& type_name, bool custom,
                                   bool uniform) {
  Path prim = path.get_prim_path();
  if (!has_spec(prim)) create_prim_spec(prim, Specifier::Over);
  Spec& s = create_spec(path, SpecType::Attribute);
  s.fields["typeName"] = Value::token(type_name);
  if (custom) s.fields["custom"] = Value(true);
  if (uniform) s.fields["variability"] = Value::token("uniform");
  return s;
}

Spec& Layer::create_relationship_spec(const Path& path, bool custom) {
  Path prim = path.get_prim_path();
  if (!has_spec(prim)) create_prim_spec(prim, Specifier::Over);
  Spec& s = create_spec(path, SpecType::Relationship);
  if (custom) s.fields["custom"] = Value(true);
  return s;
}

std::vector<std::string> Layer::get_prim_children(const Path& path) const {
  const Value* v = get_field(path, "primChildren");
  return v && v->string_vector() ? *v->string_vector() : std::vector<std::string>{};
}

std::vector<std::string> Layer::get_properties(const Path& path) const {
  const Value* v = get_field(path, "properties");
  return v && v->string_vector() ? *v->string_vector() : std::vector<std::string>{};
}

std::string Layer::get_default_prim() const {
  const Value* v = get_metadata("defaultPrim");
  auto s = v ? v->get<std::string>() : std::nullopt;
  return s.value_or("");
}

void Layer::set_default_prim(const std::string& name) {
  set_metadata("defaultPrim", Value::token(name));
}

std::vector<std::string> Layer::sub_layer_paths() const {
  const Value* v = get_metadata("subLayers");
  return v && v->string_vector() ? *v->string_vector() : std::vector<std::string>{};
}

void Layer::set_sub_layer_paths(const std::vector<std::string>& paths) {
  set_metadata("subLayers", Value::string_vector(paths));
  // The offsets list must match the paths one for one, so it is rebuilt with default offsets and
  // earlier ones are dropped.
  set_metadata("subLayerOffsets", Value::layer_offsets(std::vector<LayerOffset>(paths.size())));
}

// Visits a spec before what lies below it: properties first, then variant sets, then child prims.
// Listed names without a spec are passed over. The spec is read again after visit returns, so
// visit must not delete it.
void Layer::traverse(const Path& root, const std::function<void(const Path&)>& visit) const {
  const Spec* s = get_spec(root);
  if (!s) return;
  visit(root);
  auto names = [&](const char* field) {
    const Value* v = s->field(field);
    return v && v->string_vector() ? *v->string_vector() : std::vector<std::string>{};
  };
  for (const std::string& p : names("properties")) traverse(root.append_property(p), visit);
  if (s->type == SpecType::VariantSet) {
    // Variants are addressed from the prim, not from the set's own path, so "/A{v=}" leads to
    // "/A{v=x}" by way of the parent "/A".
    auto [set, unused] = root.get_variant_selection();
    for (const std::string& v : names("variantChildren"))
      traverse(root.get_parent_path().append_variant_selection(set, v), visit);
    return;
  }
  for (const std::string& set : names("variantSetChildren"))
    traverse(root.append_variant_selection(set, ""), visit);
  for (const std::string& c : names("primChildren")) traverse(root.append_child(c), visit);
}

// Collects asset paths as authored, without resolving them, once per list in the order first met.
// Variants are included whether or not they are selected.
Layer::ExternalReferences Layer::get_external_references() const {
  ExternalReferences out;
  auto add = [](std::vector<std::string>& list, const std::string& asset) {
    // An empty asset path is a reference within the layer itself and names no external file.
    if (!asset.empty() && std::find(list.begin(), list.end(), asset) == list.end())
      list.push_back(asset);
  };
  for (const std::string& s : sub_layer_paths()) add(out.sublayers, s);
  traverse(Path::absolute_root(), [&](const Path& p) {
    const Spec* s = get_spec(p);
    for (const char* field : {"references", "payload"}) {
      const Value* v = s->field(field);
      const ListOp<Reference>* op = v ? v->reference_list_op() : nullptr;
      if (!op) continue;
      auto& list = std::string(field) == "references" ? out.references : out.payloads;
      // Deleted and ordered items are left out, since they bring no asset in.
      for (const auto* items :
           {&op->explicit_items, &op->added_items, &op->prepended_items, &op->appended_items})
        for (const Reference& r : *items) add(list, r.asset_path);
    }
  });
  return out;
}

// Joins sublayers, references and payloads in that order; an asset used in more than one way
// appears once, at its first place.
std::vector<std::string> Layer::get_composition_asset_dependencies() const {
  ExternalReferences refs = get_external_references();
  std::vector<std::string> out;
  for (const auto* list : {&refs.sublayers, &refs.references, &refs.payloads})
    for (const std::string& s : *list)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

std::string Layer::compute_absolute_path(const std::string& asset_path) const {
  return ar::create_identifier(asset_path, anchor());
}

}  // namespace usd

namespace usd {

namespace {

// Lets paths inside the copied subtree follow it: when /A is copied to /B, a target /A/Mat becomes
// /B/Mat and /C stays.
Path moved(const Path& p, const Path& from, const Path& to) {
  return p.has_prefix(from) ? p.replace_prefix(from, to) : p;
}

// Adjusts path list ops and path vectors; values of other types pass through unchanged. The list
// op is taken by value, so the source layer is not altered.
Value moved_value(const Value& v, const Path& from, const Path& to) {
  auto move_list = [&](ListOp<Path> op) {
    for (auto* list : {&op.explicit_items, &op.added_items, &op.prepended_items, &op.appended_items,
                       &op.deleted_items, &op.ordered_items})
      for (Path& p : *list) p = moved(p, from, to);
    return op;
  };
  if (const auto* op = v.path_list_op()) return Value::path_list_op(move_list(*op));
  if (const auto* paths = v.path_vector()) {
    std::vector<Path> out;
    for (const Path& p : *paths) out.push_back(moved(p, from, to));
    return Value::path_vector(out);
  }
  return v;
}

}  // namespace

// Copies a spec and everything below it, replacing whatever was at dst_path rather than merging
// with it.
void copy_spec(const Layer& src, const Path& src_path, Layer& dst, const Path& dst_path) {
  const Spec* root = src.get_spec(src_path);
  if (!root)
    throw EditRefused("there is no spec at " + src_path.str() + " in " + src.display_name());
  if (dst.has_spec(dst_path)) dst.delete_spec(dst_path);
  // For a prim, a missing destination parent is created as an "over" first, so that the copy has a
  // spec to be listed in.
  if (root->type == SpecType::Prim && !dst_path.get_parent_path().is_absolute_root_path() &&
      !dst.has_spec(dst_path.get_parent_path()))
    dst.create_prim_spec(dst_path.get_parent_path(), Specifier::Over);
  // The traversal reaches parents before children, so each target's parent exists by the time
  // create_spec adds a name to it.
  src.traverse(src_path, [&](const Path& p) {
    const Spec* s = src.get_spec(p);
    Path target = p.replace_prefix(src_path, dst_path);
    dst.create_spec(target, s->type);
    for (const auto& [field, value] : s->fields) {
      if (field == "primChildren" || field == "properties" || field == "variantChildren" ||
          field == "variantSetChildren")
        continue;  // rebuilt as the children are created
      dst.set_field(target, field, moved_value(value, src_path, dst_path));
    }
  });
}

}  // namespace usd
