/*
 * Evaluates tensor operators on the CPU: elementwise maths, matrix products, and operators that
 * move or reduce elements. A typical operator works out the result's dimensions, throws OnnxError
 * through shape_error if the inputs don't fit, calls reset on `out`, then fills it. Floats live in
 * a tensor's `f` array, integers and bools in `i`, so code branches on is_float() before touching
 * either. Two helpers carry much of the work: for_each_broadcast walks operands of different
 * shapes together, and AxisView with copy_block moves contiguous runs along one axis. There is no
 * shared state between calls; reshape_dims and normalise_axes only compute values for a caller to
 * pass on.
 */
#include "onnx/operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "onnx/errors.h"

namespace yarvel::engine::onnx {

namespace {

// Being noreturn lets callers use it as a guard: the code after a failed check can rely on the
// condition without an else branch.
[[noreturn]] void shape_error(const char* op, const std::string& what) {
  throw OnnxError(std::string(op) + ": " + what);
}

// Row-major strides of `dims`, with 0 for the dimensions that broadcast into `out`.
std::array<std::int64_t, kMaxRank> broadcast_strides(const Dims& dims, const Dims& out) {
  std::array<std::int64_t, kMaxRank> strides{};
  std::int64_t stride = 1;
  // Shapes align at their last axis, so `dims` must not have a higher rank than `out`. Leading
  // axes that `dims` lacks keep the initial stride of 0.
  const int offset = out.rank - dims.rank;
  for (int k = dims.rank - 1; k >= 0; --k) {
    // A stride of 0 makes the walk reread the same element along that axis. For dims [2,1,4] in
    // out [5,2,3,4] the strides are [0,4,0,1].
    strides[k + offset] = dims[k] == 1 ? 0 : stride;
    stride *= dims[k];
  }
  return strides;
}

// Calls visit(output index, a index, b index) for every element of `out`.
template <class Visit>
void for_each_broadcast(const Dims& out, const Dims& a, const Dims& b, Visit visit) {
  const auto sa = broadcast_strides(a, out);
  const auto sb = broadcast_strides(b, out);
  const std::int64_t total = out.count();
  if (total == 0) return;
  std::array<std::int64_t, kMaxRank> index{};
  std::int64_t ia = 0, ib = 0;
  for (std::int64_t n = 0; n < total; ++n) {
    visit(n, ia, ib);
    // Works like an odometer: the last axis ticks first and a full axis carries into the one
    // before it. Operand offsets are updated by addition, so no element needs its index multiplied
    // out again.
    for (int k = out.rank - 1; k >= 0; --k) {
      ++index[k];
      ia += sa[k];
      ib += sb[k];
      if (index[k] < out[k]) break;
      // The axis has been stepped out[k] times by now, so this takes the offset back to its start
      // before the carry. With a stride of 0 nothing was added and nothing is removed.
      ia -= sa[k] * out[k];
      ib -= sb[k] * out[k];
      index[k] = 0;
    }
  }
}

float apply_float(BinaryOp op, float x, float y) {
  switch (op) {
    case BinaryOp::kAdd: return x + y;
    case BinaryOp::kSub: return x - y;
    case BinaryOp::kMul: return x * y;
    case BinaryOp::kDiv: return x / y;
    case BinaryOp::kPow: return std::pow(x, y);
    case BinaryOp::kEqual: return x == y ? 1.0f : 0.0f;
    // A NaN on either side comes through: isnan catches x, and a NaN in y makes the comparison
    // false, which selects y. Max and Min both depend on this operand order.
    case BinaryOp::kMax: return (std::isnan(x) || x > y) ? x : y;
    case BinaryOp::kMin: return (std::isnan(x) || x < y) ? x : y;
  }
  return 0.0f;
}

// Integer counterpart of apply_float, called by binary once per output element when neither
// operand is float.
std::int64_t apply_int(BinaryOp op, std::int64_t x, std::int64_t y) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
  switch (op) {
    case BinaryOp::kAdd: return static_cast<std::int64_t>(ux + uy);
    case BinaryOp::kSub: return static_cast<std::int64_t>(ux - uy);
    case BinaryOp::kMul: return static_cast<std::int64_t>(ux * uy);
    case BinaryOp::kDiv:
      // Integer division by zero has no result to return and is undefined in C++, so it throws,
      // whereas the float path lets the division yield infinity or NaN.
      if (y == 0) throw OnnxError("Div: integer division by zero");
      // The true quotient, 2^63, doesn't fit in int64 and the division would be undefined.
      // Returning x matches what wrapping arithmetic gives. Other quotients truncate toward zero,
      // so -7 / 2 is -3.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return x;
      return x / y;
    case BinaryOp::kPow: {
      std::int64_t r = 1;
      for (std::int64_t k = 0; k < y && k < 64; ++k) r = static_cast<std::int64_t>(
          static_cast<std::uint64_t>(r) * ux);
      return y < 0 ? 0 : r;
    }
    case BinaryOp::kEqual: return x == y;
    case BinaryOp::kMax: return std::max(x, y);
    case BinaryOp::kMin: return std::min(x, y);
  }
  return 0;
}

const char* binary_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd: return "Add";
    case BinaryOp::kSub: return "Sub";
    case BinaryOp::kMul: return "Mul";
    case BinaryOp::kDiv: return "Div";
    case BinaryOp::kPow: return "Pow";
    case BinaryOp::kEqual: return "Equal";
    case BinaryOp::kMax: return "Max";
    case BinaryOp::kMin: return "Min";
  }
  return "?";
}

