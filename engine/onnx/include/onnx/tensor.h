// Tensors of the graph runtime. Decoded tensors keep the element type the file gives (the Python
// face hands them out as such); the evaluator works in three types only: float32 data, int64
// shapes and indices, and booleans. Every allocation goes through `Tensor::reset`, which bounds
// the rank and the element count so that no file can ask for unbounded memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tensor_data.h"

namespace yarvel::engine::onnx {

// The element type of a TensorProto.DataType code, or none for codes the runtime does not decode.
using common::DType;
std::optional<DType> data_type_of(std::uint64_t code);

// A tensor as the file holds it: its element type, shape and little-endian element bytes.
using DecodedTensor = common::TensorData;

inline constexpr int kMaxRank = 8;
// 2^26 elements (256 MiB of float32) per tensor: far above any policy's layer, far below what
// would exhaust the machine.
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

struct Dims {
  int rank = 0;
  std::array<std::int64_t, kMaxRank> d{};

  std::int64_t operator[](int i) const { return d[i]; }
  std::int64_t& operator[](int i) { return d[i]; }
  std::int64_t count() const;  // product; 1 for rank 0
  bool operator==(const Dims& other) const;
  static Dims of(const std::vector<std::int64_t>& dims);  // OnnxError above kMaxRank
  std::vector<std::int64_t> to_vector() const;
  std::string text() const;  // "[1, 48]"
};

enum class ElementKind { kFloat32, kInt64, kBool };

struct Tensor {
  ElementKind kind = ElementKind::kFloat32;
  Dims dims;
  std::vector<float> f;         // kFloat32
  std::vector<std::int64_t> i;  // kInt64 and kBool (0 or 1)

  std::int64_t count() const { return dims.count(); }
  bool is_float() const { return kind == ElementKind::kFloat32; }
  // Gives the tensor this kind and shape; storage keeps its capacity, so a tensor reused with the
  // same shape never allocates. OnnxError when the element count passes kMaxElements.
  void reset(ElementKind new_kind, const Dims& new_dims);
  // The elements as int64 (floats truncated toward zero); for shapes, axes and indices.
  std::vector<std::int64_t> as_integers() const;
  float float_at(std::int64_t index) const;

  static Tensor from_decoded(const DecodedTensor& decoded);
  static Tensor scalar(float value);
  static Tensor vector_of(const std::vector<std::int64_t>& values);
};

// Element count of a shape with overflow and limit checks (OnnxError naming the shape).
std::int64_t checked_count(const std::vector<std::int64_t>& dims);
// A shape as messages show it: "[1, 48]".
std::string shape_text(const std::vector<std::int64_t>& dims);

}  // namespace yarvel::engine::onnx
