// Materials of render meshes: scalar surface factors and image textures by texture kind, and the
// texture files themselves, copied out of USD packages into a per-user cache when needed.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

// Image kinds the application loads, compared in lower case.
inline constexpr std::array<std::string_view, 3> IMAGE_EXTS{".png", ".jpg", ".jpeg"};

// An image file the application can load for a texture reference: an existing image file as it
// is; an image inside a USD package copied once into "YarvelUSDTextures" of the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache) and reused while the package is unchanged; none for
// anything else or when the copy cannot be made.
std::optional<std::string> _texture_file(const std::string& path);

// The material record of one render mesh: "opacity", "roughness", "metallic" (limited to [0, 1]),
// and, when there are texture maps and the uvs fit the mesh, "textures", "_uv_transform" (private:
// callers remove it before publishing) and "color" [1, 1, 1] with a base-colour map.
// `texture_maps`: shape label -> texture-map record.
nlohmann::ordered_json mesh_material(const nlohmann::ordered_json& texture_maps,
                                     const std::string& label, const rirura::Mesh& m);

// Adds to `texture_maps` the maps of the shapes of every robot record (its "ranges" -> "shapes"
// and "usd") that has at least one textured mesh, read from the robot's USD file; a robot whose
// file or materials cannot be read is skipped with one "robot materials skipped: " line.
void add_robot_texture_maps(nlohmann::ordered_json& texture_maps, const nlohmann::ordered_json& robots,
                            const rirura::ModelBuilder& b);

}  // namespace yarvel::engine::core
