// Render parts of visible mesh shapes: a mesh whose faces are split into material subsets is
// drawn as one part per subset, so each subset keeps its own material in the visual list.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "rirura/geometry/mesh.h"
#include "scene/hulls.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::core {

// The material subsets of one asset stage's meshes.
class UsdVisuals {
 public:
  explicit UsdVisuals(std::shared_ptr<usd::Stage> stage) : stage(std::move(stage)) {}

  // One (subset path, mesh) per "materialBind" face subset of a Mesh prim, and one under the
  // prim's own path for faces no subset holds; empty when the prim has no such subsets. The mesh
  // cached under (prim path, true, true) is split when its triangles are the prim's faces in
  // order; otherwise the prim's own points and faces are.
  scene::RenderParts get_visual_material_subset_meshes(const usd::Prim& prim);

  std::shared_ptr<usd::Stage> stage;
  std::map<std::tuple<std::string, bool, bool>, std::shared_ptr<rirura::Mesh>> mesh_cache;
};

// The visuals object of a stage (ours is always available).
std::shared_ptr<UsdVisuals> _usd_visuals(const std::shared_ptr<usd::Stage>& stage);

// The render parts of one shape: its material subsets, else the whole shape [(label, mesh)].
scene::RenderParts _render_parts(UsdVisuals* vis, const std::string& label,
                                 const std::shared_ptr<rirura::Mesh>& mesh);

}  // namespace yarvel::engine::core
