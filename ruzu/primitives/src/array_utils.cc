/*
 * Checks the arguments of scans, key-value sorts and run-length encoding, then hands the arrays to
 * a Metal primitive or to a typed host routine. Each operation first compares devices, sizes,
 * types and layouts and throws before any element is written. While a capture is recording on a
 * CPU device, the arrays' memory is registered before the host routine is called. Metal arrays
 * that the primitives do not take fall through to the same host routines as CPU arrays. Those
 * routines get raw addresses and 32-bit counts, so ownership stays with the caller's arrays
 * throughout.
 */
#include "ruzu/primitives/array_utils.h"

#include <string>

#include "ruzu/errors.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/reductions.h"
#include "ruzu/native/scan_sort.h"
#include "ruzu/primitives/gpu_primitives.h"

namespace rz::array_utils {

namespace {

uint64_t address(const array_base& a) { return reinterpret_cast<uint64_t>(a.ptr()); }

// Devices are compared by identity: two separate Device objects count as different even if their
// aliases read the same.
bool same_device(const array_base& a, const array_base& b) { return &a.device() == &b.device(); }

std::string pair_text(const std::string& a, const std::string& b) {
  return "(" + a + " vs " + b + ")";
}

bool is_scalar_type(const DType& d) { return !d.record && d.components == 1 && d.scalar != "bool"; }
// A type with a nonzero cols is left out here, so matrix-like types fail both this test and the
// scalar one and array_scan rejects them.
bool is_vector_type(const DType& d) {
  return !d.record && d.components > 1 && d.cols == 0 && d.scalar != "bool";
}

// Zero marks a type that cannot be a sort key. radix_sort_pairs then skips its bit-range checks
// and leaves the rejection to the dispatch on the type name.
int32_t key_width(const DType& d) {
  if (d.name == "int32" || d.name == "uint32" || d.name == "float32") return 32;
  if (d.name == "int64" || d.name == "uint64" || d.name == "float64") return 64;
  return 0;
}

}  // namespace

// The device test comes first, so an active recording state has no effect on arrays of a device
// that is not a CPU.
bool apic_recording(const Device& device) {
  return device.is_cpu() && rz_apic_get_recording_state() != nullptr;
}

void apic_track(const array_base* a) {
  APICState* state = rz_apic_get_recording_state();
  // Returning quietly lets callers pass optional or storage-less arrays without testing them, as
  // an empty array may have no pointer to register.
  if (state == nullptr || a == nullptr || a->ptr() == nullptr) return;
  rz_apic_register_memory_region_by_ptr(state, a->ptr(), a->capacity());
}

// Metal counts as a host device because the host routines serve as its fallback when a primitive
// does not support the arrays.
bool runs_on_host(const Device& device) { return device.is_cpu() || device.is_metal(); }

void array_scan(const array_base& in, const array_base& out, bool inclusive) {
  if (!same_device(in, out)) {
    throw RuntimeFailure("In and out array storage devices do not match " +
                         pair_text(in.device().alias(), out.device().alias()));
  }
  if (in.size() != out.size()) {
    throw RuntimeFailure("In and out array storage sizes do not match " +
                         pair_text(std::to_string(in.size()), std::to_string(out.size())));
  }
  if (!(in.dtype() == out.dtype())) {
    throw RuntimeFailure("In and out array data types do not match " +
                         pair_text(in.dtype().name, out.dtype().name));
  }
  // Empty arrays leave before the layout and element type checks, so scanning two empty bool
  // arrays succeeds.
  if (in.size() == 0) return;
  // A host scan walks each array with a single stride, which can describe a contiguous block or
  // one dimension with gaps, but not a multi-dimensional view with gaps.
  if (!in.is_contiguous() && in.ndim() != 1) {
    throw RuntimeFailure("Input array must be contiguous or one-dimensional");
  }
  if (!out.is_contiguous() && out.ndim() != 1) {
    throw RuntimeFailure("Output array must be contiguous or one-dimensional");
  }
  const DType& dtype = in.dtype();
  if (!is_scalar_type(dtype) && !is_vector_type(dtype)) {
    throw RuntimeFailure("Unsupported data type: " + dtype.name);
  }
  // Strides are in bytes. Every second element of a float32 array gives 8, the same array reversed
  // gives -4, and a contiguous array of any rank is walked as a flat run with the element size,
  // here 4.
  const auto stride = [&dtype](const array_base& a) {
    return a.ndim() == 1 && !a.is_contiguous() ? a.strides()[0] : dtype.size;
  };
  const int32_t in_stride = stride(in);
  const int32_t out_stride = stride(out);
  const bool recording = apic_recording(in.device());
  if (recording) {
    // Refusing before the tracking calls means that a rejected scan registers no memory with the
    // capture.
    if (in_stride < 0 || out_stride < 0) {
      throw NotSupported("APIC capture does not yet support array_scan() with negative strides");
    }
    apic_track(&in);
    apic_track(&out);
  }
  // Both arrays must be supported; if one is not, the whole scan goes to the host routine instead
  // of being split.
  if (in.device().is_metal() && !recording && primitives::scan_supported(in) &&
      primitives::scan_supported(out)) {
    primitives::scan(in, out, inclusive);
    return;
  }
  if (!runs_on_host(in.device())) return;
  using Scan = void (*)(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t, bool);
  Scan entry = nullptr;
  if (dtype.scalar == "int32") {
    entry = rz_array_scan_int_host;
  } else if (dtype.scalar == "int64") {
    entry = rz_array_scan_int64_host;
  } else if (dtype.scalar == "float32") {
    entry = rz_array_scan_float_host;
  } else if (dtype.scalar == "float64") {
    entry = rz_array_scan_double_host;
  } else {
    // Types such as uint32 pass the earlier scalar check but have no host scan, so they end here.
    throw RuntimeFailure("Unsupported data type: " + dtype.name);
  }
  // The size counts whole elements and the components go separately: ten 3-component vectors are
  // passed as 10 and 3, with strides that step from vector to vector.
  entry(address(in), address(out), static_cast<int32_t>(in.size()), in_stride, out_stride,
        dtype.components, inclusive);
}

void radix_sort_pairs(const array_base& keys, const array_base& values, int64_t count,
                      SortBits bits) {
  if (!same_device(keys, values)) {
    throw RuntimeFailure("Keys and values array storage devices do not match " +
                         pair_text(keys.device().alias(), values.device().alias()));
  }
  // Nothing after the device check is looked at for zero pairs, so unsupported types or bad bit
  // bounds do not raise in that case.
  if (count == 0) return;
  if (keys.size() < 2 * count || values.size() < 2 * count) {
    throw RuntimeFailure(
        "Keys and values array storage must be large enough to contain 2*count elements");
  }
  const std::string types = keys.dtype().name + ", " + values.dtype().name;
  const int32_t value_size = values.dtype().size;
  // Values are moved by width and not interpreted, so any 4- or 8-byte element type is accepted,
  // whatever its scalar type.
  if (value_size != 4 && value_size != 8) {
    throw RuntimeFailure("Unsupported keys and values data types: " + types);
  }
  if (!keys.is_contiguous()) {
    throw RuntimeFailure(
        "radix_sort_pairs() requires a contiguous keys array, got non-contiguous keys with data "
        "types: " +
        types);
  }
  if (!values.is_contiguous()) {
    throw RuntimeFailure(
        "radix_sort_pairs() requires a contiguous values array, got non-contiguous values with "
        "data types: " +
        types);
  }
  const int32_t width = key_width(keys.dtype());
  // The range is half open. For float32 keys without an end bit it is [0, 32); [8, 16) sorts by
  // the second-lowest byte only, and [0, 40) throws.
  int64_t end_bit = bits.end.value_or(width);
  if (width != 0) {
    if (!bits.integers) throw RuntimeFailure("begin_bit and end_bit must be integers");
    if (!(0 <= bits.begin && bits.begin <= end_bit && end_bit <= width)) {
      throw RuntimeFailure("Invalid radix sort bit range [" + std::to_string(bits.begin) + ", " +
                           std::to_string(end_bit) + ") for " + std::to_string(width) +
                           "-bit keys");
    }
    // An empty range such as [8, 8) makes all keys equal, and a stable sort then leaves the pairs
    // as they are.
    if (bits.begin == end_bit) return;
  }
  const bool recording = apic_recording(keys.device());
  if (recording) {
    apic_track(&keys);
    apic_track(&values);
  }
  if (keys.device().is_metal() && !recording && primitives::sort_supported(keys, values)) {
    primitives::radix_sort_pairs(keys, values, count, static_cast<int32_t>(bits.begin),
                                 static_cast<int32_t>(end_bit));
    return;
  }
  if (!runs_on_host(keys.device())) return;
  using Sort = void (*)(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t);
  Sort entry = nullptr;
  const std::string& k = keys.dtype().name;
  if (k == "int32") {
    entry = rz_radix_sort_pairs_int_host;
  } else if (k == "uint32") {
    entry = rz_radix_sort_pairs_uint_host;
  } else if (k == "float32") {
    entry = rz_radix_sort_pairs_float_host;
  } else if (k == "float64") {
    entry = rz_radix_sort_pairs_double_host;
  } else if (k == "int64") {
    entry = rz_radix_sort_pairs_int64_host;
  } else if (k == "uint64") {
    entry = rz_radix_sort_pairs_uint64_host;
  } else {
    throw RuntimeFailure("Unsupported keys and values data types: " + types);
  }
  entry(address(keys), address(values), static_cast<int32_t>(count),
        static_cast<int32_t>(bits.begin), static_cast<int32_t>(end_bit), value_size);
}

// The count goes back in one of two ways: as the returned number when run_count is null, or in
// element 0 of run_count with an empty optional as the result.
std::optional<int64_t> runlength_encode(const array_base& values, const array_base& run_values,
                                        const array_base& run_lengths, const array_base* run_count,
                                        std::optional<int64_t> value_count) {
  if (!same_device(run_values, values) || !same_device(run_lengths, values)) {
    throw RuntimeFailure("run_values, run_lengths and values storage devices do not match");
  }
  const int64_t n = value_count.value_or(values.size());
  if (n < 0) throw RuntimeFailure("value_count must be non-negative, got " + std::to_string(n));
  // The worst case has no equal neighbours, so n values yield n runs and both outputs need room
  // for n elements. The values 5, 5, 7 give two runs, with lengths 2 and 1.
  if (run_values.size() < n || run_lengths.size() < n) {
    throw RuntimeFailure("Output array storage sizes must be at least equal to value_count (" +
                         std::to_string(n) + ")");
  }
  if (!(values.dtype() == run_values.dtype())) {
    throw RuntimeFailure("values and run_values data types do not match " +
                         pair_text(values.dtype().name, run_values.dtype().name));
  }
  if (run_lengths.dtype().name != "int32") {
    throw RuntimeFailure("run_lengths array must be of type int32");
  }
  // Reading past the values would read memory the array does not own.
  if (n > values.size()) {
    throw RuntimeFailure("value_count must not exceed the values array size (" + std::to_string(n) +
                         " vs " + std::to_string(values.size()) + ")");
  }
  const bool recording = apic_recording(values.device());
  // Declared at function scope because counts may point to it until the encoder has run and the
  // final read is done.
  array_base own_count;
  const array_base* counts = run_count;
  if (run_count == nullptr) {
    if (n == 0) return 0;
    // The empty case above has already returned 0, so omitting run_count is refused during
    // recording only when there are values to encode.
    if (recording) {
      throw NotSupported(
          "APIC capture requires runlength_encode() to receive an explicit run_count array");
    }
    own_count = array_base::allocate(dtype_of<int32_t>(), Dims({1}), values.device());
    // Zeroing gives the final read a defined starting value that does not depend on the encoder.
    own_count.zero_();
    counts = &own_count;
  } else {
    if (!same_device(*run_count, values)) {
      throw RuntimeFailure("run_count storage device does not match other arrays");
    }
    if (run_count->dtype().name != "int32") {
      throw RuntimeFailure("run_count array must be of type int32");
    }
    if (n == 0) {
      array_base zeroed = *run_count;
      zeroed.zero_();
      return std::nullopt;
    }
  }
  if (recording) {
    apic_track(&values);
    apic_track(&run_values);
    apic_track(&run_lengths);
    apic_track(counts);
  }
  if (primitives::enabled(values.device()) && !recording && values.dtype().name == "int32" &&
      values.is_contiguous()) {
    primitives::runlength_encode(values, run_values, run_lengths, *counts, n);
  } else if (runs_on_host(values.device())) {
    if (values.dtype().name != "int32") {
      throw RuntimeFailure("Unsupported data type: " + values.dtype().name);
    }
    // The host routine receives addresses without strides, so a gap in any of these three arrays
    // would make it touch the wrong elements.
    if (!values.is_contiguous() || !run_values.is_contiguous() || !run_lengths.is_contiguous()) {
      throw RuntimeFailure("runlength_encode() requires contiguous arrays");
    }
    rz_runlength_encode_int_host(address(values), address(run_values), address(run_lengths),
                                 address(*counts), static_cast<int32_t>(n));
  }
  if (run_count != nullptr) return std::nullopt;
  return *static_cast<const int32_t*>(own_count.ptr());
}

}  // namespace rz::array_utils
