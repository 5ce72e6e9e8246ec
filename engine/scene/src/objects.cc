/*
 * Places USD assets and primitives into a model builder and returns a JSON record plus the render
 * meshes for each. Objects and fixtures share one path: open and scale the stage, import it above
 * the floor, note the visible meshes, then turn the collision meshes into hulls. Shape and body
 * counts taken before the import mark what belongs to the new item, so nothing else may be added
 * to the builder in between. Stage access goes through AssetServices, whose defaults are defined
 * here.
 */
#include "scene/objects.h"

#include <algorithm>
#include <map>
#include <cmath>
#include <numbers>
#include <set>

#include "common/json_helpers.h"
#include "scene/errors.h"
#include "scene/scene_content.h"
#include "scene/scene_file.h"
#include "scene/solver_settings.h"
#include "spec_values.h"
#include "rirura/importers/usd.h"
#include "usd/geom.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

using common::truthy;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

bool has_flag(const rirura::ModelBuilder& b, int s, rirura::ShapeFlags f) {
  return (b.shape_flags.at(size_t(s)) & rirura::to_int(f)) != 0;
}

// Starts at s0 so that shapes of items placed earlier are left alone. Shapes already converted to
// CONVEX_MESH are not picked up again.
std::vector<int> collidable_meshes(const rirura::ModelBuilder& b, int s0) {
  std::vector<int> out;
  for (int s = s0; s < b.shape_count(); ++s)
    if (b.shape_type[size_t(s)] == static_cast<int32_t>(rirura::GeoType::MESH) &&
        has_flag(b, s, rirura::ShapeFlags::COLLIDE_SHAPES))
      out.push_back(s);
  return out;
}

// Render parts of the visible meshes, taken before the hull step replaces them.
RenderMeshes visible_render_parts(const rirura::ModelBuilder& b, const std::vector<int>& meshes,
                                  const StagePtr& stage, const AssetServices& a) {
  RenderMeshes out;
  for (int s : meshes) {
    if (!has_flag(b, s, rirura::ShapeFlags::VISIBLE)) continue;
    const auto mesh = std::dynamic_pointer_cast<rirura::Mesh>(b.shape_source[size_t(s)]);
    out.push_back({s, a.render_parts(stage, b.shape_label[size_t(s)], mesh)});
  }
  return out;
}

// Drawn shapes contribute the labels of their render parts, and the rest contribute their own
// label. Called after the hull step, it also lists the shapes that step added.
std::vector<std::string> part_labels(const rirura::ModelBuilder& b, const RenderMeshes& render,
                                     int s0) {
  std::vector<std::string> names;
  std::set<int> drawn;
  for (const auto& [s, parts] : render) {
    drawn.insert(s);
    for (const auto& part : parts) names.push_back(part.first);
  }
  for (int s = s0; s < b.shape_count(); ++s)
    if (!drawn.count(s)) names.push_back(b.shape_label[size_t(s)]);
  return names;
}

int hull_all(rirura::ModelBuilder& b, const std::vector<int>& meshes) {
  int hulls = 0;
  for (int s : meshes) hulls += _hull_collider(b, s);
  // Clearing here limits sharing to one batch: shapes with the same mesh and scale reuse hulls,
  // and no mesh addresses stay behind as keys.
  _hull_cache().clear();
  return hulls;
}

Json source_files(const usd::Stage& stage) {
  Json out = Json::array();
  for (const auto& layer : stage.get_used_layers())
    if (layer && !layer->real_path().empty()) out.push_back(layer->real_path());
  return out;
}

usd::gf::Range3d default_prim_bound(const AssetServices& a, const usd::Stage& stage) {
  const usd::Prim prim = stage.get_default_prim();
  if (!prim.is_valid()) throw InvalidValue("the stage has no valid default prim");
  return a.world_bound(prim);
}

}  // namespace

