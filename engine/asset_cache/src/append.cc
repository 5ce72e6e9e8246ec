/*
 * Adds an asset to a builder, loading it only when no current template of it is stored. append
 * turns the entry into a StoreKey and asks lookup for it; on a miss the loader fills a fresh
 * builder, which is stamped, measured and handed to admit. Either way a copy of the metadata is
 * moved to the target's numbering before the template is added, since add_builder changes the
 * counts that serve as offsets.
 */
#include "asset_cache/append.h"

#include <cmath>
#include <numbers>

#include "asset_cache/cached_content.h"
#include "common/json_helpers.h"
#include "common/python_json.h"
#include "layout/layout_groups.h"
#include "robots/articulated.h"
#include "scene/objects.h"

namespace yarvel::engine::asset_cache {

namespace {

const char* const PLACEMENT_KEYS[] = {"x", "y", "z0", "yaw_deg", "avoid", "on", "layout_id", "layout_state"};

double number_or(const Json& entry, const char* key, double fallback) {
  if (!entry.contains(key)) return fallback;
  const Json& v = entry[key];
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
  return v.get<double>();
}

const std::string& usd_of(const Json& entry) {
  if (!entry.contains("usd") || !entry["usd"].is_string()) throw MissingKey("usd");
  return entry["usd"].get_ref<const std::string&>();
}

}  // namespace

Metadata append(rirura::ModelBuilder& builder, const Json& entry, const std::string& solver, const std::string& kind,
                const Loader& loader, const scene::AssetServices& assets) {
  // These entries are loaded straight into the target builder, so their indices need no _remap and
  // nothing is stored.
  if ((entry.contains("_stage") && !entry["_stage"].is_null()) ||
      (entry.contains("primitive") && common::truthy(entry["primitive"])))
    return loader(builder, entry, solver);

  // Objects are stored without their placement, so every spot they stand in shares one entry.
  Json imported = entry;
  std::optional<rz::transformf> placement;
  double x = 0, y = 0;
  if (kind == "object") {
    imported = Json::object();
    for (const auto& item : entry.items())
      if (std::find(std::begin(PLACEMENT_KEYS), std::end(PLACEMENT_KEYS), item.key()) == std::end(PLACEMENT_KEYS))
        imported[item.key()] = item.value();
    // layout_state was dropped above, yet the scale is part of what gets loaded, so it comes back
    // as _scale and separates the entries of different sizes.
    const double scale = layout::asset_scale(entry);
    if (scale != 1.0) imported["_scale"] = scale;
    for (const char* key : {"x", "y", "z0", "yaw_deg"}) imported[key] = 0.0;
    x = number_or(entry, "x", 1.0);
    y = number_or(entry, "y", 0.0);
    const double yaw = number_or(entry, "yaw_deg", 0.0) * std::numbers::pi / 180.0;
    if (entry.contains("avoid") && !entry["avoid"].is_null() && !layout::has_saved_placement(entry)) {
      const auto stage = assets.open_simready(usd_of(entry), false);
      std::tie(x, y) = scene::_clear_of(assets, *stage, x, y, yaw, entry["avoid"]);
    }
    // A turn about z is the quaternion (0, 0, sin(yaw/2), cos(yaw/2)); 90 degrees gives about (0,
    // 0, 0.707, 0.707).
    placement = rz::transformf(rz::vec3f(float(x), float(y), float(number_or(entry, "z0", 0.0))),
                               rz::quatf(0.0f, 0.0f, float(std::sin(yaw / 2)), float(std::cos(yaw / 2))));
  }
  // Sorting gives entries that differ only in member order the same text. A NaN makes the dump
  // throw before the store or the builder is touched.
  const StoreKey key{kind, solver, common::python_dumps(imported, {.sort_keys = true, .allow_nan = false})};

  const StoreEntry* found = lookup(key, usd_of(entry));
  StoreEntry loaded;
  if (!found) {
    auto template_builder = robots::engine_builder();
    loaded.metadata = loader(*template_builder, imported, solver);
    loaded.stamps = source_stamps(usd_of(entry), source_files(loaded.metadata.row));
    loaded.size = mesh_bytes(*template_builder, loaded.metadata.render_meshes);
    loaded.template_builder = std::move(template_builder);
    admit(key, loaded);
    // admit may have turned the entry away or evicted it at once, so the local copy is used and
    // not a pointer into the store.
    found = &loaded;
  }
  const std::shared_ptr<const rirura::ModelBuilder> template_builder = found->template_builder;
  Metadata result = found->metadata;  // shares the meshes
  _remap(result, builder.shape_count(), builder.body_count(), builder.joint_count());
  builder.add_builder(*template_builder, placement);
  if (placement) result.row["position"] = {x, y};
  return result;
}

}  // namespace yarvel::engine::asset_cache
