// Per-shape settings (contact material, collision, visibility, signed-distance fields) and the
// two small finalisation settings of a builder: how bounding-volume hierarchies are built and
// how meshes are approximated.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "rirura/sim/enums.h"

namespace rirura {

struct ShapeConfig {
  double density = 1000.0;
  double ke = 2500.0, kd = 100.0, kf = 1000.0, ka = 0.0;
  double mu = 1.0, restitution = 0.0, mu_torsional = 0.005, mu_rolling = 0.0001;
  double margin = 0.0;
  std::optional<double> gap;
  bool is_solid = true;
  int collision_group = 1;
  bool collision_filter_parent = true;
  bool has_shape_collision = true;
  bool has_particle_collision = true;
  bool is_visible = true;
  bool is_site = false;
  std::pair<double, double> sdf_narrow_band_range{-0.1, 0.1};
  std::optional<double> sdf_target_voxel_size;
  std::optional<int> sdf_max_resolution;
  bool force_sdf = false;
  std::string sdf_texture_format = "uint16";
  bool is_hydroelastic = false;
  double kh = 1e10;
  std::optional<double> sdf_padding;

  // Throws rz::InvalidValue "configure_sdf accepts either max_resolution or target_voxel_size,
  // not both." when both are given.
  void configure_sdf(std::optional<int> max_resolution = std::nullopt,
                     std::optional<double> target_voxel_size = std::nullopt,
                     bool is_hydroelastic = false, double kh = 1e10,
                     std::optional<std::string> texture_format = std::nullopt,
                     bool force_sdf = false);
  // Throws rz::InvalidValue at the first broken rule (texture format, density, SDF settings,
  // and the SDF a hydroelastic primitive needs).
  void validate(std::optional<GeoType> shape_type = std::nullopt) const;
  void _validate_site(const std::string& shape_label) const;
  void mark_as_site();
  int32_t flags() const;
  void set_flags(int32_t value);

  bool operator==(const ShapeConfig&) const = default;
};

struct BvhConfig {
  std::optional<std::string> mesh_constructor;
  std::optional<std::string> gaussian_constructor;
  std::optional<std::string> shape_constructor;
  int32_t shape_flags = to_int(ShapeFlags::VISIBLE);

  bool operator==(const BvhConfig&) const = default;
};

struct MeshApproximationConfig {
  double coacd_threshold = 0.05;

  bool operator==(const MeshApproximationConfig&) const = default;
};

}  // namespace rirura
