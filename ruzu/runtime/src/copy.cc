/*
 * Copies elements between arrays and provides the matching backward step. copy resolves the count,
 * then moves one block for contiguous pairs or uses a strided host routine, and repeats the
 * transfer for the gradients when both sides have one. adj_copy runs the other way: it adds the
 * destination gradient into the source gradient and clears the former unless it is to be retained.
 * Where accumulation is not possible, it warns once per reason and falls back to a plain copy.
 */
#include "ruzu/copy.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "ruzu/elementwise.h"
#include "ruzu/logger.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/host_memory.h"

namespace rz {

namespace {

[[noreturn]] void copy_error() {
  throw RuntimeFailure(std::string("Ruzu copy error: ") + rz_get_error_string());
}

// Compares element sizes, not types: copying 4-byte floats into 4-byte integers passes and
// transfers the bits unchanged.
void check_dtypes(const array_base& dest, const array_base& src) {
  if (dest.dtype().size != src.dtype().size) {
    throw RuntimeFailure("Incompatible array data types: destination dtype=" + dest.dtype().name +
                         ", source dtype=" + src.dtype().name);
  }
}

// Treats both arrays as flat, so offsets and count are in elements whatever the number of
// dimensions. They are converted to bytes before the bounds checks; with 4-byte elements, offset 3
// and count 5 cover bytes 12 to 32.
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
    throw RuntimeFailure("Trying to copy source buffer with size (" + std::to_string(bytes) +
                         ") from offset (" + std::to_string(src_bytes) +
                         ") is larger than source size (" + std::to_string(src_size) + ")");
  }
  if (dest_bytes + bytes > dest_size) {
    throw RuntimeFailure("Trying to copy source buffer with size (" + std::to_string(bytes) +
                         ") to offset (" + std::to_string(dest_bytes) +
                         ") is larger than destination size (" + std::to_string(dest_size) + ")");
  }
  char* to = static_cast<char*>(dest.ptr()) + dest_bytes;
  const char* from = static_cast<const char*>(src.ptr()) + src_bytes;
  // The two native calls report success differently: the Metal one returns 0, the host one a true
  // value.
  const bool ok = dest.device().is_metal() && dest.device() == src.device()
                      ? rz_metal_memcpy(dest.device().metal_ordinal(), to, from, bytes) == 0
                      : rz_memcpy_h2h(to, from, static_cast<uint64_t>(bytes));
  if (!ok) copy_error();
}

// Without a partial range, whole arrays of equal shape are copied. A partial range is cut out with
// slice first, which is why it requires one dimension on both sides.
void copy_strided(const array_base& dest_in, const array_base& src_in, int64_t dest_offset,
                  int64_t src_offset, int64_t count) {
  array_base dest = dest_in;
  array_base src = src_in;
  // A destination larger than the source also lands here: copying 4 elements into a
  // one-dimensional array of 10 fills its first 4.
  if (src_offset != 0 || dest_offset != 0 || count != src.size() || count != dest.size()) {
    if (src.ndim() != 1 || dest.ndim() != 1) {
      throw RuntimeFailure(
          "dest_offset, src_offset, and count are only supported for 1-D non-contiguous arrays");
    }
    if (src_offset + count > src.size()) {
      throw RuntimeFailure("Trying to copy a range of " + std::to_string(count) +
                           " element(s) from source offset (" + std::to_string(src_offset) +
                           ") exceeds the source size (" + std::to_string(src.size()) + ")");
    }
    if (dest_offset + count > dest.size()) {
      throw RuntimeFailure("Trying to copy a range of " + std::to_string(count) +
                           " element(s) to destination offset (" + std::to_string(dest_offset) +
                           ") exceeds the destination size (" + std::to_string(dest.size()) + ")");
    }
    src = src.slice(0, src_offset, src_offset + count);
    dest = dest.slice(0, dest_offset, dest_offset + count);
  }
  if (!(src.shape() == dest.shape())) {
    throw RuntimeFailure("Incompatible array shapes: destination shape=" + dest.shape().str() +
                         ", source shape=" + src.shape().str());
  }
  check_dtypes(dest, src);
  // The copy below runs on the host, so queued work on the destination's device must finish first.
  // If the devices differ, copy has already synchronized both.
  if (dest.device().is_metal()) dest.device().synchronize();
  array_t<void> dest_record = dest.ctype();
  array_t<void> src_record = src.ctype();
  if (!rz_array_copy_host(&dest_record, &src_record, kRegularArray, kRegularArray,
                          src.dtype().size)) {
    copy_error();
  }
}

}  // namespace

