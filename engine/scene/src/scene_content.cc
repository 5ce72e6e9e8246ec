/*
 * Adds conveyor belts, the static playground and its movable props to a model builder, and returns
 * JSON records of them. _add_playground hangs its fixed pieces on body -1 and passes each selected
 * prop to _add_primitive, which creates a body with one shape. Prop records point into the builder
 * through index ranges taken from its counts before and after the addition, so nothing else may be
 * added in between. The builder's default shape config supplies the contact values throughout.
 */
#include "scene/scene_content.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/json_helpers.h"
#include "scene/errors.h"
#include "spec_values.h"
#include "scene/solver_settings.h"

namespace yarvel::engine::scene {

using common::truthy;

namespace {

// Carries over only friction and the three contact gains. The remaining fields keep the
// ShapeConfig defaults, so a builder default for density or rolling friction does not leak in;
// _add_primitive sets those two itself.
rirura::ShapeConfig contact_cfg(const rirura::ShapeConfig& dc) {
  rirura::ShapeConfig cfg;
  cfg.mu = dc.mu;
  cfg.ke = dc.ke;
  cfg.kd = dc.kd;
  cfg.kf = dc.kf;
  return cfg;
}

}  // namespace

// Takes yaw in radians about +Z; the callers here that start from degrees convert first.
rz::transformf yaw_pose(double x, double y, double z, double yaw) {
  return rz::transformf(rz::vec3f(float(x), float(y), float(z)),
                        rz::quat_from_axis_angle(rz::vec3f(0.0f, 0.0f, 1.0f), float(yaw)));
}

// Inertia is skipped because the meshes built here become hulls on body -1, which needs no mass
// properties.
std::shared_ptr<rirura::Mesh> plain_mesh(const Points& v, const Triangles& f) {
  std::vector<rz::vec3f> vs(size_t(v.rows()));
  for (Eigen::Index i = 0; i < v.rows(); ++i)
    vs[size_t(i)] = rz::vec3f(float(v(i, 0)), float(v(i, 1)), float(v(i, 2)));
  std::vector<int32_t> is;
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    for (int c = 0; c < 3; ++c) is.push_back(int32_t(f(t, c)));
  rirura::MeshOptions opt;
  opt.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::move(vs), std::move(is), opt);
}

