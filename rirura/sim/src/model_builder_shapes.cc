// Shapes: the one entry every shape goes through (add_shape), the typed adders and sites that
// end in it, the palette colours, and the shape collision filter pairs with their packing.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/check.h"
#include "rirura/geometry/inertia.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"

namespace rirura {

namespace {

// For these types the sign of a size carries no meaning, so add_shape stores absolute values.
// Cones and heightfields have sign rules of their own there, and the two mesh types keep the signs
// they were given.
bool normalizes_to_absolute_scale(GeoType t) {
  return t == GeoType::SPHERE || t == GeoType::BOX || t == GeoType::CAPSULE ||
         t == GeoType::CYLINDER || t == GeoType::ELLIPSOID || t == GeoType::PLANE ||
         t == GeoType::GAUSSIAN;
}

std::string float_triple_text(const rz::vec3f& v) {
  return "(" + python_float_text(v[0]) + ", " + python_float_text(v[1]) + ", " +
         python_float_text(v[2]) + ")";
}

// The shortest rotation taking unit direction `from` onto `to`; a half turn about an axis
// perpendicular to `from` when they are opposite.
rz::quatf quat_between_vectors(rz::vec3f from, rz::vec3f to) {
  // Both inputs are normalized first because the dot product below is read as the cosine of the
  // angle between them.
  from = rz::normalize(from);
  to = rz::normalize(to);
  const float d = rz::dot(from, to);
  // Near opposite directions both the cross product and 1 + d approach zero, so the general
  // formula would divide by almost nothing. The half turn is built directly instead.
  if (d < -1.0f + 1e-6f) {
    rz::vec3f axis = rz::cross(rz::vec3f(1.0f, 0.0f, 0.0f), from);
    // A direction along X gives a zero cross product with the X axis, so the Y axis supplies the
    // perpendicular in that case.
    if (rz::length(axis) < 1e-6f) axis = rz::cross(rz::vec3f(0.0f, 1.0f, 0.0f), from);
    axis = rz::normalize(axis);
    return rz::quatf(axis[0], axis[1], axis[2], 0.0f);
  }
  const rz::vec3f c = rz::cross(from, to);
  // The cross product with 1 + d as the scalar part is the half-angle quaternion up to length,
  // which avoids trigonometry. Taking Z onto X gives (0, 1, 0, 1), which normalizes to about (0,
  // 0.707, 0, 0.707), a quarter turn about Y.
  rz::quatf q(c[0], c[1], c[2], 1.0f + d);
  const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return rz::quatf(q.x / n, q.y / n, q.z / n, q.w / n);
}

// What a shape's source carries for it: a mesh may bring a colour and an opacity.
std::optional<rz::vec3f> source_color(const GeometrySource* src) {
  // The cast yields null for a null source as well as for a source that is not a mesh, so both
  // cases end as no colour.
  const auto* mesh = dynamic_cast<const Mesh*>(src);
  return mesh ? mesh->color : std::nullopt;
}

std::optional<double> source_opacity(const GeometrySource* src) {
  const auto* mesh = dynamic_cast<const Mesh*>(src);
  return mesh && mesh->opacity ? std::optional<double>(*mesh->opacity) : std::nullopt;
}

}  // namespace

std::array<double, 3> ModelBuilder::_shape_palette_color(int64_t index) {
  const int64_t n = int64_t(_SHAPE_COLOR_PALETTE.size());
  // The remainder of a negative number is negative or zero in C++, so n is added and the remainder
  // taken again. Index -1 lands on the last palette entry, and index n starts over at the first.
  const auto& rgb = _SHAPE_COLOR_PALETTE[size_t(((index % n) + n) % n)];
  return {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0};
}

double ModelBuilder::_validate_opacity(double value, const std::string& value_name) {
  // NaN fails both range comparisons, so the finiteness test is what rejects it. The bounds 0 and
  // 1 themselves are accepted.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
    throw rz::InvalidValue(value_name + " must be a finite value in [0, 1], got " +
                           python_float_text(value) + ".");
  }
  return value;
}