// Offsets and count are in elements, and a count of 0 means the whole source. An empty source
// returns without touching the destination.
void copy(const array_base& dest, const array_base& src, int64_t dest_offset, int64_t src_offset,
          int64_t count, const WriteSite& caller) {
  if (!dest.has_device() || !src.has_device()) {
    throw RuntimeFailure("Copy source and destination must be arrays");
  }
  if (src_offset < 0) {
    throw RuntimeFailure("Source offset must be non-negative, got " + std::to_string(src_offset));
  }
  if (dest_offset < 0) {
    throw RuntimeFailure("Destination offset must be non-negative, got " +
                         std::to_string(dest_offset));
  }
  if (count < 0)
    throw RuntimeFailure("Copy count must be non-negative, got " + std::to_string(count));
  if (count == 0) count = src.size();
  if (count == 0) return;
  if (!(src.device() == dest.device())) {
    // Work pending on either side could still write the source or use the destination, and no
    // single device queue orders the two.
    src.device().synchronize();
    dest.device().synchronize();
  }
  // Metal memory is host memory, so a cross-device copy never needs a staging buffer here.
  if (src.is_contiguous() && dest.is_contiguous()) {
    copy_contiguous(dest, src, dest_offset, src_offset, count);
  } else {
    copy_strided(dest, src, dest_offset, src_offset, count);
  }
  if (src.grad() == nullptr || dest.grad() == nullptr) return;
  // Passes the count already resolved above, so the gradients cover the same elements as the
  // values. With access verification off, no read marks are examined or set.
  copy(*dest.grad(), *src.grad(), dest_offset, src_offset, count, caller);
  if (!config::verify_autograd_array_access) return;
  // The site is assembled just when a warning is due, and it names the operation when the caller
  // supplied a file name.
  if (dest.is_read()) {
    WriteSite site;
    if (caller.filename) {
      site.operation = "an array copy";
      site.filename = caller.filename;
      site.lineno = caller.lineno;
    }
    dest.mark_write(site);
  }
  src.mark_read();
}

