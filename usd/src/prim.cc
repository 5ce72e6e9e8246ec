/*
 * Implements handles for prims, properties and variant sets that hold no scene data themselves:
 * each query looks up the prim's composed index again. Single values come from walking the index's
 * nodes strongest first; list edits and dictionaries are built up weakest first. Writes go to the
 * stage's current edit target, and those that need a spec first call author_spec, which refuses
 * missing prims and instance proxies. A value just written can therefore still be hidden by a
 * stronger layer. Attributes without an authored value fall back on the schema, and PrimRange
 * flattens a subtree into a list.
 */
#include "usd/prim.h"

#include <algorithm>
#include <functional>

#include "prim_index.h"
#include "usd/errors.h"
#include "usd/resolver.h"
#include "usd/schema_registry.h"
#include "usd/stage.h"

namespace usd {

namespace {

// Null stands for both a missing stage and a path with no prim. The readers below turn it into an
// empty result, while Prim::author_spec throws.
PrimIndexPtr index_of(const std::shared_ptr<const Stage>& stage, const Path& path) {
  return stage ? stage->prim_index(path) : nullptr;
}

// The strongest field of a property across the prim's nodes, with the node that holds it. The
// prim's index is held with them: it keeps both valid however the stage composes meanwhile.
struct PropertyField {
  const Value* value = nullptr;
  const PrimNode* node = nullptr;
  PrimIndexPtr index;
};

// The nodes are ordered strongest first, so the first one holding the field wins. The index is
// taken by value and moved into the result; moving the pointer leaves the index in place, so value
// and node still point into live data.
PropertyField strongest_property_field(PrimIndexPtr idx, const std::string& name,
                                       const std::string& field) {
  if (!idx) return {};
  for (const PrimNode& n : idx->nodes) {
    Path p = n.path.append_property(name);
    if (const Value* v = n.layer->get_field(p, field)) return {v, &n, std::move(idx)};
  }
  return {};
}

// The strongest attribute or relationship spec decides the kind. *type is written only when the
// result is true, so callers can preset a default or must test the result before reading it.
bool property_authored(const PrimIndexPtr& idx, const std::string& name, SpecType* type = nullptr) {
  if (!idx) return false;
  for (const PrimNode& n : idx->nodes) {
    SpecType t = n.layer->get_spec_type(n.path.append_property(name));
    if (t == SpecType::Attribute || t == SpecType::Relationship) {
      if (type) *type = t;
      return true;
    }
  }
  return false;
}

std::vector<std::string> applied_schemas(const PrimIndexPtr& idx) {
  std::vector<std::string> out;
  if (!idx) return out;
  // List edits apply from the weakest node to the strongest, each changing what the weaker ones
  // produced. Walking forwards would let weak layers override strong ones.
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it)
    if (const Value* v = it->layer->get_field(it->path, "apiSchemas"))
      if (const auto* op = v->string_list_op()) op->apply(out);
  return out;
}

// A null index passes, so existence has to be checked before this call.
void check_editable(const PrimIndexPtr& idx, const Path& path) {
  if (idx && idx->instance_proxy)
    throw EditRefused("cannot author to the instance proxy " + path.str());
}

// Colons in the key step into nested dictionaries: "a:b" looks up "a", then "b" inside it. A
// missing key, or a step into something that is not a dictionary, gives an empty Value.
Value lookup_nested(const Dictionary& d, const std::string& key) {
  size_t colon = key.find(':');
  auto it = d.find(key.substr(0, colon));
  if (it == d.end()) return Value();
  if (colon == std::string::npos) return it->second;
  const Dictionary* inner = it->second.dictionary();
  return inner ? lookup_nested(*inner, key.substr(colon + 1)) : Value();
}

}  // namespace

// ---- Prim ---------------------------------------------------------------------------------

bool Prim::is_valid() const { return index_of(stage_, path_) != nullptr; }

std::string Prim::get_type_name() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx ? idx->type_name : "";
}

void Prim::set_type_name(const std::string& type_name) const {
  // author_spec comes first because it throws for prims that cannot be edited and makes sure the
  // edit target has a spec to hold the field.
  Path p = author_spec();
  get_stage()->get_edit_target()->set_field(p, "typeName", Value::token(type_name));
}

std::string Prim::get_specifier() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx ? idx->specifier : "";
}

Prim Prim::get_parent() const {
  if (!is_valid() || path_.is_absolute_root_path()) return Prim();
  return Prim(stage_, path_.get_parent_path());
}

std::vector<std::string> Prim::get_child_names() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  std::vector<std::string> out;
  if (!idx) return out;
  // The composed child list can name children the stage gives no index for; those are left out, so
  // each returned name leads to a valid prim at the time of the call.
  for (const std::string& c : idx->children)
    if (index_of(stage_, path_.append_child(c))) out.push_back(c);
  return out;
}

std::vector<Prim> Prim::get_all_children() const {
  std::vector<Prim> out;
  for (const std::string& c : get_child_names()) out.emplace_back(stage_, path_.append_child(c));
  return out;
}