// Works in two phases: it settles the configuration, scale, label, opacity, attribute keys, mass
// and colour first, then appends one row to every shape list. Collision filters and the body's
// mass follow once the row exists. The returned index is the shape's position in all those lists.
int ModelBuilder::add_shape(int body, GeoType type, const ShapeOptions& options,
                            std::optional<rz::vec3f> scale_arg, std::shared_ptr<GeometrySource> src,
                            bool is_static) {
  const rz::transformf xform = options.xform.value_or(rz::transformf());
  const ShapeConfig& cfg = options.cfg ? *options.cfg : default_shape_cfg;
  cfg.validate(type);

  if (type == GeoType::MESH || type == GeoType::CONVEX_MESH) {
    // Here the range (-0.1, 0.1) and the format uint16 count as untouched settings. Any other
    // value, or any optional SDF setting that is present and nonzero where tested as such, refuses
    // the mesh.
    if (cfg.sdf_max_resolution || cfg.sdf_target_voxel_size ||
        cfg.sdf_narrow_band_range != std::pair<double, double>(-0.1, 0.1) ||
        cfg.sdf_texture_format != "uint16" || cfg.sdf_padding) {
      throw rz::InvalidValue(
          "Mesh-backed shapes do not use cfg.sdf_* for SDF generation. Build and attach an SDF on "
          "the mesh via mesh.build_sdf().");
    }
    // No mesh carries a signed-distance field yet, so every hydroelastic mesh is refused.
    if (cfg.is_hydroelastic) {
      throw rz::InvalidValue(
          "Hydroelastic mesh-backed shapes require mesh.sdf. Call mesh.build_sdf() before adding "
          "a mesh-backed hydroelastic shape.");
    }
  }

  // With no scale given, each component becomes 1.
  rz::vec3f scale = scale_arg.value_or(rz::vec3f(1.0f, 1.0f, 1.0f));
  if (normalizes_to_absolute_scale(type)) {
    scale = rz::vec3f(std::abs(scale[0]), std::abs(scale[1]), std::abs(scale[2]));
    bool display_size = false;
    // The display-size attribute is looked at for sites alone and lifts the barrel radius check
    // below. If the key occurs more than once, the last value wins.
    if (cfg.is_site) {
      for (const auto& [key, value] : options.custom_attributes) {
        if (key == "mujoco:site_size_is_display") display_size = value.truthy();
      }
    }
    // A cylinder's scale holds radius, half-height and barrel radius, where a barrel radius of
    // zero skips the check. With a half-height of 0.5, a barrel radius of 0.3 is refused and 0.5
    // is accepted. Signs are already gone, so -0.3 is treated as 0.3.
    if (type == GeoType::CYLINDER && !display_size && scale[2] != 0.0f && scale[2] < scale[1]) {
      throw rz::InvalidValue(
          "Cylinder barrel radius must be zero or at least the half-height; got scale=" +
          float_triple_text(scale) + ".");
    }
  } else if (type == GeoType::CONE) {
    if (scale[1] < 0.0f) {
      throw rz::InvalidValue("Cone shape requires non-negative height scale (scale[1]); got " +
                             float_triple_text(scale) +
                             ". A negative height would swap the apex and base.");
    }
    // The height has been checked above, so only the other two components need their sign removed.
    scale = rz::vec3f(std::abs(scale[0]), scale[1], std::abs(scale[2]));
  } else if (type == GeoType::HFIELD) {
    if (scale[0] < 0.0f || scale[1] < 0.0f || scale[2] < 0.0f) {
      throw rz::InvalidValue("Heightfield shape requires non-negative scale; got " +
                             float_triple_text(scale) +
                             ". Mirroring of heightfields is not yet supported.");
    }
  }

  // The count before the append is the index the new row will get. Nothing may be appended to the
  // shape lists between here and the first push_back.
  const int index = shape_count();
  // An empty label is treated like a missing one. The third shape in a builder would then be
  // called shape_2.
  const std::string name =
      options.label && !options.label->empty() ? *options.label : "shape_" + std::to_string(index);
  if (cfg.is_site) cfg._validate_site(name);

  // An explicit opacity wins over the one a mesh brings, and 1 is the fallback. The range check
  // applies to whichever was chosen, so a mesh with an opacity out of range is refused too.
  std::optional<double> opacity = options.opacity;
  if (!opacity) opacity = source_opacity(src.get());
  const float opacity_value = float(_validate_opacity(opacity.value_or(1.0), "Shape opacity"));

  // Checked before the first append so that a refused shape leaves every list as it was.
  const auto shapes_of_body = body_shapes.find(body);
  if (shapes_of_body == body_shapes.end()) {
    throw rz::NotFound("Shape body " + std::to_string(body) + " does not exist.");
  }
  for (const auto& [key, value] : options.custom_attributes) {
    // Declared keys with shape frequency pass through here without being stored; their values are
    // written after the row has been appended.
    const auto it = custom_attributes.find(key);
    if (it == custom_attributes.end() ||
        !(it->second->frequency == Frequency(AttributeFrequency::SHAPE))) {
      // Raises the undeclared-key or frequency error before anything is stored.
      _process_custom_attributes({index}, false, {{key, value}}, AttributeFrequency::SHAPE);
    }
  }

  // Mass properties come before the first append: a source they cannot be computed from
  // refuses the shape whole.
  std::optional<MassProperties> mass;
  // Static shapes, shapes without positive density and bodies with locked inertia contribute no
  // mass. The test for a negative body has to come before the lookup in body_lock_inertia, because
  // -1 is not an index into that list.
  if (!is_static && cfg.density > 0.0 && body >= 0 && !body_lock_inertia.at(size_t(body))) {
    mass = compute_inertia_shape(type, scale, src.get(), float(cfg.density), cfg.is_solid,
                                 float(cfg.margin));
  }

  int32_t flags = cfg.flags();
  // Planes and heightfields lose the hydroelastic flag silently, whereas a hydroelastic mesh is
  // refused above.
  if (type == GeoType::PLANE || type == GeoType::HFIELD) {
    flags &= ~to_int(ShapeFlags::HYDROELASTIC);
  }
  rz::vec3f color;
  // An explicit colour comes first, then the mesh's own colour, then the palette entry for this
  // index, so neighbouring indices step through the palette.
  if (options.color) {
    color = *options.color;
  } else if (const std::optional<rz::vec3f> from_source = source_color(src.get())) {
    color = *from_source;
  } else {
    const std::array<double, 3> c = _shape_palette_color(index);
    color = rz::vec3f(float(c[0]), float(c[1]), float(c[2]));
  }

  // From here on each list gains exactly one entry. A new per-shape list needs its own push here,
  // or its indices would drift from those of the others.
  shape_body.push_back(body);
  shapes_of_body->second.push_back(index);
  shape_label.push_back(name);
  shape_transform.push_back(xform);
  shape_flags.push_back(flags);
  shape_type.push_back(to_int(type));
  shape_scale.push_back(scale);
  // The pointer is copied and not moved, because the collision radius below still reads the
  // source.
  shape_source.push_back(src);
  shape_color.push_back(color);
  shape_opacity.push_back(opacity_value);
  shape_margin.push_back(float(cfg.margin));
  shape_is_solid.push_back(cfg.is_solid);
  shape_material_ke.push_back(float(cfg.ke));
  shape_material_kd.push_back(float(cfg.kd));
  shape_material_kf.push_back(float(cfg.kf));
  shape_material_ka.push_back(float(cfg.ka));
  shape_material_mu.push_back(float(cfg.mu));
  shape_material_restitution.push_back(float(cfg.restitution));
  shape_material_mu_torsional.push_back(float(cfg.mu_torsional));
  shape_material_mu_rolling.push_back(float(cfg.mu_rolling));
  shape_material_kh.push_back(float(cfg.kh));
  // A gap left unset takes the builder's rigid_gap as it stands now, so a later change to
  // rigid_gap does not reach this shape.
  shape_gap.push_back(float(cfg.gap.value_or(rigid_gap)));
  shape_collision_group.push_back(cfg.collision_group);
  // The radius comes from the adjusted scale, the same one that was stored, and not from the
  // caller's raw argument.
  shape_collision_radius.push_back(compute_shape_radius(type, scale, src.get()));
  shape_world.push_back(current_world_);
  shape_sdf_narrow_band_range.push_back(
      rz::vec2f(float(cfg.sdf_narrow_band_range.first), float(cfg.sdf_narrow_band_range.second)));
  shape_sdf_target_voxel_size.push_back(
      cfg.sdf_target_voxel_size ? std::optional<float>(*cfg.sdf_target_voxel_size) : std::nullopt);
  shape_sdf_max_resolution.push_back(cfg.sdf_max_resolution);
  shape_force_sdf.push_back(cfg.force_sdf);
  shape_sdf_texture_format.push_back(cfg.sdf_texture_format);
  shape_sdf_padding.push_back(cfg.sdf_padding ? std::optional<float>(*cfg.sdf_padding)
                                              : std::nullopt);

  if (!options.custom_attributes.empty()) {
    _process_custom_attributes({index}, false, options.custom_attributes,
                               AttributeFrequency::SHAPE);
  }
  // A shape that does not collide with other shapes needs no filter pairs, so both settings must
  // be on.
  if (cfg.has_shape_collision && cfg.collision_filter_parent) {
    _add_joint_collision_filter_pairs(index, body);
  }
  // The centre of mass is computed in the shape's own frame and is moved into the body frame here,
  // with the rotation passed along for the inertia. A centre at the shape's origin with an offset
  // of (1, 0, 0) counts at (1, 0, 0) on the body.
  if (mass)
    _update_body_mass(body, mass->mass, mass->inertia, rz::transform_point(xform, mass->com),
                      xform.q);
  return index;
}

