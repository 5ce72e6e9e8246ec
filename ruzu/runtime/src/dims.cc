/*
 * Holds array shapes and strides as a short fixed-capacity list of 32-bit integers. The
 * constructor checks rank and range, while negative sizes pass it and are caught separately by
 * check_array_shape().
 */
#include "ruzu/dims.h"

#include "ruzu/errors.h"

namespace rz {

Dims::Dims(std::span<const int64_t> values) {
  if (values.size() > static_cast<size_t>(kArrayMaxDims)) {
    std::string text = "(";
    size_t i = 0;
    for (int64_t v : values) text += (i++ ? ", " : "") + std::to_string(v);
    throw RuntimeFailure("Failed to create array with shape " + text +
                         "), the maximum number of dimensions is " + std::to_string(kArrayMaxDims));
  }
  for (int64_t v : values) {
    if (v > INT32_MAX || v < INT32_MIN) {
      throw InvalidValue(
          "Array shapes must not exceed the maximum representable value of a signed 32-bit "
          "integer, got " +
          std::to_string(v) + " in dimension " + std::to_string(ndim_) + ".");
    }
    // ndim_ grows with each stored value, so in the error above it is the index of the offending
    // dimension.
    values_[ndim_++] = static_cast<int32_t>(v);
  }
}

void check_array_shape(const Dims& shape) {
  for (int i = 0; i < shape.ndim(); ++i) {
    if (shape[i] < 0) {
      throw InvalidValue("Array shapes must be non-negative, got " + std::to_string(shape[i]) +
                         " in dimension " + std::to_string(i));
    }
  }
}

// Copies without the constructor's checks, so the caller must pass a rank within the capacity.
Dims Dims::from(const int32_t* values, int ndim) {
  Dims d;
  d.ndim_ = ndim;
  for (int i = 0; i < ndim; ++i) d.values_[i] = values[i];
  return d;
}

// With no dimensions the product is 1; any zero dimension makes it 0.
int64_t Dims::product() const {
  int64_t p = 1;
  for (int i = 0; i < ndim_; ++i) p *= values_[i];
  return p;
}

bool Dims::operator==(const Dims& other) const {
  if (ndim_ != other.ndim_) return false;
  for (int i = 0; i < ndim_; ++i) {
    if (values_[i] != other.values_[i]) return false;
  }
  return true;
}

std::string Dims::str() const {
  std::string text = "(";
  for (int i = 0; i < ndim_; ++i) text += (i ? ", " : "") + std::to_string(values_[i]);
  // One dimension keeps a trailing comma, as in (3,), and none gives ().
  return text + (ndim_ == 1 ? ",)" : ")");
}

// Works from the last dimension outwards: shape (2, 3, 4) with 4-byte elements gives strides (48,
// 16, 4).
Dims dense_strides(const Dims& shape, int64_t element_size) {
  Dims strides = shape;
  int64_t step = element_size;
  for (int i = shape.ndim() - 1; i >= 0; --i) {
    strides[i] = static_cast<int32_t>(step);
    step *= shape[i];
  }
  return strides;
}

}  // namespace rz