// Keeps the children that are active, defined, not abstract and loaded, the same test PrimRange
// applies unless its predicate asks for all prims. get_all_children skips this filter.
std::vector<Prim> Prim::get_children() const {
  std::vector<Prim> out;
  for (const Prim& p : get_all_children())
    if (p.is_active() && p.is_defined() && !p.is_abstract() && p.is_loaded()) out.push_back(p);
  return out;
}

Prim Prim::get_child(const std::string& name) const {
  // Existence is not checked here, so the caller should test is_valid on the result.
  return Prim(stage_, path_.append_child(name));
}

bool Prim::is_active() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->active;
}

bool Prim::set_active(bool active) const { return set_metadata("active", Value(active)); }

bool Prim::is_defined() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->defined;
}

bool Prim::is_abstract() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->abstract;
}

bool Prim::is_loaded() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->loaded;
}

bool Prim::has_payload() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->has_payload;
}

bool Prim::is_instanceable() const {
  return get_metadata("instanceable").get<bool>().value_or(false);
}

bool Prim::set_instanceable(bool instanceable) const {
  return set_metadata("instanceable", Value(instanceable));
}

bool Prim::is_instance() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->instance;
}

bool Prim::is_instance_proxy() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  return idx && idx->instance_proxy;
}

// The stage keeps no prototype prims of its own, so the prims in a prototype are exactly the
// instance proxies that show them.
bool Prim::is_in_prototype() const { return is_instance_proxy(); }

std::string Prim::get_kind() const { return get_metadata("kind").get<std::string>().value_or(""); }

bool Prim::is_a(const std::string& schema) const {
  return is_valid() && schema_is_a(get_type_name(), schema);
}