namespace {

// The configuration of a site-capable primitive.
ModelBuilder::ShapeOptions site_capable(const ModelBuilder& b, ModelBuilder::ShapeOptions o) {
  // The options arrive by value, so the caller's configuration stays unchanged. Without a
  // configuration, a site gets the default site settings, and any other shape keeps the field
  // empty so that add_shape falls back to default_shape_cfg. A given configuration is kept and
  // marked as a site.
  if (!o.cfg) {
    if (o.as_site) o.cfg = b.default_site_cfg();
  } else if (o.as_site) {
    o.cfg->mark_as_site();
  }
  return o;
}

}  // namespace

// A given transform takes precedence and the plane equation is then ignored; one of the two is
// required.
int ModelBuilder::add_shape_plane(std::optional<rz::vec4f> plane, float width, float length,
                                  int body, const ShapeOptions& options) {
  ShapeOptions o = options;
  o.as_site = false;
  if (!o.xform) {
    if (!plane) throw rz::InvalidValue("Either xform or plane must be provided");
    const rz::vec3f n_raw((*plane)[0], (*plane)[1], (*plane)[2]);
    const float len = rz::length(n_raw);
    const rz::vec3f n = n_raw / len;
    // The equation is ax + by + cz + d = 0, and dividing d by the normal's length turns it into a
    // distance. For (0, 0, 2, -4) the normal becomes (0, 0, 1) and the distance -2, which puts the
    // plane's origin at (0, 0, 2).
    const float dist = (*plane)[3] / len;
    // The rotation takes local Z onto the normal, so a plane shape faces along its own Z axis.
    o.xform = rz::transformf(n * -dist, quat_between_vectors(rz::vec3f(0.0f, 0.0f, 1.0f), n));
  }
  // Passing true for is_static keeps the plane from adding mass to its body, whatever density is
  // configured.
  return add_shape(body, GeoType::PLANE, o, rz::vec3f(width, length, 0.0f), nullptr, true);
}

