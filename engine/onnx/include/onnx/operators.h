// The array operations of the graph runtime, over float32 data and int64 shapes. Each writes its
// result into `out`, reusing its storage; none allocates when `out` already has the result's size.
// Shape disagreements are OnnxError with the operator's name and the shapes involved.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "onnx/tensor.h"

namespace yarvel::engine::onnx {

enum class UnaryOp {
  kRelu, kElu, kSelu, kLeakyRelu, kTanh, kSigmoid, kSoftplus, kSoftsign, kHardSigmoid, kNeg,
  kAbs, kExp, kSqrt, kIdentity,
};
enum class BinaryOp { kAdd, kSub, kMul, kDiv, kPow, kEqual, kMax, kMin };

// Attribute defaults of the element-wise operators.
inline constexpr float kEluAlpha = 1.0f;
inline constexpr double kSeluGamma = 1.0507009873554805;
inline constexpr double kSeluAlpha = 1.6732632423543772;
inline constexpr float kLeakyReluAlpha = 0.01f;
inline constexpr float kHardSigmoidAlpha = 0.2f;
inline constexpr float kHardSigmoidBeta = 0.5f;

// alpha, beta: the operator's attributes (Elu/LeakyRelu alpha; Selu gamma then alpha;
// HardSigmoid alpha then beta).
void unary(UnaryOp op, const Tensor& x, float alpha, float beta, Tensor& out);
void binary(BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out);
void where(const Tensor& condition, const Tensor& a, const Tensor& b, Tensor& out);
// Broadcast shape of two shapes by NumPy's rules, or OnnxError naming `op`.
Dims broadcast_dims(const Dims& a, const Dims& b, const char* op);

// y[M, N] = x[M, K] · b[K, N] over row-major storage (the matrix products of Gemm and MatMul).
void matmul_rows(const float* x, std::int64_t rows, std::int64_t inner, const float* b,
                 std::int64_t cols, float* y);
// NumPy's matmul of float32 tensors (1-D operands promoted and dropped, batch dimensions broadcast).
void matmul(const Tensor& a, const Tensor& b, Tensor& out);
// x transposed by `perm` (empty: all axes reversed).
void transpose(const Tensor& x, std::span<const std::int64_t> perm, Tensor& out);
// min(max(x, lo), hi); an absent bound is no bound.
void clip(const Tensor& x, const Tensor* lo, const Tensor* hi, Tensor& out);
// Shape of an ONNX Reshape: 0 copies the input's dimension, one -1 is inferred.
Dims reshape_dims(const Dims& x, const std::vector<std::int64_t>& shape);
// Axes normalised against rank n with floored modulo (no range check, as NumPy code does).
std::vector<int> normalise_axes(int n, const std::vector<std::int64_t>& axes);
void concat(std::span<const Tensor* const> inputs, std::int64_t axis, Tensor& out);
void split(const Tensor& x, std::int64_t axis, std::span<const std::int64_t> sizes,
           std::span<Tensor*> outs);
void gather(const Tensor& data, const Tensor& indices, std::int64_t axis, Tensor& out);
void slice(const Tensor& x, const std::vector<std::int64_t>& starts,
           const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
           const std::vector<std::int64_t>& steps, Tensor& out);
// Softmax along `axis`; `coerced` flattens to two dimensions at the axis (operator sets below 13).
void softmax(const Tensor& x, std::int64_t axis, bool coerced, Tensor& out);
void reduce_mean(const Tensor& x, const std::vector<std::int64_t>& axes, bool keepdims,
                 Tensor& out);
void expand(const Tensor& x, const std::vector<std::int64_t>& shape, Tensor& out);
// A copy of x converted to `kind` (Cast).
void cast(const Tensor& x, ElementKind kind, Tensor& out);
// x's elements under new dimensions of the same count.
void copy_reshaped(const Tensor& x, const Dims& dims, Tensor& out);

}  // namespace yarvel::engine::onnx