bool Prim::has_api(const std::string& schema) const {
  std::string want = schema_type_name(schema);
  for (const std::string& api : get_applied_schemas()) {
    if (api == want) return true;
    // A schema asked for without an instance name matches any of its instances: "FooAPI" matches
    // "FooAPI:a". Adding the colon to the prefix keeps it from matching "FooAPIExtra". A name with
    // an instance needs an exact match.
    if (want.find(':') == std::string::npos && api.rfind(want + ":", 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> Prim::get_applied_schemas() const {
  return applied_schemas(index_of(stage_, path_));
}

// Gate for authoring on a prim: the two checks run before anything is written, so a refused edit
// leaves the layer as it was. The path returned is the prim's stage path, used unchanged in the
// edit target.
Path Prim::author_spec() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  if (!idx)
    throw EditRefused("cannot edit " + path_.str() + ": there is no such prim on the stage");
  check_editable(idx, path_);
  auto layer = get_stage()->get_edit_target();
  // A new spec is an "over", which adds opinions without defining the prim. The root is skipped
  // because it is not a prim spec to create, and an existing spec keeps its specifier.
  if (!path_.is_absolute_root_path() && !layer->has_spec(path_))
    layer->create_prim_spec(path_, Specifier::Over);
  return path_;
}

bool Prim::apply_api(const std::string& schema) const {
  std::string name = schema_type_name(schema);
  // The shortcut is limited to names with an instance. For a bare name has_api also answers true
  // when just an instance such as "FooAPI:a" is applied, which does not prove that "FooAPI" itself
  // is.
  if (has_api(name) && name.find(':') != std::string::npos) return true;
  Path p = author_spec();
  auto layer = get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "apiSchemas");
  // Starts from a copy of the edit target's own list edit, not the composed list, so schemas from
  // other layers are not copied into this one.
  ListOp<std::string> op = v && v->string_list_op() ? *v->string_list_op() : ListOp<std::string>{};
  // An explicit list is extended in place. Otherwise the name is prepended, which leaves the
  // contributions of weaker layers standing.
  std::vector<std::string>& list = op.is_explicit ? op.explicit_items : op.prepended_items;
  // An earlier remove_api may have left a deletion in this layer; keeping it would have the same
  // edit both delete and add the name.
  std::erase(op.deleted_items, name);
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  layer->set_field(p, "apiSchemas", Value::token_list_op(op));
  return true;
}

bool Prim::remove_api(const std::string& schema) const {
  std::string name = schema_type_name(schema);
  Path p = author_spec();
  auto layer = get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "apiSchemas");
  ListOp<std::string> op = v && v->string_list_op() ? *v->string_list_op() : ListOp<std::string>{};
  for (auto* list : {&op.explicit_items, &op.prepended_items, &op.appended_items, &op.added_items})
    std::erase(*list, name);
  // Removing the name from this layer's lists does not touch weaker layers, so a deletion is
  // recorded against them. An explicit list replaces weaker opinions outright and needs none.
  if (!op.is_explicit &&
      std::find(op.deleted_items.begin(), op.deleted_items.end(), name) == op.deleted_items.end())
    op.deleted_items.push_back(name);
  layer->set_field(p, "apiSchemas", Value::token_list_op(op));
  return true;
}

std::vector<std::string> Prim::get_authored_property_names() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  std::vector<std::string> out;
  if (!idx) return out;
  // The union of names over all nodes, each kept once. The sort afterwards makes the result
  // independent of node order.
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it)
    for (const std::string& p : it->layer->get_properties(it->path))
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Prim::get_property_names() const {
  std::vector<std::string> out = get_authored_property_names();
  // Adds the properties the prim's type and applied schemas declare, so unauthored built-in
  // properties are listed too. The combined list has to be sorted again.
  for (const std::string& n : schema_property_names(get_type_name(), get_applied_schemas()))
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

Attribute Prim::get_attribute(const std::string& name) const {
  return Attribute(stage_, path_.append_property(name));
}

std::vector<Attribute> Prim::get_attributes() const {
  std::vector<Attribute> out;
  for (const std::string& n : get_property_names()) {
    Attribute a = get_attribute(n);
    // The name list mixes attributes and relationships; is_valid is what drops the relationships.
    if (a.is_valid()) out.push_back(a);
  }
  return out;
}

std::vector<Attribute> Prim::get_authored_attributes() const {
  std::vector<Attribute> out;
  for (const std::string& n : get_authored_property_names()) {
    Attribute a = get_attribute(n);
    if (a.is_valid()) out.push_back(a);
  }
  return out;
}

bool Prim::has_attribute(const std::string& name) const { return get_attribute(name).is_valid(); }

Attribute Prim::create_attribute(const std::string& name, const std::string& type_name, bool custom,
                                 bool uniform) const {
  // The name and the value type are checked before author_spec, so a bad argument throws without
  // creating a prim spec.
  if (!Path::is_valid_namespaced_identifier(name))
    throw EditRefused("'" + name + "' is not a valid attribute name");
  // Array types are looked up by their element type: "float3[]" is checked as "float3". The full
  // name is still what gets stored.
  std::string base = type_name.substr(0, type_name.find('['));
  if (!find_value_type(base)) throw WrongType("'" + type_name + "' is not a value type");
  Path p = author_spec();
  auto layer = get_stage()->get_edit_target();
  Path attr = p.append_property(name);
  if (layer->get_spec_type(attr) == SpecType::Relationship)
    throw EditRefused(attr.str() + " is already a relationship");
  // If the edit target already has this attribute, its spec is kept as it is and the type, custom
  // and uniform arguments have no effect.
  if (!layer->has_spec(attr)) layer->create_attribute_spec(attr, type_name, custom, uniform);
  return Attribute(stage_, attr);
}

Relationship Prim::get_relationship(const std::string& name) const {
  return Relationship(stage_, path_.append_property(name));
}

std::vector<Relationship> Prim::get_relationships() const {
  std::vector<Relationship> out;
  for (const std::string& n : get_property_names()) {
    Relationship r = get_relationship(n);
    if (r.is_valid()) out.push_back(r);
  }
  return out;
}

bool Prim::has_relationship(const std::string& name) const {
  return get_relationship(name).is_valid();
}

Relationship Prim::create_relationship(const std::string& name, bool custom) const {
  if (!Path::is_valid_namespaced_identifier(name))
    throw EditRefused("'" + name + "' is not a valid relationship name");
  Path p = author_spec();
  auto layer = get_stage()->get_edit_target();
  Path r = p.append_property(name);
  if (layer->get_spec_type(r) == SpecType::Attribute)
    throw EditRefused(r.str() + " is already an attribute");
  // As with attributes, an existing spec is reused and the custom argument then has no effect.
  if (!layer->has_spec(r)) layer->create_relationship_spec(r, custom);
  return Relationship(stage_, r);
}

// Deletes the edit target's spec alone. The property can remain visible through other layers or
// its schema, and false means that this layer had nothing to delete.
bool Prim::remove_property(const std::string& name) const {
  auto layer = get_stage()->get_edit_target();
  Path p = path_.append_property(name);
  if (!layer->has_spec(p)) return false;
  layer->delete_spec(p);
  return true;
}

Value Prim::get_metadata(const std::string& key) const {
  PrimIndexPtr idx = index_of(stage_, path_);
  if (!idx) return Value();
  if (key == "customData" || key == "assetInfo") {
    // Dictionaries merge key by key, stronger entries winning.
    Dictionary merged;
    // Separates an authored but empty dictionary, which is returned as such, from no opinion at
    // all, which gives an empty Value.
    bool any = false;
    for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it)
      if (const Value* v = it->layer->get_field(it->path, key); v && v->dictionary()) {
        any = true;
        // Later, stronger nodes overwrite equal keys. The merge covers the top level: with a weak
        // {a: 1, b: 2} and a strong {b: 3}, the result is {a: 1, b: 3}, and a nested dictionary is
        // replaced as a whole.
        for (const auto& [k, val] : *v->dictionary()) merged[k] = val;
      }
    return any ? Value(merged) : Value();
  }
  if (key == "apiSchemas") {
    // Returns the composed schema names as an explicit list, since the raw edit of a single node
    // would not show what is applied.
    ListOp<std::string> op = ListOp<std::string>::make_explicit(applied_schemas(idx));
    return Value::token_list_op(op);
  }
  const Value* v = idx->strongest(key == "doc" ? "documentation" : key);
  return v ? *v : Value();
}

