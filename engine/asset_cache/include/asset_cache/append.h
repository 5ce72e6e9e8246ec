// Putting a room, scene or object into a world's builder through the asset store: loaded once
// into a template of its own, appended as a copy on every later build while its files are
// unchanged.
#pragma once

#include <functional>

#include "asset_cache/asset_store.h"
#include "scene/assets_interface.h"

namespace yarvel::engine::asset_cache {

// Adds the asset of `entry` to the builder it is given and returns its metadata.
using Loader = std::function<Metadata(rirura::ModelBuilder& builder, const Json& entry, const std::string& solver)>;

// Appends the asset of `entry` (kind "scene" for the room, "object" for a placed object; other
// kinds get no special treatment) and returns its metadata with indices moved to where the
// content landed. An entry with a "_stage" or a true "primitive" goes straight to the loader.
// An object is loaded without its placement and placed by the append: at "x" (default 1.0),
// "y", "z0" and "yaw_deg", moved clear of "avoid" unless it has a saved placement; its result
// gets "position" [x, y]. MissingKey "usd" when a stored asset has no file; a non-finite
// number in the entry raises common::JsonValueError before the store is touched.
Metadata append(rirura::ModelBuilder& builder, const Json& entry, const std::string& solver,
                const std::string& kind, const Loader& loader, const scene::AssetServices& assets);

}  // namespace yarvel::engine::asset_cache