namespace {

using Windows = std::pair<array_base, array_base>;  // source window, destination window

// Accumulation needs identical dtypes, stricter than copy, which accepts any pair of equal element
// size.
bool addable(const array_base& adj_src, const array_base& adj_dest) {
  return adj_src.dtype().scalar != "bool" && adj_src.dtype() == adj_dest.dtype();
}

// The views of the copied elements: flat windows of dense gradients, logical windows of
// one-dimensional ones, or whole arrays of equal shape (copies of other layouts are whole).
std::optional<Windows> adj_copy_windows(const array_base& adj_src, const array_base& adj_dest,
                                        int64_t dest_offset, int64_t src_offset, int64_t count) {
  if (adj_src.is_contiguous() && adj_dest.is_contiguous()) {
    return Windows{adj_src.flatten().slice(0, src_offset, src_offset + count),
                   adj_dest.flatten().slice(0, dest_offset, dest_offset + count)};
  }
  if (adj_src.ndim() == 1 && adj_dest.ndim() == 1) {
    return Windows{adj_src.slice(0, src_offset, src_offset + count),
                   adj_dest.slice(0, dest_offset, dest_offset + count)};
  }
  if (adj_src.shape() == adj_dest.shape()) return Windows{adj_src, adj_dest};
  return std::nullopt;
}

// Gives the half-open address range from the first element to the end of the last. It assumes
// positive strides and nonzero extents: three 4-byte elements with stride 8 span 4 + 2 * 8 = 20
// bytes.
std::pair<uintptr_t, uintptr_t> byte_range(const array_base& a) {
  const auto lo = reinterpret_cast<uintptr_t>(a.ptr());
  int64_t extent = a.dtype().size;
  for (int d = 0; d < a.ndim(); ++d) extent += int64_t(a.shape()[d] - 1) * a.strides()[d];
  return {lo, lo + static_cast<uintptr_t>(extent)};
}

// Names the first condition that kept adj_copy from accumulating. The tests follow the conditions
// there and need updating together with them.
const char* fallback_reason(const array_base& adj_dest, const array_base& adj_src,
                            const std::optional<Windows>& windows) {
  if (!addable(adj_src, adj_dest)) return "copy between unsupported gradient dtypes";
  const bool contiguous =
      windows && windows->first.is_contiguous() && windows->second.is_contiguous();
  if (!(adj_src.device() == adj_dest.device())) {
    return windows && !contiguous ? "non-contiguous CPU/CUDA copy" : "cross-device copy";
  }
  if (!windows) return "copy with unsupported view or offset layout";
  if (!contiguous) return "non-contiguous copy";
  if (address_ranges_overlap(windows->first, windows->second)) return "overlapping copy";
  return "unsupported copy";
}

// Shown once per reason, not on every backward pass.
void warn_fallback(const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> shown;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false for a reason already present. The lock is released before logging, so
    // other threads do not wait on the logger.
    if (!shown.insert(reason).second) return;
  }
  log_warning(
      "A tape-recorded rz.copy() encountered a copy pattern whose gradients cannot yet be fully "
      "tracked (" +
      reason +
      "). The backward pass may overwrite existing source gradients or fail to clear gradients "
      "from overwritten destination values.");
}

}  // namespace

// Conservative test: a zero or negative stride counts as overlap, because byte_range assumes the
// first element is the lowest. Interleaved views, such as the even and odd elements of one array,
// also count, since whole ranges are compared.
bool address_ranges_overlap(const array_base& a, const array_base& b) {
  for (const array_base* v : {&a, &b}) {
    for (int d = 0; d < v->ndim(); ++d) {
      if (v->strides()[d] <= 0) return true;
    }
  }
  const auto [a_lo, a_hi] = byte_range(a);
  const auto [b_lo, b_hi] = byte_range(b);
  return a_lo < b_hi && b_lo < a_hi;
}

// A count of 0 means nothing to do here, unlike in copy, so callers must pass the resolved count.
// The offsets keep the meaning they had in the forward copy.
void adj_copy(const array_base& adj_dest, const array_base& adj_src, int64_t dest_offset,
              int64_t src_offset, int64_t count, bool dest_retain_grad) {
  if (adj_src.size() == 0 || count == 0) return;
  const std::optional<Windows> windows =
      adj_copy_windows(adj_src, adj_dest, dest_offset, src_offset, count);
  // Accumulation needs both windows on one device; with no CUDA device there is no
  // cross-device accumulation.
  if (adj_src.device() == adj_dest.device() && addable(adj_src, adj_dest) && windows &&
      !address_ranges_overlap(windows->first, windows->second)) {
    // A second handle to the same memory, so map writes the sum back into the source gradient. A
    // source gradient of 1 and a destination gradient of 2 give 3.
    array_base source_window = windows->first;
    map(Elementwise::add, {windows->first, windows->second}, &source_window);
    // The forward copy overwrote the destination's earlier values, so their gradient must be
    // cleared or it would flow on to whatever produced them.
    if (!dest_retain_grad) {
      array_base dest_window = windows->second;
      dest_window.zero_();
    }
    return;
  }
  warn_fallback(fallback_reason(adj_dest, adj_src, windows));
  // Runs with the roles and offsets swapped, and replaces the source gradient instead of adding to
  // it.
  copy(adj_src, adj_dest, src_offset, dest_offset, count);
}

}  // namespace rz