// Picks the cheapest loop that fits the shapes. Taking the operation as a template parameter lets
// each lambda be inlined into these loops. `y` must already hold out_dims.count() floats. Mixed
// float and integer operands skip the shortcuts, since only float_at can read both kinds.
template <class F>
void float_binary_loop(const Dims& out_dims, const Tensor& a, const Tensor& b, float* y, F f) {
  const std::int64_t na = a.count(), nb = b.count(), n = out_dims.count();
  if (a.is_float() && b.is_float()) {
    const float* x = a.f.data();
    const float* z = b.f.data();
    // No axis is stretched when both counts equal the output's, so the operands can differ only by
    // leading 1s and one index serves all three arrays. If n is 0 the loop does nothing.
    if (na == n && nb == n) {
      for (std::int64_t k = 0; k < n; ++k) y[k] = f(x[k], z[k]);
      return;
    }
    // A one-element `b` of whatever rank acts as a scalar and is read once. This test comes before
    // the trailing-vector case, which would otherwise run an inner loop of length 1.
    if (nb == 1) {
      const float s = z[0];
      for (std::int64_t k = 0; k < na; ++k) y[k] = f(x[k], s);
      if (na == n) return;
    } else if (na == n && b.dims.rank >= 1 && nb == b.dims[b.dims.rank - 1] &&
               out_dims.rank >= 1 && out_dims[out_dims.rank - 1] == nb) {
      // A trailing vector (bias, scale): one contiguous inner loop per row.
      for (std::int64_t row = 0; row < n; row += nb) {
        for (std::int64_t k = 0; k < nb; ++k) y[row + k] = f(x[row + k], z[k]);
      }
      return;
    }
  }
  // The general route: an operand stretched on some axis, such as [4,1] with [1,3], or one that
  // isn't float. It costs index bookkeeping per element, which the loops above avoid.
  for_each_broadcast(out_dims, a.dims, b.dims, [&](std::int64_t o, std::int64_t i, std::int64_t j) {
    y[o] = f(a.float_at(i), b.float_at(j));
  });
}

}  // namespace

Dims broadcast_dims(const Dims& a, const Dims& b, const char* op) {
  Dims out;
  out.rank = std::max(a.rank, b.rank);
  for (int k = 0; k < out.rank; ++k) {
    // Right-aligns the shapes. A negative ka or kb means that operand has no such axis, and it
    // counts as 1 there. Shapes [4,1,3] and [2,3] give [4,2,3].
    const int ka = k - (out.rank - a.rank), kb = k - (out.rank - b.rank);
    const std::int64_t da = ka >= 0 ? a[ka] : 1, db = kb >= 0 ? b[kb] : 1;
    if (da != db && da != 1 && db != 1) {
      shape_error(op, "shapes " + a.text() + " and " + b.text() + " don't broadcast");
    }
    // Testing for 1, not taking the larger value, is what lets an empty axis survive: 1 against 0
    // gives 0. A 0 against 3 has already been rejected above.
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// `alpha` and `beta` are read only by the operators that have parameters; for the rest their
// values don't matter.
void unary(UnaryOp op, const Tensor& x, float alpha, float beta, Tensor& out) {
  if (!x.is_float()) {
    // These four have exact integer results, so integer input stays integer. Bool input gives an
    // int64 tensor, because results such as -1 aren't truth values.
    if (op == UnaryOp::kNeg || op == UnaryOp::kAbs || op == UnaryOp::kIdentity ||
        op == UnaryOp::kRelu) {
      out.reset(x.kind == ElementKind::kBool ? ElementKind::kInt64 : x.kind, x.dims);
      for (std::int64_t k = 0; k < x.count(); ++k) {
        const std::int64_t v = x.i[static_cast<std::size_t>(k)];
        out.i[static_cast<std::size_t>(k)] = op == UnaryOp::kNeg   ? -v
                                             : op == UnaryOp::kAbs ? (v < 0 ? -v : v)
                                             : op == UnaryOp::kRelu ? std::max<std::int64_t>(v, 0)
                                                                    : v;
      }
      return;
    }
    // The remaining operators need real-valued maths. The recursion goes one level deep, since
    // `converted` is float and takes the path below.
    Tensor converted;
    cast(x, ElementKind::kFloat32, converted);
    unary(op, converted, alpha, beta, out);
    return;
  }
  out.reset(ElementKind::kFloat32, x.dims);
  const float* in = x.f.data();
  float* y = out.f.data();
  const std::int64_t n = x.count();
  // expm1 keeps precision near zero, where exp(v) - 1 would cancel most of the digits. A NaN fails
  // v > 0 and passes through min and expm1 unchanged.
  auto elu = [](float v, float a) { return v > 0.0f ? v : a * std::expm1(std::min(v, 0.0f)); };
  switch (op) {
    case UnaryOp::kRelu:
      for (std::int64_t k = 0; k < n; ++k) y[k] = std::isnan(in[k]) ? in[k] : std::max(in[k], 0.0f);
      break;
    case UnaryOp::kElu:
      for (std::int64_t k = 0; k < n; ++k) y[k] = elu(in[k], alpha);
      break;
    case UnaryOp::kSelu:
      // alpha carries gamma and beta carries alpha, as the caller passes them.
      for (std::int64_t k = 0; k < n; ++k) y[k] = alpha * elu(in[k], beta);
      break;
    case UnaryOp::kLeakyRelu:
      for (std::int64_t k = 0; k < n; ++k) y[k] = in[k] > 0.0f ? in[k] : in[k] * alpha;
      break;
    case UnaryOp::kTanh:
      for (std::int64_t k = 0; k < n; ++k) y[k] = std::tanh(in[k]);
      break;
    case UnaryOp::kSigmoid:
      for (std::int64_t k = 0; k < n; ++k) y[k] = 1.0f / (1.0f + std::exp(-in[k]));
      break;
    case UnaryOp::kSoftplus:
      for (std::int64_t k = 0; k < n; ++k) {
        const float v = in[k];
        // Equals log(1 + exp(v)) rearranged so that the exponent is never positive. For v = 100,
        // exp(100) would overflow a float, but here the result is 100 plus a negligible term.
        y[k] = std::isnan(v) ? v : std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v)));
      }
      break;
    case UnaryOp::kSoftsign:
      for (std::int64_t k = 0; k < n; ++k) y[k] = in[k] / (1.0f + std::fabs(in[k]));
      break;
    case UnaryOp::kHardSigmoid:
      for (std::int64_t k = 0; k < n; ++k) {
        // A line clamped to 0..1. With alpha 0.2 and beta 0.5, an input of 1 gives 0.7 and an
        // input of 4 gives 1.3, clamped to 1.
        const float v = alpha * in[k] + beta;
        y[k] = std::isnan(v) ? v : std::min(std::max(v, 0.0f), 1.0f);
      }
      break;
    case UnaryOp::kNeg:
      for (std::int64_t k = 0; k < n; ++k) y[k] = -in[k];
      break;
    case UnaryOp::kAbs:
      for (std::int64_t k = 0; k < n; ++k) y[k] = std::fabs(in[k]);
      break;
    case UnaryOp::kExp:
      for (std::int64_t k = 0; k < n; ++k) y[k] = std::exp(in[k]);
      break;
    case UnaryOp::kSqrt:
      for (std::int64_t k = 0; k < n; ++k) y[k] = std::sqrt(in[k]);
      break;
    case UnaryOp::kIdentity:
      std::memcpy(y, in, static_cast<std::size_t>(n) * sizeof(float));
      break;
  }
}