// Here z0 is the height the prop's underside rests on, not its centre, and yaw is in radians. The
// size is read before anything is added, so a malformed size throws with the builder still
// unchanged.
Json _add_primitive(rirura::ModelBuilder& b, const Json& prim, double x, double y, double z0,
                    double yaw, const std::string& solver) {
  const rirura::ShapeConfig dc = b.default_shape_cfg;
  const Json kind = required(prim, "shape");
  const Json size = required(prim, "size");
  const double mass = number(required(prim, "mass"), "mass");
  const std::string name = prim.contains("name") && truthy(prim["name"]) ? text_of(prim["name"])
                                                                         : text_of(kind);
  double hx = 0, hy = 0, hz = 0, r = 0, volume = 0;
  const std::string k = kind.is_string() ? kind.get<std::string>() : std::string();
  // Sizes are half extents: a box takes three of them or one number for a cube, a sphere its
  // radius, and a cylinder its radius and half height. A box of size 0.1 therefore has a volume of
  // 8 * 0.001 = 0.008.
  if (k == "box") {
    if (size.is_array()) {
      if (size.size() != 3) throw InvalidValue("a box size needs exactly 3 values");
      hx = number(size[0], "size"), hy = number(size[1], "size"), hz = number(size[2], "size");
    } else {
      hx = hy = hz = number(size, "size");
    }
    volume = 8.0 * hx * hy * hz;
  } else if (k == "sphere") {
    r = number(size, "size");
    volume = 4.0 / 3.0 * std::numbers::pi * r * r * r;
    // Storing the radius as the half height lets the spawn height below use one formula for all
    // three shapes.
    hz = r;
  } else if (k == "cylinder") {
    if (!size.is_array() || size.size() != 2)
      throw InvalidValue("a cylinder size needs exactly 2 values");
    r = number(size[0], "size"), hz = number(size[1], "size");
    volume = std::numbers::pi * r * r * 2.0 * hz;
  } else {
    throw InvalidValue("primitive shape must be box, sphere or cylinder, not " + python_repr(kind));
  }
  // These counts must be read before add_body, because they are the starts of the ranges recorded
  // at the end.
  const int b0 = b.body_count(), s0 = b.shape_count(), j0 = b.joint_count();
  std::string label = name;
  std::replace(label.begin(), label.end(), ' ', '_');
  rirura::ModelBuilder::LinkOptions link;
  // The centre sits half a height above z0 plus a gap of 0.002, so the prop does not start in
  // penetration. With z0 = 0 and hz = 0.1 the centre is at 0.102.
  link.xform = yaw_pose(x, y, z0 + hz + 0.002, yaw);
  link.label = "playground_" + label;
  const int body = b.add_body(link);
  if (volume == 0.0) throw InvalidValue("float division by zero");
  rirura::ShapeConfig cfg = contact_cfg(dc);
  // The mass is given but the shape takes a density, so it is derived: mass 0.8 over volume 0.008
  // gives 100.
  cfg.density = mass / volume;
  cfg.mu_rolling = k == "sphere" ? PG_BALL_MU_ROLLING : dc.mu_rolling;
  rz::vec3f color(0.7f, 0.7f, 0.7f);
  if (prim.contains("color") && truthy(prim["color"])) {
    const Json& c = prim["color"];
    // Components beyond the third are ignored, and missing ones keep the 0.7 grey.
    for (size_t i = 0; i < 3 && i < c.size(); ++i) color[unsigned(i)] = float(number(c[i], "color"));
  }
  rirura::ShapeOptions opt;
  opt.cfg = cfg;
  opt.color = color;
  opt.label = name;
  if (k == "box") {
    b.add_shape_box(body, float(hx), float(hy), float(hz), opt);
  } else if (k == "sphere") {
    // The attribute is set only if the builder has it registered, so builders without it still get
    // a plain sphere.
    if (b.has_custom_attribute("mujoco:condim"))
      opt.custom_attributes = {{"mujoco:condim", rirura::AttributeValue::number(PG_BALL_CONDIM, true)}};
    b.add_shape_sphere(body, float(r), opt);
  } else {
    b.add_shape_cylinder(body, float(r), float(hz), 0.0f, opt);
  }
  // Both branches work from s0, so they must run after the shape is added. Any solver name other
  // than "featherstone" takes the second branch.
  if (solver == "featherstone")
    _featherstone_object_dynamics(b, b0, s0, mass);
  else
    _mujoco_prop_contacts(b, index_range(s0, b.shape_count()));
  Json rec;
  rec["usd"] = "playground:" + name;
  rec["prop"] = name;
  rec["bodies"] = index_range(b0, b.body_count());
  rec["mass"] = mass;
  rec["hulls"] = 0;
  rec["position"] = {x, y};
  // Joints are stored as a half-open pair, first index and end, unlike the bodies and shapes,
  // which go through index_range.
  rec["joints"] = {j0, b.joint_count()};
  rec["material"] = {{"roughness", number_or(prim, "rough", 0.6)},
                     {"metallic", number_or(prim, "metal", 0.0)}};
  rec["shapes"] = index_range(s0, b.shape_count());
  rec["render_meshes"] = Json::object();
  rec["texture_maps"] = Json::object();
  return rec;
}

