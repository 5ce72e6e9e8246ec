#include "ruzu/copy.h"

#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/host_memory.h"

namespace rz {

namespace {

[[noreturn]] void copy_error() {
  throw RuntimeError(std::string("Ruzu copy error: ") + rz_get_error_string());
}

void check_dtypes(const array_base& dest, const array_base& src) {
  if (dest.dtype().size != src.dtype().size) {
    throw RuntimeError("Incompatible array data types: destination dtype=" + dest.dtype().name +
                       ", source dtype=" + src.dtype().name);
  }
}

void copy_contiguous(const array_base& dest, const array_base& src, int64_t dest_offset,
                     int64_t src_offset, int64_t count) {
  check_dtypes(dest, src);
  const int64_t element = src.dtype().size;
  const int64_t bytes = count * element;
  const int64_t src_bytes = src_offset * element;
  const int64_t dest_bytes = dest_offset * element;
  const int64_t src_size = src.size() * element;
  const int64_t dest_size = dest.size() * element;
  if (src_bytes + bytes > src_size) {
    throw RuntimeError("Trying to copy source buffer with size (" + std::to_string(bytes) +
                       ") from offset (" + std::to_string(src_bytes) +
                       ") is larger than source size (" + std::to_string(src_size) + ")");
  }
  if (dest_bytes + bytes > dest_size) {
    throw RuntimeError("Trying to copy source buffer with size (" + std::to_string(bytes) +
                       ") to offset (" + std::to_string(dest_bytes) +
                       ") is larger than destination size (" + std::to_string(dest_size) + ")");
  }
  char* to = static_cast<char*>(dest.ptr()) + dest_bytes;
  const char* from = static_cast<const char*>(src.ptr()) + src_bytes;
  const bool ok = dest.device().is_metal() && dest.device() == src.device()
                      ? rz_metal_memcpy(dest.device().metal_ordinal(), to, from, bytes) == 0
                      : rz_memcpy_h2h(to, from, static_cast<uint64_t>(bytes));
  if (!ok) copy_error();
}

void copy_strided(const array_base& dest_in, const array_base& src_in, int64_t dest_offset,
                  int64_t src_offset, int64_t count) {
  array_base dest = dest_in;
  array_base src = src_in;
  if (src_offset != 0 || dest_offset != 0 || count != src.size() || count != dest.size()) {
    if (src.ndim() != 1 || dest.ndim() != 1) {
      throw RuntimeError(
          "dest_offset, src_offset, and count are only supported for 1-D non-contiguous arrays");
    }
    if (src_offset + count > src.size()) {
      throw RuntimeError("Trying to copy a range of " + std::to_string(count) +
                         " element(s) from source offset (" + std::to_string(src_offset) +
                         ") exceeds the source size (" + std::to_string(src.size()) + ")");
    }
    if (dest_offset + count > dest.size()) {
      throw RuntimeError("Trying to copy a range of " + std::to_string(count) +
                         " element(s) to destination offset (" + std::to_string(dest_offset) +
                         ") exceeds the destination size (" + std::to_string(dest.size()) + ")");
    }
    src = src.slice(0, src_offset, src_offset + count);
    dest = dest.slice(0, dest_offset, dest_offset + count);
  }
  if (!(src.shape() == dest.shape())) {
    throw RuntimeError("Incompatible array shapes: destination shape=" + dest.shape().str() +
                       ", source shape=" + src.shape().str());
  }
  check_dtypes(dest, src);
  if (dest.device().is_metal()) dest.device().synchronize();
  array_t<void> dest_record = dest.ctype();
  array_t<void> src_record = src.ctype();
  if (!rz_array_copy_host(&dest_record, &src_record, kRegularArray, kRegularArray,
                          src.dtype().size)) {
    copy_error();
  }
}

}  // namespace

void copy(const array_base& dest, const array_base& src, int64_t dest_offset, int64_t src_offset,
          int64_t count) {
  if (!dest.has_device() || !src.has_device()) {
    throw RuntimeError("Copy source and destination must be arrays");
  }
  if (src_offset < 0) {
    throw RuntimeError("Source offset must be non-negative, got " + std::to_string(src_offset));
  }
  if (dest_offset < 0) {
    throw RuntimeError("Destination offset must be non-negative, got " +
                       std::to_string(dest_offset));
  }
  if (count < 0)
    throw RuntimeError("Copy count must be non-negative, got " + std::to_string(count));
  if (count == 0) count = src.size();
  if (count == 0) return;
  if (!(src.device() == dest.device())) {
    src.device().synchronize();
    dest.device().synchronize();
  }
  // Metal memory is host memory, so a cross-device copy never needs a staging buffer here.
  if (src.is_contiguous() && dest.is_contiguous()) {
    copy_contiguous(dest, src, dest_offset, src_offset, count);
  } else {
    copy_strided(dest, src, dest_offset, src_offset, count);
  }
}

}  // namespace rz
