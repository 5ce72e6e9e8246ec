// Layers: files of scene description specs (prims, properties, variant sets, variants) keyed
// by path, each spec a map of fields. Layers are shared through a registry by identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "usd/path.h"
#include "usd/value.h"

namespace usd {

enum class SpecType : uint8_t {
  Unknown = 0,
  Attribute = 1,
  Connection = 2,
  Expression = 3,
  Mapper = 4,
  MapperArg = 5,
  Prim = 6,
  PseudoRoot = 7,
  Relationship = 8,
  RelationshipTarget = 9,
  Variant = 10,
  VariantSet = 11
};

struct Spec {
  SpecType type = SpecType::Unknown;
  std::map<std::string, Value> fields;
  const Value* field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

enum class Specifier { Def, Over, Class };
std::string specifier_token(Specifier s);

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  using Ptr = std::shared_ptr<Layer>;

  // Creates an empty in-memory layer ("anon:N:tag").
  static Ptr create_anonymous(const std::string& tag = "");
  // Creates an empty layer for a new file; written by save(). Fails when the identifier is taken.
  static Ptr create_new(const std::string& path);
  // The open layer with this identifier or file path, or null.
  static Ptr find(const std::string& identifier);
  // The open layer for this file, opening it when needed. Throws MalformedLayer or AssetNotFound.
  static Ptr find_or_open(const std::string& path);
  // Reads a file into a layer that is not registered (a private copy).
  static Ptr open_as_anonymous(const std::string& path);

  const std::string& identifier() const { return identifier_; }
  const std::string& real_path() const { return real_path_; }
  bool anonymous() const { return real_path_.empty(); }
  std::string display_name() const;
  // Where relative asset paths of this layer are anchored ("dir/x.usda" or "p.usdz[x.usdc]").
  const std::string& anchor() const { return anchor_.empty() ? identifier_ : anchor_; }

  // Re-reads the layer from its file, dropping unsaved edits. False for anonymous layers.
  bool reload();
  // Writes the layer to its file in the encoding it was read in (".usdc" is always a crate,
  // ".usda" always text, a new ".usd" text). Throws Error on failure.
  void save() const;
  // True when the layer was read from crate data.
  bool crate_encoded() const { return crate_encoded_; }
  // Writes the layer to another file; ".usdc" writes a crate, anything else text.
  void export_to(const std::string& path) const;
  std::string export_to_string() const;
  // Replaces the content with parsed .usda text. Throws MalformedLayer.
  void import_from_string(const std::string& text);
  void clear();

  // Specs
  const Spec* get_spec(const Path& path) const;
  bool has_spec(const Path& path) const { return get_spec(path) != nullptr; }
  SpecType get_spec_type(const Path& path) const;
  const Value* get_field(const Path& path, const std::string& field) const;
  bool has_field(const Path& path, const std::string& field) const {
    return get_field(path, field);
  }
  void set_field(const Path& path, const std::string& field, Value value);
  void erase_field(const Path& path, const std::string& field);
  // Adds a spec (and its entry in the parent's children list) when absent.
  // `list_in_parent` is false for readers of formats that store the children lists themselves.
  Spec& create_spec(const Path& path, SpecType type, bool list_in_parent = true);
  void delete_spec(const Path& path);  // the spec and everything below it
  const std::unordered_map<Path, Spec>& specs() const { return specs_; }

  // Prim helpers (parents are created as "over" specs).
  Spec& create_prim_spec(const Path& path, Specifier specifier, const std::string& type_name = "");
  Spec& create_attribute_spec(const Path& path, const std::string& type_name, bool custom = false,
                              bool uniform = false);
  Spec& create_relationship_spec(const Path& path, bool custom = false);
  std::vector<std::string> get_prim_children(const Path& path) const;
  std::vector<std::string> get_properties(const Path& path) const;

  // Layer metadata
  std::string get_default_prim() const;
  void set_default_prim(const std::string& name);
  std::vector<std::string> sub_layer_paths() const;
  void set_sub_layer_paths(const std::vector<std::string>& paths);
  const Value* get_metadata(const std::string& key) const {
    return get_field(Path::absolute_root(), key);
  }
  void set_metadata(const std::string& key, Value v) {
    set_field(Path::absolute_root(), key, std::move(v));
  }

  // Visits every spec at and below a path in pre-order (children in authored order).
  void traverse(const Path& root, const std::function<void(const Path&)>& visit) const;
  // The asset paths this layer names, as written: sublayers, references and payloads.
  struct ExternalReferences {
    std::vector<std::string> sublayers, references, payloads;
  };
  ExternalReferences get_external_references() const;
  // The same asset paths as one list, each once.
  std::vector<std::string> get_composition_asset_dependencies() const;
  // An asset path anchored to this layer.
  std::string compute_absolute_path(const std::string& asset_path) const;

  // Bumped on every change; structure_version only on changes that alter composition.
  uint64_t version() const { return version_; }
  uint64_t structure_version() const { return structure_version_; }

  Layer(std::string identifier, std::string real_path);
  ~Layer();

 private:
  void read_file();
  void add_child_name(const Path& parent, const std::string& list_field, const std::string& name);
  void touch(const std::string& field);
  void write_file(const std::string& path, bool crate) const;

  std::string identifier_, real_path_, anchor_;
  std::unordered_map<Path, Spec> specs_;
  uint64_t version_ = 0, structure_version_ = 0;
  bool crate_encoded_ = false;
};

// Copies the spec at `src_path` and everything below it into `dst` at `dst_path`, replacing
// what was there; paths inside the copied values are moved along. Creates missing parents.
void copy_spec(const Layer& src, const Path& src_path, Layer& dst, const Path& dst_path);

// Reads .usda text into a layer (which must be empty). Throws MalformedLayer
// "syntax error at line N of NAME: ...".
void read_usda(Layer& layer, std::string_view text, const std::string& name);
std::string write_usda(const Layer& layer);
// Reads and writes the binary crate format.
bool is_crate_data(std::string_view bytes);
void read_crate(Layer& layer, std::string_view bytes, const std::string& name);
std::string write_crate(const Layer& layer);

}  // namespace usd
