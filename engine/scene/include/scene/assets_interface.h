// What object, fixture, scene and robot loading ask of the asset preparation, the scene edit
// operations and the engine core. Each member has a default that works on our USD library alone;
// the engine replaces them with the full operations of those areas.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scene/hulls.h"
#include "usd/gf.h"

namespace usd {
class Stage;
class Prim;
}  // namespace usd

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;
using StagePtr = std::shared_ptr<usd::Stage>;

struct AssetServices {
  // A new stage of the asset, prepared for the builder (`robot` false: a prop). Default: the
  // file opened as it is.
  std::function<StagePtr(const std::string& path, bool robot)> open_simready;
  // The world bounds of a prim (default purpose).
  std::function<usd::gf::Range3d(const usd::Prim& prim)> world_bound;
  // The lift that puts the stage's lowest point 0.002 m above its placement height.
  std::function<double(const usd::Stage& stage)> floor_offset;
  // Scales the asset uniformly in the session layer; for 1.0 only tells whether it could.
  // Default: whether the default prim is transformable with children; other scales refused.
  std::function<bool(const StagePtr& stage, double scale)> scale_asset_stage;
  // The uniform scale of an entry's saved layout state (1.0 without one).
  std::function<double(const Json& entry)> asset_scale;
  // The render parts of one mesh shape; default the single pair (label, mesh).
  std::function<RenderParts(const StagePtr& stage, const std::string& label,
                            const std::shared_ptr<rirura::Mesh>& mesh)>
      render_parts;
  // Part label -> texture maps of the labelled prims; default none.
  std::function<Json(const StagePtr& stage, const std::vector<std::string>& labels)> label_texture_maps;
};
// On our USD library alone: files opened as they are, bounds of the default purpose.
AssetServices default_asset_services();

}  // namespace yarvel::engine::scene
