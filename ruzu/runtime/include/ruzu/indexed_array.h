// Indexed arrays: a source array seen through per-dimension index arrays.
//
// Element (i0, i1, ...) is the source element whose coordinate in dimension d is indices[d][i_d]
// where dimension d has an index array and i_d where it has none. Nothing is copied: the indexed
// array holds handles to the source and index arrays. Index values are not range-checked against
// the source extents, as kernels read them unchecked too.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "ruzu/array.h"

namespace rz {

// Throws InvalidValue unless `indices` is a one-dimensional int32 array on `expected_device`.
void check_index_array(const array_base& indices, const Device& expected_device);

class indexedarray {
 public:
  // An empty indexed array (no source), as kernel parameters describe one.
  indexedarray() = default;
  // `indices[d]` indexes dimension d; a missing entry takes that dimension whole. Throws
  // InvalidValue for more entries than dimensions and for entries check_index_array refuses.
  indexedarray(const array_base& data, const std::vector<std::optional<array_base>>& indices);

  const array_base& data() const { return data_; }
  const std::optional<array_base>& indices(int dim) const { return indices_[dim]; }
  const DType& dtype() const { return data_.dtype(); }
  int ndim() const { return shape_.ndim(); }
  const Dims& shape() const { return shape_; }
  int64_t size() const { return shape_.product(); }
  const Device& device() const { return data_.device(); }
  bool has_device() const { return data_.has_device(); }

  // The kernel argument record.
  indexedarray_t<void> ctype() const;

  // A dense copy of the selected elements in row-major order, on this array's device.
  array_base contiguous() const;
  // Writes the elements of `src` (of this array's element count) through the indices.
  void assign(const array_base& src);
  void zero_();
  // Throws InvalidValue when `size` is not the element size.
  void fill_bytes_(const void* value, size_t size);

 private:
  array_base data_;
  std::array<std::optional<array_base>, ARRAY_MAX_DIMS> indices_;
  Dims shape_;
};

}  // namespace rz