void binary(BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out) {
  const Dims dims = broadcast_dims(a.dims, b.dims, binary_name(op));
  // One float operand is enough to make the arithmetic float; the other is then converted element
  // by element as it is read.
  const bool floats = a.is_float() || b.is_float();
  // Handled before the kinds split because its result is bool whatever the operands are. Two
  // integer operands are compared as int64, so large values aren't rounded to float first.
  if (op == BinaryOp::kEqual) {
    out.reset(ElementKind::kBool, dims);
    for_each_broadcast(dims, a.dims, b.dims, [&](std::int64_t o, std::int64_t i, std::int64_t j) {
      out.i[static_cast<std::size_t>(o)] =
          floats ? a.float_at(i) == b.float_at(j)
                 : a.i[static_cast<std::size_t>(i)] == b.i[static_cast<std::size_t>(j)];
    });
    return;
  }
  if (!floats) {
    // Two bools also land here, so their sum or product is an int64 tensor.
    out.reset(ElementKind::kInt64, dims);
    for_each_broadcast(dims, a.dims, b.dims, [&](std::int64_t o, std::int64_t i, std::int64_t j) {
      out.i[static_cast<std::size_t>(o)] =
          apply_int(op, a.i[static_cast<std::size_t>(i)], b.i[static_cast<std::size_t>(j)]);
    });
    return;
  }
  out.reset(ElementKind::kFloat32, dims);
  float* y = out.f.data();
  // The four common operations each get their own lambda so the operation is fixed at compile time
  // inside the loop. The default case instead goes through apply_float's switch for each element.
  switch (op) {
    case BinaryOp::kAdd: float_binary_loop(dims, a, b, y, [](float x, float z) { return x + z; }); break;
    case BinaryOp::kSub: float_binary_loop(dims, a, b, y, [](float x, float z) { return x - z; }); break;
    case BinaryOp::kMul: float_binary_loop(dims, a, b, y, [](float x, float z) { return x * z; }); break;
    case BinaryOp::kDiv: float_binary_loop(dims, a, b, y, [](float x, float z) { return x / z; }); break;
    default:
      float_binary_loop(dims, a, b, y, [op](float x, float z) { return apply_float(op, x, z); });
  }
}

void where(const Tensor& condition, const Tensor& a, const Tensor& b, Tensor& out) {
  // Broadcasting is pairwise, so the three shapes are merged in two steps. The result covers all
  // three, which is why both values can be expanded to it below.
  const Dims ab = broadcast_dims(a.dims, b.dims, "Where");
  const Dims dims = broadcast_dims(condition.dims, ab, "Where");
  const bool floats = a.is_float() || b.is_float();
  Tensor expanded_a, expanded_b;
  // Both values are copied out to full size, so the loop can index either one with the output
  // index. This costs two temporary tensors of the result's size.
  expand(a, dims.to_vector(), expanded_a);
  expand(b, dims.to_vector(), expanded_b);
  out.reset(floats ? ElementKind::kFloat32 : a.kind, dims);
  // Only the condition needs broadcasting here. Passing `dims` as the second operand just fills
  // the slot, and its index is ignored.
  for_each_broadcast(dims, condition.dims, dims, [&](std::int64_t o, std::int64_t c, std::int64_t) {
    const bool take_a = condition.float_at(c) != 0.0f;
    const Tensor& source = take_a ? expanded_a : expanded_b;
    if (floats) {
      out.f[static_cast<std::size_t>(o)] = source.float_at(o);
    } else {
      out.i[static_cast<std::size_t>(o)] = source.i[static_cast<std::size_t>(o)];
    }
  });
}

