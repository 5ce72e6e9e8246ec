// Typed, strided arrays of up to four dimensions over the memory of one device.
//
// An array is a shared handle: copying one copies the handle, not the elements (clone() copies
// the elements). Memory belongs to a Storage that the allocating array and every view over it
// share, so a view keeps its source's memory alive. Arrays over memory the runtime did not
// allocate own nothing unless given a deleter. Thread-safety: none; one thread uses an array at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ruzu/device.h"
#include "ruzu/dims.h"
#include "ruzu/dtype.h"
#include "ruzu/errors.h"
#include "ruzu/kernel.h"
#include "ruzu/runtime.h"

namespace rz {

using Deleter = std::function<void(void* ptr, size_t capacity)>;

// The class of memory behind an array, as its allocator declared it or the CPU array's pinned flag
// shows it. The values are the native memory-kind codes.
enum class MemoryKind : int32_t {
  UNKNOWN = 0,
  HOST = 1,
  PINNED = 2,
  CUDA_DEVICE = 3,
  CUDA_MEMPOOL = 4,
  CUDA_MANAGED = 5
};

// Memory shared by an array and its views; released once, when the last of them goes.
struct Storage {
  void* ptr = nullptr;
  size_t capacity = 0;
  const Device* device = nullptr;
  Deleter deleter;                 // empty: the memory is not ours to free
  Allocator* allocator = nullptr;  // the allocator behind `deleter` when the runtime allocated
  // Known when the runtime allocated the memory or it is CPU memory.
  std::optional<MemoryKind> memory_kind;
  std::shared_ptr<const void> keep;  // an owner of wrapped memory to keep alive
  // A Metal device that imported this CPU memory for its launches; release ends the import.
  const Device* metal_import = nullptr;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();
};

// Where an array is written, for the warning about a write into an array a launch read before.
// Entries left unset are left out of the message.
struct WriteSite {
  std::optional<std::string> arg_name;
  std::optional<std::string> kernel_name;
  std::optional<std::string> operation;
  std::optional<std::string> filename;
  std::optional<std::string> lineno;
};

// "Array {array_text} ... is being written to but has already been read from in a previous
// launch. ...", in the most specific form `site` allows.
std::string write_after_read_message(const std::string& array_text, const WriteSite& site);

namespace config {
// When on, copies and launches mark the arrays they read and warn about writes into read arrays.
// Read at every copy and launch. Defined once in the library, so extension modules share it.
extern bool verify_autograd_array_access;
}  // namespace config

// The read mark of one array; a view links to the mark of the array it was made from.
struct ReadMark {
  bool is_read = false;
  std::shared_ptr<ReadMark> source;
};

// The element type and extents of the array whose memory this thread is allocating, for the
// allocation's call-site tag; null outside an array allocation.
struct ArrayAllocation {
  const DType& dtype;
  const Dims& shape;
};
const ArrayAllocation* current_array_allocation();

// The untyped array record; array<T> adds the element type to it.
class array_base {
 public:
  array_base() = default;

  // New memory; dense row-major strides unless `strides` is given. Throws InvalidValue for a
  // negative or oversized extent and RuntimeFailure when allocation fails.
  static array_base allocate(const DType& dtype, const Dims& shape, const Device& device,
                             bool pinned = false, const Dims* strides = nullptr);
  // An array that only describes a parameter type: `ndim` extents of 0, no device, no memory.
  static array_base annotation(const DType& dtype, int ndim);
  // Memory at `ptr`; `capacity` 0 derives it from shape and strides. Owned when `deleter` is set.
  static array_base wrap(void* ptr, const DType& dtype, const Dims& shape, const Device& device,
                         const Dims* strides = nullptr, size_t capacity = 0, Deleter deleter = {},
                         std::shared_ptr<const void> keep = {}, bool pinned = false);

  const DType& dtype() const { return dtype_; }
  int ndim() const { return shape_.ndim(); }
  const Dims& shape() const { return shape_; }
  const Dims& strides() const { return strides_; }
  int64_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void* ptr() const { return ptr_; }
  const Device& device() const { return *device_; }
  bool has_device() const { return device_ != nullptr; }
  bool pinned() const { return pinned_; }
  bool is_contiguous() const { return is_contiguous_; }
  bool is_transposed() const { return is_transposed_; }
  // Whether this array's memory came from a runtime allocator or a caller's deleter; views own
  // nothing (they keep their source's memory alive).
  bool owns_memory() const { return !is_view_ && storage_ && storage_->deleter != nullptr; }
  bool is_view() const { return is_view_; }
  // The kind of the memory this array (or the array it views) lives in; UNKNOWN on a Metal device
  // for memory the runtime did not allocate, and for an array without a device.
  MemoryKind memory_kind() const;
  // The interprocess handle of a CUDA allocation. Throws RuntimeFailure "IPC requires a CUDA
  // device" on every device of this build.
  std::string ipc_handle() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // The kernel argument record: data and gradient addresses, extents, strides, flags.
  array_t<void> ctype() const;

