// In-place rebuilds of volumes allocated with reserved capacity, and the argument checks they
// share with the allocations.
#include <algorithm>

#include "ruzu/errors.h"
#include "ruzu/geometry/volume.h"
#include "ruzu/geometry/volume_native.h"
#include "volume_points.h"

namespace rz::geometry {

// Accepts two layouts: a 1D array whose elements are vectors of vec_length, or a 2D array of plain
// scalars with vec_length columns. In both, shape()[0] is the number of vectors, which the rebuild
// code relies on for its point count.
bool Volume::is_contiguous_vec_like_array(const array_base& a, int64_t vec_length,
                                          const std::vector<std::string>& scalar_types) {
  if (!a.is_contiguous()) return false;
  if (std::find(scalar_types.begin(), scalar_types.end(), a.dtype().scalar) == scalar_types.end()) {
    return false;
  }
  // With vec_length 3, shape (10) of vec3f passes here and shape (10, 3) of float32 passes below.
  // Shape (10, 3) of vec3f fails both tests, since its elements already have three components.
  if (a.ndim() == 1 && a.dtype().components == vec_length) return true;
  return a.ndim() == 2 && a.shape()[1] == vec_length && a.dtype().components == 1;
}

// An explicit value wins over the fallback, and having neither is a type error. The text argument
// only replaces the number shown in the range messages; it never affects the check.
uint32_t Volume::rebuild_capacity(std::optional<int64_t> value, std::optional<int64_t> fallback,
                                  const std::string& name, const std::string& text) {
  if (!value) value = fallback;
  if (!value) throw WrongType(name + " must be an integer");
  const std::string shown = text.empty() ? std::to_string(*value) : text;
  if (*value <= 0) throw InvalidValue(name + " must be positive, got " + shown);
  // The comparison is done in 64 bits so that the cast below loses nothing: 4294967295 passes,
  // 4294967296 throws.
  if (*value >= (int64_t(1) << 32)) throw InvalidValue(name + " must fit in uint32, got " + shown);
  return static_cast<uint32_t>(*value);
}

// Returns the very array it was given, so the reference lives only as long as the argument. An
// array on another device is refused rather than copied, because the native call gets a writable
// pointer and a copy would leave the caller's array untouched.
const array_base& Volume::rebuild_status_array(const array_base& status, const Device& device) {
  if (!(status.dtype() == dtype_of<uint32>()) || status.size() < 1) {
    throw RuntimeFailure("status must be a Ruzu array with dtype uint32 and at least one element");
  }
  if (!(status.device() == device)) {
    throw RuntimeFailure("status must be on device " + device.alias());
  }
  return status;
}

// No mask stays nullopt, which later becomes a null pointer. Unlike the status, a mask on another
// device is copied over, as it is only read.
std::optional<array_base> Volume::point_mask_array(const std::optional<array_base>& point_mask,
                                                   int64_t point_count, const Device& device) {
  if (!point_mask) return std::nullopt;
  if (!(point_mask->dtype() == dtype_of<int32>()) || point_mask->ndim() != 1 ||
      !point_mask->is_contiguous()) {
    throw RuntimeFailure("point_mask must be a contiguous 1D Ruzu array with dtype int32");
  }
  // A longer mask is fine: for 100 points, 120 entries pass and 99 throw. The native call is given
  // the point count, not the mask length.
  if (point_mask->shape()[0] < point_count) {
    throw RuntimeFailure("point_mask must have at least " + std::to_string(point_count) +
                         " entries");
  }
  if (point_mask->device() == device) return point_mask;
  return point_mask->to(device);
}

// Dispatches on the kind recorded in rebuild_info_; a volume with any other kind cannot be rebuilt
// in place.
std::optional<array_base> Volume::rebuild(const array_base& points,
                                          const std::optional<array_base>& status,
                                          const std::optional<array_base>& point_mask) {
  if (rebuild_info_.kind == "tiles") return rebuild_tiles(points, status, point_mask);
  if (rebuild_info_.kind == "voxels") return rebuild_voxels(points, status, point_mask);
  throw RuntimeFailure("Volume is not rebuildable");
}

std::optional<array_base> Volume::rebuild_tiles(const array_base& tile_points,
                                                const std::optional<array_base>& status,
                                                const std::optional<array_base>& point_mask) {
  // Repeats the test of rebuild() so that a direct call on a volume of the wrong kind fails before
  // any argument is looked at.
  if (rebuild_info_.kind != "tiles") {
    throw RuntimeFailure("Volume was not allocated as a rebuildable tile volume");
  }
  return rebuild_with(tile_points, status, point_mask, false);
}

std::optional<array_base> Volume::rebuild_voxels(const array_base& voxel_points,
                                                 const std::optional<array_base>& status,
                                                 const std::optional<array_base>& point_mask) {
  if (rebuild_info_.kind != "voxels") {
    throw RuntimeFailure("Volume was not allocated as a rebuildable active-voxel volume");
  }
  return rebuild_with(voxel_points, status, point_mask, true);
}

// Shared path of both rebuilds: check the arguments, bring points and mask to the volume's device,
// then pass raw pointers to the native entry point for the grid kind. The form check comes first
// because the later steps take shape()[0] as the point count.
std::optional<array_base> Volume::rebuild_with(const array_base& given_points,
                                               const std::optional<array_base>& status,
                                               const std::optional<array_base>& point_mask,
                                               bool voxels) {
  if (!detail::is_point_array(given_points)) {
    throw RuntimeFailure(detail::point_form_message(voxels ? "voxel_points" : "tile_points"));
  }
  const Device& target = device();
  // This local must outlive the native call: when the points were moved, it holds the copy that
  // in.points refers to. The same goes for mask below.
  const array_base points =
      given_points.device() == target ? given_points : given_points.to(target);
  if (status) rebuild_status_array(*status, target);
  auto* status_ptr = status ? static_cast<uint32_t*>(status->ptr()) : nullptr;
  const std::optional<array_base> mask = point_mask_array(point_mask, points.shape()[0], target);
  // Keeps the transform storage alive, since m and t are bare pointers into it.
  const TransformBuffers buffers = grid_transform_buffers();
  // Must follow the moves above: it synchronizes the device, so work they may have queued there
  // ends before the native side reads the memory.
  const detail::NativePoints in = detail::native_points(points, mask, target);
  const uint64_t id = native_id();
  const float* m = buffers.first.data();
  const float* t = buffers.second.data();
  const bool cpu = target.is_cpu();
  // Index and value grids are told apart only for tiles; a voxel rebuild takes this branch
  // whatever is_index() says.
  if (voxels) {
    (cpu ? rz_volume_rebuild_from_active_voxels_host : rz_volume_rebuild_from_active_voxels_device)(
        id, in.points, in.count, in.mask, m, t, in.world_space, status_ptr);
  } else if (is_index()) {
    (cpu ? rz_volume_index_rebuild_from_tiles_host : rz_volume_index_rebuild_from_tiles_device)(
        id, in.points, in.count, in.mask, m, t, in.world_space, status_ptr);
  } else {
    // A value grid without a kept background passes none, which the native side refuses.
    const auto* bytes = rebuild_bg_ ? rebuild_bg_->bytes.data() : nullptr;
    const auto size = rebuild_bg_ ? static_cast<uint32_t>(rebuild_bg_->bytes.size()) : 0u;
    // Points into rebuild_bg_, as bytes does, so the member must not change until the call
    // returns.
    const char* type = rebuild_bg_ ? rebuild_bg_->type.c_str() : nullptr;
    (cpu ? rz_volume_rebuild_from_tiles_host : rz_volume_rebuild_from_tiles_device)(
        id, in.points, in.count, in.mask, m, t, in.world_space, bytes, size, type, status_ptr);
  }
  // The status values are not inspected here. The caller gets its own array back, or nullopt if it
  // passed none.
  return status;
}

}  // namespace rz::geometry