// Imports a stage completely or not at all. On an exception the builder is put back as it was and
// the same exception goes on to the caller. The price is a full copy of the builder per import.
void add_usd_whole(rirura::ModelBuilder& b, const StagePtr& stage, const rirura::UsdOptions& options) {
  // The builder's attribute records are shared, so their values are kept apart from the copy.
  struct Values {
    std::shared_ptr<rirura::CustomAttribute> record;
    std::map<int64_t, rirura::AttributeValue> sparse;
    std::vector<rirura::AttributeValue> dense;
  };
  std::vector<Values> values;
  for (const auto& [key, record] : b.custom_attributes)
    if (record) values.push_back({record, record->sparse_values, record->dense_values});
  rirura::ModelBuilder saved = b;
  try {
    b.add_usd(stage, options);
  } catch (...) {
    b = std::move(saved);
    // The restored builder points at the same attribute records as the failed one, so their old
    // values have to be written back into them.
    for (auto& v : values) {
      v.record->sparse_values = std::move(v.sparse);
      v.record->dense_values = std::move(v.dense);
    }
    throw;
  }
}

AssetServices default_asset_services() {
  AssetServices a;
  a.open_simready = [](const std::string& path, bool) { return usd::Stage::open(path); };
  a.world_bound = [](const usd::Prim& prim) {
    return usd::geom::BBoxCache({"default"}).compute_world_bound(prim).compute_aligned_range();
  };
  // Captures its own copy of world_bound, so replacing that service later does not change this
  // one.
  a.floor_offset = [world = a.world_bound](const usd::Stage& stage) {
    const usd::Prim prim = stage.get_default_prim();
    if (!prim.is_valid()) throw InvalidValue("the stage has no valid default prim");
    // Lifts the asset so its lowest point sits 0.002 above the target height: a minimum z of -0.3
    // gives 0.302.
    return 0.002 - world(prim).min()[2];
  };
  a.scale_asset_stage = [](const StagePtr& stage, double scale) {
    const usd::Prim root = stage->get_default_prim();
    const bool can = root.is_valid() && root.is_a("Xformable") && !root.get_children().empty();
    // The default service cannot resize anything. It accepts scale 1 and reports whether the root
    // has the structure for scaling; other values throw.
    if (scale == 1.0) return can;
    throw InvalidValue("This asset does not support uniform scaling");
  };
  a.asset_scale = [](const Json& entry) {
    const Json state = entry.value("layout_state", Json());
    if (!state.is_object() || !state.contains("scale") || state["scale"].is_null()) return 1.0;
    const Json& s = state["scale"];
    // For an array only the first component is read, so scale is taken to be uniform.
    return s.is_array() ? (s.empty() ? 1.0 : number(s[0], "scale")) : number(s, "scale");
  };
  a.render_parts = [](const StagePtr&, const std::string& label, const std::shared_ptr<rirura::Mesh>& mesh) {
    return RenderParts{{label, mesh}};
  };
  a.label_texture_maps = [](const StagePtr&, const std::vector<std::string>&) { return Json::object(); };
  return a;
}

// Pushes the object straight away from a circle until its yawed bounding box clears it. For a box
// of half size 0.5 centered on its origin at (1, 0), and a circle of radius 1 at (0, 0), the
// distance is 1 and the push 1 + 0.5 - 1 = 0.5, giving (1.5, 0).
std::pair<double, double> _clear_of(const AssetServices& a, const usd::Stage& stage, double x,
                                    double y, double yaw, const Json& avoid) {
  if (!avoid.is_array() || avoid.size() != 3)
    throw InvalidValue("avoid needs exactly 3 values (x, y, radius)");
  const double ax = number(avoid[0], "avoid"), ay = number(avoid[1], "avoid"), r = number(avoid[2], "avoid");
  const usd::gf::Range3d box = default_prim_bound(a, stage);
  const auto& lo = box.min();
  const auto& hi = box.max();
  const double cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2;
  const double hx = (hi[0] - lo[0]) / 2, hy = (hi[1] - lo[1]) / 2;
  const double c = std::cos(yaw), s = std::sin(yaw);
  // The box center may lie away from the asset's origin, so its offset is turned by the yaw before
  // distances are measured.
  const double px = x + c * cx - s * cy, py = y + s * cx + c * cy;
  const double dx = px - ax, dy = py - ay, d = std::hypot(dx, dy);
  // When both centers coincide there is no direction to push in, so +x is used.
  const double ux = d > 1e-6 ? dx / d : 1.0, uy = d > 1e-6 ? dy / d : 0.0;
  const double angle = std::atan2(uy, ux) - yaw;
  // Half the width of the box along the push direction, with that direction expressed in the box's
  // own frame.
  const double e = std::abs(hx * std::cos(angle)) + std::abs(hy * std::sin(angle));
  const double push = r + e - d;
  if (push > 0) return {x + ux * push, y + uy * push};
  return {x, y};
}

