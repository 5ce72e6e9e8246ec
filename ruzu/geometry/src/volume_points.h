// What the volume allocations and rebuilds share: the point-array form they accept and the choice
// between the host and the device form of a native entry point.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ruzu/device.h"
#include "ruzu/errors.h"
#include "ruzu/geometry/volume.h"

namespace rz::geometry::detail {

// The form message of `points_name` ("tile_points" or "voxel_points").
inline std::string point_form_message(const std::string& points_name) {
  return points_name +
         " must be contiguous and either a 1D Ruzu array of vec3f or vec3i or a 2D n-by-3 array "
         "of int32 or float32.";
}

inline bool is_point_array(const array_base& a) {
  return Volume::is_contiguous_vec_like_array(a, 3, {"float32", "int32"});
}

// Floating-point points are world positions, integer ones index coordinates.
inline bool in_world_space(const array_base& points) { return points.dtype().scalar == "float32"; }

// The points and mask as the native entry points take them. The native side reads them on the
// host (device memory of this build is host memory), so work queued on the device ends first.
struct NativePoints {
  const void* points;
  int32_t count;
  const int32_t* mask;
  bool world_space;
};

inline NativePoints native_points(const array_base& points, const std::optional<array_base>& mask,
                                  const Device& device) {
  const int64_t count = points.shape()[0];
  if (count > std::numeric_limits<int32_t>::max()) {
    throw InvalidValue("A volume takes at most 2147483647 points, got " + std::to_string(count));
  }
  device.synchronize();
  return {points.ptr(), static_cast<int32_t>(count),
          mask ? static_cast<const int32_t*>(mask->ptr()) : nullptr, in_world_space(points)};
}

// The host entry point on the CPU, else the device one with the device's context first.
template <class Host, class DeviceForm, class... Args>
auto call_native(const Device& device, Host host, DeviceForm device_form, Args... args) {
  return device.is_cpu() ? host(args...)
                         : device_form(const_cast<void*>(device.context()), args...);
}

}  // namespace rz::geometry::detail
