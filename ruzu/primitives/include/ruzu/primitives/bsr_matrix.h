// A block-sparse-row matrix on one device and its matrix-level steps: making, resizing and
// emptying it, and writing the transpose of another matrix into it under one of three topology
// policies (compact, masked, padded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ruzu/array.h"
#include "ruzu/primitives/sparse.h"

namespace rz::sparse {

class BsrMatrix {
 public:
  // An empty matrix of `nrow` x `ncol` blocks of `block_shape` scalars of `scalar_type` (a
  // floating-point type). InvalidValue for negative sizes or an empty block shape.
  BsrMatrix(int32_t nrow, int32_t ncol, std::pair<int32_t, int32_t> block_shape,
            const DType& scalar_type, const Device& device);

  int32_t nrow() const { return nrow_; }
  int32_t ncol() const { return ncol_; }
  std::pair<int32_t, int32_t> block_shape() const { return block_shape_; }
  int32_t block_size() const { return block_shape_.first * block_shape_.second; }
  const DType& scalar_type() const { return *scalar_type_; }
  const Device& device() const { return *device_; }
  // Stored blocks: the end of the last row's slots (compact) or the sum of the row counts.
  int64_t nnz() const;
  // int32 [nrow + 1]; int32 [nrow] or none; int32 [capacity]; scalars [capacity, rows, cols].
  const array_base& offsets() const { return offsets_; }
  const std::optional<array_base>& row_counts() const { return row_counts_; }
  const array_base& columns() const { return columns_; }
  const array_base& scalar_values() const { return values_; }
  int64_t capacity() const { return columns_.shape()[0]; }
  // The status word, made on first use; status_sync reads it.
  const array_base& ensure_status();
  int32_t status_sync();

  // New block counts; the matrix is emptied when they change.
  void resize(int32_t nrow, int32_t ncol);
  // Slot capacity for at least `nnz` blocks (existing slots are kept).
  void ensure_fits(int64_t nnz);
  // No stored block; the padded form keeps its slots and row capacities, emptying the rows.
  void set_zero(bool padded = false);
  // Gives the matrix row counts of its own, from its offsets when it has none.
  void ensure_row_counts();
  // Drops the row counts, the compact form.
  void set_compact_row_counts() { row_counts_.reset(); }
  BsrTopology topology() const;

 private:
  int32_t nrow_ = 0;
  int32_t ncol_ = 0;
  std::pair<int32_t, int32_t> block_shape_;
  const DType* scalar_type_ = nullptr;
  const Device* device_ = nullptr;
  array_base offsets_;
  std::optional<array_base> row_counts_;
  array_base columns_;
  array_base values_;
  std::optional<array_base> status_;
};

// Writes `scale` times the transpose of `src` into `dest`. `topology` "compact" (also for none)
// rebuilds dest as a compact matrix of the transposed shape, "masked" keeps dest's pattern and
// fills values only, "padded" writes into dest's existing row slots and raises its status word
// to BSR_STATUS_ROW_CAPACITY_EXCEEDED for rows that do not fit. InvalidValue (nothing of dest
// changed) for an unknown policy, other devices or scalar types, a block shape that is not the
// transposed one, or (masked and padded) a shape that is not the transposed one.
void bsr_set_transpose(BsrMatrix& dest, const BsrMatrix& src, double scale,
                       const std::optional<std::string>& topology);

}  // namespace rz::sparse
