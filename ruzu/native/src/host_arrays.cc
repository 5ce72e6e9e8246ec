#include "ruzu/native/host_arrays.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/rzg_format.h"
#include "ruzu/native/scan_sort.h"

namespace rz {
namespace {

using Fabric = fabricarray_t<>;

// Address of element i of a fabric array, or null when no bucket with data holds it.
uint8_t* fabric_element(const Fabric& fa, uint64_t i, int elem_size) {
  if (fa.nbuckets == 0) return nullptr;
  int64_t lo = 0, hi = static_cast<int64_t>(fa.nbuckets) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const fabricbucket_t& bucket = fa.buckets[mid];
    if (i < bucket.index_end) {
      if (i >= bucket.index_start) {
        if (bucket.data == nullptr) return nullptr;
        return static_cast<uint8_t*>(bucket.data) + elem_size * (i - bucket.index_start);
      }
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// One side of a copy, taken apart by its kind.
struct ArraySide {
  int32_t kind = -1;
  int ndim = 0;
  uint8_t* data = nullptr;
  int32_t shape[kArrayMaxDims] = {};
  int32_t strides[kArrayMaxDims] = {};
  const int32_t* indices[kArrayMaxDims] = {};
  const Fabric* fabric = nullptr;
  const int32_t* fabric_indices = nullptr;  // indexed fabric only
  uint64_t size = 0;                        // fabric kinds: element count
};

bool take_apart(void* descriptor, int32_t kind, ArraySide& side) {
  side.kind = kind;
  switch (kind) {
    case kRegularArray: {
      const auto& a = *static_cast<array_t<>*>(descriptor);
      side.ndim = a.ndim;
      side.data = static_cast<uint8_t*>(a.data);
      std::memcpy(side.shape, a.shape, sizeof(side.shape));
      std::memcpy(side.strides, a.strides, sizeof(side.strides));
      return true;
    }
    case kIndexedArray: {
      const auto& a = *static_cast<indexedarray_t<>*>(descriptor);
      side.ndim = a.arr.ndim;
      side.data = static_cast<uint8_t*>(a.arr.data);
      std::memcpy(side.shape, a.shape, sizeof(side.shape));
      std::memcpy(side.strides, a.arr.strides, sizeof(side.strides));
      for (int d = 0; d < kArrayMaxDims; ++d) side.indices[d] = a.indices[d];
      return true;
    }
    case kFabricArray: {
      const auto& a = *static_cast<Fabric*>(descriptor);
      side.ndim = 1;
      side.fabric = &a;
      side.size = a.size;
      return true;
    }
    case kIndexedFabricArray: {
      const auto& a = *static_cast<indexedfabricarray_t<>*>(descriptor);
      side.ndim = 1;
      side.fabric = &a.fa;
      side.fabric_indices = a.indices;
      side.size = a.size;
      return true;
    }
    default:
      return false;
  }
}

bool report_size_mismatch() {
  std::fprintf(stderr, "Ruzu copy error: Incompatible array sizes\n");
  return false;
}

// Walks the buckets of a fabric array in element order.
class BucketCursor {
 public:
  BucketCursor(const Fabric& fa, int elem_size) : fa_(fa), elem_size_(elem_size) { settle(); }
  uint8_t* element() const {
    return static_cast<uint8_t*>(fa_.buckets[bucket_].data) + elem_size_ * within_;
  }
  uint64_t left_in_bucket() const {
    const fabricbucket_t& b = fa_.buckets[bucket_];
    return b.index_end - b.index_start - within_;
  }
  void advance(uint64_t count) {
    within_ += count;
    settle();
  }

 private:
  void settle() {
    while (bucket_ < fa_.nbuckets &&
           within_ >= fa_.buckets[bucket_].index_end - fa_.buckets[bucket_].index_start) {
      within_ = 0;
      ++bucket_;
    }
  }
  const Fabric& fa_;
  int elem_size_;
  uint64_t bucket_ = 0;
  uint64_t within_ = 0;
};

void fabric_to_fabric(const Fabric& dst, const Fabric& src, int elem_size) {
  BucketCursor to(dst, elem_size), from(src, elem_size);
  uint64_t copied = 0;
  while (copied < dst.size) {
    const uint64_t run = std::min(to.left_in_bucket(), from.left_in_bucket());
    std::memcpy(to.element(), from.element(), run * elem_size);
    to.advance(run);
    from.advance(run);
    copied += run;
  }
}

// Regular or indexed (data, first stride, first indices) into a fabric array, buckets in
// order; from_fabric exchanges the roles.
void linear_and_fabric(const Fabric& fa, uint8_t* data, int32_t stride, const int32_t* indices,
                       int elem_size, bool from_fabric) {
  uint64_t k = 0;
  for (uint64_t b = 0; b < fa.nbuckets; ++b) {
    const fabricbucket_t& bucket = fa.buckets[b];
    auto* bucket_data = static_cast<uint8_t*>(bucket.data);
    const uint64_t count = bucket.index_end - bucket.index_start;
    if (indices == nullptr && stride == elem_size) {
      uint8_t* linear = data + static_cast<int64_t>(k) * stride;
      std::memcpy(from_fabric ? linear : bucket_data, from_fabric ? bucket_data : linear,
                  count * elem_size);
      k += count;
      continue;
    }
    for (uint64_t j = 0; j < count; ++j, ++k) {
      uint8_t* linear = indices != nullptr ? data + static_cast<int64_t>(elem_size) * indices[k]
                                           : data + static_cast<int64_t>(k) * stride;
      uint8_t* element = bucket_data + j * elem_size;
      std::memcpy(from_fabric ? linear : element, from_fabric ? element : linear, elem_size);
    }
  }
}

void linear_to_indexed_fabric(const ArraySide& dst, const ArraySide& src, int elem_size) {
  uint8_t* source = src.data;
  for (uint64_t i = 0; i < dst.size; ++i) {
    uint8_t* element = fabric_element(*dst.fabric, dst.fabric_indices[i], elem_size);
    if (src.indices[0] != nullptr) {
      if (element != nullptr) {
        std::memcpy(element, src.data + static_cast<int64_t>(elem_size) * src.indices[0][i],
                    elem_size);
      }
      continue;
    }
    if (element == nullptr) continue;  // skipped without consuming a source element
    std::memcpy(element, source, elem_size);
    source += src.strides[0];
  }
}

void indexed_fabric_to_linear(const ArraySide& dst, const ArraySide& src, int elem_size) {
  uint8_t* target = dst.data;
  for (uint64_t i = 0; i < src.size; ++i) {
    const uint64_t index = static_cast<uint64_t>(src.fabric_indices[i]);
    if (index >= src.fabric->size) {
      std::fprintf(stderr,
                   "Ruzu copy error: Source index %llu is out of bounds for fabric array "
                   "of size %llu",
                   static_cast<unsigned long long>(index),
                   static_cast<unsigned long long>(src.fabric->size));
      continue;
    }
    const uint8_t* element = fabric_element(*src.fabric, index, elem_size);
    if (dst.indices[0] != nullptr) {
      std::memcpy(dst.data + static_cast<int64_t>(elem_size) * dst.indices[0][i], element,
                  elem_size);
    } else {
      std::memcpy(target, element, elem_size);
      target += dst.strides[0];
    }
  }
}

void copy_nd(uint8_t* dst, const ArraySide& d, const uint8_t* src, const ArraySide& s, int dim,
             int elem_size) {
  for (int32_t i = 0; i < s.shape[dim]; ++i) {
    const int64_t si = s.indices[dim] != nullptr ? s.indices[dim][i] : i;
    const int64_t di = d.indices[dim] != nullptr ? d.indices[dim][i] : i;
    const uint8_t* from = src + si * s.strides[dim];
    uint8_t* to = dst + di * d.strides[dim];
    if (dim == s.ndim - 1) {
      std::memcpy(to, from, elem_size);
    } else {
      copy_nd(to, d, from, s, dim + 1, elem_size);
    }
  }
}

bool copy_sides(const ArraySide& dst, const ArraySide& src, int elem_size) {
  if (dst.kind == kFabricArray) {
    if (src.kind == kFabricArray) {
      if (src.size != dst.size) return report_size_mismatch();
      fabric_to_fabric(*dst.fabric, *src.fabric, elem_size);
    } else if (src.kind == kIndexedFabricArray) {
      if (src.size != dst.size) return report_size_mismatch();
      BucketCursor to(*dst.fabric, elem_size);
      for (uint64_t i = 0; i < dst.size; ++i, to.advance(1)) {
        std::memcpy(to.element(), fabric_element(*src.fabric, src.fabric_indices[i], elem_size),
                    elem_size);
      }
    } else {
      if (static_cast<uint64_t>(src.shape[0]) != dst.size) return report_size_mismatch();
      linear_and_fabric(*dst.fabric, src.data, src.strides[0], src.indices[0], elem_size, false);
    }
    return true;
  }
  if (dst.kind == kIndexedFabricArray) {
    if (src.kind == kFabricArray) {
      if (src.size != dst.size) return report_size_mismatch();
      BucketCursor from(*src.fabric, elem_size);
      for (uint64_t i = 0; i < dst.size; ++i, from.advance(1)) {
        std::memcpy(fabric_element(*dst.fabric, dst.fabric_indices[i], elem_size), from.element(),
                    elem_size);
      }
    } else if (src.kind == kIndexedFabricArray) {
      if (src.size != dst.size) return report_size_mismatch();
      for (uint64_t i = 0; i < src.size; ++i) {
        std::memcpy(fabric_element(*dst.fabric, dst.fabric_indices[i], elem_size),
                    fabric_element(*src.fabric, src.fabric_indices[i], elem_size), elem_size);
      }
    } else {
      if (static_cast<uint64_t>(src.shape[0]) != dst.size) return report_size_mismatch();
      linear_to_indexed_fabric(dst, src, elem_size);
    }
    return true;
  }
  if (src.kind == kFabricArray) {
    if (src.size != static_cast<uint64_t>(dst.shape[0])) return report_size_mismatch();
    linear_and_fabric(*src.fabric, dst.data, dst.strides[0], dst.indices[0], elem_size, true);
    return true;
  }
  if (src.kind == kIndexedFabricArray) {
    if (src.size != static_cast<uint64_t>(dst.shape[0])) return report_size_mismatch();
    indexed_fabric_to_linear(dst, src, elem_size);
    return true;
  }
  for (int d = 0; d < src.ndim; ++d) {
    if (src.shape[d] != dst.shape[d]) {
      std::fprintf(stderr, "Ruzu copy error: Incompatible array shapes\n");
      return false;
    }
  }
  if (src.ndim > 0) copy_nd(dst.data, dst, src.data, src, 0, elem_size);
  return true;
}

void fill_nd(uint8_t* data, const int32_t* shape, const int32_t* strides, int32_t* const* indices,
             int ndim, int dim, const void* value, int value_size) {
  for (int32_t i = 0; i < shape[dim]; ++i) {
    const int64_t index = indices != nullptr && indices[dim] != nullptr ? indices[dim][i] : i;
    uint8_t* at = data + index * strides[dim];
    if (dim == ndim - 1) {
      std::memcpy(at, value, value_size);
    } else {
      fill_nd(at, shape, strides, indices, ndim, dim + 1, value, value_size);
    }
  }
}

uint64_t scan_extent(int32_t n, int32_t stride, uint64_t base, int32_t columns) {
  if (stride < 0 || columns < 1) return 0;
  return static_cast<uint64_t>(n - 1) * static_cast<uint64_t>(stride) + base;
}

// Records the scan while a CPU capture records; true when the call is done.
bool apic_capture_array_scan(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                             int32_t out_stride, int32_t columns, uint8_t type_code,
                             bool inclusive) {
  APICState* state = rz_apic_get_recording_state();
  if (state == nullptr) return false;
  if (n <= 0) return true;
  const uint64_t element_size = type_code == APIC_DTYPE_INT64 || type_code == APIC_DTYPE_UINT64 ||
                                        type_code == APIC_DTYPE_FLOAT64
                                    ? 8
                                    : 4;
  const uint64_t base = element_size * static_cast<uint64_t>(columns > 0 ? columns : 0);
  const uint64_t in_extent = scan_extent(n, in_stride, base, columns);
  const uint64_t out_extent = scan_extent(n, out_stride, base, columns);
  if (in_extent == 0 || out_extent == 0) return false;  // runs now, unrecorded
  const APICRegionRef out_ref =
      apic_resolve_host_ptr(state, reinterpret_cast<void*>(out), out_extent);
  const APICRegionRef in_ref = apic_resolve_host_ptr(state, reinterpret_cast<void*>(in), in_extent);
  apic_record_scan(state, out_ref, in_ref, static_cast<uint32_t>(n), in_stride, out_stride, columns,
                   type_code, inclusive ? 1 : 0);
  return true;
}

template <typename T>
void scan_or_record(uint64_t in, uint64_t out, int32_t n, int32_t in_stride, int32_t out_stride,
                    int32_t columns, bool inclusive, uint8_t type_code) {
  if (apic_capture_array_scan(in, out, n, in_stride, out_stride, columns, type_code, inclusive)) {
    return;
  }
  scan_host(reinterpret_cast<const T*>(in), reinterpret_cast<T*>(out), n, in_stride, out_stride,
            columns, inclusive);
}

}  // namespace
}  // namespace rz

extern "C" {

void rz_array_scan_int_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                            int32_t out_stride, int32_t columns, bool inclusive) {
  rz::scan_or_record<int32_t>(in, out, n, in_stride, out_stride, columns, inclusive,
                              APIC_DTYPE_INT32);
}

void rz_array_scan_int64_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                              int32_t out_stride, int32_t columns, bool inclusive) {
  rz::scan_or_record<int64_t>(in, out, n, in_stride, out_stride, columns, inclusive,
                              APIC_DTYPE_INT64);
}

void rz_array_scan_float_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                              int32_t out_stride, int32_t columns, bool inclusive) {
  rz::scan_or_record<float>(in, out, n, in_stride, out_stride, columns, inclusive,
                            APIC_DTYPE_FLOAT32);
}

