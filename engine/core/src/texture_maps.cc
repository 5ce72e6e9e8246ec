#include "core/texture_maps.h"

#include <cmath>
#include <numbers>

#include "core/mesh_material.h"
#include "usd/shade.h"
#include "usd/value.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

std::optional<Json> _extract_usd_transform2d(const usd::Prim& texture) {
  const usd::shade::ConnectedSource st = usd::shade::get_connected_source(usd::shade::get_input(texture, "st"));
  if (!st.is_valid() || usd::shade::get_shader_id(st.source) != "UsdTransform2d") return std::nullopt;
  const auto vec2 = [&](const char* name, double fallback) {
    const usd::Attribute a = usd::shade::get_input(st.source, name);
    const std::optional<usd::gf::Vec2d> v = a.is_valid() ? a.get<usd::gf::Vec2d>() : std::nullopt;
    return v ? std::array<double, 2>{(*v)[0], (*v)[1]} : std::array<double, 2>{fallback, fallback};
  };
  const usd::Attribute rotation = usd::shade::get_input(st.source, "rotation");
  const double deg = rotation.is_valid() ? rotation.get<double>().value_or(0.0) : 0.0;
  const auto [sx, sy] = vec2("scale", 1.0);
  const auto [tx, ty] = vec2("translation", 0.0);
  const double c = std::cos(deg * std::numbers::pi / 180.0), s = std::sin(deg * std::numbers::pi / 180.0);
  return Json{sx * c, -sy * s, tx, sx * s, sy * c, ty};
}

std::optional<Json> _uv_texture(const usd::Attribute& inp) {
  if (!inp.is_valid()) return std::nullopt;
  const usd::shade::ConnectedSource source = usd::shade::get_connected_source(inp);
  if (!source.is_valid()) return std::nullopt;
  const usd::Prim& shader = source.source;
  if (usd::shade::get_shader_id(shader) != "UsdUVTexture") return std::nullopt;
  const usd::Attribute file = usd::shade::get_input(shader, "file");
  if (!file.is_valid()) return std::nullopt;
  const std::optional<usd::AssetPath> asset = file.get_asset_path();
  if (!asset) return std::nullopt;
  const std::optional<std::string> path = _texture_file(asset->resolved_path);
  if (!path || path->empty()) return std::nullopt;
  const std::string& out = source.output_name;
  Json record = Json::object();
  record["file"] = *path;
  record["channel"] = out == "r" || out == "g" || out == "b" || out == "a" ? out : "rgb";
  try {
    if (std::optional<Json> transform = _extract_usd_transform2d(shader)) record["uv_transform"] = *transform;
  } catch (const std::exception&) {
    // A broken transform costs only the transform.
  }
  return record;
}

Json _texture_maps(const usd::Prim& prim, MaterialMapCache& cache) {
  try {
    const usd::Prim material = usd::shade::compute_bound_material(prim);
    if (!material.is_valid()) return Json::object();
    const std::string key = material.get_path().str();
    auto hit = cache.find(key);
    if (hit != cache.end()) return hit->second;
    const usd::Prim surface = usd::shade::compute_surface_source(material);
    Json maps = Json::object();
    if (surface.is_valid() && usd::shade::get_shader_id(surface) == "UsdPreviewSurface")
      for (const auto& [input, name] : _MAP_INPUTS)
        if (std::optional<Json> record = _uv_texture(usd::shade::get_input(surface, std::string(input))))
          maps[std::string(name)] = *record;
    return cache.emplace(key, maps).first->second;
  } catch (const std::exception& e) {
    engine_log::note("yarvel_engine", "material of " + prim.get_path().str() + " skipped: " + e.what());
    return Json::object();
  }
}

Json _label_texture_maps(const usd::Stage& stage, const std::vector<std::string>& labels) {
  Json out = Json::object();
  MaterialMapCache cache;
  for (const std::string& label : labels) {
    if (label.empty() || label[0] != '/') continue;
    const usd::Prim prim = stage.get_prim_at_path(label);
    if (!prim.is_valid()) continue;
    Json maps = _texture_maps(prim, cache);
    if (!maps.empty()) out[label] = std::move(maps);
  }
  return out;
}

}  // namespace yarvel::engine::core
