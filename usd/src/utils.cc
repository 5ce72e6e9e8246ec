/*
 * Collects what a layer depends on by walking outward from a root layer. Each layer popped from a
 * stack supplies its sublayers, references, payloads and asset-valued attributes; paths that
 * resolve to layer files go back on the stack, other files are listed as assets, and the rest are
 * reported as unresolved. Sets of names already seen keep cycles from looping.
 */
#include "usd/utils.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "usd/errors.h"
#include "usd/resolver.h"

namespace usd::utils {

namespace {

// For a file inside a package the innermost path decides, so a texture packed in a .usdz is not
// taken for a layer. The comparison is case-sensitive.
bool is_layer_file(const std::string& resolved) {
  std::string p = ar::is_package_relative_path(resolved)
                      ? ar::split_package_relative_path_inner(resolved).second
                      : resolved;
  std::string ext = std::filesystem::path(p).extension().string();
  return ext == ".usd" || ext == ".usda" || ext == ".usdc" || ext == ".usdz";
}

// Asset paths held by attribute defaults and time samples of a layer.
std::vector<std::string> asset_values(const Layer& layer) {
  // Duplicates are kept here; the caller filters them after resolving.
  std::vector<std::string> out;
  auto add = [&](const Value& v) {
    const TypedData* d = v.typed_data();
    if (!d || !d->type || d->type->scalar != Scalar::Asset) return;
    for (const std::string& s : std::get<std::vector<std::string>>(d->data))
      if (!s.empty()) out.push_back(s);
  };
  for (const auto& [path, spec] : layer.specs()) {
    if (spec.type != SpecType::Attribute) continue;
    if (const Value* v = spec.field("default")) add(*v);
    if (const Value* ts = spec.field("timeSamples"); ts && ts->time_samples())
      for (const auto& [t, v] : *ts->time_samples()) add(v);
  }
  return out;
}

}  // namespace

Layer::ExternalReferences extract_external_references(const std::string& layer_path) {
  return Layer::find_or_open(layer_path)->get_external_references();
}

Dependencies compute_all_dependencies(const std::string& path) {
  Dependencies out;
  std::set<std::string> seen_layers, seen_assets, seen_missing;
  // The vector serves as a stack, so the arc listed last is visited first: a root with arcs a and
  // b yields root, b, a.
  std::vector<Layer::Ptr> pending{Layer::find_or_open(path)};
  seen_layers.insert(pending.back()->identifier());
  while (!pending.empty()) {
    Layer::Ptr layer = pending.back();
    pending.pop_back();
    out.layers.push_back(layer);
    auto refs = layer->get_external_references();
    std::vector<std::string> arcs = refs.sublayers;
    arcs.insert(arcs.end(), refs.references.begin(), refs.references.end());
    arcs.insert(arcs.end(), refs.payloads.begin(), refs.payloads.end());
    auto assets = asset_values(*layer);
    for (const std::string& a : assets) arcs.push_back(a);
    for (const std::string& asset : arcs) {
      // Relative paths are resolved against the layer that holds them, not against the root layer.
      std::string resolved = ar::resolve(asset, layer->anchor());
      if (resolved.empty()) {
        if (seen_missing.insert(asset).second) out.unresolved_paths.push_back(asset);
        continue;
      }
      if (is_layer_file(resolved)) {
        // The name is recorded before opening, so a layer that fails to open is tried only once.
        if (!seen_layers.insert(resolved).second) continue;
        try {
          pending.push_back(Layer::find_or_open(resolved));
        } catch (const Error&) {
          if (seen_missing.insert(asset).second) out.unresolved_paths.push_back(asset);
        }
      } else if (seen_assets.insert(resolved).second) {
        out.assets.push_back(resolved);
      }
    }
  }
  return out;
}

}  // namespace usd::utils