int ModelBuilder::add_ground_plane(float height, std::optional<ShapeConfig> cfg,
                                   std::optional<rz::vec3f> color, std::optional<double> opacity,
                                   std::optional<std::string> label) {
  const rz::vec3f u = up_vector();
  ShapeOptions o;
  o.cfg = std::move(cfg);
  o.color = color;
  o.opacity = opacity;
  o.label = label && !label->empty() ? *label : "ground_plane";
  // The height enters the plane equation negated: with a unit up vector and a height of 1.5, the
  // last term is -1.5 and the origin lies 1.5 along up. The plane is attached to body -1.
  return add_shape_plane(rz::vec4f(u[0], u[1], u[2], -height), 0.0f, 0.0f, -1, o);
}

int ModelBuilder::add_shape_sphere(int body, float radius, const ShapeOptions& options) {
  // The radius sits in the first scale component and the other two stay zero.
  return add_shape(body, GeoType::SPHERE, site_capable(*this, options),
                   rz::vec3f(radius, 0.0f, 0.0f));
}

int ModelBuilder::add_shape_ellipsoid(int body, float rx, float ry, float rz,
                                      const ShapeOptions& options) {
  return add_shape(body, GeoType::ELLIPSOID, site_capable(*this, options), rz::vec3f(rx, ry, rz));
}

