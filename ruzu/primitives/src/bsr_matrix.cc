/*
 * Stores block-sparse matrices as row offsets, block columns and block values, and writes the
 * scaled transpose of one matrix into another. A matrix can be compact, with its rows packed end
 * to end, or carry row counts that leave spare slots at the end of each row; row_end hides the
 * difference from the loops. The transpose checks devices, types and block shapes, settles the
 * destination's topology by policy, and fills the values last, since they depend on which slot
 * each block landed in. Elements are accessed directly through host pointers.
 */
#include "ruzu/primitives/bsr_matrix.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ruzu/errors.h"

namespace rz::sparse {

namespace {

const DType& int32_type() {
  const DType* d = find_dtype("int32");
  if (d == nullptr) throw RuntimeFailure("int32 is not a registered type");
  return *d;
}

array_base int32_array(int64_t n, const Device& device, int32_t fill) {
  array_base a = array_base::allocate(int32_type(), Dims{n}, device);
  std::fill_n(static_cast<int32_t*>(a.ptr()), n, fill);
  return a;
}

// Constness of the array does not extend to its elements: the pointer is writable even when taken
// from a const array, and the helpers here rely on that.
int32_t* ints(const array_base& a) { return static_cast<int32_t*>(a.ptr()); }

std::string shape_text(std::pair<int32_t, int32_t> s) {
  return "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + ")";
}

// Reads and writes the scalars of a block as doubles, whatever the floating-point width.
double scalar_at(const array_base& values, int64_t index) {
  const auto* bytes = static_cast<const uint8_t*>(values.ptr());
  // The index counts scalars, not blocks or bytes. Only 8- and 4-byte floats can occur, because
  // the constructor rejects other scalar types.
  if (values.dtype().size == 8) {
    double v = 0;
    std::memcpy(&v, bytes + index * 8, 8);
    return v;
  }
  float v = 0;
  std::memcpy(&v, bytes + index * 4, 4);
  return v;
}

void set_scalar(const array_base& values, int64_t index, double v) {
  auto* bytes = static_cast<uint8_t*>(values.ptr());
  if (values.dtype().size == 8) {
    std::memcpy(bytes + index * 8, &v, 8);
  } else {
    const auto f = static_cast<float>(v);
    std::memcpy(bytes + index * 4, &f, 4);
  }
}

int32_t row_end(const BsrMatrix& m, int32_t row) {
  const int32_t* off = ints(m.offsets());
  if (!m.row_counts()) return off[row + 1];
  // Spare slots lie past the count: with offsets 0, 4 and a count of 2 the row ends at slot 2. The
  // minimum keeps a count larger than the room, say 6, from running into the next row, so the end
  // is then 4.
  return std::min(off[row + 1], off[row] + ints(*m.row_counts())[row]);
}

// The source slot at block (row, column), or -1.
int32_t find_block(const BsrMatrix& m, int32_t row, int32_t column) {
  // Unused slots carry column -1, which arrives here as a row when a transposed position is looked
  // up, so it has to be rejected before indexing the offsets.
  if (row < 0 || row >= m.nrow()) return -1;
  const int32_t* cols = ints(m.columns());
  for (int32_t s = ints(m.offsets())[row]; s < row_end(m, row); ++s) {
    // The scan is linear and needs no column order; if a column occurs twice in the row, the first
    // slot wins.
    if (cols[s] == column) return s;
  }
  return -1;
}

// One destination slot per map entry (or, without a map, the source block at the transposed
// position) receives the scaled transpose of its source block; unmapped slots become zero.
void transpose_values(BsrMatrix& dest, const BsrMatrix& src, double scale, int64_t slots,
                      const array_base* block_map) {
  const int32_t rows = dest.block_shape().first, cols = dest.block_shape().second;
  const int32_t size = dest.block_size();
  // A source of -1 stands for a missing block, so slots not assigned below are written as zeros.
  std::vector<int32_t> source(static_cast<size_t>(slots), -1);
  if (block_map != nullptr) {
    // The map must hold at least the given number of slots, which is why callers size it before
    // they call.
    std::copy_n(ints(*block_map), slots, source.begin());
  } else {
    const int32_t* dcols = ints(dest.columns());
    for (int32_t r = 0; r < dest.nrow(); ++r) {
      for (int32_t s = ints(dest.offsets())[r]; s < row_end(dest, r) && s < slots; ++s) {
        source[s] = find_block(src, dcols[s], r);
      }
    }
  }
  for (int64_t s = 0; s < slots; ++s) {
    for (int32_t i = 0; i < rows; ++i) {
      for (int32_t j = 0; j < cols; ++j) {
        // The source block has the swapped shape, so its row length is rows. For a 2x3
        // destination, element (0, 2) is written at 0 * 3 + 2 = 2 and read from source element (2,
        // 0) at 2 * 2 + 0 = 4.
        const double v =
            source[s] < 0 ? 0.0
                          : scale * scalar_at(src.scalar_values(),
                                              int64_t{source[s]} * size + j * rows + i);
        set_scalar(dest.scalar_values(), s * size + i * cols + j, v);
      }
    }
  }
}

// Counts are in blocks, not scalars: a source of 3 by 5 blocks needs a destination of 5 by 3.
void check_transposed_shape(const BsrMatrix& dest, const BsrMatrix& src) {
  if (dest.nrow() != src.ncol() || dest.ncol() != src.nrow()) {
    throw InvalidValue("Destination matrix must have " + std::to_string(src.ncol()) +
                       " rows and " + std::to_string(src.nrow()) + " columns, got " +
                       std::to_string(dest.nrow()) + " and " + std::to_string(dest.ncol()));
  }
}

}  // namespace

