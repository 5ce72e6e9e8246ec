/*
 * Carries over what a USD stage says about a scene into the model builder: the robot spawn pose,
 * which shapes are drawn, and physics materials. It also rebuilds meshes for flat shading, turns
 * cones into convex meshes and describes each scene body as a JSON record. _draw_authored and
 * _scene_materials find the prim behind a shape through its label, which counts as a stage path
 * when it starts with '/'. Labels must therefore still hold prim paths when those two run.
 */
#include "scene/scene_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "common/text.h"
#include "core/corner_layout.h"
#include "scene/errors.h"
#include "scene/solver_settings.h"
#include "usd/geom.h"
#include "usd/physics.h"
#include "usd/prim.h"
#include "usd/shade.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

namespace {

// USD attributes may hold any of several numeric types, so each is tried in turn. Anything else
// gives nullopt, which _scene_materials treats as a value that was not authored.
std::optional<double> as_double(const usd::Value& v) {
  if (auto d = v.get<double>()) return *d;
  if (auto f = v.get<float>()) return double(*f);
  if (auto i = v.get<int>()) return double(*i);
  if (auto l = v.get<int64_t>()) return double(*l);
  return std::nullopt;
}

}  // namespace

// Returns x, y, z in metres and a heading in radians, in a Z-up frame. The first matching prim in
// traversal order wins.
std::optional<std::array<double, 4>> _scene_spawn_prim(const usd::Stage& stage) {
  double scale = usd::geom::get_stage_meters_per_unit(stage);
  // A zero unit would collapse every position onto the origin.
  if (scale == 0.0) scale = 1.0;
  const bool y_up = usd::geom::get_stage_up_axis(stage) == "Y";
  for (const usd::Prim& prim : usd::PrimRange(stage.get_pseudo_root())) {
    if (prim.is_pseudo_root()) continue;
    bool candidate = std::find(SPAWN_PRIM_NAMES.begin(), SPAWN_PRIM_NAMES.end(),
                               common::ascii_lower(prim.get_name())) != SPAWN_PRIM_NAMES.end();
    if (!candidate) {
      const usd::Attribute marker = prim.get_attribute("yarvel:robotSpawn");
      if (marker.is_valid()) {
        const auto flag = marker.get().get<bool>();
        // The marker counts unless it holds an explicit false, so an attribute with no value or a
        // non-bool one still selects the prim. A prim that already matched by name never gets
        // here, so a false marker does not exclude it.
        candidate = !(flag && !*flag);
      }
    }
    if (!candidate || !prim.is_a("Xformable")) continue;
    const usd::gf::Matrix4d m = usd::geom::compute_local_to_world_transform(prim);
    const usd::gf::Vec3d t = m.extract_translation();
    const usd::gf::Vec3d h = m.transform_dir(usd::gf::Vec3d(1.0, 0.0, 0.0));
    // Converts Y-up to Z-up by mapping (x, y, z) to (x, -z, y), so (1, 2, 3) becomes (1, -3, 2).
    // The heading vector below needs the same mapping, or the robot would face the wrong way.
    const double x = t[0], y = y_up ? -t[2] : t[1], z = y_up ? t[1] : t[2];
    const double hx = h[0], hy = y_up ? -h[2] : h[1];
    return std::array<double, 4>{x * scale, y * scale, z * scale, std::atan2(hy, hx)};
  }
  return std::nullopt;
}

// Changes only the VISIBLE bit, so a hidden shape keeps its other flags. Shapes that do not
// resolve to an imageable prim are left as they are.
void _draw_authored(rirura::ModelBuilder& b, const usd::Stage& stage, const std::vector<int>& shapes) {
  const int32_t visible = rirura::to_int(rirura::ShapeFlags::VISIBLE);
  for (int s : shapes) {
    const std::string& label = b.shape_label.at(size_t(s));
    if (label.empty() || label[0] != '/') continue;
    const usd::Prim prim = stage.get_prim_at_path(label);
    if (!prim.is_valid() || !prim.is_a("Imageable")) continue;
    const std::string purpose = usd::geom::compute_purpose(prim);
    // Prims with the purpose "proxy" or "guide" are not drawn, even when their visibility allows
    // it.
    const bool drawn = (purpose == "default" || purpose == "render") &&
                       usd::geom::compute_visibility(prim) != "invisible";
    b.shape_flags[size_t(s)] = drawn ? (b.shape_flags[size_t(s)] | visible)
                                     : (b.shape_flags[size_t(s)] & ~visible);
  }
}

