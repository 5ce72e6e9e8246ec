/*
 * Imports a whole USD stage into the builder and returns a JSON record of what was added, together
 * with render meshes for colliders whose geometry is converted. The builder's counts before the
 * import mark where the scene begins, so its bodies, shapes and joints are addressed as index
 * ranges. The order of steps matters: materials are read before mesh colliders turn into hulls,
 * and solver tuning, bounds and labels come last so that they cover the final set of shapes.
 */
#include <algorithm>
#include <set>

#include "common/json_helpers.h"
#include "rirura/importers/usd.h"
#include "scene/errors.h"
#include "scene/objects.h"
#include "scene/scene_file.h"
#include "scene/solver_settings.h"
#include "spec_values.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

namespace {

bool collides(const rirura::ModelBuilder& b, int s) {
  return (b.shape_flags.at(size_t(s)) & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES)) != 0;
}

bool is_mesh(const rirura::ModelBuilder& b, int s, bool convex_too) {
  const int32_t t = b.shape_type.at(size_t(s));
  return t == static_cast<int32_t>(rirura::GeoType::MESH) ||
         (convex_too && t == static_cast<int32_t>(rirura::GeoType::CONVEX_MESH));
}

Json json_vec(const Vec3& v) { return Json{v[0], v[1], v[2]}; }

}  // namespace

