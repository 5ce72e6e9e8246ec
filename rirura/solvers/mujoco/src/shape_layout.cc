// Separate worlds share one compiled MuJoCo model: each world's exported shapes stand slot by
// slot for the template world's. The CPU model holds one mesh asset per slot, so worlds whose
// slots differ (a shape missing, a different mesh or mesh scale) cannot be served.
#include <map>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/mujoco_mesh.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "solver_mujoco_internal.h"

namespace rirura {

namespace {

// One exported shape of a world: its body within the world, and for meshes the asset key.
struct Slot {
  int32_t body = -1;
  int32_t type = 0;
  std::optional<mujoco::MeshScaleKey> mesh;
};

}  // namespace

void check_world_shape_layout(const Model& model, const SolverMuJoCoOptions& options) {
  if (model.world_count <= 1) return;
  const std::vector<rz::int32> world = mujoco_detail::host(model.shape_world);
  const std::vector<rz::int32> body = mujoco_detail::host(model.shape_body);
  const std::vector<rz::int32> flags = mujoco_detail::host(model.shape_flags);
  const std::vector<rz::int32> type = mujoco_detail::host(model.shape_type);
  const std::vector<rz::vec3f> scale = mujoco_detail::host(model.shape_scale);
  const std::vector<rz::int32> body_start = mujoco_detail::host(model.body_world_start);
  const int32_t site = int32_t(ShapeFlags::SITE), collide = int32_t(ShapeFlags::COLLIDE_SHAPES);
  std::map<int32_t, std::vector<Slot>> slots;  // per world, in shape order
  for (size_t s = 0; s < world.size(); ++s) {
    if (world[s] < 0) continue;
    const bool is_site = (flags[s] & site) != 0;
    const bool exported = is_site ? options.include_sites
                                  : (flags[s] & collide) != 0 || !options.skip_visual_only_geoms;
    if (!exported) continue;
    Slot slot;
    const size_t w = size_t(world[s]);
    slot.body = body[s] < 0 || w >= body_start.size() ? body[s] : body[s] - body_start[w];
    slot.type = type[s];
    const auto* mesh = s < model.shape_source.size()
                           ? dynamic_cast<const Mesh*>(model.shape_source[s].get())
                           : nullptr;
    if (!is_site && mesh != nullptr &&
        (GeoType(type[s]) == GeoType::MESH || GeoType(type[s]) == GeoType::CONVEX_MESH)) {
      slot.mesh = mujoco::_mesh_scale_key(*mesh, scale[s]);
    }
    slots[world[s]].push_back(slot);
  }
  const std::vector<Slot>& first = slots[0];
  for (const auto& [w, layout] : slots) {
    bool same = layout.size() == first.size();
    for (size_t k = 0; same && k < layout.size(); ++k) {
      same = layout[k].body == first[k].body && layout[k].type == first[k].type &&
             layout[k].mesh == first[k].mesh;
    }
    if (!same) {
      throw MuJoCoConversionError(
          "Per-world mesh assets with separate_worlds=True require use_mujoco_cpu=False.");
    }
  }
}

}  // namespace rirura
