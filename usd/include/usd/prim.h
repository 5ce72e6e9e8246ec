// Prims, attributes and relationships of a composed stage. Handles are cheap: a stage and a
// path; they stay usable across edits and see the current composed state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usd/path.h"
#include "usd/value.h"

namespace usd {

class Stage;
class Layer;
class Attribute;
class Relationship;
class VariantSets;
class PrimRange;

class Object {
 public:
  Object() = default;
  Object(std::shared_ptr<const Stage> stage, Path path)
      : stage_(std::move(stage)), path_(std::move(path)) {}
  const Path& get_path() const { return path_; }
  std::string get_name() const { return path_.get_name(); }
  std::shared_ptr<Stage> get_stage() const { return std::const_pointer_cast<Stage>(stage_); }
  bool operator==(const Object& o) const { return stage_ == o.stage_ && path_ == o.path_; }

 protected:
  std::shared_ptr<const Stage> stage_;
  Path path_;
};

class Prim : public Object {
 public:
  using Object::Object;
  bool is_valid() const;
  explicit operator bool() const { return is_valid(); }
  bool is_pseudo_root() const { return path_.is_absolute_root_path(); }

  std::string get_type_name() const;
  void set_type_name(const std::string& type_name) const;
  std::string get_specifier() const;  // "def", "over" or "class"
  Prim get_parent() const;
  // Children under the default predicate (active, loaded, defined, non-abstract).
  std::vector<Prim> get_children() const;
  std::vector<Prim> get_all_children() const;
  std::vector<std::string> get_child_names() const;
  Prim get_child(const std::string& name) const;

  bool is_active() const;
  bool set_active(bool active) const;
  bool is_defined() const;
  bool is_abstract() const;
  bool is_loaded() const;
  bool has_payload() const;
  bool is_instanceable() const;
  bool set_instanceable(bool instanceable) const;
  bool is_instance() const;
  bool is_instance_proxy() const;
  // True for prims seen through an instance: the stage shares their prototype's opinions.
  bool is_in_prototype() const;
  std::string get_kind() const;

  // Typed-schema test: the prim's type is this type or derives from it ("UsdGeomXformable",
  // "Xformable").
  bool is_a(const std::string& schema) const;
  // Applied-schema test; "PhysicsLimitAPI" matches any instance, "PhysicsLimitAPI:rotX" one.
  bool has_api(const std::string& schema) const;
  std::vector<std::string> get_applied_schemas() const;
  bool apply_api(const std::string& schema) const;
  bool remove_api(const std::string& schema) const;

  // Properties: authored ones and those the prim's schemas define.
  std::vector<std::string> get_property_names() const;
  std::vector<std::string> get_authored_property_names() const;
  Attribute get_attribute(const std::string& name) const;
  std::vector<Attribute> get_attributes() const;
  std::vector<Attribute> get_authored_attributes() const;
  bool has_attribute(const std::string& name) const;
  Attribute create_attribute(const std::string& name, const std::string& type_name,
                             bool custom = true, bool uniform = false) const;
  Relationship get_relationship(const std::string& name) const;
  std::vector<Relationship> get_relationships() const;
  bool has_relationship(const std::string& name) const;
  Relationship create_relationship(const std::string& name, bool custom = true) const;
  bool remove_property(const std::string& name) const;

  // Metadata ("kind", "customData", "instanceable", ...), strongest opinion.
  Value get_metadata(const std::string& key) const;
  bool has_authored_metadata(const std::string& key) const;
  bool set_metadata(const std::string& key, const Value& value) const;
  bool clear_metadata(const std::string& key) const;
  Dictionary get_custom_data() const;
  // Keys may be nested with ':' ("a:b").
  Value get_custom_data_by_key(const std::string& key) const;
  bool set_custom_data_by_key(const std::string& key, const Value& value) const;

  // The specs that hold opinions for this prim, strongest first.
  std::vector<std::pair<const Layer*, Path>> get_prim_stack() const;
  VariantSets get_variant_sets() const;
  bool has_authored_references() const;
  bool add_reference(const std::string& asset_path, const Path& prim_path = Path()) const;
  bool add_internal_reference(const Path& prim_path) const;
  bool add_payload(const std::string& asset_path, const Path& prim_path = Path()) const;
  bool clear_references() const;
  void load() const;
  void unload() const;

