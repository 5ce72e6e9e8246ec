/*
 * Presents a data array through optional int32 index lists, one per dimension, and moves elements
 * between that view and dense arrays. The constructor checks the lists and derives the view's
 * shape, and ctype() packs pointers and shape into the native record that the host copy and fill
 * routines take. contiguous() gathers into a new dense array, assign() scatters a source of equal
 * element count, and both fills write one repeated element. An empty view returns early in each of
 * them, and the others wait for the device before touching memory.
 */
#include "ruzu/indexed_array.h"

#include "ruzu/native/error.h"
#include "ruzu/native/host_arrays.h"

namespace rz {

namespace {

// Copies between an indexed array and a dense one of the same element count.
void copy_indexed(void* dest, int32_t dest_kind, void* src, int32_t src_kind, const DType& dtype) {
  if (!rz_array_copy_host(dest, src, dest_kind, src_kind, dtype.size)) {
    throw RuntimeFailure(std::string("Ruzu copy error: ") + rz_get_error_string());
  }
}

}  // namespace

void check_index_array(const array_base& indices, const Device& expected_device) {
  if (indices.ndim() != 1) {
    throw InvalidValue("Index array must be one-dimensional, got " +
                       std::to_string(indices.ndim()));
  }
  if (!(indices.dtype() == dtype_of<int32_t>())) {
    throw InvalidValue("Index array must use int32, got dtype " + indices.dtype().name);
  }
  // Devices are compared by address, so the index array must refer to the very same Device object
  // as the data. has_device() is tested first because device() is read only once it holds.
  if (!indices.has_device() || &indices.device() != &expected_device) {
    throw InvalidValue("Index array device (" +
                       (indices.has_device() ? indices.device().alias() : std::string("None")) +
                       " does not match data array device (" + expected_device.alias() + "))");
  }
}

indexedarray::indexedarray(const array_base& data,
                           const std::vector<std::optional<array_base>>& indices)
    : data_(data), shape_(data.shape()) {
  if (!data.has_device()) throw InvalidValue("Indexed array data must be a Ruzu array");
  if (static_cast<int>(indices.size()) > data.ndim()) {
    throw InvalidValue("Number of indices provided (" + std::to_string(indices.size()) +
                       ") exceeds number of dimensions (" + std::to_string(data.ndim()) + ")");
  }
  for (size_t d = 0; d < indices.size(); ++d) {
    // A missing entry leaves its dimension whole: data of shape (4, 5) with only a three-element
    // list for dimension 1 gives a view of shape (4, 3).
    if (!indices[d]) continue;
    check_index_array(*indices[d], data.device());
    indices_[d] = indices[d];
    shape_[static_cast<int>(d)] = static_cast<int32_t>(indices[d]->size());
  }
}

indexedarray_t<void> indexedarray::ctype() const {
  indexedarray_t<void> record{};
  record.arr = data_.ctype();
  if (!data_.has_device()) record.arr.ndim = static_cast<uint16_t>(std::max(ndim(), 1));
  for (int d = 0; d < shape_.ndim(); ++d) {
    // A null pointer marks a dimension that is not indexed. The record borrows these pointers, so
    // it must not outlive the index arrays.
    record.indices[d] = indices_[d] ? static_cast<int32_t*>(indices_[d]->ptr()) : nullptr;
    record.shape[d] = shape_[d];
  }
  return record;
}

array_base indexedarray::contiguous() const {
  array_base dense = array_base::allocate(dtype(), shape_, device());
  if (size() == 0) return dense;
  device().synchronize();
  array_t<void> dest = dense.ctype();
  indexedarray_t<void> src = ctype();
  copy_indexed(&dest, kRegularArray, &src, kIndexedArray, dtype());
  return dense;
}

void indexedarray::assign(const array_base& src) {
  // Only the element count has to agree: a source of shape (6) can fill a view of shape (2, 3).
  if (src.size() != size()) {
    throw RuntimeFailure("Incompatible array shapes: destination shape=" + shape_.str() +
                         ", source shape=" + src.shape().str());
  }
  if (src.dtype().size != dtype().size) {
    throw RuntimeFailure("Incompatible array data types: destination dtype=" + dtype().name +
                         ", source dtype=" + src.dtype().name);
  }
  if (size() == 0) return;
  // The native copy walks both sides in row-major order; a dense source of another shape but
  // the same count reads the same way once flattened to this array's shape.
  const array_base dense =
      src.contiguous().reshape(std::vector<int64_t>(shape_.data(), shape_.data() + shape_.ndim()));
  src.device().synchronize();
  device().synchronize();
  indexedarray_t<void> dest = ctype();
  array_t<void> from = dense.ctype();
  copy_indexed(&dest, kIndexedArray, &from, kRegularArray, dtype());
}

void indexedarray::zero_() {
  if (size() == 0) return;
  const std::vector<unsigned char> zero(dtype().size, 0);
  fill_bytes_(zero.data(), zero.size());
}

// The value is the raw bytes of exactly one element, repeated over the view. An empty view returns
// before the size check, so a value of the wrong size is refused only when there is something to
// fill.
void indexedarray::fill_bytes_(const void* value, size_t size) {
  if (this->size() == 0) return;
  if (static_cast<int32_t>(size) != dtype().size) {
    throw InvalidValue("Failed to convert the fill value of " + std::to_string(size) +
                       " bytes to the array's dtype " + dtype().name);
  }
  if (device().is_capturing()) {
    throw NotSupported(
        "APIC capture does not yet support fill_() on rz.indexedarray / rz.fabricarray; fill the "
        "underlying contiguous array first or move the fill outside the capture.");
  }
  device().synchronize();
  indexedarray_t<void> record = ctype();
  rz_array_fill_host(&record, kIndexedArray, value, static_cast<int32_t>(size));
}

}  // namespace rz
