// Hash-based spatial grid for accelerated neighbor queries on point data: the handle of one
// native uniform spatial hash of float16, float32 or float64 points. float16 grids hold about
// 3.3 decimal digits (largest value about 65504), so large coordinates or small cells may put
// points into the wrong cells. Given groups, a build keeps each cell's points sorted by their
// int32 group id so that a query with a group id visits only that group.
#pragma once

#include <cstdint>
#include <optional>

#include "ruzu/array.h"
#include "ruzu/device.h"

namespace rz::geometry {

class HashGrid {
 public:
  static constexpr int32_t TYPE_FLOAT16 = 0;
  static constexpr int32_t TYPE_FLOAT32 = 1;
  static constexpr int32_t TYPE_FLOAT64 = 2;
  static constexpr int64_t MAX_CELL_COUNT = 2147483647;

  // A grid of dim_x * dim_y * dim_z cells on `device` (the default device when null) for
  // points of `dtype` (float32 when none). Throws WrongType for another dtype and RuntimeFailure
  // for bad dimensions or a failed native creation.
  HashGrid(int64_t dim_x, int64_t dim_y, int64_t dim_z, const Device* device = nullptr,
           const std::optional<DType>& dtype = std::nullopt);
  ~HashGrid();
  HashGrid(const HashGrid&) = delete;
  HashGrid& operator=(const HashGrid&) = delete;

  // The cell count; RuntimeFailure for a dimension below 1 or more cells than MAX_CELL_COUNT.
  static int64_t validate_cell_count(int64_t dim_x, int64_t dim_y, int64_t dim_z);

  uint64_t id() const { return id_; }
  const Device& device() const { return *device_; }
  const DType& dtype() const { return dtype_; }
  const DType& vec_type() const { return vec_type_; }
  int32_t type_id() const { return type_id_; }
  bool reserved() const { return reserved_; }
  // The group ids of the last build (kept alive for the native grid), or none.
  const std::optional<array_base>& groups() const { return groups_; }

  // Re-hashes `points` (elements of vec_type(), any dimension count) into cells of width
  // `radius`, grouped by `groups` (int32, one per point) when given.
  void build(const array_base& points, double radius,
             const std::optional<array_base>& groups = std::nullopt);
  // Sizes the buffers for builds of up to `num_points` points. Refused during a CPU capture.
  void reserve(int32_t num_points, bool with_groups = false);

 private:
  uint64_t id_ = 0;
  const Device* device_ = nullptr;
  DType dtype_;
  DType vec_type_;
  int32_t type_id_ = TYPE_FLOAT32;
  bool reserved_ = false;
  std::optional<array_base> groups_;
};

}  // namespace rz::geometry