int ModelBuilder::add_shape_box(int body, float hx, float hy, float hz,
                                const ShapeOptions& options) {
  return add_shape(body, GeoType::BOX, site_capable(*this, options), rz::vec3f(hx, hy, hz));
}

int ModelBuilder::add_shape_capsule(int body, float radius, float half_height,
                                    const ShapeOptions& options) {
  // Capsules store the radius before the half-height, and the third component is unused.
  return add_shape(body, GeoType::CAPSULE, site_capable(*this, options),
                   rz::vec3f(radius, half_height, 0.0f));
}

int ModelBuilder::add_shape_cylinder(int body, float radius, float half_height, float barrel_radius,
                                     const ShapeOptions& options) {
  // The barrel radius travels as the third scale component, where add_shape checks it against the
  // half-height.
  return add_shape(body, GeoType::CYLINDER, site_capable(*this, options),
                   rz::vec3f(radius, half_height, barrel_radius));
}

int ModelBuilder::add_shape_cone(int body, float radius, float half_height,
                                 const ShapeOptions& options) {
  // A negative half-height is refused by add_shape, while a negative radius is stored as its
  // absolute value.
  return add_shape(body, GeoType::CONE, site_capable(*this, options),
                   rz::vec3f(radius, half_height, 0.0f));
}

int ModelBuilder::add_shape_mesh(int body, std::shared_ptr<GeometrySource> mesh,
                                 std::optional<rz::vec3f> scale, const ShapeOptions& options) {
  ShapeOptions o = options;
  o.as_site = false;
  // An absent scale becomes 1 in each component. Negative components are stored as given, since
  // add_shape does not adjust the scale of this type.
  return add_shape(body, GeoType::MESH, o, scale, std::move(mesh));
}

int ModelBuilder::add_shape_convex_hull(int body, std::shared_ptr<GeometrySource> mesh,
                                        std::optional<rz::vec3f> scale,
                                        const ShapeOptions& options) {
  ShapeOptions o = options;
  o.as_site = false;
  // This goes through the same mesh checks in add_shape, so SDF settings in the configuration are
  // refused here as well.
  return add_shape(body, GeoType::CONVEX_MESH, o, scale, std::move(mesh));
}

// May add two shapes: first a hidden convex hull that takes the collisions and the mass, then the
// Gaussian itself. The returned index is that of the Gaussian. Starting from five shapes, the
// proxy becomes 5 and the Gaussian, which is returned, becomes 6.
int ModelBuilder::add_shape_gaussian(int body, std::shared_ptr<Gaussian> gaussian,
                                     std::optional<rz::vec3f> scale, const ShapeOptions& options,
                                     const GaussianProxy& collision_proxy) {
  if (!gaussian) throw rz::WrongType("'gaussian' is required when adding a Gaussian shape.");
  ShapeConfig cfg = options.cfg ? *options.cfg : default_shape_cfg;
  ShapeConfig proxy_cfg = cfg;  // keeps the caller's collision settings and density
  // The Gaussian's own copy gives up collisions and density, so a body does not count the mass
  // twice when a proxy is present. Without a proxy, the shape adds neither.
  cfg.has_shape_collision = false;
  cfg.has_particle_collision = false;
  cfg.density = 0.0;
  std::shared_ptr<Mesh> proxy;
  // A string names the method used to compute a proxy from the Gaussian, and a mesh is taken as it
  // is. Any other alternative, or a null mesh pointer, leaves the proxy empty and no second shape
  // is added.
  if (const auto* method = std::get_if<std::string>(&collision_proxy)) {
    proxy = gaussian->compute_proxy_mesh(*method);
  } else if (const auto* mesh = std::get_if<std::shared_ptr<Mesh>>(&collision_proxy)) {
    proxy = *mesh;
  }
  if (proxy) {
    proxy_cfg.is_visible = false;
    // Shape collision is switched on even if the caller's configuration had it off, because asking
    // for a proxy is asking for collisions.
    proxy_cfg.has_shape_collision = true;
    ShapeOptions proxy_options;
    proxy_options.xform = options.xform;
    proxy_options.cfg = proxy_cfg;
    const bool labelled = options.label && !options.label->empty();
    // A Gaussian labelled cloud gets a proxy labelled cloud_collision_proxy; without a label, the
    // prefix is gaussian.
    proxy_options.label = (labelled ? *options.label : std::string("gaussian")) + "_collision_proxy";
    add_shape_convex_hull(body, proxy, scale, proxy_options);
  }
  ShapeOptions own = options;
  own.cfg = cfg;
  own.as_site = false;
  return add_shape(body, GeoType::GAUSSIAN, own, scale, std::move(gaussian), true);
}