bool Prim::has_authored_metadata(const std::string& key) const {
  return !get_metadata(key).is_empty();
}

bool Prim::set_metadata(const std::string& key, const Value& value) const {
  Path p = author_spec();
  get_stage()->get_edit_target()->set_field(p, key == "doc" ? "documentation" : key, value);
  return true;
}

bool Prim::clear_metadata(const std::string& key) const {
  Path p = author_spec();
  get_stage()->get_edit_target()->erase_field(p, key);
  return true;
}

Dictionary Prim::get_custom_data() const {
  Value v = get_metadata("customData");
  return v.dictionary() ? *v.dictionary() : Dictionary{};
}

Value Prim::get_custom_data_by_key(const std::string& key) const {
  return lookup_nested(get_custom_data(), key);
}

bool Prim::set_custom_data_by_key(const std::string& key, const Value& value) const {
  Path p = author_spec();
  auto layer = get_stage()->get_edit_target();
  // Reads this layer's dictionary, not the merged one, so writing one key does not copy other
  // layers' entries into the edit target.
  const Value* current = layer->get_field(p, "customData");
  Dictionary d = current && current->dictionary() ? *current->dictionary() : Dictionary{};
  // Rebuild the nested path with the new leaf.
  std::function<void(Dictionary&, const std::string&)> put = [&](Dictionary& dict,
                                                                 const std::string& k) {
    size_t colon = k.find(':');
    if (colon == std::string::npos) {
      dict[k] = value;
      return;
    }
    std::string head = k.substr(0, colon);
    // Works on a copy of the nested dictionary and stores it back after the recursion. For key
    // "a:b", put copies "a", sets "b" in the copy and writes it back to "a". A non-dictionary
    // value found at "a" is replaced by a dictionary.
    Dictionary inner =
        dict.count(head) && dict[head].dictionary() ? *dict[head].dictionary() : Dictionary{};
    put(inner, k.substr(colon + 1));
    dict[head] = Value(inner);
  };
  put(d, key);
  layer->set_field(p, "customData", Value(d));
  return true;
}

VariantSets Prim::get_variant_sets() const { return VariantSets(*this); }

// Lists the contributing layers and paths, strongest first. The layer pointers are plain pointers,
// and the result does not keep the index alive.
std::vector<std::pair<const Layer*, Path>> Prim::get_prim_stack() const {
  std::vector<std::pair<const Layer*, Path>> out;
  if (PrimIndexPtr idx = index_of(stage_, path_))
    for (const PrimNode& n : idx->nodes) out.emplace_back(n.layer, n.path);
  return out;
}

std::vector<std::pair<const Layer*, Path>> Property::get_property_stack() const {
  std::vector<std::pair<const Layer*, Path>> out;
  if (PrimIndexPtr idx = index_of(stage_, path_.get_prim_path()))
    for (const PrimNode& n : idx->nodes) {
      Path p = n.path.append_property(get_name());
      // Nodes of the prim that say nothing about this property are left out.
      if (n.layer->has_spec(p)) out.emplace_back(n.layer, p);
    }
  return out;
}

bool Prim::has_authored_references() const {
  PrimIndexPtr idx = index_of(stage_, path_);
  if (!idx) return false;
  for (const PrimNode& n : idx->nodes)
    if (n.layer->has_field(n.path, "references")) return true;
  return false;
}

namespace {
// Shared by references and payloads, whose list edits are read through the same accessor and
// differ in how they are wrapped when stored. The spec must already exist, which callers ensure by
// passing the result of author_spec.
bool add_arc(const Prim& prim, const std::string& field, Reference ref, Path spec) {
  auto layer = prim.get_stage()->get_edit_target();
  const Value* v = layer->get_field(spec, field);
  ListOp<Reference> op =
      v && v->reference_list_op() ? *v->reference_list_op() : ListOp<Reference>{};
  auto& list = op.is_explicit ? op.explicit_items : op.prepended_items;
  // An equal arc already in the chosen list is not added twice, so repeating the call changes
  // nothing.
  if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(ref);
  layer->set_field(spec, field,
                   field == "payload" ? Value::payload_list_op(op) : Value::reference_list_op(op));
  return true;
}
}  // namespace

bool Prim::add_reference(const std::string& asset_path, const Path& prim_path) const {
  return add_arc(*this, "references", Reference{asset_path, prim_path, {}, nullptr}, author_spec());
}

bool Prim::add_internal_reference(const Path& prim_path) const {
  return add_reference("", prim_path);
}

bool Prim::add_payload(const std::string& asset_path, const Path& prim_path) const {
  return add_arc(*this, "payload", Reference{asset_path, prim_path, {}, nullptr}, author_spec());
}

// Erases this layer's reference edits; references from other layers stay in effect.
bool Prim::clear_references() const {
  Path p = author_spec();
  get_stage()->get_edit_target()->erase_field(p, "references");
  return true;
}

void Prim::load() const { get_stage()->load(path_); }
void Prim::unload() const { get_stage()->unload(path_); }

// ---- Property -----------------------------------------------------------------------------