void rz_array_scan_double_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                               int32_t out_stride, int32_t columns, bool inclusive) {
  rz::scan_or_record<double>(in, out, n, in_stride, out_stride, columns, inclusive,
                             APIC_DTYPE_FLOAT64);
}

bool rz_array_copy_host(void* dst, void* src, int32_t dst_type, int32_t src_type,
                        int32_t elem_size) {
  if (dst == nullptr || src == nullptr) return false;
  rz::ArraySide source, destination;
  if (!rz::take_apart(src, src_type, source)) {
    std::fprintf(stderr, "Ruzu copy error: Invalid source array type (%d)\n", src_type);
    return false;
  }
  if (!rz::take_apart(dst, dst_type, destination)) {
    std::fprintf(stderr, "Ruzu copy error: Invalid destination array type (%d)\n", dst_type);
    return false;
  }
  if (source.ndim != destination.ndim) {
    std::fprintf(stderr, "Ruzu copy error: Incompatible array dimensionalities (%d and %d)\n",
                 source.ndim, destination.ndim);
    return false;
  }
  return rz::copy_sides(destination, source, elem_size);
}

void rz_array_fill_host(void* array, int32_t array_type, const void* value, int32_t value_size) {
  if (array == nullptr || value == nullptr) return;
  switch (array_type) {
    case rz::kRegularArray: {
      auto& a = *static_cast<rz::array_t<>*>(array);
      if (a.ndim > 0) {
        rz::fill_nd(static_cast<uint8_t*>(a.data), a.shape, a.strides, nullptr, a.ndim, 0, value,
                    value_size);
      }
      return;
    }
    case rz::kIndexedArray: {
      auto& a = *static_cast<rz::indexedarray_t<>*>(array);
      if (a.arr.ndim > 0) {
        rz::fill_nd(static_cast<uint8_t*>(a.arr.data), a.shape, a.arr.strides, a.indices,
                    a.arr.ndim, 0, value, value_size);
      }
      return;
    }
    case rz::kFabricArray: {
      auto& a = *static_cast<rz::fabricarray_t<>*>(array);
      for (uint64_t b = 0; b < a.nbuckets; ++b) {
        const rz::fabricbucket_t& bucket = a.buckets[b];
        rz_memtile_host(bucket.data, value, value_size, bucket.index_end - bucket.index_start);
      }
      return;
    }
    case rz::kIndexedFabricArray: {
      auto& a = *static_cast<rz::indexedfabricarray_t<>*>(array);
      for (uint64_t i = 0; i < a.size; ++i) {
        const uint64_t index = static_cast<uint64_t>(a.indices[i]);
        if (index >= a.fa.size) continue;
        uint8_t* element = rz::fabric_element(a.fa, index, value_size);
        if (element != nullptr) std::memcpy(element, value, value_size);
      }
      return;
    }
    default:
      std::fprintf(stderr, "Ruzu fill error: Invalid array type id %d\n", array_type);
  }
}
}