// Builds one version for Haswell-level instructions and one for the baseline, with the choice made
// at run time from the processor. `x` is rows × inner, `b` is inner × cols and `y` is rows × cols,
// all row-major. `y` must not overlap `b`, because the __restrict pointers promise that to the
// compiler.
__attribute__((target_clones("arch=haswell", "default")))
void matmul_rows(const float* x, std::int64_t rows, std::int64_t inner, const float* b,
                 std::int64_t cols, float* y) {
  for (std::int64_t m = 0; m < rows; ++m) {
    float* __restrict yrow = y + m * cols;
    const float* xrow = x + m * inner;
    // The loops below accumulate into the row, so it must start at zero. This also gives the right
    // answer, all zeros, when `inner` is 0.
    std::fill(yrow, yrow + cols, 0.0f);
    std::int64_t k = 0;
    // Four rows of b per pass: a quarter of the loads and stores of y.
    for (; k + 4 <= inner; k += 4) {
      const float x0 = xrow[k], x1 = xrow[k + 1], x2 = xrow[k + 2], x3 = xrow[k + 3];
      const float* __restrict b0 = b + k * cols;
      const float* __restrict b1 = b0 + cols;
      const float* __restrict b2 = b1 + cols;
      const float* __restrict b3 = b2 + cols;
      for (std::int64_t n = 0; n < cols; ++n) {
        yrow[n] += x0 * b0[n] + x1 * b1[n] + x2 * b2[n] + x3 * b3[n];
      }
    }
    // Handles the rows of `b` left over when `inner` isn't a multiple of 4: for inner = 10 the
    // loop above covers 0 to 7 and this one 8 and 9.
    for (; k < inner; ++k) {
      const float xv = xrow[k];
      const float* __restrict brow = b + k * cols;
      for (std::int64_t n = 0; n < cols; ++n) yrow[n] += xv * brow[n];
    }
  }
}

void matmul(const Tensor& a, const Tensor& b, Tensor& out) {
  Tensor fa, fb;
  // The comma expression fills `fa` and then yields it, so `A` refers to either the caller's
  // tensor or the converted one without a further copy. `fa` and `fb` must therefore outlive `A`
  // and `B`.
  const Tensor& A = a.is_float() ? a : (cast(a, ElementKind::kFloat32, fa), fa);
  const Tensor& B = b.is_float() ? b : (cast(b, ElementKind::kFloat32, fb), fb);
  if (A.dims.rank == 0 || B.dims.rank == 0) shape_error("MatMul", "operands must not be scalars");
  Dims da = A.dims, db = B.dims;
  const bool drop_row = da.rank == 1, drop_col = db.rank == 1;
  // A 1-D left operand becomes a single row and a 1-D right operand a single column. The length is
  // moved to da[1] before da[0] is overwritten. The added axis is left out of the result below, so
  // two vectors produce a rank-0 tensor.
  if (drop_row) { da.rank = 2; da[1] = da[0]; da[0] = 1; }
  if (drop_col) { db.rank = 2; db[1] = 1; }
  const std::int64_t m = da[da.rank - 2], k = da[da.rank - 1];
  const std::int64_t k2 = db[db.rank - 2], n = db[db.rank - 1];
  if (k != k2) {
    shape_error("MatMul", "shapes " + A.dims.text() + " and " + B.dims.text() + " don't agree");
  }
  Dims batch_a = da, batch_b = db;
  batch_a.rank -= 2;
  batch_b.rank -= 2;
  // Only the axes before the last two broadcast. Shapes [5,1,2,3] and [4,3,6] have batches [5,1]
  // and [4], giving [5,4] and a result of [5,4,2,6].
  const Dims batch = broadcast_dims(batch_a, batch_b, "MatMul");
  Dims dims = batch;
  if (!drop_row) dims[dims.rank++] = m;
  if (!drop_col) dims[dims.rank++] = n;
  if (dims.rank > kMaxRank) shape_error("MatMul", "result rank too large");
  out.reset(ElementKind::kFloat32, dims);
  if (batch_b.count() == 1 && !drop_col) {
    // b is one matrix: every row of every batch of a goes through one product.
    matmul_rows(A.f.data(), batch.count() * m, k, B.f.data(), n, out.f.data());
    return;
  }
  // The walk visits matrices, not elements: i, j and o count whole matrices, so each is scaled by
  // its matrix size to get a float offset.
  for_each_broadcast(batch, batch_a, batch_b, [&](std::int64_t o, std::int64_t i, std::int64_t j) {
    matmul_rows(A.f.data() + i * m * k, m, k, B.f.data() + j * k * n, n,
                out.f.data() + o * m * n);
  });
}

