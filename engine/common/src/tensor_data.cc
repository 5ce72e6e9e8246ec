/*
 * Converts raw little-endian element bytes, tagged with an element type and a shape, to doubles or
 * floats, and packs floats into such bytes. The length of a conversion comes from the byte count
 * divided by itemsize, not from the shape. Float32 data is copied straight to floats, while the
 * other types pass through to_doubles.
 */
#include "common/tensor_data.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/check.h"
#include "ruzu/native/half.h"

namespace yarvel::engine::common {

static_assert(std::endian::native == std::endian::little, "arrays are read little-endian in place");

std::size_t itemsize(DType dtype) {
  switch (dtype) {
    case DType::Float64:
    case DType::Int64:
      return 8;
    case DType::Float32:
    case DType::Int32:
      return 4;
    case DType::Float16:
    case DType::Int16:
      return 2;
    case DType::Int8:
    case DType::UInt8:
    case DType::Bool:
      return 1;
  }
  // Reached only by a dtype that no case names; a nonzero size keeps the division in to_doubles
  // defined.
  return 1;
}

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::Float32:
      return "float32";
    case DType::Float64:
      return "float64";
    case DType::Float16:
      return "float16";
    case DType::Int64:
      return "int64";
    case DType::Int32:
      return "int32";
    case DType::Int16:
      return "int16";
    case DType::Int8:
      return "int8";
    case DType::UInt8:
      return "uint8";
    case DType::Bool:
      return "bool";
  }
  return "float32";
}

namespace {

// Copying the bytes avoids any demand on the alignment of p, which a cast pointer would make.
template <class T>
T load_as(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The product starts at 1, so an empty shape counts one element, and a zero dimension makes the
// count 0.
std::int64_t TensorData::numel() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

std::vector<double> TensorData::to_doubles() const {
  // Bytes short of a whole element at the end are dropped: 10 bytes of float32 give 2 values.
  const std::size_t n = data.size() / itemsize(dtype);
  std::vector<double> out(n);
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i < n; ++i, p += itemsize(dtype)) {
    switch (dtype) {
      case DType::Float32:
        out[i] = load_as<float>(p);
        break;
      case DType::Float64:
        out[i] = load_as<double>(p);
        break;
      case DType::Float16:
        out[i] = rz::half_bits_to_float(load_as<std::uint16_t>(p));
        break;
      case DType::Int64:
        // Integers beyond 2^53 in magnitude may round here, and to_floats then rounds the result
        // again.
        out[i] = static_cast<double>(load_as<std::int64_t>(p));
        break;
      case DType::Int32:
        out[i] = load_as<std::int32_t>(p);
        break;
      case DType::Int16:
        out[i] = load_as<std::int16_t>(p);
        break;
      case DType::Int8:
        out[i] = load_as<std::int8_t>(p);
        break;
      case DType::UInt8:
        out[i] = *p;
        break;
      case DType::Bool:
        out[i] = *p != 0;
        break;
    }
  }
  return out;
}

std::vector<float> TensorData::to_floats() const {
  if (dtype == DType::Float32) {
    std::vector<float> out(data.size() / 4);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
    return out;
  }
  const auto doubles = to_doubles();
  return std::vector<float>(doubles.begin(), doubles.end());
}

TensorData TensorData::from_floats(std::vector<std::int64_t> shape,
                                   const std::vector<float>& values) {
  TensorData t;
  t.dtype = DType::Float32;
  t.shape = std::move(shape);
  // An empty shape needs exactly one value. The cast turns a negative product into a huge count,
  // which fails the check.
  YARVEL_CHECK(static_cast<std::size_t>(t.numel()) == values.size(), "values fill the shape");
  t.data.resize(values.size() * 4);
  if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
  return t;
}

}  // namespace yarvel::engine::common