// Gives each triangle its own three vertices and a single face normal, so shading does not blend
// across edges. A cube with 8 points and 12 triangles becomes 36 vertices and 36 normals. The
// optional arguments replace the source's points, indices and UVs.
std::shared_ptr<rirura::Mesh> _flat_room_visual(
    const rirura::Mesh& source, const std::optional<Points>& draw_points,
    const std::optional<std::vector<int32_t>>& draw_triangles,
    const std::optional<std::vector<std::array<float, 2>>>& draw_uvs) {
  const Points p = draw_points ? *draw_points : mesh_points(source);
  const std::vector<int32_t> idx = draw_triangles ? *draw_triangles : source.indices();
  if (idx.size() % 3) throw InvalidValue("the corner count is not a multiple of 3");
  std::vector<rz::vec3f> corners, normals;
  for (int32_t i : idx) {
    if (i < 0 || i >= p.rows()) throw InvalidValue("a corner index lies outside the points");
    corners.emplace_back(float(p(i, 0)), float(p(i, 1)), float(p(i, 2)));
  }
  for (size_t t = 0; t < corners.size(); t += 3) {
    const Vec3 c0(corners[t][0], corners[t][1], corners[t][2]);
    const Vec3 c1(corners[t + 1][0], corners[t + 1][1], corners[t + 1][2]);
    const Vec3 c2(corners[t + 2][0], corners[t + 2][1], corners[t + 2][2]);
    const Vec3 n = (c1 - c0).cross(c2 - c0);
    // A triangle with almost no area has no usable normal, so it gets +Z instead of a division by
    // nearly zero.
    const Vec3 u = n.norm() > 1e-12 ? Vec3(n / n.norm()) : Vec3(0, 0, 1);
    for (int k = 0; k < 3; ++k) normals.emplace_back(float(u[0]), float(u[1]), float(u[2]));
  }
  std::vector<rz::vec2f> uv_rows;
  bool has_uvs = false;
  // The source's UVs belong to its own indices, so once the triangles are replaced only draw_uvs
  // can apply. Without replacement triangles, draw_uvs is ignored.
  if (draw_triangles) {
    if (draw_uvs) {
      has_uvs = true;
      for (const auto& r : *draw_uvs) uv_rows.emplace_back(r[0], r[1]);
    }
  } else if (!source.uvs().empty()) {
    has_uvs = true;
    uv_rows = source.uvs();
  }
  const auto layout = core::_corner_layout(has_uvs ? std::optional<size_t>(uv_rows.size()) : std::nullopt,
                                           size_t(p.rows()), idx.size());
  rirura::MeshOptions opt;
  opt.compute_inertia = false;
  opt.normals = normals;
  // With a "vertex" layout there is one UV per point, spread through the same indices as the
  // corners; a "corner" layout already matches them one to one. With any other result the mesh
  // gets no UVs.
  if (layout == "vertex")
    for (int32_t i : idx) opt.uvs.push_back(uv_rows[size_t(i)]);
  else if (layout == "corner")
    opt.uvs = uv_rows;
  // The corners are already expanded, so the indices simply count up. They must be sized before
  // corners is moved from below.
  std::vector<int32_t> order(corners.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
  auto out = std::make_shared<rirura::Mesh>(std::move(corners), std::move(order), opt);
  out->color = source.color;
  out->roughness = source.roughness;
  out->metallic = source.metallic;
  out->texture = source.texture;
  out->texture_transform = source.texture_transform;
  out->opacity = source.opacity;
  return out;
}

std::vector<int> _cones_to_hulls(rirura::ModelBuilder& b, const std::vector<int>& shapes) {
  std::vector<int> out;
  for (int s : shapes) {
    if (b.shape_type.at(size_t(s)) != static_cast<int32_t>(rirura::GeoType::CONE)) continue;
    // This is a reference into shape_scale, so the mesh has to be built from it before the scale
    // is overwritten. The scale then becomes 1 because the mesh already contains the cone's
    // dimensions and would otherwise be scaled twice.
    const auto& sc = b.shape_scale[size_t(s)];
    b.shape_source[size_t(s)] = rirura::Mesh::create_cone(sc[0], sc[1], rirura::Axis::Z,
                                                          CONE_SEGMENTS, true, false, false);
    b.shape_type[size_t(s)] = static_cast<int32_t>(rirura::GeoType::CONVEX_MESH);
    b.shape_scale[size_t(s)] = rz::vec3f(1.0f, 1.0f, 1.0f);
    out.push_back(s);
  }
  return out;
}

std::vector<std::pair<int, Json>> _scene_materials(rirura::ModelBuilder& b, const usd::Stage& stage,
                                                   const std::vector<int>& shapes) {
  std::vector<std::pair<int, Json>> out;
  const bool priority = b.custom_attributes.count("mujoco:geom_priority") > 0;
  for (int s : shapes) {
    const std::string& label = b.shape_label.at(size_t(s));
    if (label.empty() || label[0] != '/') continue;
    const usd::Prim prim = stage.get_prim_at_path(label);
    if (!prim.is_valid()) continue;
    const usd::Prim material = usd::shade::compute_bound_material(prim, "physics");
    if (!material.is_valid() || !material.has_api("PhysicsMaterialAPI")) continue;
    // Dynamic friction is preferred and static friction is the fallback: with only a static value
    // of 0.6, mu becomes 0.6. If neither is present, the shape keeps the mu it had, and the record
    // reports that value.
    std::optional<double> mu = as_double(material.get_attribute("physics:dynamicFriction").get());
    if (!mu) mu = as_double(material.get_attribute("physics:staticFriction").get());
    const std::optional<double> restitution =
        as_double(material.get_attribute("physics:restitution").get());
    if (mu) b.shape_material_mu[size_t(s)] = float(*mu);
    if (restitution) b.shape_material_restitution[size_t(s)] = float(*restitution);
    // Priority 1 lets these shapes decide the contact against geoms at MuJoCo's default of 0,
    // while the conveyor boxes at 100 still override them.
    if (priority) _set_shape_attr(b, "mujoco:geom_priority", s, rirura::AttributeValue::number(1, true));
    Json rec;
    rec["mu"] = double(b.shape_material_mu[size_t(s)]);
    rec["restitution"] = double(b.shape_material_restitution[size_t(s)]);
    rec["material"] = material.get_path().get_string();
    out.push_back({s, rec});
  }
  return out;
}

// Makes a readable title from the last path segment: "/World/SM_Box01/" becomes "SM Box 01" and
// "coffeeMug2" becomes "coffee Mug 2".
std::string _prim_title(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  std::replace(name.begin(), name.end(), '_', ' ');
  // The casts matter because the cctype functions are undefined for negative char values, which
  // non-ASCII bytes can produce.
  const auto lower_or_digit = [](char c) { return std::islower((unsigned char)c) || std::isdigit((unsigned char)c); };
  const auto ascii_letter = [](char c) { return std::isalpha((unsigned char)c) != 0; };
  const auto digit = [](char c) { return std::isdigit((unsigned char)c) != 0; };
  std::string spaced;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0) {
      const char l = name[i - 1], r = name[i];
      if ((lower_or_digit(l) && std::isupper((unsigned char)r)) || (ascii_letter(l) && digit(r)) ||
          (digit(l) && ascii_letter(r)))
        spaced += ' ';
    }
    spaced += name[i];
  }
  // Collapses runs of whitespace and drops them at both ends. A name made only of underscores ends
  // up empty and becomes "object".
  std::string out;
  for (char c : spaced) {
    if (std::isspace((unsigned char)c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "object" : out;
}

Json _scene_objects(const rirura::ModelBuilder& b, const Json& scene_usd,
                    const std::vector<int>& bodies, const std::vector<int>& shapes,
                    std::pair<int, int> joints) {
  Json out = Json::array();
  std::map<std::string, int> titles;
  for (int body : bodies) {
    std::vector<int> own;
    for (int j = joints.first; j < joints.second; ++j)
      if (b.joint_child.at(size_t(j)) == body) own.push_back(j);
    const std::string prim = size_t(body) < b.body_label.size() && !b.body_label[size_t(body)].empty()
                                 ? b.body_label[size_t(body)]
                                 : "body" + std::to_string(body);
    std::string title = _prim_title(prim);
    // The first use of a title stays plain and later ones are numbered, so two bodies titled "Box"
    // become "Box" and "Box (2)".
    const int count = ++titles[title];
    if (count > 1) title += " (" + std::to_string(count) + ")";
    const auto& q = b.body_q.at(size_t(body));
    std::vector<int> mine;
    for (int s : shapes)
      if (b.shape_body.at(size_t(s)) == body) mine.push_back(s);
    Json rec;
    rec["usd"] = scene_usd;
    rec["prim"] = prim;
    rec["title"] = title;
    rec["from_scene"] = true;
    rec["bodies"] = {body};
    // Stored as a half-open range from the first to the last joint whose child is this body:
    // joints 4 and 5 give [4, 6]. This assumes they are contiguous, and a body without joints gets
    // [0, 0].
    rec["joints"] = own.empty() ? Json{0, 0} : Json{own.front(), own.back() + 1};
    rec["mass"] = double(b.body_mass.at(size_t(body)));
    rec["hulls"] = 0;
    rec["position"] = {double(q.p[0]), double(q.p[1])};
    rec["shapes"] = mine;
    rec["render_meshes"] = Json::object();
    rec["texture_maps"] = Json::object();
    out.push_back(rec);
  }
  return out;
}

}  // namespace yarvel::engine::scene
