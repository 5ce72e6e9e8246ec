// Stages: the composed view of a root layer, its sublayers, a session layer and every layer
// reached through references, payloads and variants.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "usd/layer.h"
#include "usd/prim.h"

namespace usd {

enum class InitialLoadSet { LoadAll, LoadNone };

struct PrimIndex;
struct Composition;
// Composed data of one prim; it stays valid while held, even after the stage composes again.
using PrimIndexPtr = std::shared_ptr<const PrimIndex>;

// A stage composes once and again after structural edits of its layers or a change of what is
// loaded. Reads (the const members) and load()/unload() are safe from several threads at once: a
// read that finds the stage out of date composes anew while other readers keep the composition
// they hold. Edits of the stage's layers (authoring through the stage or the layers, reload,
// save) must not run alongside other use of the stage.
class Stage : public std::enable_shared_from_this<Stage> {
 public:
  using Ptr = std::shared_ptr<Stage>;

  // Opens the stage whose root layer is this file. Throws MalformedLayer or AssetNotFound.
  static Ptr open(const std::string& path, InitialLoadSet load = InitialLoadSet::LoadAll);
  static Ptr open(Layer::Ptr root_layer, Layer::Ptr session_layer = nullptr,
                  InitialLoadSet load = InitialLoadSet::LoadAll);
  static Ptr create_new(const std::string& path);
  static Ptr create_in_memory(const std::string& tag = "");

  Layer::Ptr get_root_layer() const { return root_; }
  Layer::Ptr get_session_layer() const { return session_; }
  // Session layer stack then root layer stack, strongest first.
  std::vector<Layer::Ptr> get_layer_stack(bool include_session = true) const;
  // Every layer that contributes to the composed stage.
  std::vector<Layer::Ptr> get_used_layers() const;

  Prim get_pseudo_root() const;
  Prim get_prim_at_path(const Path& path) const;
  Prim get_prim_at_path(const std::string& path) const { return get_prim_at_path(Path(path)); }
  Prim get_default_prim() const;
  void set_default_prim(const Prim& prim);
  void clear_default_prim();
  bool has_default_prim() const { return get_default_prim().is_valid(); }
  Attribute get_attribute_at_path(const Path& path) const;
  Relationship get_relationship_at_path(const Path& path) const;

  // Active, loaded, defined, non-abstract prims in pre-order; instance proxies are not entered.
  PrimRange traverse() const;
  PrimRange traverse_all() const;

  Prim define_prim(const Path& path, const std::string& type_name = "");
  Prim define_prim(const std::string& path, const std::string& type_name = "") {
    return define_prim(Path(path), type_name);
  }
  Prim override_prim(const Path& path);
  bool remove_prim(const Path& path);

  Layer::Ptr get_edit_target() const { return edit_target_; }
  // Authoring goes to this layer; it must be in the stage's layer stack.
  void set_edit_target(const Layer::Ptr& layer);

  // Stage metadata from the session and root layers (upAxis, metersPerUnit, ...).
  Value get_metadata(const std::string& key) const;
  bool has_authored_metadata(const std::string& key) const;
  void set_metadata(const std::string& key, const Value& value);
  double get_start_time_code() const;
  double get_end_time_code() const;

  void load(const Path& path = Path::absolute_root());
  void unload(const Path& path = Path::absolute_root());
  void save() const;
  void reload();

  // One layer holding the composed stage.
  Layer::Ptr flatten() const;
  std::string export_to_string() const { return flatten()->export_to_string(); }
  void export_to(const std::string& path) const { flatten()->export_to(path); }

  // Problems met while composing (missing assets, unsupported arcs), each a sentence.
  std::vector<std::string> get_composition_errors() const;

  // Composed data of one prim (internal to the library); null when no such prim.
  PrimIndexPtr prim_index(const Path& path) const;
  bool is_loaded(const Path& path) const;

  Stage(Layer::Ptr root, Layer::Ptr session, InitialLoadSet load);

 private:
  // The current composition, composing first when there is none or it is out of date.
  std::shared_ptr<const Composition> composition() const;
  std::shared_ptr<const Composition> compose() const;  // with mutex_ held exclusively

  Layer::Ptr root_, session_, edit_target_;
  InitialLoadSet load_;
  mutable std::shared_mutex mutex_;  // guards the load rules and composition_
  std::set<Path> loaded_, unloaded_;
  mutable std::shared_ptr<const Composition> composition_;
};

// Sets a stage's edit target for its lifetime and restores the previous one after.
class EditContext {
 public:
  EditContext(const Stage::Ptr& stage, const Layer::Ptr& target);
  ~EditContext();
  EditContext(const EditContext&) = delete;
  EditContext& operator=(const EditContext&) = delete;

 private:
  Stage::Ptr stage_;
  Layer::Ptr previous_;
};

}  // namespace usd