std::string Property::get_base_name() const {
  // The text after the last colon: "a:b:c" gives "c", while get_namespace gives "a:b". A name
  // without a colon is its own base name and has an empty namespace.
  std::string n = get_name();
  size_t c = n.rfind(':');
  return c == std::string::npos ? n : n.substr(c + 1);
}

std::string Property::get_namespace() const {
  std::string n = get_name();
  size_t c = n.rfind(':');
  return c == std::string::npos ? "" : n.substr(0, c);
}

bool Property::is_custom() const {
  // n_index looks idle but has to stay in scope: it holds the index that keeps v valid while it is
  // read.
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "custom");
  return v && v->get<bool>().value_or(false);
}

bool Property::is_authored() const {
  return property_authored(index_of(stage_, path_.get_prim_path()), get_name());
}

Value Property::get_metadata(const std::string& key) const {
  auto [v, n, n_index] = strongest_property_field(index_of(stage_, path_.get_prim_path()),
                                                  get_name(), key == "doc" ? "documentation" : key);
  return v ? *v : Value();
}

bool Property::has_authored_metadata(const std::string& key) const {
  return !get_metadata(key).is_empty();
}

// Makes sure the edit target has a spec for this property and returns its path. The prim's spec is
// made first, which also applies the checks for missing prims and instance proxies.
Path Property::author_spec(bool relationship) const {
  Prim prim = get_prim();
  Path p = prim.author_spec();
  auto layer = get_stage()->get_edit_target();
  Path prop = p.append_property(get_name());
  if (!layer->has_spec(prop)) {
    PrimIndexPtr idx = index_of(stage_, p);
    std::string type;
    bool uniform = false;
    if (!relationship) {
      // Copy the declaration from the strongest existing opinion or the schema.
      auto [t, n, n_index] = strongest_property_field(idx, get_name(), "typeName");
      if (t) type = t->get<std::string>().value_or("");
      auto [var, n2, n2_index] = strongest_property_field(idx, get_name(), "variability");
      uniform = var && var->get<std::string>() == std::string("uniform");
      // With no authored type the schema supplies both type and variability. If it does not know
      // the attribute either, there is nothing to base a spec on, and the caller must use
      // create_attribute first.
      if (type.empty()) {
        const SchemaProperty* sp =
            find_schema_property(prim.get_type_name(), prim.get_applied_schemas(), get_name());
        if (!sp)
          throw EditRefused("cannot set " + path_.str() +
                            ": the attribute does not exist; create it first");
        type = sp->type_name;
        uniform = sp->uniform;
      }
      layer->create_attribute_spec(prop, type, false, uniform);
    } else {
      layer->create_relationship_spec(prop, false);
    }
  }
  return prop;
}

bool Property::set_metadata(const std::string& key, const Value& value) const {
  // The default holds when nothing is authored, because property_authored then leaves t untouched;
  // the spec is in that case declared from the schema.
  SpecType t = SpecType::Attribute;
  property_authored(index_of(stage_, path_.get_prim_path()), get_name(), &t);
  Path p = author_spec(t == SpecType::Relationship);
  get_stage()->get_edit_target()->set_field(p, key == "doc" ? "documentation" : key, value);
  return true;
}

// ---- Attribute ----------------------------------------------------------------------------

namespace {
const SchemaProperty* schema_attribute(const Attribute& a) {
  Prim prim = a.get_prim();
  const SchemaProperty* p =
      find_schema_property(prim.get_type_name(), prim.get_applied_schemas(), a.get_name());
  // A schema property with an empty type name is a relationship, so it is reported as no
  // attribute. Relationship::is_valid relies on the same convention.
  return p && !p->type_name.empty() ? p : nullptr;
}
}  // namespace

bool Attribute::is_valid() const {
  if (!path_.is_property_path()) return false;
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  if (!idx) return false;
  SpecType t;
  // An authored spec settles the question: if the strongest is a relationship, the attribute is
  // invalid even when the schema declares one of that name. The schema counts when nothing is
  // authored.
  if (property_authored(idx, get_name(), &t)) return t == SpecType::Attribute;
  return schema_attribute(*this) != nullptr;
}

std::string Attribute::get_type_name() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "typeName");
  if (v) return v->get<std::string>().value_or("");
  const SchemaProperty* p = schema_attribute(*this);
  return p ? p->type_name : "";
}

std::string Attribute::get_variability() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "variability");
  // Any authored variability settles the answer; one that is not a string reads as "varying".
  if (v) return v->get<std::string>().value_or("varying");
  const SchemaProperty* p = schema_attribute(*this);
  return p && p->uniform ? "uniform" : "varying";
}

// Resolves the default value without looking at time samples; get_at_time and get_initial do that.
// The strongest authored default wins, and the schema fallback is used if there is none.
Value Attribute::get() const {
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  if (!idx) return Value();
  for (const PrimNode& n : idx->nodes) {
    const Spec* s = n.layer->get_spec(n.path.append_property(get_name()));
    if (!s || s->type != SpecType::Attribute) continue;
    if (const Value* d = s->field("default")) {
      // A block ends the search with an empty Value, hiding weaker defaults and the schema
      // fallback as well.
      if (d->is_block()) return Value();
      return *d;
    }
  }
  const SchemaProperty* p = schema_attribute(*this);
  return p ? p->fallback : Value();
}

