/*
 * Removes composition arcs whose files cannot be found from a loaded stage, and answers read-only
 * questions about joint bodies, the robot's root prim and world bounds. The removal repeats passes
 * over the used layers: a quick scan picks layers with a missing path, then sublayers, references
 * and payloads are filtered in place. One predicate decides what counts as missing, and it leans
 * towards keeping a path in doubtful cases. The edits go to the layer objects and are not saved
 * here, so removal has to precede queries that should see the reduced stage.
 */
#include "assets/stage_queries.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "text_forms.h"
#include "import/usd_checks.h"
#include "usd/geom.h"
#include "usd/physics.h"
#include "usd/resolver.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::assets {

namespace {

bool ends_with_mdl(const std::string& asset) {
  if (asset.size() < 4) return false;
  std::string tail = asset.substr(asset.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".mdl";
}

// Empty paths (internal arcs) and MDL names count as present, and so does a path that cannot be
// anchored. A resolver that throws counts as missing.
bool gone(const usd::Layer& layer, const std::string& asset) {
  if (asset.empty() || ends_with_mdl(asset)) return false;
  std::string absolute;
  try {
    absolute = layer.compute_absolute_path(asset);
  } catch (const std::exception&) {
    return false;
  }
  if (!absolute.empty()) {
    // With the error code, a failed disk check yields false instead of throwing, and the resolver
    // below decides.
    std::error_code ec;
    // URI-form asset paths ("scheme://...") are left to their resolver; anchoring may fold the
    // slashes, so the authored text is tested too.
    if (std::filesystem::exists(absolute, ec) || absolute.find("://") != std::string::npos ||
        asset.find("://") != std::string::npos)
      return false;
  }
  try {
    return absolute.empty() || usd::ar::resolve(absolute).empty();
  } catch (const std::exception&) {
    return true;
  }
}

using ItemList = std::vector<usd::Reference>;

// Removes the missing items of one reference or payload list edit; true when any went.
bool drop_from_list_op(const usd::Layer& layer, usd::ListOp<usd::Reference>& op,
                       std::vector<std::string>& dropped) {
  bool changed = false;
  for (ItemList* items : {&op.explicit_items, &op.prepended_items, &op.appended_items, &op.added_items}) {
    ItemList kept;
    for (const auto& item : *items)
      if (!gone(layer, item.asset_path)) kept.push_back(item);
    if (kept.size() == items->size()) continue;
    // Compares against the kept items instead of testing the disk again. Duplicates may be
    // recorded twice; the caller removes them.
    for (const auto& item : *items)
      if (std::find(kept.begin(), kept.end(), item) == kept.end()) dropped.push_back(item.asset_path);
    *items = std::move(kept);
    changed = true;
  }
  return changed;
}

// Spares intact layers the full spec walk. The set tests a path once even if many prims use it.
bool layer_has_missing(const usd::Layer& layer) {
  try {
    const auto refs = layer.get_external_references();
    std::set<std::string> all(refs.sublayers.begin(), refs.sublayers.end());
    all.insert(refs.references.begin(), refs.references.end());
    all.insert(refs.payloads.begin(), refs.payloads.end());
    for (const auto& s : layer.sub_layer_paths()) all.insert(s);
    for (const auto& a : all)
      if (gone(layer, a)) return true;
    return false;
  } catch (const std::exception&) {
    return true;  // go on with the layer
  }
}

}  // namespace

std::vector<std::string> drop_missing_arcs(usd::Stage& stage) {
  std::vector<std::string> dropped;
  // Edits can change which layers the stage uses, so the list is fetched anew in each pass. The
  // loop ends at the first pass without edits, or after four.
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    std::vector<usd::Layer::Ptr> layers = stage.get_used_layers();
    // The root may now be listed twice, which is harmless: the second visit sees the layer as
    // already edited.
    layers.push_back(stage.get_root_layer());
    for (const auto& layer : layers) {
      if (!layer || layer->anonymous()) continue;
      if (!layer_has_missing(*layer)) continue;
      const std::vector<std::string> subs = layer->sub_layer_paths();
      std::vector<std::string> kept;
      for (const auto& s : subs)
        if (!gone(*layer, s)) kept.push_back(s);
      if (kept.size() < subs.size()) {
        for (const auto& s : subs)
          if (std::find(kept.begin(), kept.end(), s) == kept.end()) dropped.push_back(s);
        layer->set_sub_layer_paths(kept);
        changed = true;
      }
      // Paths are collected first so that the field edits below do not alter the layer while it is
      // being traversed.
      std::vector<usd::Path> paths;
      layer->traverse(usd::Path::absolute_root(), [&](const usd::Path& p) { paths.push_back(p); });
      for (const auto& path : paths) {
        const usd::SpecType type = layer->get_spec_type(path);
        if (type != usd::SpecType::Prim && type != usd::SpecType::Variant) continue;
        for (const char* field : {"references", "payload"}) {
          const usd::Value* v = layer->get_field(path, field);
          if (!v) continue;
          // A payload can be stored as one value instead of a list edit; then the whole field
          // goes. The path is recorded before the erase because it is read through the field's
          // value.
          if (const usd::Payload* single = v->payload()) {
            if (gone(*layer, single->asset_path)) {
              dropped.push_back(single->asset_path);
              layer->erase_field(path, field);
              changed = true;
            }
            continue;
          }
          const usd::ListOp<usd::Reference>* op = v->reference_list_op();
          if (!op) continue;
          // The stored list edit is const, so a copy is filtered and written back when something
          // was dropped.
          usd::ListOp<usd::Reference> edited = *op;
          if (!drop_from_list_op(*layer, edited, dropped)) continue;
          layer->set_field(path, field,
                           std::string(field) == "references" ? usd::Value::reference_list_op(edited)
                                                              : usd::Value::payload_list_op(edited));
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  // Several layers or passes can report the same path. With eight distinct paths, the log names
  // the first six in sorted order and the caller gets all eight.
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  if (!dropped.empty()) {
    std::vector<std::string> shown(dropped.begin(), dropped.begin() + std::min<size_t>(6, dropped.size()));
    engine_log::write_line("[yarvel_engine] loaded without missing files: " + python_list_repr(shown));
  }
  return dropped;
}

// An invalid relationship or one without targets gives an empty string; targets after the first
// are ignored.
std::pair<std::string, std::string> joint_bodies(const usd::Prim& joint) {
  auto first = [&](const char* name) -> std::string {
    const usd::Relationship rel = joint.get_relationship(name);
    if (!rel.is_valid()) return {};
    const auto targets = rel.get_targets();
    return targets.empty() ? std::string() : targets.front().str();
  };
  return {first("physics:body0"), first("physics:body1")};
}

// Gives the default prim's path, not that of the physics prim found beneath it. Instance proxies
// are traversed because bodies inside instanced prims would otherwise be skipped.
std::string robot_root(const usd::Stage& stage) {
  const usd::Prim dp = stage.get_default_prim();
  if (!dp.is_valid()) return "/";
  for (const usd::Prim& p : usd::PrimRange(dp, usd::traverse_instance_proxies()))
    if (p.has_api("PhysicsRigidBodyAPI") || p.has_api("PhysicsArticulationRootAPI"))
      return dp.get_path().str();
  return "/";
}

usd::gf::BBox3d world_bound(const usd::Prim& prim, bool is_mac) {
  // A fresh cache per call cannot hold bounds from before a stage edit. Geometry with the render,
  // proxy or guide purpose is left out.
  usd::geom::BBoxCache cache({"default"});
  if (is_mac) return cache.compute_world_bound(prim);
  return import::serial_bound(cache, prim);
}

}  // namespace yarvel::engine::assets