Json _add_conveyors(rirura::ModelBuilder& b, const Json& conveyors, double floor_z) {
  Json out = Json::array();
  for (const Json& c : conveyors) {
    const Json none;
    const Json object = c.value("object", none), robot = c.value("robot", none);
    const auto title = [&](const std::string& fallback) {
      return c.contains("title") && truthy(c["title"]) ? c["title"] : Json(fallback);
    };
    // A belt tied to an object or robot gets a record but no collision box, since the surface
    // belongs to something else. Its null region takes the place of the geometry fields written
    // for a free-standing belt.
    if (!object.is_null() || !robot.is_null()) {
      Json rec;
      rec["id"] = c.value("id", none);
      rec["object"] = object;
      rec["robot"] = robot;
      rec["speed"] = number_or(c, "speed", 0.3);
      rec["on"] = c.contains("on") ? truthy(c["on"]) : true;
      rec["title"] = title("Conveyor belt");
      rec["region"] = nullptr;
      rec["dir_deg"] = c.value("dir_deg", none);
      rec["turn_deg"] = c.contains("turn_deg") && truthy(c["turn_deg"]) ? number(c["turn_deg"], "turn_deg") : 0.0;
      out.push_back(rec);
      continue;
    }
    const double length = number_or(c, "length", 2.0), width = number_or(c, "width", 0.5),
                 height = number_or(c, "height", 0.8);
    const double x = number_or(c, "x", 0.0), y = number_or(c, "y", 0.0);
    const double yaw = number_or(c, "yaw_deg", 0.0) * std::numbers::pi / 180.0;
    rirura::ShapeConfig cfg;
    // The box is an invisible, nearly frictionless collider. Speed and the on flag go only into
    // the record; nothing here makes the surface move.
    cfg.mu = 0.02;
    cfg.ke = b.default_shape_cfg.ke;
    cfg.kd = b.default_shape_cfg.kd;
    cfg.kf = b.default_shape_cfg.kf;
    cfg.is_visible = false;
    rirura::ShapeOptions opt;
    // Centring the box at half height puts its upper face at floor_z + height, the value stored as
    // "top". With the floor at 0 and height 0.8, the centre is 0.4 and the top 0.8.
    opt.xform = yaw_pose(x, y, floor_z + height / 2.0, yaw);
    opt.cfg = cfg;
    // The number is the belt's position in the whole output list, so belts tied to objects or
    // robots count too: a free-standing belt in third place is "conveyor_2".
    opt.label = "conveyor_" + std::to_string(out.size());
    // In MuJoCo the geom with the higher priority decides the contact friction. Without this the
    // larger of the two frictions would apply, and the belt's 0.02 would be lost against ordinary
    // cargo.
    if (b.has_custom_attribute("mujoco:geom_priority"))
      opt.custom_attributes = {{"mujoco:geom_priority", rirura::AttributeValue::number(100, true)}};
    b.add_shape_box(-1, float(length / 2.0), float(width / 2.0), float(height / 2.0), opt);
    Json rec;
    rec["id"] = c.value("id", none);
    rec["x"] = x;
    rec["y"] = y;
    rec["yaw_deg"] = yaw * 180.0 / std::numbers::pi;
    rec["length"] = length;
    rec["width"] = width;
    rec["height"] = height;
    rec["top"] = floor_z + height;
    rec["speed"] = number_or(c, "speed", 0.3);
    rec["on"] = c.contains("on") ? truthy(c["on"]) : true;
    rec["title"] = title(out.empty() ? "Conveyor belt" : "Conveyor belt " + std::to_string(out.size() + 1));
    out.push_back(rec);
  }
  return out;
}

// The platform is a disc around the origin and the test is strict: with radius 3 and bevel 0.5,
// (0, 3.4) is on it and (0, 3.5) is not.
bool on_platform(const Json& platform, double x, double y) {
  const double reach = number(required(platform, "radius"), "radius") +
                       number(required(platform, "bevel"), "bevel");
  return std::hypot(x, y) < reach;
}

bool _on_playground(const PlaygroundLayout& pg, double x, double y) {
  return on_platform(pg.platform, x, y);
}

