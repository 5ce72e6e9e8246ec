// Which image file feeds which map of a USD preview-surface material, per shape label: the
// "texture_maps" that robots, objects, fixtures and rooms carry to the render materials.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::core {

// Surface-shader input -> map name, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> _MAP_INPUTS{{
    {"diffuseColor", "base_color"},
    {"normal", "normal"},
    {"roughness", "roughness"},
    {"metallic", "metallic"},
    {"occlusion", "occlusion"},
}};

// Material prim path -> its maps, shared by the labels of one stage.
using MaterialMapCache = std::map<std::string, nlohmann::ordered_json>;

// The UsdTransform2d feeding a UsdUVTexture's "st", as [a, b, tx, c, d, ty] with
// u' = a u + b v + tx and v' = c u + d v + ty (scale, then rotation in degrees, then translation);
// none without one.
std::optional<nlohmann::ordered_json> _extract_usd_transform2d(const usd::Prim& texture);
// {"file", "channel"} of the UsdUVTexture feeding `inp` (with "uv_transform" when its
// coordinates are transformed), or none.
std::optional<nlohmann::ordered_json> _uv_texture(const usd::Attribute& inp);
// Map name -> texture record of the material bound to `prim`; empty without one. A broken
// material is noted on the engine log and gives no maps.
nlohmann::ordered_json _texture_maps(const usd::Prim& prim, MaterialMapCache& cache);
// Label -> maps, for the labels (absolute prim paths) whose material has any.
nlohmann::ordered_json _label_texture_maps(const usd::Stage& stage, const std::vector<std::string>& labels);

}  // namespace yarvel::engine::core
