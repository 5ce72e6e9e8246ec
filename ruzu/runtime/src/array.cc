/*
 * Implements an array handle: a typed, strided window onto shared storage, with an optional
 * gradient array of the same layout. Memory enters through allocate or wrap, while reshape,
 * transpose, slice, indexing and view go through alias, which shares the storage under a new
 * shape, strides or pointer. Except for view, these apply the same operation to the gradient, so
 * values and gradients stay aligned. Read marks link a view to its parent, so that a write after a
 * recorded read can be reported. Contiguous arrays are filled through the device, others by a host
 * routine after a synchronize.
 */
#include "ruzu/array.h"

#include <algorithm>

#include "ruzu/copy.h"
#include "ruzu/logger.h"
#include "ruzu/native/host_arrays.h"

namespace rz {

namespace {

// Compares exact strides, so even an extent of 1 must carry its dense stride. A (1, 4) array of
// 4-byte elements with strides (64, 4) is not dense, although its elements are adjacent.
bool dense(const Dims& shape, const Dims& strides, int64_t element_size) {
  return strides == dense_strides(shape, element_size);
}

// Bytes addressable from the first element for this layout.
size_t span_bytes(const Dims& shape, const Dims& strides, int64_t element_size) {
  // Starts with one element and adds the distance to the last index of each dimension. Shape (3,
  // 4) with strides (32, 4) and 4-byte elements gives 4 + 2 * 32 + 3 * 4 = 80 bytes, padding
  // between rows included.
  int64_t bytes = element_size;
  for (int i = 0; i < shape.ndim(); ++i) {
    if (shape[i] == 0) return 0;
    bytes += int64_t(shape[i] - 1) * std::abs(int64_t(strides[i]));
  }
  return static_cast<size_t>(bytes);
}

// Formats extents as a Python tuple: a single extent keeps its trailing comma, as in (5,), and no
// extents give ().
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Thread-local, so concurrent allocations on other threads do not see each other's description.
thread_local const ArrayAllocation* allocating = nullptr;

// Publishes the array being allocated while its allocator runs (and tags the allocation).
class AllocationScope {
 public:
  // Stores the address of its argument, which must outlive the scope. Remembering the previous
  // value lets allocations nest, and the destructor restores it even when the allocator throws.
  explicit AllocationScope(const ArrayAllocation& what) : previous_(allocating) {
    allocating = &what;
  }
  ~AllocationScope() { allocating = previous_; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

 private:
  const ArrayAllocation* previous_;
};

}  // namespace

// Null unless an allocator call is running on this thread. The pointee is a local of
// array_base::allocate, so callers must not keep the pointer after the allocator returns.
const ArrayAllocation* current_array_allocation() { return allocating; }

// Runs when the last array sharing the storage lets go. The Metal import is released before the
// deleter, while the host memory it refers to still exists. Storage without a deleter leaves its
// memory to whoever supplied it.
Storage::~Storage() {
  if (metal_import != nullptr && ptr != nullptr)
    metal_import->metal_release_host_memory(ptr, capacity);
  if (deleter && ptr != nullptr) deleter(ptr, capacity);
}

bool config::verify_autograd_array_access = false;

// Picks the most detailed wording the site allows: the kernel form needs argument, kernel, file
// and line, the operation form needs operation, file and line, and otherwise just the array is
// named.
std::string write_after_read_message(const std::string& array_text, const WriteSite& site) {
  const std::string tail =
      " but has already been read from in a previous launch. This may corrupt gradient "
      "computation in the backward pass.";
  if (site.arg_name && site.kernel_name && site.filename && site.lineno) {
    return "Array " + array_text + " passed to argument " + *site.arg_name + " in kernel " +
           *site.kernel_name + " at " + *site.filename + ":" + *site.lineno +
           " is being written to" + tail;
  }
  if (site.operation && site.filename && site.lineno) {
    return "Array " + array_text + " is being written to by " + *site.operation + " at " +
           *site.filename + ":" + *site.lineno + tail;
  }
  return "Array " + array_text + " is being written to" + tail;
}

// Clears the mark of this array alone; marks further up the source chain keep their state, since
// initialising a view does not rewrite the whole parent.
void array_base::mark_init() const {
  if (mark_) mark_->is_read = false;
}

// Walks from this mark through its sources, so reading a slice also marks the array it was cut
// from. Sibling views are not reached.
void array_base::mark_read() const {
  for (ReadMark* m = mark_.get(); m != nullptr; m = m->source.get()) m->is_read = true;
}

// Warns but does not block the write, and leaves the mark set, so a later write warns again until
// mark_init clears it.
void array_base::mark_write(const WriteSite& site) const {
  if (is_read()) log_warning(write_after_read_message(str(), site));
}

MemoryKind array_base::memory_kind() const {
  if (storage_ && storage_->memory_kind) return *storage_->memory_kind;
  return MemoryKind::UNKNOWN;
}

std::string array_base::ipc_handle() const {
  // Only CUDA allocations have interprocess handles, and this build drives no CUDA device.
  throw RuntimeFailure("IPC requires a CUDA device");
}

array_base from_ipc_handle(const std::string& /*handle*/, const DType& /*dtype*/,
                           const Dims& /*shape*/, const Dims* /*strides*/, const Device& device) {
  // Neither the CPU nor a Metal device shares memory between processes.
  throw RuntimeFailure("IPC is not supported on device " + device.alias() + ".");
}

// Keeps size and contiguity in step with shape and strides, so layouts should be changed through
// here. The element type must be set beforehand, because the density test reads its size.
void array_base::set_layout(const Dims& shape, const Dims& strides) {
  shape_ = shape;
  strides_ = strides;
  size_ = shape.product();
  is_contiguous_ = dense(shape, strides, dtype_.size);
}

// Builds the description shared by allocate and wrap, without storage or pointer. The pinned flag
// is dropped for devices other than the CPU, and strides, when given, need one entry per
// dimension.
array_base array_base::laid_out(const DType& dtype, const Dims& shape, const Device& device,
                                bool pinned, const Dims* strides) {
  check_array_shape(shape);
  array_base a;
  a.dtype_ = dtype;
  a.device_ = &device;
  a.pinned_ = pinned && device.is_cpu();
  const Dims layout = strides ? *strides : dense_strides(shape, dtype.size);
  if (layout.ndim() != shape.ndim()) {
    throw InvalidValue("Array strides must match the shape length");
  }
  a.set_layout(shape, layout);
  return a;
}

array_base array_base::allocate(const DType& dtype, const Dims& shape, const Device& device,
                                bool pinned, const Dims* strides) {
  if (dtype.size <= 0) throw WrongType("A concrete type is required");
  array_base a = laid_out(dtype, shape, device, pinned, strides);
  // Custom strides may leave gaps, so their capacity is the spanned bytes, not the element count.
  // Ten 4-byte elements with stride 8 need 4 + 9 * 8 = 76 bytes instead of 40.
  a.capacity_ = strides ? span_bytes(shape, a.strides_, dtype.size)
                        : static_cast<size_t>(a.size_) * dtype.size;
  auto storage = std::make_shared<Storage>();
  storage->device = &device;
  storage->capacity = a.capacity_;
  storage->memory_kind = a.pinned_ ? MemoryKind::PINNED : MemoryKind::HOST;
  // An empty array skips the allocator entirely and gets no deleter, but still receives storage
  // and a read mark below.
  if (a.capacity_ > 0) {
    Allocator& allocator = const_cast<Device&>(device).allocator(a.pinned_);
    const ArrayAllocation what{dtype, shape};
    const AllocationScope scope(what);
    storage->ptr = allocator.allocate(a.capacity_);
    storage->allocator = &allocator;
    // Captures the allocator by reference, so the allocator must outlive each array and view that
    // shares this storage.
    storage->deleter = [&allocator](void* p, size_t n) { allocator.deallocate(p, n); };
  }
  a.ptr_ = storage->ptr;
  a.storage_ = std::move(storage);
  a.mark_ = std::make_shared<ReadMark>();
  return a;
}

// Describes a type and a number of dimensions without data: all extents and strides are 0, and
// there is no device, storage or read mark. Requesting gradients on it sets the flag but allocates
// nothing.
array_base array_base::annotation(const DType& dtype, int ndim) {
  array_base a;
  a.dtype_ = dtype;
  const Dims zeros = Dims::from(std::vector<int32_t>(ARRAY_MAX_DIMS, 0).data(), ndim);
  a.shape_ = zeros;
  a.strides_ = zeros;
  a.is_contiguous_ = false;
  return a;
}

// Adopts existing memory without copying it. The deleter, if given, runs with the pointer and
// capacity once the last sharer is gone, and keep holds another owner alive for as long as the
// storage exists.
array_base array_base::wrap(void* ptr, const DType& dtype, const Dims& shape, const Device& device,
                            const Dims* strides, size_t capacity, Deleter deleter,
                            std::shared_ptr<const void> keep, bool pinned) {
  array_base a = laid_out(dtype, shape, device, pinned, strides);
  // A capacity of 0 means it was not given, and is replaced by the bytes the layout spans.
  a.capacity_ = capacity ? capacity : span_bytes(shape, a.strides_, dtype.size);
  a.ptr_ = ptr;
  auto storage = std::make_shared<Storage>();
  storage->ptr = ptr;
  storage->capacity = a.capacity_;
  storage->device = &device;
  storage->deleter = std::move(deleter);
  storage->keep = std::move(keep);
  // On other devices the kind stays unset, which memory_kind reports as UNKNOWN.
  if (device.is_cpu()) storage->memory_kind = a.pinned_ ? MemoryKind::PINNED : MemoryKind::HOST;
  a.storage_ = std::move(storage);
  a.mark_ = std::make_shared<ReadMark>();
  return a;
}

// Produces the plain record passed to native code. It borrows the data and gradient pointers, so
// this array must stay alive while the record is in use; entries past ndim remain zero.
array_t<void> array_base::ctype() const {
  array_t<void> record{};
  record.data = ptr_;
  record.grad = grad_ ? grad_->ptr_ : nullptr;
  record.ndim = static_cast<uint16_t>(shape_.ndim());
  for (int i = 0; i < shape_.ndim(); ++i) {
    record.shape[i] = shape_[i];
    record.strides[i] = strides_[i];
  }
  record.flags = retain_grad_ ? ARRAY_FLAG_RETAIN_GRAD : 0;
  return record;
}

// Turning the flag on allocates a zeroed gradient unless one already exists, whose contents are
// then kept. Turning it off leaves the gradient in place. The gradient is allocated with this
// array's strides, gaps included, so that one index has the same byte offset in both.
void array_base::set_requires_grad(bool value) {
  requires_grad_ = value;
  if (value && !grad_ && device_ != nullptr) {
    grad_ = std::make_shared<array_base>(allocate(dtype_, shape_, *device_, pinned_, &strides_));
    grad_->zero_();
  }
}

void array_base::set_retain_grad(bool value) {
  if (value && !requires_grad_) throw InvalidValue("retain_grad=True requires requires_grad=True");
  retain_grad_ = value;
}

// Requires the same dtype, shape, device object and strides, because views derive the gradient's
// layout by repeating the operation done on the values, and the native record carries a single set
// of strides for both.
void array_base::set_grad(const array_base& grad) {
  const std::string head = "The given gradient array is incompatible: expected ";
  if (!(grad.dtype_ == dtype_)) {
    throw InvalidValue(head + "dtype " + dtype_.name + ", got " + grad.dtype_.name);
  }
  if (!(grad.shape_ == shape_)) {
    throw InvalidValue(head + "shape " + shape_.str() + ", got " + grad.shape_.str());
  }
  if (grad.device_ != device_) {
    throw InvalidValue(head + "device " + device_->alias() + ", got " + grad.device_->alias());
  }
  if (!(grad.strides_ == strides_)) {
    throw InvalidValue(head + "strides " + strides_.str() + ", got " + grad.strides_.str());
  }
  // Copies the handle, not the elements: the gradient shares storage with the caller's array.
  grad_ = std::make_shared<array_base>(grad);
  requires_grad_ = true;
}

// Common end of the view operations. The result holds a reference to the same storage, so it stays
// valid after the parent is gone. Callers compute a pointer and layout that stay within the
// parent, and attach the gradient themselves.
array_base array_base::alias(const DType& dtype, const Dims& shape, const Dims& strides,
                             void* ptr) const {
  array_base a;
  a.storage_ = storage_;
  a.dtype_ = dtype;
  a.device_ = device_;
  a.pinned_ = pinned_;
  a.ptr_ = ptr;
  a.set_layout(shape, strides);
  a.capacity_ = span_bytes(shape, strides, dtype.size);
  // Starts from the parent's current read state and links to the parent's mark, so later reads of
  // the view propagate upwards through mark_read.
  a.mark_ = std::make_shared<ReadMark>(ReadMark{is_read(), mark_});
  a.is_view_ = true;
  return a;
}

// Reinterprets contiguous elements under a new shape without copying. One extent may be -1 and is
// inferred from the rest.
array_base array_base::reshape(const std::vector<int64_t>& shape) const {
  if (!is_contiguous_) throw RuntimeFailure("Reshaping non-contiguous arrays is unsupported.");
  if (shape.size() > static_cast<size_t>(ARRAY_MAX_DIMS)) {
    throw RuntimeFailure("Arrays may only have " + std::to_string(ARRAY_MAX_DIMS) +
                         " dimensions maximum, trying to create array with " +
                         std::to_string(shape.size()) + " dims.");
  }
  std::vector<int64_t> extents = shape;
  const auto inferred = std::count(extents.begin(), extents.end(), -1);
  if (inferred > 1) throw RuntimeFailure("Cannot infer shape if more than one index is -1.");
  if (inferred == 1) {
    int64_t known = 1;
    // Counts -1 as 1 to get the product of the given extents. For 12 elements and (3, -1), known
    // is 3 and the inferred extent is 4.
    for (int64_t e : extents) known *= e == -1 ? 1 : e;
    if (known == 0) throw InvalidValue("Cannot infer an extent when another extent is 0");
    *std::find(extents.begin(), extents.end(), -1) = size_ / known;
  }
  int64_t product = 1;
  for (int64_t e : extents) product *= e;
  // Also catches an inexact inference: 12 elements into (5, -1) infers 12 / 5 = 2, whose product
  // 10 differs from 12.
  if (product != size_) {
    throw RuntimeFailure("cannot reshape array of shape " + shape_.str() + " (size " +
                         std::to_string(size_) + ") into shape " + shape_text(extents) + " (size " +
                         std::to_string(product) + ")");
  }
  const Dims dims(extents);
  array_base a = alias(dtype_, dims, dense_strides(dims, dtype_.size), ptr_);
  // Passes the original request, -1 included, since the gradient has the same size and infers the
  // same extent.
  if (grad_) a.grad_ = std::make_shared<array_base>(grad_->reshape(shape));
  a.requires_grad_ = requires_grad_;
  return a;
}

// A one-dimensional array is returned as it is, even when strided, so the result is not guaranteed
// to be contiguous.
array_base array_base::flatten() const {
  if (ndim() == 1) return *this;
  if (!is_contiguous_) throw RuntimeFailure("Flattening non-contiguous arrays is unsupported.");
  return reshape({size_});
}

// Permutes shape and strides and moves no data; an empty axes list reverses the dimensions. Shape
// (2, 3) with strides (12, 4) becomes (3, 2) with strides (4, 12), which is no longer contiguous.
array_base array_base::transpose(const std::vector<int>& axes) const {
  std::vector<int> order = axes;
  if (order.empty()) {
    for (int i = ndim() - 1; i >= 0; --i) order.push_back(i);
  }
  if (static_cast<int>(order.size()) != ndim()) {
    throw RuntimeFailure("Length of parameter axes must be equal in length to array shape");
  }
  Dims shape = shape_;
  Dims strides = strides_;
  for (int i = 0; i < ndim(); ++i) {
    const int axis = order[i];
    if (axis >= ndim()) {
      throw RuntimeFailure("axis index " + std::to_string(axis) +
                           " must be smaller than the number of axes in array");
    }
    // Negative axes count from the end: -1 in a three-dimensional array is axis 2, while -4 stays
    // negative and is refused.
    const int source = axis < 0 ? axis + ndim() : axis;
    if (source < 0) throw RuntimeFailure("axis index " + std::to_string(axis) + " is out of range");
    shape[i] = shape_[source];
    strides[i] = strides_[source];
  }
  array_base a = alias(dtype_, shape, strides, ptr_);
  // Toggled rather than set, so transposing twice restores the original flag.
  a.is_transposed_ = !is_transposed_;
  if (grad_) a.grad_ = std::make_shared<array_base>(grad_->transpose(axes));
  a.requires_grad_ = requires_grad_;
  return a;
}

// Narrows one dimension and keeps the others. On extent 10, the range 2:-1 with step 3 resolves to
// 2:9, keeps elements 2, 5 and 8, and triples the stride.
array_base array_base::slice(int dim, int64_t start, int64_t stop, int64_t step) const {
  if (dim < 0 || dim >= ndim()) {
    throw RuntimeFailure("Invalid index: dimension " + std::to_string(dim) + " of an array of " +
                         std::to_string(ndim()) + " dimensions");
  }
  if (step == 0) throw InvalidValue("slice step cannot be zero");
  const int64_t extent = shape_[dim];
  // Negative bounds count from the end once; nothing is clamped.
  const int64_t first = start < 0 ? start + extent : start;
  const int64_t last = stop < 0 ? stop + extent : stop;
  // A start equal to the extent is refused even for an empty range, so an empty dimension cannot
  // be sliced at all. The stop may equal the extent.
  if (first < 0 || first >= extent || last < 0 || last > extent || last < first) {
    throw RuntimeFailure("Invalid indexing in slice: " + std::to_string(first) + ":" +
                         std::to_string(last) + ":" + std::to_string(step));
  }
  // ceil((last - first) / step) as floor division rounds: 0 or negative for a negative step,
  // which the shape check refuses, so a backwards slice never reaches outside the array.
  const int64_t span = last - first;
  const int64_t divisor = -step;
  // Division truncates toward zero, so an inexact negative quotient is lowered by one. For span 7
  // and step 3, 7 / -3 is -2, corrected to -3, and the count is 3.
  int64_t floored = span / divisor;
  if ((span % divisor != 0) && ((span < 0) != (divisor < 0))) --floored;
  const int64_t count = -floored;
  if (count < 0) {
    throw InvalidValue("Array shapes must be non-negative, got " + std::to_string(count) +
                       " in dimension " + std::to_string(dim));
  }
  Dims shape = shape_;
  Dims strides = strides_;
  shape[dim] = static_cast<int32_t>(count);
  strides[dim] = static_cast<int32_t>(strides_[dim] * step);
  char* base = static_cast<char*>(ptr_);
  // The offset uses the old stride, since first counts elements of the unsliced dimension.
  void* ptr = base ? base + first * strides_[dim] : nullptr;
  array_base a = alias(dtype_, shape, strides, ptr);
  if (grad_) a.grad_ = std::make_shared<array_base>(grad_->slice(dim, start, stop, step));
  a.requires_grad_ = requires_grad_;
  return a;
}

// Selects one entry of the first dimension and drops that dimension. One-dimensional arrays are
// refused, because the result would be a single element rather than an array.
array_base array_base::operator[](int64_t i) const {
  if (ndim() < 2) throw RuntimeFailure("Item indexing is not supported on rz.array objects");
  const int64_t index = i < 0 ? i + shape_[0] : i;
  if (index < 0 || index >= shape_[0]) {
    throw RuntimeFailure("Invalid indexing in slice: " + std::to_string(i));
  }
  const Dims shape = Dims::from(shape_.data() + 1, ndim() - 1);
  const Dims strides = Dims::from(strides_.data() + 1, ndim() - 1);
  array_base a = alias(dtype_, shape, strides, static_cast<char*>(ptr_) + index * strides_[0]);
  if (grad_) a.grad_ = std::make_shared<array_base>((*grad_)[i]);
  a.requires_grad_ = requires_grad_;
  return a;
}

// Reinterprets the same bytes as another dtype. Equal sizes keep the layout as it is; otherwise
// the change must be between a scalar and a multi-component type. The gradient is not carried over
// to the result.
array_base array_base::view(const DType& dtype) const {
  if (dtype.size == dtype_.size) return alias(dtype, shape_, strides_, ptr_);
  const std::string head =
      "cannot create an array view with dtype " + dtype.name + " from source dtype " + dtype_.name;
  // Split: elements of N components become N scalars along a new last dimension.
  if (dtype.components == 1 && dtype_.components > 1 && dtype.size != dtype_.size &&
      dtype_.scalar_size * dtype_.components == dtype_.size && ndim() < ARRAY_MAX_DIMS &&
      dtype.size == dtype_.scalar_size) {
    // Takes one entry beyond the current dimensions and overwrites it just below; the ndim check
    // above guarantees room for it. Five 12-byte elements of three 4-byte components become shape
    // (5, 3) with strides (12, 4).
    Dims shape = Dims::from(shape_.data(), ndim() + 1);
    Dims strides = Dims::from(strides_.data(), ndim() + 1);
    shape[ndim()] = dtype_.components;
    strides[ndim()] = dtype.size;
    return alias(dtype, shape, strides, ptr_);
  }
  if (dtype.components == 1 && dtype_.components > 1) {
    throw WrongType(head + ": source scalar dtype has size " + std::to_string(dtype_.scalar_size) +
                    " bytes, but target dtype has size " + std::to_string(dtype.size) + " bytes");
  }
  // Gather: a last dimension of N scalars becomes one element of N components.
  if (dtype.components > 1 && dtype_.components == 1) {
    if (dtype.scalar_size != dtype_.size) {
      throw WrongType(head + ": source dtype has size " + std::to_string(dtype_.size) +
                      " bytes, but target scalar dtype has size " +
                      std::to_string(dtype.scalar_size) + " bytes");
    }
    if (ndim() < 1 || shape_[ndim() - 1] != dtype.components) {
      throw RuntimeFailure("The shape of the source array " + shape_.str() +
                           " is not compatible with the requested data type " + dtype.name);
    }
    // The components must lie next to each other, as one multi-component element has no room for
    // gaps.
    if (strides_[ndim() - 1] != dtype_.size) {
      throw RuntimeFailure("The inner strides of the source array " + strides_.str() +
                           " are not compatible with the requested data type " + dtype.name);
    }
    // The last dimension is folded away, but at least one is kept: shape (5, 3) becomes (5), while
    // a lone (3) becomes (1) with the new element size as its stride.
    const int n = std::max(ndim() - 1, 1);
    Dims shape = Dims::from(shape_.data(), n);
    Dims strides = Dims::from(strides_.data(), n);
    if (ndim() == 1) {
      shape[0] = 1;
      strides[0] = dtype.size;
    }
    return alias(dtype, shape, strides, ptr_);
  }
  throw WrongType(head + ": source dtype has size " + std::to_string(dtype_.size) +
                  " bytes, but target dtype has size " + std::to_string(dtype.size) + " bytes");
}

// Clears the read mark first, as fresh contents make earlier reads irrelevant. Strided arrays go
// through fill_bytes_, so the gaps between their elements, which may belong to the parent, are
// left untouched.
void array_base::zero_() {
  mark_init();
  if (size_ == 0) return;
  if (is_contiguous_) {
    device_->memset(ptr_, 0, static_cast<size_t>(size_) * dtype_.size);
    return;
  }
  const std::vector<unsigned char> zero(dtype_.size, 0);
  fill_bytes_(zero.data(), zero.size());
}

// Fills with one element's raw bytes, so size must equal the element size. An empty array returns
// before that check and accepts any size.
void array_base::fill_bytes_(const void* value, size_t size) {
  mark_init();
  if (size_ == 0) return;
  if (static_cast<int32_t>(size) != dtype_.size) {
    throw InvalidValue("Failed to convert the fill value of " + std::to_string(size) +
                       " bytes to the array's dtype " + dtype_.name);
  }
  if (is_contiguous_) {
    device_->memtile(ptr_, value, size, static_cast<size_t>(size_));
    return;
  }
  // The fill below is done by the host, so work queued on the device has to finish first.
  device_->synchronize();
  array_t<void> record = ctype();
  rz_array_fill_host(&record, kRegularArray, value, static_cast<int32_t>(size));
}

void array_base::assign(const array_base& src) { copy(*this, src); }

// Allocates without strides, so the copy is dense even when this array is not. The new array has
// no gradient, and copy therefore transfers the values alone.
array_base array_base::clone(const Device* device) const {
  array_base c = allocate(dtype_, shape_, device ? *device : *device_, pinned_);
  copy(c, *this);
  return c;
}

// May return a handle to the same memory, so writes to the result can reach this array; the same
// holds for to() on the same device.
array_base array_base::contiguous() const { return is_contiguous_ ? *this : clone(); }

array_base array_base::to(const Device& device) const {
  return &device == device_ ? *this : clone(&device);
}

std::string array_base::str() const {
  return "array(shape=" + shape_.str() + ", dtype=" + dtype_.name +
         ", device=" + (device_ ? device_->alias() : std::string("None")) + ")";
}

}  // namespace rz