  // Gradients: an array of the same layout that backward kernels accumulate into.
  bool requires_grad() const { return requires_grad_; }
  void set_requires_grad(bool value);
  void set_retain_grad(bool value);
  bool retain_grad() const { return retain_grad_; }
  const array_base* grad() const { return grad_.get(); }
  // Throws InvalidValue when `grad` does not match this array's dtype, shape and device.
  void set_grad(const array_base& grad);

  // Views over the same memory.
  array_base reshape(const std::vector<int64_t>& shape) const;
  array_base flatten() const;
  array_base transpose(const std::vector<int>& axes = {}) const;
  // Elements start, start + step, ... before stop of dimension `dim`. Negative bounds count from
  // the end once; a start outside the dimension, a stop beyond it or before the start is refused
  // ("Invalid indexing in slice: start:stop:step"), and a negative step gives an empty view or,
  // with stop above start, a negative extent the shape check refuses.
  array_base slice(int dim, int64_t start, int64_t stop, int64_t step = 1) const;
  // Sub-array at index i of dimension 0 (arrays of two or more dimensions).
  array_base operator[](int64_t i) const;
  array_base view(const DType& dtype) const;

  // Read marks (the handles of one array share theirs): mark_read marks this array and every
  // array it views; mark_init clears this array's mark only; mark_write logs the warning of
  // write_after_read_message, with str() as the array's text, when the mark is set.
  bool is_read() const { return mark_ && mark_->is_read; }
  void mark_init() const;
  void mark_read() const;
  void mark_write(const WriteSite& site = {}) const;

  // Writes in place; both clear the read mark.
  void zero_();
  void fill_bytes_(const void* value, size_t size);
  // Copies `src` into this array (a full copy of equal shape).
  void assign(const array_base& src);

  // A dense copy on `device` (this device when none).
  array_base clone(const Device* device = nullptr) const;
  array_base contiguous() const;
  // This array when it is already on `device`, else a copy there.
  array_base to(const Device& device) const;

  // The array's text form for messages: "array(shape=(4,), dtype=float32, device=cpu)".
  std::string str() const;

 protected:
  std::shared_ptr<Storage> storage_;
  void* ptr_ = nullptr;
  DType dtype_;
  Dims shape_;
  Dims strides_;
  int64_t size_ = 0;
  size_t capacity_ = 0;
  const Device* device_ = nullptr;
  bool pinned_ = false;
  bool is_contiguous_ = true;
  bool is_transposed_ = false;
  bool is_view_ = false;
  bool requires_grad_ = false;
  bool retain_grad_ = false;
  std::shared_ptr<array_base> grad_;
  std::shared_ptr<ReadMark> mark_;

 private:
  array_base alias(const DType& dtype, const Dims& shape, const Dims& strides, void* ptr) const;
  void set_layout(const Dims& shape, const Dims& strides);
  // An array of `dtype` on `device` laid out by `strides` (dense when null), without memory.
  static array_base laid_out(const DType& dtype, const Dims& shape, const Device& device,
                             bool pinned, const Dims* strides);
};

// Opens an interprocess handle of another process's CUDA allocation as an array. Throws
// RuntimeFailure "IPC is not supported on device {device}." on devices without interprocess memory
// (every device of this build).
array_base from_ipc_handle(const std::string& handle, const DType& dtype, const Dims& shape,
                           const Dims* strides, const Device& device);

// An array whose elements are T (a native value type).
template <class T>
class array : public array_base {
 public:
  using value_type = T;

  array() { dtype_ = dtype_of<T>(); }
  // Throws WrongType when the record's element size does not fit T.
  explicit array(const array_base& base) : array_base(base) {
    if (base.has_device() && base.dtype().size != static_cast<int32_t>(sizeof(T))) {
      throw WrongType("Cannot use an array of " + base.dtype().name + " as an array of " +
                      dtype_of<T>().name);
    }
  }

  // Memory of a caller; owned only with a deleter.
  array(T* ptr, const Dims& shape, const Device& device, const Dims* strides = nullptr,
        Deleter deleter = {}, std::shared_ptr<const void> keep = {})
      : array(array_base::wrap(ptr, dtype_of<T>(), shape, device, strides, 0, std::move(deleter),
                               std::move(keep))) {}

  T* data() const { return static_cast<T*>(ptr_); }
  kernel_array<T> ctype() const {
    const array_t<void> record = array_base::ctype();
    kernel_array<T> k;
    std::memcpy(static_cast<array_t<T>*>(&k), &record, sizeof(record));
    return k;
  }
  // Host access to the elements; Metal work is finished first.
  kernel_array<T> host() const {
    device().synchronize();
    return ctype();
  }
  // The elements in row-major order.
  std::vector<T> numpy() const;

