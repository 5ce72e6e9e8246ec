/*
 * Holds the rules that keep one shape's collision, density and SDF settings consistent.
 * configure_sdf stores SDF settings without checking their ranges; validate checks them later and
 * throws at the first rule broken. mark_as_site puts the fields into the state that _validate_site
 * demands, and flags and set_flags convert the boolean settings to and from a bit mask.
 */
#include "rirura/sim/shape_config.h"

#include <cmath>

#include "rirura/sim/attribute_value.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {
std::string py_bool(bool v) { return v ? "True" : "False"; }
}  // namespace

// Setting the resolution clears the voxel size and the reverse, so a call that gives one leaves
// only that one set. A call that gives neither keeps both as they were, yet still overwrites
// force_sdf, is_hydroelastic and kh.
void ShapeConfig::configure_sdf(std::optional<int> max_resolution,
                                std::optional<double> target_voxel_size, bool hydroelastic,
                                double kh_value, std::optional<std::string> texture_format,
                                bool force) {
  if (max_resolution && target_voxel_size) {
    throw rz::InvalidValue(
        "configure_sdf accepts either max_resolution or target_voxel_size, not both.");
  }
  force_sdf = force;
  if (max_resolution) {
    sdf_max_resolution = max_resolution;
    sdf_target_voxel_size.reset();
  }
  if (target_voxel_size) {
    sdf_target_voxel_size = target_voxel_size;
    sdf_max_resolution.reset();
  }
  is_hydroelastic = hydroelastic;
  kh = kh_value;
  // An omitted format keeps the current one. An unknown name is stored here and rejected by
  // validate.
  if (texture_format) sdf_texture_format = *texture_format;
}

void ShapeConfig::validate(std::optional<GeoType> shape_type) const {
  if (sdf_texture_format != "float32" && sdf_texture_format != "uint16" &&
      sdf_texture_format != "uint8") {
    throw rz::InvalidValue("Unknown sdf_texture_format '" + sdf_texture_format +
                           "'. Expected one of ['float32', 'uint16', 'uint8'].");
  }
  // The finite test is needed because NaN < 0.0 is false, so NaN would pass the range test alone.
  // Zero is allowed.
  if (!std::isfinite(density) || density < 0.0) {
    throw rz::InvalidValue("density must be finite and >= 0 (got " + python_float_text(density) +
                           ").");
  }
  if (sdf_target_voxel_size &&
      (!std::isfinite(*sdf_target_voxel_size) || !(*sdf_target_voxel_size > 0.0))) {
    throw rz::InvalidValue("sdf_target_voxel_size must be finite and > 0 (got " +
                           python_float_text(*sdf_target_voxel_size) + ").");
  }
  if (sdf_padding && (!std::isfinite(*sdf_padding) || *sdf_padding < 0.0)) {
    throw rz::InvalidValue("sdf_padding must be finite and >= 0 (got " +
                           python_float_text(*sdf_padding) + ").");
  }
  const auto [inner, outer] = sdf_narrow_band_range;
  // Both bounds are strict: (-0.1, 0.1) passes, (0, 0.1) does not.
  if (!std::isfinite(inner) || !std::isfinite(outer) || !(inner < 0.0 && 0.0 < outer)) {
    throw rz::InvalidValue(
        "sdf_narrow_band_range must contain finite values satisfying inner < 0 < outer (got (" +
        python_float_text(inner) + ", " + python_float_text(outer) + ")).");
  }
  // configure_sdf clears one when it sets the other, so this catches fields that were set in some
  // other way.
  if (sdf_max_resolution && sdf_target_voxel_size) {
    throw rz::InvalidValue(
        "Set only one of sdf_max_resolution or sdf_target_voxel_size, not both.");
  }
  if (sdf_max_resolution) {
    const int r = *sdf_max_resolution;
    if (r <= 0) {
      throw rz::InvalidValue("sdf_max_resolution must be > 0 (got " + std::to_string(r) + ").");
    }
    if (r >= 65536) throw rz::InvalidValue("sdf_max_resolution must be less than 65536.");
    // 64 passes; 100 leaves a remainder of 4 and fails. Together with the limit above, 65528 is
    // the largest value accepted.
    if (r % 8 != 0) {
      throw rz::InvalidValue("sdf_max_resolution must be divisible by 8 (got " + std::to_string(r) +
                             "). This is required because SDF volumes are allocated in 8x8x8 "
                             "tiles.");
    }
  }
  if (shape_type) {
    const GeoType t = *shape_type;
    // Only these types are held to the rule below. A mesh, or a call without a shape type, passes
    // even when hydroelastic with neither size set.
    const bool primitive = t == GeoType::SPHERE || t == GeoType::BOX || t == GeoType::CAPSULE ||
                           t == GeoType::CYLINDER || t == GeoType::ELLIPSOID || t == GeoType::CONE;
    if (primitive && is_hydroelastic && has_shape_collision && !sdf_max_resolution &&
        !sdf_target_voxel_size) {
      throw rz::InvalidValue(
          "Hydroelastic shapes require an SDF. Set either sdf_max_resolution or "
          "sdf_target_voxel_size.");
    }
  }
}

