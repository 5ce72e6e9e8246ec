// The visual records of a built engine: one per drawn shape, or per render part of a shape, with
// its body, pose on the body, scale, colour and material, and for meshes the index of the render
// mesh to fetch and the key under which a prepared copy may be reused. Sites and invisible shapes
// are never drawn, world-attached shapes only when they belong to the loaded scene, and a body
// with visual-only geometry is drawn through that geometry alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/render_mesh_blob.h"
#include "rirura/sim/model_builder.h"
#include "scene/hulls.h"

namespace yarvel::engine::core {

using RenderMeshes = std::vector<std::shared_ptr<rirura::Mesh>>;

// The bodies that carry a visible shape that does not collide.
std::set<int> visual_bodies(const rirura::ModelBuilder& b);

struct VisualSources {
  const rirura::ModelBuilder& builder;
  const std::set<int>& scene_shapes;                           // `_scene_shapes`
  const std::map<int, scene::RenderParts>& render_meshes;      // `_render_meshes`
  const std::map<int, nlohmann::ordered_json>& material_shapes;  // `_material_shapes`
  std::function<bool(int body)> has_visual_meshes;
  // (label, mesh) -> material record, "_uv_transform" included.
  std::function<nlohmann::ordered_json(const std::string&, const rirura::Mesh&)> mesh_material;
  // The render-resource key of a mesh with its needs.
  std::function<std::string(const std::shared_ptr<rirura::Mesh>&, const MeshNeeds&)> resource_key;
};

// The visual records in shape order. `meshes` (the render meshes the records name by position)
// and `needs` (each mesh's material needs) are refilled in step with them.
nlohmann::ordered_json visual_records(const VisualSources& sources, RenderMeshes& meshes,
                                      std::vector<MeshNeeds>& needs);

// The needs a material record gives its mesh (texture coordinates, tangents, uv transform).
MeshNeeds mesh_needs(const nlohmann::ordered_json& material);
// The needs as the interpreter prints the triple: "(True, False, None)".
std::string needs_text(const MeshNeeds& needs);

}  // namespace yarvel::engine::core