  array<T> grad() const { return grad_ ? array<T>(*grad_) : array<T>(); }

  void fill_(const T& value) { fill_bytes_(&value, sizeof(T)); }
  void assign(const array_base& src) { array_base::assign(src); }
  // Copies host values (as many as the array holds) into the array.
  void assign(std::span<const T> values);

  array<T> reshape(const std::vector<int64_t>& shape) const {
    return array<T>(array_base::reshape(shape));
  }
  array<T> flatten() const { return array<T>(array_base::flatten()); }
  array<T> transpose(const std::vector<int>& axes = {}) const {
    return array<T>(array_base::transpose(axes));
  }
  array<T> slice(int dim, int64_t start, int64_t stop, int64_t step = 1) const {
    return array<T>(array_base::slice(dim, start, stop, step));
  }
  array<T> operator[](int64_t i) const { return array<T>(array_base::operator[](i)); }
  template <class U>
  array<U> view() const {
    return array<U>(array_base::view(dtype_of<U>()));
  }
  array<T> clone(const Device* device = nullptr) const {
    return array<T>(array_base::clone(device));
  }
  array<T> contiguous() const { return array<T>(array_base::contiguous()); }
  array<T> to(const Device& device) const { return array<T>(array_base::to(device)); }
};

// An array of exactly N dimensions, for parameters that need that many. Throws InvalidValue when
// made from an array of another dimension count.
template <class T, int N>
class array_nd : public array<T> {
 public:
  static_assert(N >= 1 && N <= ARRAY_MAX_DIMS, "arrays have one to four dimensions");
  static constexpr int kNdim = N;

  array_nd() = default;
  explicit array_nd(const array_base& base) : array<T>(base) {
    if (base.has_device() && base.ndim() != N) {
      throw InvalidValue("Expected an array of " + std::to_string(N) + " dimension" +
                         (N == 1 ? "" : "s") + ", got " + std::to_string(base.ndim()));
    }
  }
};
template <class T>
using array1d = array_nd<T, 1>;
template <class T>
using array2d = array_nd<T, 2>;
template <class T>
using array3d = array_nd<T, 3>;
template <class T>
using array4d = array_nd<T, 4>;

// Creation on `device` (the default device when null).
template <class T>
array<T> empty(const Dims& shape, const Device* device = nullptr, bool pinned = false) {
  return array<T>(
      array_base::allocate(dtype_of<T>(), shape, device ? *device : get_device(), pinned));
}
template <class T>
array<T> zeros(const Dims& shape, const Device* device = nullptr, bool pinned = false) {
  array<T> a = empty<T>(shape, device, pinned);
  a.zero_();
  return a;
}
template <class T>
array<T> full(const Dims& shape, const T& value, const Device* device = nullptr,
              bool pinned = false) {
  array<T> a = empty<T>(shape, device, pinned);
  a.fill_(value);
  return a;
}
template <class T>
array<T> ones(const Dims& shape, const Device* device = nullptr) {
  return full<T>(shape, T(1), device);
}
template <class T>
array<T> empty_like(const array<T>& a, const Device* device = nullptr) {
  return empty<T>(a.shape(), device ? device : &a.device(), a.pinned());
}
template <class T>
array<T> zeros_like(const array<T>& a, const Device* device = nullptr) {
  return zeros<T>(a.shape(), device ? device : &a.device(), a.pinned());
}
// A one-dimensional array holding a copy of `values`.
template <class T>
array<T> from_values(std::span<const T> values, const Device* device = nullptr) {
  array<T> a = empty<T>({static_cast<int64_t>(values.size())}, device);
  a.assign(values);
  return a;
}
template <class T>
array<T> from_values(std::initializer_list<T> values, const Device* device = nullptr) {
  return from_values<T>(std::span<const T>(values.begin(), values.size()), device);
}

// ---- implementation of the typed members ----

template <class T>
std::vector<T> array<T>::numpy() const {
  std::vector<T> out(static_cast<size_t>(size_));
  if (size_ == 0) return out;
  array<T> dense(array_base::wrap(out.data(), dtype_, shape_, runtime().cpu_device()));
  dense.assign(*this);
  return out;
}

template <class T>
void array<T>::assign(std::span<const T> values) {
  if (static_cast<int64_t>(values.size()) != size_) {
    throw RuntimeFailure("Incompatible array shapes: destination shape=" + shape_.str() +
                         ", source shape=(" + std::to_string(values.size()) + ",)");
  }
  if (size_ == 0) return;
  const array<T> source(
      array_base::wrap(const_cast<T*>(values.data()), dtype_, shape_, runtime().cpu_device()));
  array_base::assign(source);
}

}  // namespace rz
