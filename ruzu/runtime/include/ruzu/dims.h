// Extents and byte strides of an array of up to four dimensions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "ruzu/native/host_arrays.h"

namespace rz {

inline constexpr int ARRAY_MAX_DIMS = kArrayMaxDims;

// A short list of up to four 32-bit values (extents or byte strides); shapes print as tuples, e.g.
// (4, 3) and (12,).
class Dims {
 public:
  constexpr Dims() = default;
  // Throws RuntimeFailure "Failed to create array with shape ..." for more than four values and
  // InvalidValue for a value outside 32 bits.
  explicit Dims(std::span<const int64_t> values);
  Dims(std::initializer_list<int64_t> values)
      : Dims(std::span<const int64_t>(values.begin(), values.size())) {}
  static Dims from(const int32_t* values, int ndim);

  int ndim() const { return ndim_; }
  int32_t operator[](int i) const { return values_[i]; }
  int32_t& operator[](int i) { return values_[i]; }
  const int32_t* data() const { return values_.data(); }
  int64_t product() const;
  bool operator==(const Dims& other) const;

  std::string str() const;

 private:
  std::array<int32_t, kArrayMaxDims> values_{};
  int ndim_ = 0;
};

// Throws InvalidValue "Array shapes must be non-negative, ..." for a negative extent.
void check_array_shape(const Dims& shape);

// Dense row-major byte strides of `shape` for elements of `element_size` bytes.
Dims dense_strides(const Dims& shape, int64_t element_size);

}  // namespace rz
