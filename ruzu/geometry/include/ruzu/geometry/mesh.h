// Triangle mesh for collision detection, ray casting, and spatial queries: the handle of one
// native mesh with its BVH over caller-owned points, indices, velocities and groups, which the
// handle keeps alive (the native mesh reads them in place).
#pragma once

#include <cstdint>
#include <optional>

#include "ruzu/array.h"
#include "ruzu/device.h"
#include "ruzu/geometry/bvh.h"

namespace rz::geometry {

class Mesh {
 public:
  // `points` contiguous vec3f; `indices` a flat contiguous int32 array, three per triangle;
  // `velocities` vec3f per point; `groups` int32 per triangle. Without a constructor: SAH on
  // the CPU, LBVH elsewhere; without a leaf size: 4 (0 for cuBQL).
  Mesh(const array_base& points, const array_base& indices,
       const std::optional<array_base>& velocities = std::nullopt,
       bool support_winding_number = false,
       const std::optional<BvhConstructorArg>& bvh_constructor = std::nullopt,
       std::optional<int32_t> bvh_leaf_size = std::nullopt,
       const std::optional<array_base>& groups = std::nullopt);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  uint64_t id() const { return id_; }
  const Device& device() const { return *device_; }
  const array_base& indices() const { return indices_; }
  const std::optional<array_base>& groups() const { return groups_; }
  bool support_winding_number() const { return support_winding_number_; }

  // Refits the BVH to the current contents of the points array.
  void refit();
  const array_base& points() const { return points_; }
  // Replaces the points with an array of the same length on the same device and refits.
  void set_points(const array_base& points_new);
  const std::optional<array_base>& velocities() const { return velocities_; }
  // Replaces the velocities with an array of the same length on the same device; no refit.
  void set_velocities(const array_base& velocities_new);

 private:
  uint64_t id_ = 0;
  const Device* device_ = nullptr;
  array_base points_;
  std::optional<array_base> velocities_;
  array_base indices_;
  std::optional<array_base> groups_;
  bool support_winding_number_ = false;
};

}  // namespace rz::geometry
