/*
 * Starts from the scene layer's asset services and replaces two callbacks, so that render parts
 * and texture maps come from the core's own USD readers.
 */
#include "core/asset_services.h"

#include "core/texture_maps.h"
#include "core/usd_visuals.h"
#include "scene/robot_assembly.h"

namespace yarvel::engine::core {

scene::AssetServices build_asset_services() {
  scene::AssetServices a = scene::engine_asset_services();
  // The shapes of one asset ask one after another, so the last stage's visuals serve them.
  auto last = std::make_shared<std::pair<std::weak_ptr<usd::Stage>, std::shared_ptr<UsdVisuals>>>();
  a.render_parts = [last](const scene::StagePtr& stage, const std::string& label,
                          const std::shared_ptr<rirura::Mesh>& mesh) {
    if (!stage) return _render_parts(nullptr, label, mesh);
    // The weak pointer doesn't itself keep a stage open. Once that stage is gone, lock() gives
    // null, which can't equal the non-null `stage`, so a new stage at a reused address still gets
    // fresh visuals.
    if (last->first.lock() != stage) *last = {stage, _usd_visuals(stage)};
    return _render_parts(last->second.get(), label, mesh);
  };
  a.label_texture_maps = [](const scene::StagePtr& stage, const std::vector<std::string>& labels) {
    return stage ? _label_texture_maps(*stage, labels) : nlohmann::ordered_json::object();
  };
  return a;
}

}  // namespace yarvel::engine::core