// Without names, all props are placed in layout order; an empty list places none. The filter does
// not touch the static pieces, which are added either way.
std::pair<Json, Json> _add_playground(rirura::ModelBuilder& b, const PlaygroundLayout& pg,
                                      const std::string& solver,
                                      const std::optional<std::vector<std::string>>& names) {
  const rirura::ShapeConfig dc = b.default_shape_cfg;
  const auto static_opt = [&](std::string label) {
    rirura::ShapeOptions opt;
    rirura::ShapeConfig cfg = contact_cfg(dc);
    cfg.is_visible = false;
    opt.cfg = cfg;
    opt.label = std::move(label);
    return opt;
  };
  const auto [pv, pf] = pg.platform_mesh();
  b.add_shape_convex_hull(-1, plain_mesh(pv, pf), std::nullopt, static_opt("playground_platform"));
  auto [pieces, props] = pg.layout();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Json& piece = pieces[i];
    if (!piece.contains("collide") || !truthy(piece["collide"])) continue;
    const Json& p = required(piece, "p");
    if (p.size() != 3) throw InvalidValue("a piece position needs exactly 3 values");
    const double yaw = number_or(piece, "yaw", 0.0) * std::numbers::pi / 180.0;
    // The label uses the index in the layout, so pieces skipped for not colliding leave gaps in
    // the numbering.
    rirura::ShapeOptions opt = static_opt("playground_" + std::to_string(i));
    opt.xform = yaw_pose(number(p[0], "p"), number(p[1], "p"), number(p[2], "p"), yaw);
    // A kind other than box, wedge or cylinder adds no shape and raises no error.
    const Json kind = required(piece, "kind");
    if (kind == "box") {
      const Json& s = required(piece, "size");
      if (s.size() != 3) throw InvalidValue("a box size needs exactly 3 values");
      // Piece sizes are full extents and are halved here, whereas prop sizes go to _add_primitive
      // as half extents already.
      b.add_shape_box(-1, float(number(s[0], "size") / 2), float(number(s[1], "size") / 2),
                      float(number(s[2], "size") / 2), opt);
    } else if (kind == "wedge") {
      const Json& s = required(piece, "size");
      if (s.size() != 3) throw InvalidValue("a wedge size needs exactly 3 values");
      const auto [wv, wf] = pg.wedge_mesh(number(s[0], "size"), number(s[1], "size"), number(s[2], "size"));
      b.add_shape_convex_hull(-1, plain_mesh(wv, wf), std::nullopt, opt);
    } else if (kind == "cylinder") {
      b.add_shape_cylinder(-1, float(number(required(piece, "r"), "r")),
                           float(number(required(piece, "h"), "h") / 2), 0.0f, opt);
    }
  }
  Json placed = Json::array();
  for (const Json& prop : props) {
    const std::string name = text_of(required(prop, "name"));
    if (names && std::find(names->begin(), names->end(), name) == names->end()) continue;
    const Json& p = required(prop, "p");
    if (p.size() != 3) throw InvalidValue("a prop position needs exactly 3 values");
    Json primitive = Json::object();
    for (const auto& key : PRIMITIVE_KEYS)
      if (prop.contains(key)) primitive[key] = prop[key];
    Json rec = _add_primitive(b, primitive, number(p[0], "p"), number(p[1], "p"), number(p[2], "p"),
                              0.0, solver);
    rec["entry"] = {{"primitive", primitive}};
    placed.push_back(rec);
  }
  if (names) {
    // Only the records are reordered to follow names; bodies keep the order in which they were
    // added. With layout a, b and names b, a, the record of b comes first but holds the higher
    // body index. A name listed twice ranks by its first position and still yields one prop.
    const auto rank = [&](const Json& rec) {
      return std::find(names->begin(), names->end(), text_of(rec["prop"])) - names->begin();
    };
    std::vector<Json> sorted(placed.begin(), placed.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Json& a, const Json& c) { return rank(a) < rank(c); });
    placed = Json(sorted);
  }
  return {pieces, placed};
}

}  // namespace yarvel::engine::scene