int ModelBuilder::add_shape_heightfield(std::shared_ptr<GeometrySource> heightfield,
                                        std::optional<rz::vec3f> scale,
                                        const ShapeOptions& options) {
  if (!heightfield) {
    throw rz::InvalidValue("add_shape_heightfield() requires a Heightfield instance.");
  }
  ShapeOptions o = options;
  o.as_site = false;
  // Heightfields are tied to body -1 and added as static, so they take no body argument and
  // contribute no mass.
  return add_shape(-1, GeoType::HFIELD, o, scale, std::move(heightfield), true);
}

int ModelBuilder::add_site(int body, GeoType type, rz::vec3f scale, bool visible,
                           const ShapeOptions& options) {
  // Only the transform, label and custom attributes are taken over. A configuration, colour or
  // opacity in the caller's options has no effect, because the site settings come from
  // default_site_cfg and visibility from its own argument.
  ShapeOptions o;
  o.xform = options.xform;
  o.label = options.label;
  o.custom_attributes = options.custom_attributes;
  o.cfg = default_site_cfg();
  o.cfg->is_visible = visible;
  return add_shape(body, type, o, scale);
}

// ---- shape collision filter pairs ----

void ModelBuilder::add_shape_collision_filter_pair(int shape_a, int shape_b) {
  // The smaller index goes first, so (7, 3) and (3, 7) are stored as the same pair. Repeated pairs
  // may pile up here; packing removes them.
  _shape_collision_filter_pairs.append({std::min(shape_a, shape_b), std::max(shape_a, shape_b)});
}

bool ModelBuilder::_default_filter_parent(JointType joint_type, int parent) {
  // The result is false only for a joint of another type than FIXED whose parent is -1.
  return parent != -1 || joint_type == JointType::FIXED;
}

// Filters the given shape against colliding shapes on bodies one joint away, in both directions.
// Bodies further along a chain are not visited. The given shape's own flag is not tested, so the
// caller has to decide that beforehand, as add_shape does.
void ModelBuilder::_add_joint_collision_filter_pairs(int shape, int body) {
  const auto collides = [this](int s) {
    return has_flag(shape_flags.at(size_t(s)), ShapeFlags::COLLIDE_SHAPES);
  };
  if (const auto parents = joint_parents.find(body); parents != joint_parents.end()) {
    for (const auto& [parent, joint] : parents->second) {
      // Each joint can opt out through its own flag, so two bodies linked by several joints are
      // filtered if at least one of those joints allows it.
      if (!joint_collision_filter_parent.at(size_t(joint))) continue;
      for (const int s : body_shapes.at(parent)) {
        if (collides(s)) add_shape_collision_filter_pair(s, shape);
      }
    }
  }
  // Children need the same treatment because joints may exist before their parent body receives
  // this shape.
  if (const auto children = joint_children.find(body); children != joint_children.end()) {
    for (const auto& [child, joint] : children->second) {
      if (!joint_collision_filter_parent.at(size_t(joint))) continue;
      for (const int s : body_shapes.at(child)) {
        if (collides(s)) add_shape_collision_filter_pair(shape, s);
      }
    }
  }
}

