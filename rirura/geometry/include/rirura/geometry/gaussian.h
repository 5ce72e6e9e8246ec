// A set of 3-D Gaussians (a Gaussian splat) in its shape's frame: centres, orientations, per-axis
// standard deviations, opacities and colours. A GAUSSIAN shape shows it and never collides; a
// convex proxy mesh built from it can collide in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rirura/geometry/geometry_source.h"
#include "ruzu/array.h"
#include "ruzu/geometry/bvh.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/vec.h"

namespace rirura {

class Mesh;

class Gaussian : public GeometrySource {
 public:
  // What kernels read of one finalised set: the device addresses of its arrays (vec3f centres,
  // quatf x-y-z-w orientations, vec3f standard deviations, float opacities, vec3f colours), the
  // BVH over the Gaussians' 3-sigma boxes and the number of Gaussians.
  struct Data {
    uint64_t positions = 0;
    uint64_t rotations = 0;
    uint64_t scales = 0;
    uint64_t opacities = 0;
    uint64_t colors = 0;
    uint64_t bvh = 0;
    int32_t count = 0;
  };
  // The device arrays and the BVH a Data points into; alive as long as whoever uses the Data.
  struct Finalized {
    rz::array<rz::vec3f> positions, scales, colors;
    rz::array<rz::quatf> rotations;
    rz::array<float> opacities;
    rz::array<rz::vec3f> lowers, uppers;
    std::unique_ptr<rz::geometry::Bvh> bvh;
    Data data;
  };

  // Opacities default to 1 and colours to white. Throws rz::InvalidValue "A Gaussian needs at
  // least one Gaussian", "Gaussian {field} has {n} entries, expected {count}", "Gaussian scales
  // must be positive and finite" and "Gaussian opacities must lie in [0, 1]".
  Gaussian(std::vector<rz::vec3f> positions, std::vector<rz::quatf> rotations,
           std::vector<rz::vec3f> scales, std::vector<float> opacities = {},
           std::vector<rz::vec3f> colors = {});

  int32_t count() const { return int32_t(positions_.size()); }
  const std::vector<rz::vec3f>& positions() const { return positions_; }
  const std::vector<rz::quatf>& rotations() const { return rotations_; }
  const std::vector<rz::vec3f>& scales() const { return scales_; }
  const std::vector<float>& opacities() const { return opacities_; }
  const std::vector<rz::vec3f>& colors() const { return colors_; }

  // Equal for sets with the same contents.
  std::size_t hash() const;
  // The box around every Gaussian's 3-sigma ellipsoid.
  std::pair<rz::vec3f, rz::vec3f> bounds() const;
  // The methods compute_proxy_mesh accepts, in order.
  static const std::vector<std::string>& proxy_methods();
  // A closed convex mesh around the 3-sigma ellipsoids: "convex_hull" (the hull of their axis
  // end points) or "aabb" (the box of bounds()). Throws rz::InvalidValue "Unknown Gaussian proxy
  // method '{method}'; expected one of ['convex_hull', 'aabb']".
  std::shared_ptr<Mesh> compute_proxy_mesh(const std::string& method = "convex_hull") const;
  // The arrays and BVH on `device` (the current device when null).
  std::shared_ptr<Finalized> finalize(
      const rz::Device* device = nullptr,
      const std::optional<rz::geometry::BvhConstructorArg>& bvh_constructor = std::nullopt) const;

 private:
  // The box around Gaussian i's 3-sigma ellipsoid.
  std::pair<rz::vec3f, rz::vec3f> bounds_of(size_t i) const;
  // Per Gaussian, its six 3-sigma axis end points.
  std::vector<rz::vec3f> extreme_points() const;

  std::vector<rz::vec3f> positions_;
  std::vector<rz::quatf> rotations_;
  std::vector<rz::vec3f> scales_;
  std::vector<float> opacities_;
  std::vector<rz::vec3f> colors_;
};

}  // namespace rirura

template <>
struct rz::record_type<rirura::Gaussian::Data> {
  static constexpr const char* name = "rirura.Gaussian.Data";
};