// Like get, but also resolves the path. The search walks the nodes itself because a relative asset
// path is anchored to the layer that authored it. The schema fallback is not consulted.
std::optional<AssetPath> Attribute::get_asset_path() const {
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  if (!idx) return std::nullopt;
  for (const PrimNode& n : idx->nodes) {
    const Value* d = n.layer->get_field(n.path.append_property(get_name()), "default");
    if (!d) continue;
    auto a = d->get<AssetPath>();
    // The strongest default decides: if it is not an asset path, weaker layers are not tried.
    if (!a) return std::nullopt;
    a->resolved_path = ar::resolve(a->path, n.layer->anchor());
    return a;
  }
  return std::nullopt;
}

bool Attribute::has_authored_value() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "default");
  // A block counts as no value here, whereas has_authored_value_opinion counts it as an opinion.
  return v && !v->is_block();
}

bool Attribute::has_authored_value_opinion() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "default");
  return v != nullptr;
}

bool Attribute::has_fallback_value() const {
  const SchemaProperty* p = schema_attribute(*this);
  return p && !p->fallback.is_empty();
}

// Writes the default in the edit target, converting the value to the attribute's declared type so
// that readers find the type they expect.
bool Attribute::set(const Value& value) const {
  Path p = author_spec(false);
  auto layer = get_stage()->get_edit_target();
  // Depends on author_spec having run and on the attribute spec carrying a type name; the result
  // is dereferenced directly.
  std::string type = layer->get_field(p, "typeName")->get<std::string>().value_or("");
  // "float[]" is split into the element type "float" plus the array flag, the form that cast_to
  // takes.
  bool array = type.size() > 2 && type.substr(type.size() - 2) == "[]";
  const ValueType* vt = find_value_type(array ? type.substr(0, type.size() - 2) : type);
  Value stored = value;
  // Blocks, and values for a type name the registry does not know, are stored without conversion.
  if (!value.is_block() && vt) {
    auto cast = value.cast_to(vt, array);
    if (!cast)
      throw WrongType("cannot set " + path_.str() + " of type " + type + " to a value of type " +
                      value.type_name());
    stored = *cast;
  }
  layer->set_field(p, "default", stored);
  return true;
}

// Removes this layer's default alone, so a weaker default or the fallback can show through again.
// Use block to hide those instead.
bool Attribute::clear() const {
  auto layer = get_stage()->get_edit_target();
  layer->erase_field(path_, "default");
  return true;
}

bool Attribute::block() const {
  Path p = author_spec(false);
  get_stage()->get_edit_target()->set_field(p, "default", Value::block());
  return true;
}

std::vector<double> Attribute::get_time_samples() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "timeSamples");
  std::vector<double> out;
  if (v && v->time_samples())
    for (const auto& [t, s] : *v->time_samples()) out.push_back(t);
  return out;
}

Value Attribute::get_at_time(double time) const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "timeSamples");
  if (!v || !v->time_samples() || v->time_samples()->empty()) return get();
  const TimeSamples& ts = *v->time_samples();
  // With samples at 1 and 5, time 3 finds 5 and steps back to 1, and time 5 finds the end and
  // steps back to 5. Time 0 finds the first sample, which is used because there is none earlier.
  auto it = ts.upper_bound(time);  // held (not interpolated) sample at or before the time
  if (it == ts.begin()) return it->second;
  return std::prev(it)->second;
}

Value Attribute::get_initial() const {
  // A default, even a block, takes precedence over samples here. Without one the earliest sample
  // is used, and then the schema fallback through get.
  if (has_authored_value_opinion()) return get();
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "timeSamples");
  if (v && v->time_samples() && !v->time_samples()->empty()) return v->time_samples()->begin()->second;
  return get();
}

bool Attribute::has_authored_value_or_samples() const {
  return has_authored_value() || !get_time_samples().empty();
}

// Composes the connection edits from the weakest node to the strongest. Each node writes paths in
// its own namespace, so they are mapped to stage paths first; otherwise edits from different nodes
// would not match each other.
std::vector<Path> Attribute::get_connections() const {
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  std::vector<Path> out;
  if (!idx) return out;
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it) {
    const Value* v = it->layer->get_field(it->path.append_property(get_name()), "connectionPaths");
    if (!v || !v->path_list_op()) continue;
    std::vector<Path> mapped;
    for (const Path& p : v->path_list_op()->get_applied_items()) {
      Path m = it->map_to_stage(p);
      if (!m.is_empty()) mapped.push_back(m);
    }
    ListOp<Path> op = *v->path_list_op();
    for (auto* list : {&op.explicit_items, &op.prepended_items, &op.appended_items, &op.added_items,
                       &op.deleted_items})
      for (Path& p : *list) p = it->map_to_stage(p);
    op.apply(out);
  }
  return out;
}