void transpose(const Tensor& x, std::span<const std::int64_t> perm, Tensor& out) {
  const int rank = x.dims.rank;
  std::array<int, kMaxRank> p{};
  if (perm.empty()) {
    // With no perm the axes are reversed, which for a matrix is the ordinary transpose.
    for (int k = 0; k < rank; ++k) p[k] = rank - 1 - k;
  } else {
    if (static_cast<int>(perm.size()) != rank) {
      shape_error("Transpose", "perm of " + std::to_string(perm.size()) + " axes for rank " +
                                   std::to_string(rank));
    }
    std::array<bool, kMaxRank> seen{};
    for (int k = 0; k < rank; ++k) {
      const std::int64_t axis = perm[k] < 0 ? perm[k] + rank : perm[k];
      // With exactly `rank` entries, all in range and none repeated, each input axis is used once.
      // A repeat would read some elements twice and miss others.
      if (axis < 0 || axis >= rank || seen[axis]) shape_error("Transpose", "perm isn't a permutation");
      seen[axis] = true;
      p[k] = static_cast<int>(axis);
    }
  }
  Dims dims;
  dims.rank = rank;
  for (int k = 0; k < rank; ++k) dims[k] = x.dims[p[k]];
  out.reset(x.kind, dims);
  std::array<std::int64_t, kMaxRank> in_strides{};
  std::int64_t stride = 1;
  for (int k = rank - 1; k >= 0; --k) {
    in_strides[k] = stride;
    stride *= x.dims[k];
  }
  Dims strided;  // strides of the input along the output's axes
  strided.rank = rank;
  // Output axis k walks input axis p[k], so it takes that axis's stride. For a [2,3] input with
  // perm [1,0] the strides become [1,3], and the input is read in the order 0, 3, 1, 4, 2, 5.
  for (int k = 0; k < rank; ++k) strided[k] = in_strides[p[k]];
  std::array<std::int64_t, kMaxRank> index{};
  std::int64_t source = 0;
  const std::int64_t total = dims.count();
  for (std::int64_t o = 0; o < total; ++o) {
    if (x.is_float()) {
      out.f[static_cast<std::size_t>(o)] = x.f[static_cast<std::size_t>(source)];
    } else {
      out.i[static_cast<std::size_t>(o)] = x.i[static_cast<std::size_t>(source)];
    }
    for (int k = rank - 1; k >= 0; --k) {
      ++index[k];
      source += strided[k];
      if (index[k] < dims[k]) break;
      // Rewinds this axis before carrying to the one before it, as in for_each_broadcast.
      source -= strided[k] * dims[k];
      index[k] = 0;
    }
  }
}

// Either bound may be null, meaning no limit on that side. With both present the upper bound is
// applied last and wins if they cross: x = 5 with lo = 8 and hi = 3 gives 3. Since binary does the
// work, bounds broadcast and a float bound makes the result float.
void clip(const Tensor& x, const Tensor* lo, const Tensor* hi, Tensor& out) {
  if (lo && hi) {
    Tensor lower;
    binary(BinaryOp::kMax, x, *lo, lower);
    binary(BinaryOp::kMin, lower, *hi, out);
  } else if (lo) {
    binary(BinaryOp::kMax, x, *lo, out);
  } else if (hi) {
    binary(BinaryOp::kMin, x, *hi, out);
  } else {
    copy_reshaped(x, x.dims, out);
  }
}

// Resolves a requested shape against the input's dimensions: 0 copies the input's size at that
// position and a single -1 takes whatever is left. For input [2,3,4], the shape [0,-1] gives 2 and
// then 24 / 2 = 12. The result has the same element count as `x`.
Dims reshape_dims(const Dims& x, const std::vector<std::int64_t>& shape) {
  if (shape.size() > static_cast<std::size_t>(kMaxRank)) shape_error("Reshape", "shape too long");
  Dims dims;
  dims.rank = static_cast<int>(shape.size());
  int inferred = -1;
  std::int64_t known = 1;
  for (int k = 0; k < dims.rank; ++k) {
    std::int64_t d = shape[static_cast<std::size_t>(k)];
    if (d == 0) {
      if (k >= x.rank) {
        shape_error("Reshape", "a 0 at position " + std::to_string(k) + " of a rank-" +
                                   std::to_string(x.rank) + " input");
      }
      d = x[k];
    }
    if (d == -1) {
      if (inferred >= 0) shape_error("Reshape", "more than one -1 in the shape");
      inferred = k;
      // Counts as 1 so that `known` stays the product of the other dimensions.
      d = 1;
    } else if (d < 0) {
      shape_error("Reshape", "negative dimension " + std::to_string(d));
    }
    dims[k] = d;
    // Dividing the limit checks the product before it is formed, so the multiplication can't
    // overflow. A dimension of 0 is skipped because it can't be a divisor.
    if (d != 0 && known > kMaxElements / d) shape_error("Reshape", "shape too large");
    known *= d;
  }
  const std::int64_t total = x.count();
  if (inferred >= 0) {
    // With a known product of 0, no value or every value would fit the -1, so the shape is
    // refused. The remainder test rejects sizes that don't divide evenly.
    if (known == 0 || total % known != 0) {
      shape_error("Reshape", "cannot reshape " + x.text() + " into the shape with a -1");
    }
    dims[inferred] = total / known;
  } else if (known != total) {
    shape_error("Reshape", "cannot reshape " + x.text() + " into " + dims.text());
  }
  return dims;
}

// Maps axes into 0..n-1 by a modulo that rounds down, so for n = 4 both -1 and 3 become 3. Unlike
// checked_axis, values beyond the range wrap: 5 becomes 1. Order and duplicates are kept.
std::vector<int> normalise_axes(int n, const std::vector<std::int64_t>& axes) {
  std::vector<int> out;
  out.reserve(axes.size());
  for (std::int64_t axis : axes) {
    if (n == 0) shape_error("axes", "an axis of a rank-0 tensor");
    std::int64_t r = axis % n;
    // C++ gives the remainder the sign of the dividend, so a negative axis leaves a negative
    // remainder that has to be shifted up by n.
    if (r != 0 && ((r < 0) != (n < 0))) r += n;
    out.push_back(static_cast<int>(r));
  }
  return out;
}