// Throws unless the collision switches are off and both density and collision group are zero. The
// label only serves the messages.
void ShapeConfig::_validate_site(const std::string& label) const {
  if (has_shape_collision || has_particle_collision) {
    throw rz::InvalidValue("Site shape '" + label +
                           "' cannot have collision enabled. Sites must be non-colliding "
                           "reference points. has_shape_collision=" +
                           py_bool(has_shape_collision) +
                           ", has_particle_collision=" + py_bool(has_particle_collision));
  }
  if (density != 0.0) {
    throw rz::InvalidValue("Site shape '" + label +
                           "' must have zero density. Sites do not contribute to body mass. Got "
                           "density=" +
                           python_float_text(density));
  }
  if (collision_group != 0) {
    throw rz::InvalidValue("Site shape '" + label +
                           "' must have collision_group=0. Sites do not participate in collision "
                           "detection. Got collision_group=" +
                           std::to_string(collision_group));
  }
}

// Visibility and the hydroelastic setting are left alone.
void ShapeConfig::mark_as_site() {
  is_site = true;
  has_shape_collision = false;
  has_particle_collision = false;
  density = 0.0;
  collision_group = 0;
}

// Density and collision group have no bit, so they cannot be recovered from the mask.
int32_t ShapeConfig::flags() const {
  int32_t bits = 0;
  if (is_visible) bits |= to_int(ShapeFlags::VISIBLE);
  if (has_shape_collision) bits |= to_int(ShapeFlags::COLLIDE_SHAPES);
  if (has_particle_collision) bits |= to_int(ShapeFlags::COLLIDE_PARTICLES);
  if (is_site) bits |= to_int(ShapeFlags::SITE);
  if (is_hydroelastic) bits |= to_int(ShapeFlags::HYDROELASTIC);
  return bits;
}

void ShapeConfig::set_flags(int32_t value) {
  is_visible = has_flag(value, ShapeFlags::VISIBLE);
  is_hydroelastic = has_flag(value, ShapeFlags::HYDROELASTIC);
  // The site bit wins over the collision bits: a mask with SITE and COLLIDE_SHAPES gives a site
  // that does not collide, and flags() then returns it without COLLIDE_SHAPES.
  if (has_flag(value, ShapeFlags::SITE)) {
    mark_as_site();
    return;
  }
  // A site has zero density and group, so a shape that stops being one needs usable values again.
  // The defaults are applied whatever the shape was before, replacing a density set earlier.
  const ShapeConfig defaults;
  is_site = false;
  density = defaults.density;
  collision_group = defaults.collision_group;
  has_shape_collision = has_flag(value, ShapeFlags::COLLIDE_SHAPES);
  has_particle_collision = has_flag(value, ShapeFlags::COLLIDE_PARTICLES);
}

}  // namespace rirura
