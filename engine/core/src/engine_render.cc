// What the application draws a built engine from: the visual records, their render meshes and
// materials, and the render mesh blobs it fetches one by one.
#include <stdexcept>

#include "asset_cache/resource_key.h"
#include "core/engine.h"
#include "core/mesh_material.h"

namespace yarvel::engine::core {

// Negative indexes count from the end as in Python: with 5 meshes, -1 is the last and -6 throws.
// _mesh_needs must run parallel to _meshes, as both are read at the same position.
std::string Engine::mesh(int64_t i) const {
  const int64_t n = int64_t(_meshes.size());
  const int64_t at = i < 0 ? i + n : i;
  if (at < 0 || at >= n) throw std::out_of_range("list index out of range");
  return render_mesh_blob(*_meshes[size_t(at)], _mesh_needs[size_t(at)]);
}

Json Engine::_visuals() {
  // This has to come first, because the _mesh_material callback below reads _texture_maps.
  _robot_texture_maps();
  const std::set<int> no_scene_shapes;
  const VisualSources sources{
      *builder,
      _scene_shapes ? *_scene_shapes : no_scene_shapes,
      _render_meshes,
      _material_shapes,
      [this](int body) { return _has_visual_meshes(body); },
      [this](const std::string& label, const rirura::Mesh& m) { return _mesh_material(label, m); },
      [](const std::shared_ptr<rirura::Mesh>& m, const MeshNeeds& needs) {
        // The needs go into the key with the mesh, so one mesh wanted in two ways can be told
        // apart.
        return asset_cache::resource_key(m, needs_text(needs));
      }};
  return visual_records(sources, _meshes, _mesh_needs);
}

bool Engine::_has_visual_meshes(int body) {
  // Worked out on the first call and then reused, so bodies added to the builder afterwards are
  // not picked up.
  if (!_visual_bodies) _visual_bodies = visual_bodies(*builder);
  return _visual_bodies->count(body) > 0;
}

Json Engine::_mesh_material(const std::string& label, const rirura::Mesh& m) const {
  return mesh_material(_texture_maps, label, m);
}

void Engine::_robot_texture_maps() { add_robot_texture_maps(_texture_maps, robots, *builder); }

}  // namespace yarvel::engine::core
