// A tensor as a file stores it: its element type, shape and little-endian element bytes. Shared
// by the checkpoint reader and the ONNX reader, which hand such arrays to Python as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yarvel::engine::common {

enum class DType : std::uint8_t {
  Float32,
  Float64,
  Float16,
  Int64,
  Int32,
  Int16,
  Int8,
  UInt8,
  Bool
};

std::size_t itemsize(DType dtype);
// The NumPy name of the element type ("float32", "bool").
const char* dtype_name(DType dtype);

struct TensorData {
  DType dtype = DType::Float32;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> data;

  // The product of the shape (1 for rank 0).
  std::int64_t numel() const;
  // The whole elements the bytes hold.
  std::size_t count() const { return data.size() / itemsize(dtype); }
  // Every element converted (booleans and integers exactly where a double holds them).
  std::vector<double> to_doubles() const;
  std::vector<float> to_floats() const;
  static TensorData from_floats(std::vector<std::int64_t> shape, const std::vector<float>& values);
};

}  // namespace yarvel::engine::common