// A primitive wins over a USD path when both are given, and it returns without render meshes.
ObjectResult _add_object(rirura::ModelBuilder& b, const Json& obj, const std::string& solver,
                         const AssetServices& a) {
  const double x0 = number_or(obj, "x", 1.0), y0 = number_or(obj, "y", 0.0);
  const double z0 = number_or(obj, "z0", 0.0), yaw = number_or(obj, "yaw_deg", 0.0) * kDeg;
  if (obj.contains("primitive") && truthy(obj["primitive"])) {
    Json rec = _add_primitive(b, obj["primitive"], x0, y0, z0, yaw, solver);
    if (obj.contains("title") && truthy(obj["title"])) rec["title"] = text_of(obj["title"]);
    return {rec, {}};
  }
  const Json& usd_path = required(obj, "usd");
  const StagePtr stage = a.open_simready(text_of(usd_path), false);
  const double scale = number_or(obj, "_scale", 1.0);
  const bool fixed = obj.contains("fixed") && truthy(obj["fixed"]);
  if (scale != 1.0 && fixed) throw InvalidValue("This fixed asset does not support uniform scaling");
  // Scaling comes before the bounds are read for the avoid and floor placement, so a service that
  // resizes the stage has its new size taken into account.
  bool can_scale = a.scale_asset_stage(stage, scale) && !fixed;
  const int b0 = b.body_count(), s0 = b.shape_count();
  double x = x0, y = y0;
  if (obj.contains("avoid") && !obj["avoid"].is_null())
    std::tie(x, y) = _clear_of(a, *stage, x0, y0, yaw, obj["avoid"]);
  {
    // The scope covers just the import and ends before hulls and contacts are handled.
    ObjectJointDefaultsScope scope(b, solver);
    rirura::UsdOptions options;
    options.xform = yaw_pose(x, y, z0 + a.floor_offset(*stage), yaw);
    options.hide_collision_shapes = true;
    if (fixed) options.floating = false;
    add_usd_whole(b, stage, options);
  }
  const std::vector<int> meshes = collidable_meshes(b, s0);
  const RenderMeshes render = visible_render_parts(b, meshes, stage, a);
  const int hulls = hull_all(b, meshes);
  // Uniform scaling needs exactly one new body with every new shape attached to it. The hulls
  // count too, since they were added by now.
  can_scale = can_scale && b.body_count() == b0 + 1;
  for (int s = s0; can_scale && s < b.shape_count(); ++s) can_scale = b.shape_body[size_t(s)] == b0;
  if (scale != 1.0 && !can_scale)
    throw InvalidValue("This multi-body asset does not support uniform scaling");
  double mass = 0.0;
  for (int body = b0; body < b.body_count(); ++body) mass += b.body_mass[size_t(body)];
  // The lower bound keeps a massless asset from passing zero mass on to the dynamics setup.
  mass = std::max(mass, 0.001);
  if (solver == "featherstone")
    _featherstone_object_dynamics(b, b0, s0, mass);
  else
    _mujoco_prop_contacts(b, index_range(s0, b.shape_count()));
  Json rec;
  rec["usd"] = usd_path;
  rec["bodies"] = index_range(b0, b.body_count());
  rec["mass"] = mass;
  rec["hulls"] = hulls;
  rec["_source_files"] = source_files(*stage);
  rec["position"] = {x, y};
  rec["can_scale"] = can_scale;
  rec["render_meshes"] = Json::object();  // the meshes themselves travel beside the record
  rec["texture_maps"] = a.label_texture_maps(stage, part_labels(b, render, s0));
  return {rec, render};
}