namespace {

// Accepts -rank to rank - 1, negative values counting from the end, and throws otherwise. Rank 0
// therefore rejects every axis.
int checked_axis(std::int64_t axis, int rank, const char* op) {
  const std::int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) {
    shape_error(op, "axis " + std::to_string(axis) + " outside a rank-" + std::to_string(rank) +
                        " tensor");
  }
  return static_cast<int>(a);
}

// outer × axis × inner view of a tensor at one axis.
struct AxisView {
  std::int64_t outer = 1, length = 1, inner = 1;
};
// Axis 1 of [2,3,4,5] gives outer 2, length 3, inner 20. The element at (o, k, j) sits at (o *
// length + k) * inner + j, the formula the callers build their offsets from. `axis` must already
// be checked.
AxisView view_at(const Dims& dims, int axis) {
  AxisView v;
  for (int k = 0; k < axis; ++k) v.outer *= dims[k];
  v.length = dims[axis];
  for (int k = axis + 1; k < dims.rank; ++k) v.inner *= dims[k];
  return v;
}

// Offsets and count are in elements, not bytes. The destination decides the route: a float `to`
// accepts either kind, but an integer or bool `to` needs a `from` that also stores its data in
// `i`.
void copy_block(const Tensor& from, std::int64_t from_offset, Tensor& to, std::int64_t to_offset,
                std::int64_t count) {
  if (to.is_float()) {
    if (from.is_float()) {
      std::memcpy(to.f.data() + to_offset, from.f.data() + from_offset,
                  static_cast<std::size_t>(count) * sizeof(float));
    } else {
      for (std::int64_t k = 0; k < count; ++k) to.f[to_offset + k] = from.float_at(from_offset + k);
    }
  } else {
    std::memcpy(to.i.data() + to_offset, from.i.data() + from_offset,
                static_cast<std::size_t>(count) * sizeof(std::int64_t));
  }
}

}  // namespace

void concat(std::span<const Tensor* const> inputs, std::int64_t axis, Tensor& out) {
  if (inputs.empty()) shape_error("Concat", "no inputs");
  const Tensor& first = *inputs[0];
  const int rank = first.dims.rank;
  if (rank == 0) shape_error("Concat", "zero-dimensional inputs can't be joined");
  const int a = checked_axis(axis, rank, "Concat");
  Dims dims = first.dims;
  // Starts at 0 because the loop adds each input's length along the axis, the first one's
  // included.
  dims[a] = 0;
  bool floats = false;
  for (const Tensor* t : inputs) {
    if (t->dims.rank != rank) shape_error("Concat", "inputs of different ranks");
    for (int k = 0; k < rank; ++k) {
      if (k != a && t->dims[k] != first.dims[k]) {
        shape_error("Concat", "shapes " + first.dims.text() + " and " + t->dims.text() +
                                  " don't agree off the axis");
      }
    }
    dims[a] += t->dims[a];
    floats = floats || t->is_float();
  }
  out.reset(floats ? ElementKind::kFloat32 : first.kind, dims);
  const AxisView whole = view_at(dims, a);
  std::int64_t offset = 0;
  for (const Tensor* t : inputs) {
    const AxisView part = view_at(t->dims, a);
    const std::int64_t block = part.length * part.inner;
    for (std::int64_t o = 0; o < whole.outer; ++o) {
      // One input fills a strip within each outer block, so its pieces lie whole.length *
      // whole.inner apart. Joining [2,3] and [2,1] on axis 1 puts the second input's values at
      // positions 3 and 7.
      copy_block(*t, o * block, out, o * whole.length * whole.inner + offset * whole.inner, block);
    }
    offset += part.length;
  }
}

void split(const Tensor& x, std::int64_t axis, std::span<const std::int64_t> sizes,
           std::span<Tensor*> outs) {
  if (x.dims.rank == 0) shape_error("Split", "a zero-dimensional input");
  const int a = checked_axis(axis, x.dims.rank, "Split");
  const AxisView v = view_at(x.dims, a);
  std::int64_t total = 0;
  for (std::int64_t s : sizes) {
    if (s < 0) shape_error("Split", "a negative part size");
    total += s;
  }
  if (total != v.length || sizes.size() != outs.size()) {
    shape_error("Split", "parts don't add up to dimension " + std::to_string(v.length) + " of " +
                             x.dims.text());
  }
  std::int64_t offset = 0;
  for (std::size_t part = 0; part < outs.size(); ++part) {
    Dims dims = x.dims;
    dims[a] = sizes[part];
    Tensor* out = outs[part];
    // A null entry marks an output nobody wants. Its size still advances `offset`, so the later
    // parts start in the right place.
    if (out) {
      out->reset(x.kind, dims);
      const std::int64_t block = sizes[part] * v.inner;
      for (std::int64_t o = 0; o < v.outer; ++o) {
        copy_block(x, o * v.length * v.inner + offset * v.inner, *out, o * block, block);
      }
    }
    offset += sizes[part];
  }
}

