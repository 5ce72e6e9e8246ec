/*
 * Keeps a tensor's shape, element kind and storage consistent. Float elements live in one buffer,
 * integers and booleans in another as 64-bit values, and the kind tells which buffer is current.
 * Shapes are checked for negative dimensions and for the element limit before storage is sized.
 * The factory functions first call reset to set kind, shape and size together, then fill in the
 * elements.
 */
#include "onnx/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "onnx/errors.h"

namespace yarvel::engine::onnx {

// The codes are those of ONNX's TensorProto.DataType. A code not listed, such as 4 or 8, gives
// nullopt, which the caller has to handle.
std::optional<DType> data_type_of(std::uint64_t code) {
  switch (code) {
    case 1: return DType::Float32;
    case 2: return DType::UInt8;
    case 3: return DType::Int8;
    case 5: return DType::Int16;
    case 6: return DType::Int32;
    case 7: return DType::Int64;
    case 9: return DType::Bool;
    case 10: return DType::Float16;
    case 11: return DType::Float64;
    default: return std::nullopt;
  }
}

namespace {

template <class T>
T load_le(const std::uint8_t* p) {
  T value;
  // Copying the bytes also works when p isn't aligned for T, where reading through a cast pointer
  // would be undefined.
  std::memcpy(&value, p, sizeof(T));  // the build targets little-endian machines only
  return value;
}

}  // namespace

std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string text = "[";
  for (std::size_t k = 0; k < dims.size(); ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
  return text + "]";
}

// Multiplies the dimensions, refusing negative ones; an empty shape is a scalar and counts 1. Once
// a zero has made the count 0, later dimensions can't exceed the limit, but large ones before the
// zero still can.
std::int64_t checked_count(const std::vector<std::int64_t>& dims) {
  std::int64_t count = 1;
  for (std::int64_t d : dims) {
    if (d < 0) throw OnnxError("negative dimension in shape " + shape_text(dims));
    // Dividing the limit keeps the product itself from overflowing. With a limit of 100, a count
    // of 20 and d = 6, 100 / 6 is 16, so 20 is refused; the product would have been 120.
    if (d != 0 && count > kMaxElements / d) {
      throw OnnxError("a tensor of shape " + shape_text(dims) +
                      " is larger than the runtime's limit of " + std::to_string(kMaxElements) +
                      " elements");
    }
    count *= d;
  }
  return count;
}

// This product isn't checked, so it relies on the shape having passed through of() or reset().
std::int64_t Dims::count() const {
  std::int64_t n = 1;
  for (int k = 0; k < rank; ++k) n *= d[k];
  return n;
}

// Only the first rank entries are compared; whatever lies beyond them in d plays no part.
bool Dims::operator==(const Dims& other) const {
  if (rank != other.rank) return false;
  for (int k = 0; k < rank; ++k) {
    if (d[k] != other.d[k]) return false;
  }
  return true;
}

Dims Dims::of(const std::vector<std::int64_t>& dims) {
  if (dims.size() > static_cast<std::size_t>(kMaxRank)) {
    throw OnnxError("tensors of rank " + std::to_string(dims.size()) +
                    " aren't supported (at most " + std::to_string(kMaxRank) + ")");
  }
  // Called for its exceptions alone; the count isn't needed here.
  checked_count(dims);
  Dims out;
  out.rank = static_cast<int>(dims.size());
  for (int k = 0; k < out.rank; ++k) out.d[k] = dims[k];
  return out;
}

std::vector<std::int64_t> Dims::to_vector() const { return {d.begin(), d.begin() + rank}; }

std::string Dims::text() const { return shape_text(to_vector()); }

// Sizes the buffer for the new kind and leaves the other one as it was. Elements that were already
// in the buffer aren't cleared, so a caller must write each element it means to use. Kind and dims
// change only after the shape has passed, so a refused shape leaves the tensor untouched.
void Tensor::reset(ElementKind new_kind, const Dims& new_dims) {
  std::int64_t n = 1;
  for (int k = 0; k < new_dims.rank; ++k) {
    const std::int64_t dim = new_dims.d[k];
    if (dim < 0 || (dim != 0 && n > kMaxElements / dim)) {
      // The condition above is the same as in checked_count, so this call throws. Only this
      // failing path builds a vector.
      n = checked_count(new_dims.to_vector());  // throws with the shape
    }
    n *= dim;
  }
  kind = new_kind;
  dims = new_dims;
  if (kind == ElementKind::kFloat32) {
    f.resize(static_cast<std::size_t>(n));
  } else {
    i.resize(static_cast<std::size_t>(n));
  }
}

std::vector<std::int64_t> Tensor::as_integers() const {
  if (kind != ElementKind::kFloat32) return {i.begin(), i.begin() + count()};
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(count()));
  for (std::int64_t k = 0; k < count(); ++k) {
    const float v = f[static_cast<std::size_t>(k)];
    // The bound lies just below 2^63, about 9.223e18; converting a larger float to int64 would be
    // undefined. Values in range lose their fraction towards zero, so -2.7 becomes -2.
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18f) {
      throw OnnxError("a non-finite or out-of-range value where an integer is needed");
    }
    out.push_back(static_cast<std::int64_t>(v));
  }
  return out;
}