BsrMatrix::BsrMatrix(int32_t nrow, int32_t ncol, std::pair<int32_t, int32_t> block_shape,
                     const DType& scalar_type, const Device& device)
    : block_shape_(block_shape), scalar_type_(&scalar_type), device_(&device) {
  if (block_shape.first < 1 || block_shape.second < 1) {
    throw InvalidValue("Block shape must be positive, got " + shape_text(block_shape));
  }
  if (scalar_type.name != "float32" && scalar_type.name != "float64") {
    throw InvalidValue("BSR matrices hold 32- or 64-bit floating-point scalars, got " +
                       scalar_type.name);
  }
  columns_ = int32_array(0, device, -1);
  values_ = array_base::allocate(scalar_type, Dims{0, block_shape.first, block_shape.second},
                                 device);
  // Runs last because it needs the device and fills in the offsets; the columns and values start
  // with room for no blocks and grow through ensure_fits.
  resize(nrow, ncol);
}

int64_t BsrMatrix::nnz() const {
  // In compact form the last offset is the total. With offsets 0, 4, 8 and row counts 1 and 2 the
  // sum gives 3 blocks, not the 8 reserved slots.
  if (!row_counts_) return ints(offsets_)[nrow_];
  int64_t n = 0;
  for (int32_t r = 0; r < nrow_; ++r) n += row_end(*this, r) - ints(offsets_)[r];
  return n;
}

const array_base& BsrMatrix::ensure_status() {
  // Allocated on first use and set to success, so status_sync reports success when nothing has
  // written a status yet.
  if (!status_) status_ = int32_array(1, *device_, BSR_STATUS_SUCCESS);
  return *status_;
}

int32_t BsrMatrix::status_sync() { return ints(ensure_status())[0]; }

void BsrMatrix::resize(int32_t nrow, int32_t ncol) {
  if (nrow < 0 || ncol < 0) {
    throw InvalidValue("Block counts must be non-negative, got " + std::to_string(nrow) +
                       " and " + std::to_string(ncol));
  }
  // An unchanged size keeps the current topology. The pointer test makes the constructor's call
  // allocate even for a 0 by 0 matrix, which still needs its single offset.
  if (nrow == nrow_ && ncol == ncol_ && offsets_.ptr() != nullptr) return;
  nrow_ = nrow;
  ncol_ = ncol;
  offsets_ = int32_array(int64_t{nrow} + 1, *device_, 0);
  // Old counts belong to the old rows. With all offsets zero the matrix is empty, while the column
  // and value storage stays for reuse.
  row_counts_.reset();
}

void BsrMatrix::ensure_fits(int64_t nnz) {
  if (nnz <= capacity()) return;
  array_base columns = int32_array(nnz, *device_, -1);
  // The old arrays must be copied before they are replaced below. Growing from 4 to 10 slots keeps
  // slots 0 to 3 and leaves 4 to 9 with column -1 and zero values.
  std::copy_n(ints(columns_), capacity(), ints(columns));
  array_base values = array_base::allocate(
      *scalar_type_, Dims{nnz, block_shape_.first, block_shape_.second}, *device_);
  std::memset(values.ptr(), 0, static_cast<size_t>(nnz) * block_size() * scalar_type_->size);
  std::memcpy(values.ptr(), values_.ptr(),
              static_cast<size_t>(capacity()) * block_size() * scalar_type_->size);
  columns_ = std::move(columns);
  values_ = std::move(values);
}