// Replaces the chosen axis with the whole shape of `indices`: data [2,3,4] on axis 1 with indices
// of shape [5,6] gives [2,5,6,4]. A rank-0 index tensor simply drops the axis.
void gather(const Tensor& data, const Tensor& indices, std::int64_t axis, Tensor& out) {
  if (data.dims.rank == 0) shape_error("Gather", "a zero-dimensional input");
  if (indices.is_float()) shape_error("Gather", "indices must be integers");
  const int a = checked_axis(axis, data.dims.rank, "Gather");
  const AxisView v = view_at(data.dims, a);
  Dims dims;
  for (int k = 0; k < a; ++k) dims[dims.rank++] = data.dims[k];
  // Checked before the remaining axes are appended, since `dims` has room for only kMaxRank of
  // them.
  if (dims.rank + indices.dims.rank + (data.dims.rank - a - 1) > kMaxRank) {
    shape_error("Gather", "result rank too large");
  }
  for (int k = 0; k < indices.dims.rank; ++k) dims[dims.rank++] = indices.dims[k];
  for (int k = a + 1; k < data.dims.rank; ++k) dims[dims.rank++] = data.dims[k];
  out.reset(data.kind, dims);
  const std::int64_t count = indices.count();
  for (std::int64_t o = 0; o < v.outer; ++o) {
    for (std::int64_t j = 0; j < count; ++j) {
      std::int64_t index = indices.i[static_cast<std::size_t>(j)];
      // Indices are validated as they are used, after `out` has been reset, so a throw here can
      // leave `out` partly filled.
      if (index < -v.length || index >= v.length) {
        shape_error("Gather", "index " + std::to_string(index) + " outside dimension " +
                                  std::to_string(v.length));
      }
      if (index < 0) index += v.length;
      copy_block(data, (o * v.length + index) * v.inner, out, (o * count + j) * v.inner, v.inner);
    }
  }
}

void slice(const Tensor& x, const std::vector<std::int64_t>& starts,
           const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
           const std::vector<std::int64_t>& steps, Tensor& out) {
  const int rank = x.dims.rank;
  if (starts.size() != ends.size() || (!axes.empty() && axes.size() != starts.size()) ||
      (!steps.empty() && steps.size() != starts.size())) {
    shape_error("Slice", "starts, ends, axes and steps of different lengths");
  }
  std::array<std::int64_t, kMaxRank> begin{}, step{};
  Dims dims = x.dims;
  for (int k = 0; k < rank; ++k) step[k] = 1;
  std::array<bool, kMaxRank> seen{};
  for (std::size_t s = 0; s < starts.size(); ++s) {
    // Without axes, the s-th start and end apply to axis s. Axes that aren't named keep begin 0,
    // step 1 and their full size.
    const int a = checked_axis(axes.empty() ? static_cast<std::int64_t>(s) : axes[s], rank, "Slice");
    if (seen[a]) shape_error("Slice", "an axis given twice");
    seen[a] = true;
    const std::int64_t st = steps.empty() ? 1 : steps[s];
    if (st == 0) shape_error("Slice", "a step of 0");
    const std::int64_t dim = x.dims[a];
    std::int64_t first = starts[s], last = ends[s];
    if (first < 0) first += dim;
    if (last < 0) last += dim;
    if (st > 0) {
      first = std::clamp<std::int64_t>(first, 0, dim);
      last = std::clamp<std::int64_t>(last, 0, dim);
    } else {
      first = std::clamp<std::int64_t>(first, 0, dim - 1);
      // Going backwards, the exclusive end must be able to sit before element 0, hence -1. With
      // dim 5, start -1, an end of INT64_MIN and step -2, first is 4 and last is -1, which selects
      // 4, 2, 0.
      last = std::clamp<std::int64_t>(last, -1, dim - 1);
    }
    // Negating INT64_MIN would overflow. INT64_MAX serves equally well, as either step passes the
    // end after one element.
    const std::int64_t magnitude = st > 0 ? st : (st == INT64_MIN ? INT64_MAX : -st);
    const std::int64_t span = st > 0 ? last - first : first - last;
    // Rounds span / magnitude up without adding the two together, which could overflow for a huge
    // step. A span of 5 with magnitude 2 gives 3, and an end at or before the start gives an empty
    // axis.
    const std::int64_t count = span > 0 ? (span - 1) / magnitude + 1 : 0;
    begin[a] = first;
    step[a] = st;
    dims[a] = count;
  }
  out.reset(x.kind, dims);
  std::array<std::int64_t, kMaxRank> strides{};
  std::int64_t stride = 1;
  for (int k = rank - 1; k >= 0; --k) {
    strides[k] = stride;
    stride *= x.dims[k];
  }
  const std::int64_t total = dims.count();
  std::array<std::int64_t, kMaxRank> index{};
  for (std::int64_t o = 0; o < total; ++o) {
    std::int64_t source = 0;
    // The steps apply to the input's coordinates and so are multiplied by its strides. The
    // position is worked out afresh for each element, and a negative step just moves it back.
    for (int k = 0; k < rank; ++k) source += (begin[k] + index[k] * step[k]) * strides[k];
    copy_block(x, source, out, o, 1);
    for (int k = rank - 1; k >= 0; --k) {
      if (++index[k] < dims[k]) break;
      index[k] = 0;
    }
  }
}