// Opens a stage and strips its rigid bodies, so that the importer treats the fixture as static
// geometry.
std::pair<StagePtr, bool> _fixture_stage(const AssetServices& a, const std::string& path, double scale) {
  const StagePtr stage = a.open_simready(path, false);
  const bool can_scale = a.scale_asset_stage(stage, scale);
  const usd::Layer::Ptr target = stage->get_edit_target();
  // Edits go to the session layer, which leaves the asset's own layers untouched. The previous
  // edit target is put back at the end.
  stage->set_edit_target(stage->get_session_layer());
  const usd::Prim root = stage->get_default_prim();
  if (root.is_valid())
    for (const usd::Prim& prim : usd::PrimRange(root, usd::traverse_instance_proxies())) {
      // Instance proxies are visited by this traversal but cannot be edited in USD, so they are
      // skipped.
      if (prim.is_instance_proxy() || !prim.has_api("PhysicsRigidBodyAPI")) continue;
      prim.remove_api("PhysicsRigidBodyAPI");
      if (prim.has_api("PhysicsMassAPI")) prim.remove_api("PhysicsMassAPI");
    }
  stage->set_edit_target(target);
  return {stage, can_scale};
}

double fixture_top(const AssetServices& a, const Json& fx, double z0) {
  const StagePtr stage = a.open_simready(text_of(required(fx, "usd")), false);
  const usd::gf::Range3d box = default_prim_bound(a, *stage);
  const Json state = fx.contains("layout_state") && truthy(fx["layout_state"]) ? fx["layout_state"] : Json::object();
  const Json placement = state.is_object() ? state.value("placement", Json()) : Json();
  // A stored placement counts only if it has seven values; its third is the height and replaces
  // z0.
  const double base = placement.is_array() && placement.size() == 7 ? number(placement[2], "placement") : z0;
  return base + (box.max()[2] - box.min()[2]) * a.asset_scale(fx) + 0.002;
}

// Follows the object path without joint defaults, mass or contact tuning, because _fixture_stage
// has removed the rigid bodies.
ObjectResult _add_fixture(rirura::ModelBuilder& b, const Json& fx, double z0, const AssetServices& a) {
  const double scale = a.asset_scale(fx);
  const auto [stage, can_scale] = _fixture_stage(a, text_of(required(fx, "usd")), scale);
  const double yaw = number_or(fx, "yaw_deg", 0.0) * kDeg;
  const int s0 = b.shape_count();
  rirura::UsdOptions options;
  options.xform = yaw_pose(number_or(fx, "x", 0.0), number_or(fx, "y", 0.0), z0 + a.floor_offset(*stage), yaw);
  options.hide_collision_shapes = true;
  add_usd_whole(b, stage, options);
  const std::vector<int> meshes = collidable_meshes(b, s0);
  const RenderMeshes render = visible_render_parts(b, meshes, stage, a);
  const int hulls = hull_all(b, meshes);
  Json rec;
  rec["usd"] = fx["usd"];
  rec["shapes"] = index_range(s0, b.shape_count());
  rec["hulls"] = hulls;
  // A missing or null coordinate is recorded as 0.0, the same default the import pose uses.
  rec["position"] = {fx.contains("x") && !fx["x"].is_null() ? fx["x"] : Json(0.0),
                     fx.contains("y") && !fx["y"].is_null() ? fx["y"] : Json(0.0)};
  rec["yaw_deg"] = number_or(fx, "yaw_deg", 0.0);
  rec["top"] = fixture_top(a, fx, z0);
  rec["entry"] = fx;
  rec["can_scale"] = can_scale;
  rec["render_meshes"] = Json::object();
  rec["texture_maps"] = a.label_texture_maps(stage, part_labels(b, render, s0));
  return {rec, render};
}

}  // namespace yarvel::engine::scene
