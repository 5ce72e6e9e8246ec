/*
 * Checks arguments for a native hash grid and forwards the work to it through an integer id. The
 * constructor turns a scalar type into a point vector type and a native type id; build compares
 * its points with the former, and the native calls take the latter. The device fixed at
 * construction decides between the host and the device entry points. Building hands over flattened
 * points and optional group ids as array records, while reserving passes just a count, and both
 * set the same reserved flag.
 */
#include "ruzu/geometry/hash_grid.h"

#include <sstream>

#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/hash_grid.h"
#include "ruzu/runtime.h"

namespace rz::geometry {

namespace {

// Appends .0 when the printed text has none of the characters '.', 'e', 'n' or 'i'. So 0 becomes
// 0.0 and -2 becomes -2.0, while -0.5, -1e+06, nan and inf stay as printed.
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  std::string text = out.str();
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

int64_t HashGrid::validate_cell_count(int64_t dim_x, int64_t dim_y, int64_t dim_z) {
  if (dim_x <= 0 || dim_y <= 0 || dim_z <= 0) {
    throw RuntimeFailure("Hash grid dimensions must be positive");
  }
  // Each factor is positive, so the product overflows only past the limit's square.
  const __int128 count = static_cast<__int128>(dim_x) * dim_y * dim_z;
  if (count > MAX_CELL_COUNT) {
    // std::to_string has no overload for 128-bit integers, so a product above the int64 maximum is
    // described in words and a smaller one is narrowed first.
    const std::string product =
        count > INT64_MAX ? "more than 9223372036854775807" : std::to_string(int64_t(count));
    throw RuntimeFailure("Hash grid cell count exceeds supported limit: " + std::to_string(dim_x) +
                         " * " + std::to_string(dim_y) + " * " + std::to_string(dim_z) + " = " +
                         product + " > " + std::to_string(MAX_CELL_COUNT));
  }
  return static_cast<int64_t>(count);
}

HashGrid::HashGrid(int64_t dim_x, int64_t dim_y, int64_t dim_z, const Device* device,
                   const std::optional<DType>& dtype)
    : dtype_(dtype.value_or(dtype_of<float>())) {
  if (dtype_ == dtype_of<half>()) {
    vec_type_ = dtype_of<vec3h>();
    type_id_ = TYPE_FLOAT16;
  } else if (dtype_ == dtype_of<float>()) {
    vec_type_ = dtype_of<vec3f>();
    type_id_ = TYPE_FLOAT32;
  } else if (dtype_ == dtype_of<double>()) {
    vec_type_ = dtype_of<vec3d>();
    type_id_ = TYPE_FLOAT64;
  } else {
    throw WrongType("Unsupported dtype " + dtype_.name +
                    " for HashGrid. Supported types: float16, float32, float64");
  }
  device_ = device != nullptr ? device : &get_device();
  // Called for its exception; the returned product is not needed. It has to come before the
  // narrowing to int32_t, which would otherwise cut a large dimension down before it was looked
  // at.
  validate_cell_count(dim_x, dim_y, dim_z);
  const auto x = static_cast<int32_t>(dim_x);
  const auto y = static_cast<int32_t>(dim_y);
  const auto z = static_cast<int32_t>(dim_z);
  id_ = device_->is_cpu()
            ? rz_hash_grid_create_host(type_id_, x, y, z)
            : rz_hash_grid_create_device(const_cast<void*>(device_->context()), type_id_, x, y, z);
  // A zero id signals failure. Because the exception leaves the constructor, the destructor does
  // not run for this object.
  if (id_ == 0) throw RuntimeFailure("Failed to create HashGrid");
}

HashGrid::~HashGrid() {
  if (id_ == 0) return;
  if (device_->is_cpu()) {
    rz_hash_grid_destroy_host(id_, type_id_);
  } else {
    rz_hash_grid_destroy_device(id_, type_id_);
  }
}

void HashGrid::build(const array_base& points, double radius,
                     const std::optional<array_base>& groups) {
  if (!(points.dtype() == vec_type_)) {
    throw WrongType("Hash grid points should have type " + vec_type_.name + ", got " +
                    points.dtype().name);
  }
  if (radius <= 0.0) {
    throw InvalidValue("Hash grid cell width must be positive, got " + number_text(radius));
  }
  if (!(points.device() == *device_)) {
    throw RuntimeFailure("points must live on the same device as this HashGrid");
  }
  if (groups) {
    if (!(groups->dtype() == dtype_of<int32>())) {
      throw RuntimeFailure("groups should be an array of type rz.int32");
    }
    if (!(groups->device() == *device_)) {
      throw RuntimeFailure("groups must live on the same device as this HashGrid");
    }
    // The total element counts are compared, not the shapes, so a 2 by 3 groups array goes with
    // six points in one dimension.
    if (groups->size() != points.size()) {
      throw RuntimeFailure("groups must have the same length as points");
    }
  }
  // A saved graph could not rebuild the grid. The devices' other captures keep no memory registry
  // to track the arrays with: they hold them through the recorded work.
  const std::optional<ActiveCapture> capture = active_capture(*device_);
  if (capture && capture->saveable) {
    throw NotSupported(
        "HashGrid.build() cannot be used in a saveable APIC capture because HashGrid "
        "serialization is not yet supported; use apic=False or build outside capture");
  }
  // Points of shape (4, 5) become 20 points in a row. A one-dimensional array is passed on as it
  // is, without the contiguous() step that groups get below.
  const array_base flat = points.ndim() > 1 ? points.contiguous().flatten() : points;
  std::optional<array_base> group_ids;
  if (groups) {
    if (groups->ndim() > 1) {
      group_ids = groups->contiguous().flatten();
    } else {
      group_ids = groups->is_contiguous() ? *groups : groups->contiguous();
    }
  }
  // Keeps the flattened or contiguous version that the native call receives, not the argument
  // itself. A build without groups clears what an earlier build left here.
  groups_ = group_ids;
  const array_t<void> point_record = flat.ctype();
  array_t<void> group_record{};
  if (group_ids) group_record = group_ids->ctype();
  // Null stands for a build without groups. Otherwise the pointer refers to a local record, which
  // is valid just until this method returns.
  const void* group_ptr = group_ids ? &group_record : nullptr;
  if (device_->is_cpu()) {
    rz_hash_grid_update_host(id_, type_id_, radius, &point_record, group_ptr);
  } else {
    rz_hash_grid_update_device(id_, type_id_, radius, &point_record, group_ptr);
  }
  reserved_ = true;
}

void HashGrid::reserve(int32_t num_points, bool with_groups) {
  // The recording check applies to CPU grids; for other devices the request goes straight to the
  // native call.
  if (device_->is_cpu() && rz_apic_get_recording_state() != nullptr) {
    throw NotSupported(
        "HashGrid.reserve() cannot be called during CPU graph capture; reserve before capture");
  }
  if (device_->is_cpu()) {
    rz_hash_grid_reserve_host(id_, type_id_, num_points, with_groups ? 1 : 0);
  } else {
    rz_hash_grid_reserve_device(id_, type_id_, num_points, with_groups ? 1 : 0);
  }
  reserved_ = true;
}

}  // namespace rz::geometry