// The index isn't checked against the count. Integers beyond 2^24 may be rounded, since a float
// has 24 bits of precision.
float Tensor::float_at(std::int64_t index) const {
  const auto k = static_cast<std::size_t>(index);
  return kind == ElementKind::kFloat32 ? f[k] : static_cast<float>(i[k]);
}

// Widens or narrows decoded data to the stored kinds: the three float types become float32, Bool
// becomes 0 or 1, and the integer types become int64. The data must hold as many items as count()
// reports, because the loops read that many without a check.
Tensor Tensor::from_decoded(const DecodedTensor& decoded) {
  Tensor t;
  const Dims dims = Dims::of(decoded.shape);
  const std::size_t n = decoded.count();
  const std::uint8_t* p = decoded.data.data();
  const std::size_t size = itemsize(decoded.dtype);
  switch (decoded.dtype) {
    case DType::Float32:
    case DType::Float64:
    case DType::Float16: {
      t.reset(ElementKind::kFloat32, dims);
      const std::vector<float> values = decoded.to_floats();
      std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), t.f.begin());
      break;
    }
    case DType::Bool:
      t.reset(ElementKind::kBool, dims);
      for (std::size_t k = 0; k < n; ++k) t.i[k] = p[k] != 0;
      break;
    default:
      t.reset(ElementKind::kInt64, dims);
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t* e = p + k * size;
        switch (decoded.dtype) {
          case DType::UInt8: t.i[k] = e[0]; break;
          // The cast restores the sign: byte 0xFF becomes -1 here but 255 as UInt8.
          case DType::Int8: t.i[k] = static_cast<std::int8_t>(e[0]); break;
          case DType::Int16: t.i[k] = load_le<std::int16_t>(e); break;
          case DType::Int32: t.i[k] = load_le<std::int32_t>(e); break;
          default: t.i[k] = load_le<std::int64_t>(e); break;
        }
      }
  }
  return t;
}

Tensor Tensor::scalar(float value) {
  Tensor t;
  // A shape of rank 0 has a count of 1, so f[0] exists.
  t.reset(ElementKind::kFloat32, Dims{});
  t.f[0] = value;
  return t;
}

// Makes a rank 1 tensor; an empty list gives shape [0] with no elements.
Tensor Tensor::vector_of(const std::vector<std::int64_t>& values) {
  Tensor t;
  t.reset(ElementKind::kInt64, Dims::of({static_cast<std::int64_t>(values.size())}));
  for (std::size_t k = 0; k < values.size(); ++k) t.i[k] = values[k];
  return t;
}

}  // namespace yarvel::engine::onnx