 private:
  friend class Attribute;
  friend class Relationship;
  friend class VariantSet;
  friend class VariantSets;
  friend class Property;
  // The edit target's spec for this prim, created as "over" when needed. Throws EditRefused.
  Path author_spec() const;
};

class Property : public Object {
 public:
  using Object::Object;
  Prim get_prim() const { return Prim(stage_, path_.get_prim_path()); }
  std::string get_base_name() const;
  std::string get_namespace() const;
  bool is_custom() const;
  bool is_authored() const;
  Value get_metadata(const std::string& key) const;
  bool has_authored_metadata(const std::string& key) const;
  bool set_metadata(const std::string& key, const Value& value) const;
  // The specs that hold opinions for this property, strongest first.
  std::vector<std::pair<const Layer*, Path>> get_property_stack() const;

 protected:
  Path author_spec(bool relationship) const;
};

class Attribute : public Property {
 public:
  using Property::Property;
  bool is_valid() const;
  explicit operator bool() const { return is_valid(); }
  std::string get_type_name() const;
  std::string get_variability() const;  // "varying" or "uniform"
  // The value at the default time: the strongest authored default, else the schema fallback.
  Value get() const;
  template <class T>
  std::optional<T> get() const {
    return get().template get<T>();
  }
  // The asset path with its resolved path filled in (asset-valued attributes).
  std::optional<AssetPath> get_asset_path() const;
  bool has_value() const { return !get().is_empty(); }
  bool has_authored_value() const;
  // Any authored default, a block included.
  bool has_authored_value_opinion() const;
  bool has_fallback_value() const;
  // Writes the default value into the edit target, converting to the attribute's type.
  bool set(const Value& value) const;
  bool clear() const;
  bool block() const;
  std::vector<double> get_time_samples() const;
  Value get_at_time(double time) const;
  // What a reader given no time starts from: the authored default, else the first time sample
  // (a value authored only as samples), else the schema fallback.
  Value get_initial() const;
  // A default or at least one time sample is authored.
  bool has_authored_value_or_samples() const;
  std::vector<Path> get_connections() const;
  bool set_connections(const std::vector<Path>& sources) const;
  bool has_authored_connections() const;
};

class Relationship : public Property {
 public:
  using Property::Property;
  bool is_valid() const;
  explicit operator bool() const { return is_valid(); }
  // Composed targets in stage namespace.
  std::vector<Path> get_targets() const;
  // Targets with relationships among them replaced by their own (forwarded) targets.
  std::vector<Path> get_forwarded_targets() const;
  bool has_authored_targets() const;
  bool set_targets(const std::vector<Path>& targets) const;
  bool add_target(const Path& target) const;
  bool clear_targets() const;
};

class VariantSet {
 public:
  VariantSet(Prim prim, std::string name) : prim_(std::move(prim)), name_(std::move(name)) {}
  const std::string& get_name() const { return name_; }
  std::vector<std::string> get_variant_names() const;
  bool has_authored_variant(const std::string& variant) const;
  std::string get_variant_selection() const;
  bool has_authored_variant_selection() const;
  bool set_variant_selection(const std::string& variant) const;
  bool clear_variant_selection() const;
  bool add_variant(const std::string& variant) const;
  bool is_valid() const;

 private:
  Prim prim_;
  std::string name_;
};

class VariantSets {
 public:
  explicit VariantSets(Prim prim) : prim_(std::move(prim)) {}
  std::vector<std::string> get_names() const;
  bool has_variant_set(const std::string& name) const;
  VariantSet get_variant_set(const std::string& name) const { return VariantSet(prim_, name); }
  VariantSet add_variant_set(const std::string& name) const;
  std::string get_variant_selection(const std::string& set) const {
    return get_variant_set(set).get_variant_selection();
  }
  bool set_selection(const std::string& set, const std::string& variant) const {
    return get_variant_set(set).set_variant_selection(variant);
  }

 private:
  Prim prim_;
};

// Which prims a range visits.
struct PrimPredicate {
  bool all = false;               // every prim, whatever its state
  bool instance_proxies = false;  // descend into instances
};
PrimPredicate traverse_instance_proxies(PrimPredicate base = {});

// Depth-first pre-order walk from a root, the root included.
class PrimRange {
 public:
  PrimRange(const Prim& root, PrimPredicate predicate = {});
  static PrimRange all_prims(const Prim& root) {
    return PrimRange(root, PrimPredicate{true, true});
  }
  std::vector<Prim>::const_iterator begin() const { return prims_.begin(); }
  std::vector<Prim>::const_iterator end() const { return prims_.end(); }
  size_t size() const { return prims_.size(); }
  bool empty() const { return prims_.empty(); }
  const std::vector<Prim>& prims() const { return prims_; }

 private:
  std::vector<Prim> prims_;
};

}  // namespace usd