// Returns a copy with the smaller index first in each pair, and throws at the first index out of
// range. Duplicates and the order of the pairs are kept.
std::vector<ShapePair> ModelBuilder::_iter_validated_shape_collision_filter_pairs(
    std::span<const ShapePair> pairs) const {
  const int n = shape_count();
  std::vector<ShapePair> out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    if (a < 0 || a >= n || b < 0 || b >= n) {
      throw rz::InvalidValue("shape_collision_filter_pairs contains invalid pair (" +
                             std::to_string(a) + ", " + std::to_string(b) +
                             "); shape indices must be in [0, " + std::to_string(n) + ").");
    }
    out.emplace_back(std::min(a, b), std::max(a, b));
  }
  return out;
}

void ModelBuilder::_validate_compact_shape_collision_filter_blocks(
    std::span<const ShapeCollisionFilterBlock> blocks) const {
  const int64_t n = shape_count();
  std::set<std::pair<const void*, int64_t>> validated;
  for (const ShapeCollisionFilterBlock& block : blocks) {
    // The block as a whole has to fit: a start of 10 with 4 shapes is valid for 14 shapes and
    // refused for 13. Together with the local check below, this guarantees that start plus local
    // index is a valid shape.
    if (block.shape_start < 0 || block.shape_count < 0 ||
        block.shape_start + block.shape_count > n) {
      throw rz::InvalidValue(
          "shape_collision_filter_pairs contains an invalid compact block starting at " +
          std::to_string(block.shape_start) + " with " + std::to_string(block.shape_count) +
          " shapes; shape indices must be in [0, " + std::to_string(n) + ").");
    }
    // Blocks that share a template need its pairs checked just once. The shape count is part of
    // the key because the same template under a smaller count has a tighter bound.
    if (!validated.insert({block.local_pairs.get(), block.shape_count}).second) continue;
    for (const auto& [i, j] : *block.local_pairs) {
      if (i < 0 || i >= block.shape_count || j < 0 || j >= block.shape_count) {
        throw rz::InvalidValue("shape_collision_filter_pairs contains invalid compact pair (" +
                               std::to_string(i) + ", " + std::to_string(j) +
                               "); local shape indices must be in [0, " +
                               std::to_string(block.shape_count) + ").");
      }
    }
  }
}

// Expands whichever representation the field holds into two index columns, then packs them into
// sorted codes without duplicates.
std::vector<int64_t> ModelBuilder::_build_shape_collision_filter_packed() const {
  std::vector<int64_t> first, second;
  const auto add_rows = [&](const std::vector<ShapePair>& rows, int64_t offset) {
    for (const auto& [a, b] : rows) {
      first.push_back(a + offset);
      second.push_back(b + offset);
    }
  };
  const ShapeCollisionFilterPairsField& field = _shape_collision_filter_pairs;
  // The compact form holds explicit pairs next to blocks that reuse a template at several offsets.
  // Otherwise there is one plain list of pairs.
  if (field.compact()) {
    add_rows(_iter_validated_shape_collision_filter_pairs(field.store().explicit_pairs()), 0);
    const std::vector<ShapeCollisionFilterBlock> blocks = field.store().blocks();
    _validate_compact_shape_collision_filter_blocks(blocks);
    // Groups by template identity, in the order each template first occurs.
    std::vector<std::pair<const ShapeCollisionFilterBlock*, std::vector<int64_t>>> groups;
    std::map<const void*, size_t> group_of;
    for (const ShapeCollisionFilterBlock& block : blocks) {
      // The map gives each template its position in groups. try_emplace keeps an existing
      // position, so later blocks with the same template only add their start. The block pointers
      // remain valid because blocks is not changed after this.
      const auto [it, fresh] = group_of.try_emplace(block.local_pairs.get(), groups.size());
      if (fresh) groups.push_back({&block, {}});
      groups[it->second].second.push_back(block.shape_start);
    }
    for (const auto& [block, starts] : groups) {
      // A template holding the pair (0, 1) with starts 10 and 20 yields (10, 11) and (20, 21).
      for (const int64_t start : starts) add_rows(*block->local_pairs, start);
    }
  } else {
    add_rows(_iter_validated_shape_collision_filter_pairs(field.list().pairs), 0);
  }
  std::vector<int64_t> codes = _pack_shape_pair_codes(first, second);
  // Sorting must come before unique, which removes only adjacent equals. It also makes the result
  // independent of the order in which pairs were added or expanded.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

}  // namespace rirura
