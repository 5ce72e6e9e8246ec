// Operations on a scene file's stage after its import: the authored spawn point, authored
// drawing, flat room visuals, cones as hulls, physics materials, and scene objects and titles.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "scene/hulls.h"

namespace usd {
class Stage;
}

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

inline const std::vector<std::string> SPAWN_PRIM_NAMES = {
    "robotspawn", "robot_spawn", "yarvelrobotspawn", "spawn", "spawnpoint", "spawn_point"};
inline constexpr int CONE_SEGMENTS = 24;

// [x, y, z, yaw] of the first transformable spawn prim, in metres in the Z-up frame.
std::optional<std::array<double, 4>> _scene_spawn_prim(const usd::Stage& stage);

// Shape visibility follows the computed purpose and visibility of each shape's prim.
void _draw_authored(rirura::ModelBuilder& b, const usd::Stage& stage, const std::vector<int>& shapes);

// A flat-shaded copy of the mesh (or of the drawing data): one vertex per corner, face normals.
std::shared_ptr<rirura::Mesh> _flat_room_visual(
    const rirura::Mesh& source, const std::optional<Points>& draw_points = std::nullopt,
    const std::optional<std::vector<int32_t>>& draw_triangles = std::nullopt,
    const std::optional<std::vector<std::array<float, 2>>>& draw_uvs = std::nullopt);

// Cone shapes become convex meshes of CONE_SEGMENTS segments with unit scale.
std::vector<int> _cones_to_hulls(rirura::ModelBuilder& b, const std::vector<int>& shapes);

// Shape index -> {"mu", "restitution", "material"} of the physics material bound to its prim.
std::vector<std::pair<int, Json>> _scene_materials(rirura::ModelBuilder& b, const usd::Stage& stage,
                                                   const std::vector<int>& shapes);

// "Kitchen Table 02" from "/World/KitchenTable_02"; "object" when nothing is left.
std::string _prim_title(const std::string& path);
// One titled record per body.
Json _scene_objects(const rirura::ModelBuilder& b, const Json& scene_usd,
                    const std::vector<int>& bodies, const std::vector<int>& shapes,
                    std::pair<int, int> joints);

}  // namespace yarvel::engine::scene