void softmax(const Tensor& x, std::int64_t axis, bool coerced, Tensor& out) {
  Tensor converted;
  const Tensor& in = x.is_float() ? x : (cast(x, ElementKind::kFloat32, converted), converted);
  if (in.dims.rank == 0) {
    out.reset(ElementKind::kFloat32, in.dims);
    out.f[0] = 1.0f;
    return;
  }
  const int a = checked_axis(axis, in.dims.rank, "Softmax");
  out.reset(ElementKind::kFloat32, in.dims);
  AxisView v = view_at(in.dims, a);
  // Treats the chosen axis and all later ones as one flat run that sums to 1. For [2,3,4] on axis
  // 1 this normalises 2 runs of 12 values instead of 8 runs of 3.
  if (coerced) {
    v.length *= v.inner;
    v.inner = 1;
  }
  for (std::int64_t o = 0; o < v.outer; ++o) {
    for (std::int64_t j = 0; j < v.inner; ++j) {
      const std::int64_t base = o * v.length * v.inner + j;
      float top = -INFINITY;
      // Subtracting the largest value keeps each exponent at or below 0, so exp can't overflow,
      // and it cancels out in the division. Inputs 1000 and 1001 become exp(-1) and 1, giving
      // about 0.27 and 0.73.
      for (std::int64_t k = 0; k < v.length; ++k) top = std::max(top, in.f[base + k * v.inner]);
      float sum = 0.0f;
      for (std::int64_t k = 0; k < v.length; ++k) {
        const float e = std::exp(in.f[base + k * v.inner] - top);
        out.f[base + k * v.inner] = e;
        sum += e;
      }
      for (std::int64_t k = 0; k < v.length; ++k) out.f[base + k * v.inner] /= sum;
    }
  }
}

void reduce_mean(const Tensor& x, const std::vector<std::int64_t>& axes, bool keepdims,
                 Tensor& out) {
  Tensor converted;
  const Tensor& in = x.is_float() ? x : (cast(x, ElementKind::kFloat32, converted), converted);
  const int rank = in.dims.rank;
  std::array<bool, kMaxRank> reduced{};
  if (axes.empty()) {
    for (int k = 0; k < rank; ++k) reduced[k] = true;
  } else {
    // Flags make the order of the axes irrelevant and a repeated axis harmless.
    for (std::int64_t axis : axes) reduced[checked_axis(axis, rank, "ReduceMean")] = true;
  }
  // `kept` leaves reduced axes in place with size 1, while `dims` is the result's shape and drops
  // them unless keepdims is set. Both hold the same number of elements in the same order, so sums
  // can be copied across by flat index.
  Dims kept = in.dims, dims;
  for (int k = 0; k < rank; ++k) {
    if (reduced[k]) kept[k] = 1;
    if (!reduced[k] || keepdims) dims[dims.rank++] = kept[k];
  }
  Tensor sums;
  sums.reset(ElementKind::kFloat32, kept);
  std::fill(sums.f.begin(), sums.f.end(), 0.0f);
  // Broadcasting used in reverse: `kept` has stride 0 on the reduced axes, so all inputs that
  // share a mean map to the same s and add up there.
  for_each_broadcast(in.dims, kept, in.dims, [&](std::int64_t o, std::int64_t s, std::int64_t) {
    sums.f[static_cast<std::size_t>(s)] += in.f[static_cast<std::size_t>(o)];
  });
  // The number of inputs behind each mean: reducing axis 1 of [2,3,4] keeps 8 values, and 24 / 8 =
  // 3. Reducing an axis of length 0 leaves per at 0, and the division below then yields NaN.
  const std::int64_t per = kept.count() == 0 ? 0 : in.count() / std::max<std::int64_t>(1, kept.count());
  out.reset(ElementKind::kFloat32, dims);
  for (std::int64_t k = 0; k < kept.count(); ++k) {
    out.f[static_cast<std::size_t>(k)] =
        sums.f[static_cast<std::size_t>(k)] / static_cast<float>(per);
  }
}

// Broadcasting works both ways, so a 1 in `shape` keeps the input's size: a [3] input with shape
// [1] stays [3].
void expand(const Tensor& x, const std::vector<std::int64_t>& shape, Tensor& out) {
  const Dims dims = broadcast_dims(x.dims, Dims::of(shape), "Expand");
  out.reset(x.kind, dims);
  for_each_broadcast(dims, x.dims, dims, [&](std::int64_t o, std::int64_t i, std::int64_t) {
    copy_block(x, i, out, o, 1);
  });
}

void cast(const Tensor& x, ElementKind kind, Tensor& out) {
  out.reset(kind, x.dims);
  const auto n = static_cast<std::size_t>(x.count());
  for (std::size_t k = 0; k < n; ++k) {
    if (kind == ElementKind::kFloat32) {
      out.f[k] = x.float_at(static_cast<std::int64_t>(k));
    } else if (x.is_float()) {
      const float v = x.f[k];
      if (kind == ElementKind::kBool) {
        // Tests against zero before any truncation, so 0.5 becomes true although it would become 0
        // as an int64.
        out.i[k] = v != 0.0f;
      } else {
        // Converting a float that int64 can't hold is undefined, so NaN, infinities and magnitudes
        // from about 9.2e18, just under 2^63, become 0. Other values truncate toward zero: -2.7
        // gives -2.
        out.i[k] = std::isfinite(v) && std::fabs(v) < 9.2e18f ? static_cast<std::int64_t>(v) : 0;
      }
    } else {
      out.i[k] = kind == ElementKind::kBool ? x.i[k] != 0 : x.i[k];
    }
  }
}

// Row-major order doesn't depend on the shape, so a reshape is one straight copy. `dims` must hold
// exactly x.count() elements; this isn't checked here, but shapes from reshape_dims computed for
// the same input satisfy it.
void copy_reshaped(const Tensor& x, const Dims& dims, Tensor& out) {
  out.reset(x.kind, dims);
  copy_block(x, 0, out, 0, x.count());
}

}  // namespace yarvel::engine::onnx