ObjectResult _add_scene(rirura::ModelBuilder& b, const Json& scene, const std::string& solver,
                        const AssetServices& a) {
  const Json& usd_path = required(scene, "usd");
  const StagePtr stage = usd::Stage::open(text_of(usd_path));
  // Everything at or above these counts belongs to this scene; content already in the builder lies
  // below them and keeps its indices.
  const int b0 = b.body_count(), s0 = b.shape_count(), j0 = b.joint_count();
  {
    // The block limits the scope to the import itself, so joints added afterwards do not get the
    // object defaults.
    ObjectJointDefaultsScope scope(b, solver);
    rirura::UsdOptions options;
    options.hide_collision_shapes = true;
    add_usd_whole(b, stage, options);
  }
  // This list is a snapshot. The hull loop below walks it, so shapes appended during that loop are
  // not converted a second time.
  const std::vector<int> shapes = index_range(s0, b.shape_count());
  const std::vector<int> bodies = index_range(b0, b.body_count());
  std::vector<int> world;
  // A negative body index means the shape is fixed to the world.
  for (int s : shapes)
    if (b.shape_body[size_t(s)] < 0) world.push_back(s);

  _draw_authored(b, *stage, world);
  const std::vector<int> cones = _cones_to_hulls(b, shapes);
  std::vector<int> static_colliders;
  for (int s : world)
    if (collides(b, s)) static_colliders.push_back(s);
  const auto materials = _scene_materials(b, *stage, static_colliders);

  // Mesh colliders of movable bodies become hull pieces; static ones only when nearly convex,
  // otherwise they stay exact triangle meshes.
  RenderMeshes render;
  int hulls = 0;
  for (int s : shapes) {
    if (!collides(b, s) || !is_mesh(b, s, false)) continue;
    const auto mesh = std::dynamic_pointer_cast<rirura::Mesh>(b.shape_source[size_t(s)]);
    if (!mesh) continue;
    if (b.shape_body[size_t(s)] < 0 && !_nearly_convex(*mesh)) continue;
    // Render parts are collected before the hull conversion, while the shape still has its
    // original mesh and label. Hidden colliders add nothing to render.
    if (b.shape_flags[size_t(s)] & rirura::to_int(rirura::ShapeFlags::VISIBLE))
      render.push_back({s, a.render_parts(stage, b.shape_label[size_t(s)], mesh)});
    hulls += _hull_collider(b, s);
  }
  // Emptied once all hulls are built, so that no entry outlives this load.
  _hull_cache().clear();
  std::vector<int> colliders;
  // The count is read afresh and convex meshes are accepted here, which brings in the hull pieces
  // made above.
  for (int s = s0; s < b.shape_count(); ++s)
    if (collides(b, s) && is_mesh(b, s, true)) colliders.push_back(s);
  for (auto& entry : _extrude_flat_colliders(b, colliders)) render.push_back(std::move(entry));

  std::vector<int> all = index_range(s0, b.shape_count());
  if (!bodies.empty()) {
    std::vector<int> body_shapes;
    for (int s : all)
      if (b.shape_body[size_t(s)] >= 0) body_shapes.push_back(s);
    if (solver == "featherstone") {
      double mass = 0.0;
      for (int body : bodies) mass += b.body_mass[size_t(body)];
      // Only shapes with a body are passed, so static scenery keeps its own contact gains. The
      // summed mass acts as an upper limit on the gain.
      _featherstone_object_dynamics(b, b0, s0, std::max(mass, 0.001), body_shapes, bodies);
    } else {
      for (int body : bodies) {
        std::vector<int> own;
        for (int s : body_shapes)
          if (b.shape_body[size_t(s)] == body) own.push_back(s);
        // Called once per body, because one patch radius is derived from the combined box of all
        // shapes passed in.
        _mujoco_prop_contacts(b, own);
      }
    }
  }
  const Json objects = _scene_objects(b, usd_path, bodies, all, {j0, b.joint_count()});
  const auto spawn = _scene_spawn_prim(*stage);

  // Boxes of the static colliders by shape index; thin wide ones are walkable floor.
  std::vector<int> static_now;
  for (int s : all)
    if (b.shape_body[size_t(s)] < 0 && collides(b, s)) static_now.push_back(s);
  Json boxes = Json::object(), floors = Json::array();
  std::optional<Bounds> extent;
  for (const auto& [s, box] : _builder_aabbs(b, static_now)) {
    boxes[std::to_string(s)] = Json{json_vec(box.first), json_vec(box.second)};
    const Vec3 size = box.second - box.first;
    // A 2 by 3 slab 0.04 thick is a floor, with area 6; a 0.9 by 1 board is not. An infinite plane
    // is reported as 0.01 thick and 2000 wide, so it counts too.
    if (size[2] <= 0.05 && size[0] * size[1] >= 1.0) floors.push_back(s);
    // The first box starts the extent and later ones widen it. Without any box it stays empty and
    // "size" becomes null.
    extent = extent ? Bounds{extent->first.cwiseMin(box.first), extent->second.cwiseMax(box.second)} : box;
  }
  std::vector<std::string> labels;
  for (int s : all) labels.push_back(b.shape_label[size_t(s)]);
  Json materials_json = Json::object();
  for (const auto& [s, rec] : materials) materials_json[std::to_string(s)] = rec;
  Json source = Json::array();
  // Layers without a path on disk, such as in-memory ones, are left out.
  for (const auto& layer : stage->get_used_layers())
    if (layer && !layer->real_path().empty()) source.push_back(layer->real_path());

  Json rec;
  rec["usd"] = usd_path;
  rec["boxes"] = boxes;
  rec["floors"] = floors;
  rec["bodies"] = bodies;
  rec["shapes"] = all;
  rec["static_shapes"] = static_now;
  rec["hulls"] = hulls;
  rec["has_floor"] = !floors.empty();
  rec["size"] = extent ? json_vec(extent->second - extent->first) : Json();
  rec["cones"] = cones;
  rec["materials"] = materials_json;
  rec["spawn_prim"] = spawn ? Json{(*spawn)[0], (*spawn)[1], (*spawn)[2], (*spawn)[3]} : Json();
  rec["objects"] = objects;
  rec["render_meshes"] = Json::object();
  rec["texture_maps"] = a.label_texture_maps(stage, labels);
  rec["_source_files"] = source;
  return {rec, render};
}

}  // namespace yarvel::engine::scene