bool Attribute::set_connections(const std::vector<Path>& sources) const {
  Path p = author_spec(false);
  // The explicit list replaces what weaker layers connect, rather than adding to it.
  get_stage()->get_edit_target()->set_field(
      p, "connectionPaths", Value::path_list_op(ListOp<Path>::make_explicit(sources)));
  return true;
}

bool Attribute::has_authored_connections() const { return !get_connections().empty(); }

// ---- Relationship -------------------------------------------------------------------------

bool Relationship::is_valid() const {
  if (!path_.is_property_path()) return false;
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  if (!idx) return false;
  SpecType t;
  if (property_authored(idx, get_name(), &t)) return t == SpecType::Relationship;
  // With nothing authored the schema decides, and an empty type name there marks a relationship.
  Prim prim = get_prim();
  const SchemaProperty* p =
      find_schema_property(prim.get_type_name(), prim.get_applied_schemas(), get_name());
  return p && p->type_name.empty();
}

std::vector<Path> Relationship::get_targets() const {
  PrimIndexPtr idx = index_of(stage_, path_.get_prim_path());
  std::vector<Path> out;
  if (!idx) return out;
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it) {
    const Value* v = it->layer->get_field(it->path.append_property(get_name()), "targetPaths");
    if (!v || !v->path_list_op()) continue;
    // A copy, because the mapping below rewrites the lists and the layer's own data must stay as
    // authored.
    ListOp<Path> op = *v->path_list_op();
    // Deleted and ordered items are mapped along with the rest, since they have to match targets
    // that are already stage paths.
    for (auto* list : {&op.explicit_items, &op.prepended_items, &op.appended_items, &op.added_items,
                       &op.deleted_items, &op.ordered_items}) {
      std::vector<Path> mapped;
      for (const Path& p : *list) {
        Path m = it->map_to_stage(p);
        // Targets with no counterpart on the stage are dropped, so the result holds no empty paths
        // from the mapping.
        if (!m.is_empty()) mapped.push_back(m);
      }
      *list = mapped;
    }
    op.apply(out);
  }
  return out;
}

std::vector<Path> Relationship::get_forwarded_targets() const {
  std::vector<Path> out;
  // Entries are not removed when a walk returns, so a relationship reached by two routes is
  // expanded once. Starting with this path stops a cycle that leads back here.
  std::vector<Path> visiting{path_};
  std::function<void(const Relationship&)> walk = [&](const Relationship& rel) {
    for (const Path& t : rel.get_targets()) {
      Relationship next(stage_, t);
      if (t.is_property_path() && next.is_valid()) {
        if (std::find(visiting.begin(), visiting.end(), t) != visiting.end()) continue;  // a cycle
        visiting.push_back(t);
        walk(next);
      } else if (std::find(out.begin(), out.end(), t) == out.end()) {
        out.push_back(t);
      }
    }
  };
  walk(*this);
  return out;
}

// True for any opinion, including an explicit list with no targets.
bool Relationship::has_authored_targets() const {
  auto [v, n, n_index] =
      strongest_property_field(index_of(stage_, path_.get_prim_path()), get_name(), "targetPaths");
  return v != nullptr;
}

bool Relationship::set_targets(const std::vector<Path>& targets) const {
  Path p = author_spec(true);
  get_stage()->get_edit_target()->set_field(
      p, "targetPaths", Value::path_list_op(ListOp<Path>::make_explicit(targets)));
  return true;
}

// Extends this layer's own edit: a list made explicit by set_targets stays explicit, otherwise the
// target is prepended and weaker targets remain.
bool Relationship::add_target(const Path& target) const {
  Path p = author_spec(true);
  auto layer = get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "targetPaths");
  ListOp<Path> op = v && v->path_list_op() ? *v->path_list_op() : ListOp<Path>{};
  auto& list = op.is_explicit ? op.explicit_items : op.prepended_items;
  if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
  layer->set_field(p, "targetPaths", Value::path_list_op(op));
  return true;
}

bool Relationship::clear_targets() const {
  get_stage()->get_edit_target()->erase_field(path_, "targetPaths");
  return true;
}

// ---- Variants -----------------------------------------------------------------------------

std::vector<std::string> VariantSets::get_names() const {
  PrimIndexPtr idx = index_of(prim_.get_stage(), prim_.get_path());
  std::vector<std::string> out;
  if (!idx) return out;
  // Set names are list edits like the applied schemas, so they are applied from weakest to
  // strongest.
  for (auto it = idx->nodes.rbegin(); it != idx->nodes.rend(); ++it)
    if (const Value* v = it->layer->get_field(it->path, "variantSetNames"))
      if (const auto* op = v->string_list_op()) op->apply(out);
  return out;
}

bool VariantSets::has_variant_set(const std::string& name) const {
  auto names = get_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

VariantSet VariantSets::add_variant_set(const std::string& name) const {
  if (!Path::is_valid_identifier(name))
    throw EditRefused("'" + name + "' is not a valid variant set name");
  Path p = prim_.author_spec();
  auto layer = prim_.get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "variantSetNames");
  ListOp<std::string> op = v && v->string_list_op() ? *v->string_list_op() : ListOp<std::string>{};
  auto& list = op.is_explicit ? op.explicit_items : op.prepended_items;
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  layer->set_field(p, "variantSetNames", Value::string_list_op(op));
  // The set has its own spec under a selection with an empty variant, such as "/A{shade=}".
  // get_variant_names reads the variants from that same path, so the two must agree.
  layer->create_spec(p.append_variant_selection(name, ""), SpecType::VariantSet);
  return VariantSet(prim_, name);
}