void BsrMatrix::set_zero(bool padded) {
  if (padded) {
    // Padded clearing keeps the offsets, so each row retains its reserved room and only its count
    // drops to zero. The counts must exist before they are filled. The compact form below gives
    // the room up by zeroing the offsets.
    ensure_row_counts();
    std::fill_n(ints(*row_counts_), nrow_, 0);
    return;
  }
  std::fill_n(ints(offsets_), int64_t{nrow_} + 1, 0);
  row_counts_.reset();
}

void BsrMatrix::ensure_row_counts() {
  if (row_counts_) return;
  row_counts_ = int32_array(nrow_, *device_, 0);
  for (int32_t r = 0; r < nrow_; ++r) {
    // Each row starts out full, so the block count does not change: offsets 0, 2, 5 become counts
    // 2 and 3.
    ints(*row_counts_)[r] = ints(offsets_)[r + 1] - ints(offsets_)[r];
  }
}

BsrTopology BsrMatrix::topology() const {
  BsrTopology t;
  t.device = device_;
  t.nrow = nrow_;
  t.ncol = ncol_;
  t.block_size = block_size();
  t.scalar_type = scalar_type_;
  t.nnz = nnz();
  t.offsets = offsets_;
  // This and scalar_values point into the matrix, so the result must not outlive it, nor be used
  // after resize or a compact set_zero drops the counts.
  t.row_counts = row_counts_ ? &*row_counts_ : nullptr;
  t.columns = columns_;
  t.scalar_values = &values_;
  return t;
}

void bsr_set_transpose(BsrMatrix& dest, const BsrMatrix& src, double scale,
                       const std::optional<std::string>& topology) {
  const std::string policy = topology.value_or("compact");
  if (policy != "compact" && policy != "masked" && policy != "padded") {
    throw InvalidValue("Unsupported topology policy: " + policy);
  }
  if (&dest.device() != &src.device()) {
    throw InvalidValue("All arguments must reside on the same device, got " + dest.device().alias() +
                       " and " + src.device().alias());
  }
  // Types are compared by address, so both matrices must refer to the same DType object, not
  // merely to equal ones.
  if (&dest.scalar_type() != &src.scalar_type()) {
    throw InvalidValue("All arguments must have the same scalar type, got " +
                       dest.scalar_type().name + " and " + src.scalar_type().name);
  }
  const std::pair<int32_t, int32_t> transposed{src.block_shape().second, src.block_shape().first};
  if (dest.block_shape() != transposed) {
    throw InvalidValue("Destination block shape must be " + shape_text(transposed) + ", got " +
                       shape_text(dest.block_shape()));
  }
  // The factor in the destination's scalar type.
  if (dest.scalar_type().size == 4) scale = static_cast<float>(scale);
  if (policy == "padded") {
    const array_base status = dest.ensure_status();
    check_transposed_shape(dest, src);
    const int64_t nnz = src.nnz();
    if (nnz == 0) {
      dest.set_zero(true);
      return;
    }
    // Must precede the topology call, which dereferences the row counts.
    dest.ensure_row_counts();
    const int64_t slots = dest.capacity();
    // The map has to cover the 2 * nnz entries used in the compact case too, and each slot that
    // transpose_values copies. With 10 blocks and 50 slots it gets 50 entries, with 12 slots 20.
    // Entries left at -1 become zero blocks, spare slots included.
    const array_base map = int32_array(std::max(2 * nnz, slots), src.device(), -1);
    BsrTopology t = src.topology();
    transpose_topology(t, dest.offsets(), &*dest.row_counts(), dest.columns(), map, &status);
    transpose_values(dest, src, scale, slots, &map);
    return;
  }
  if (policy == "masked") {
    check_transposed_shape(dest, src);
    std::memset(dest.scalar_values().ptr(), 0,
                static_cast<size_t>(dest.capacity()) * dest.block_size() *
                    dest.scalar_type().size);
    // The destination's topology stays as it is: source blocks without a matching slot are
    // dropped, and slots without a source block become zero.
    transpose_values(dest, src, scale, dest.nnz(), nullptr);
    return;
  }
  dest.resize(src.ncol(), src.nrow());
  const int64_t nnz = src.nnz();
  if (nnz == 0) {
    dest.set_zero();
    return;
  }
  // Growth can replace the column and value arrays, so it has to happen before they are passed on.
  dest.ensure_fits(nnz);
  dest.set_compact_row_counts();
  const array_base map = int32_array(2 * nnz, src.device(), -1);
  transpose_topology(src.topology(), dest.offsets(), nullptr, dest.columns(), map, nullptr);
  // The block count is read only after the topology call, since it comes from the destination's
  // offsets, which resize may have zeroed.
  transpose_values(dest, src, scale, dest.nnz(), &map);
}

}  // namespace rz::sparse