bool VariantSet::is_valid() const { return VariantSets(prim_).has_variant_set(name_); }

std::vector<std::string> VariantSet::get_variant_names() const {
  PrimIndexPtr idx = index_of(prim_.get_stage(), prim_.get_path());
  std::vector<std::string> out;
  if (!idx) return out;
  // Variants add up across layers: a name found in any node is included once, and the sorted
  // result does not show which layer it came from.
  for (const PrimNode& n : idx->nodes) {
    const Value* v =
        n.layer->get_field(n.path.append_variant_selection(name_, ""), "variantChildren");
    if (v && v->string_vector())
      for (const std::string& s : *v->string_vector())
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool VariantSet::has_authored_variant(const std::string& variant) const {
  auto names = get_variant_names();
  return std::find(names.begin(), names.end(), variant) != names.end();
}

// The strongest node with an entry for this set wins, and entries for other sets are passed over.
// An empty entry also ends the search, so it reads the same as having no selection.
std::string VariantSet::get_variant_selection() const {
  PrimIndexPtr idx = index_of(prim_.get_stage(), prim_.get_path());
  if (!idx) return "";
  for (const PrimNode& n : idx->nodes) {
    const Value* v = n.layer->get_field(n.path, "variantSelection");
    if (!v || !v->variant_selections()) continue;
    auto it = v->variant_selections()->find(name_);
    if (it != v->variant_selections()->end()) return it->second;
  }
  return "";
}

bool VariantSet::has_authored_variant_selection() const { return !get_variant_selection().empty(); }

bool VariantSet::set_variant_selection(const std::string& variant) const {
  Path p = prim_.author_spec();
  auto layer = prim_.get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "variantSelection");
  // The field holds the selections of all the prim's variant sets in one map, so the existing map
  // is copied and a single entry changed; writing a fresh map would lose the others.
  VariantSelectionMap m =
      v && v->variant_selections() ? *v->variant_selections() : VariantSelectionMap{};
  m[name_] = variant;
  layer->set_field(p, "variantSelection", Value::variant_selections(m));
  return true;
}

bool VariantSet::clear_variant_selection() const {
  Path p = prim_.author_spec();
  auto layer = prim_.get_stage()->get_edit_target();
  const Value* v = layer->get_field(p, "variantSelection");
  if (!v || !v->variant_selections()) return true;
  VariantSelectionMap m = *v->variant_selections();
  // Other sets keep their selections, and a weaker layer's choice for this set can take effect
  // again.
  m.erase(name_);
  layer->set_field(p, "variantSelection", Value::variant_selections(m));
  return true;
}

bool VariantSet::add_variant(const std::string& variant) const {
  Path p = prim_.author_spec();
  auto layer = prim_.get_stage()->get_edit_target();
  // This creates the variant's spec without adding to the set names; add_variant_set does that and
  // should come first.
  layer->create_spec(p.append_variant_selection(name_, variant), SpecType::Variant);
  return true;
}

// ---- ranges -------------------------------------------------------------------------------

PrimPredicate traverse_instance_proxies(PrimPredicate base) {
  // The predicate was passed by value, so the caller's own copy is not changed.
  base.instance_proxies = true;
  return base;
}

// Collects the subtree when constructed, parents before children, so later stage edits do not
// change the list. The root is included without being tested against the predicate, except that
// the stage's pseudo-root is left out.
PrimRange::PrimRange(const Prim& root, PrimPredicate predicate) {
  if (!root.is_valid()) return;
  auto stage = root.get_stage();
  struct Item {
    Path path;
    PrimIndexPtr index;
  };
  std::vector<Item> stack{{root.get_path(), stage->prim_index(root.get_path())}};
  bool skip_root = root.is_pseudo_root();
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!(skip_root && item.path.is_absolute_root_path())) prims_.emplace_back(stage, item.path);
    // An instance is listed itself, but its descendants are instance proxies and are entered only
    // on request, even when the predicate asks for all prims.
    if (!predicate.instance_proxies && item.index->instance) continue;
    // The reference stays valid because item holds the index for the whole pass, while the lookups
    // below may make the stage compose.
    const auto& names = item.index->children;
    // Pushed in reverse so that the first child is popped first. With children B and C, and D
    // under B, the order is root, B, D, C.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      Path child = item.path.append_child(*it);
      PrimIndexPtr idx = stage->prim_index(child);
      if (!idx) continue;
      bool keep = predicate.all || (idx->active && idx->defined && !idx->abstract && idx->loaded);
      // A rejected child is not pushed, which leaves out its whole subtree as well.
      if (keep) stack.push_back({std::move(child), std::move(idx)});
    }
  }
}

}  // namespace usd
