// Array descriptors shared with the front end and the compiled kernels, and the host
// utilities over them: strided multi-column scans, copies between any two of the four array
// kinds, and fills. Scans are recorded while the calling thread records a CPU capture; fills
// of fabric arrays go through rz_memtile_host and are recorded the same way.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {

constexpr int kArrayMaxDims = 4;

// Array kind ids of the copy and fill functions.
enum ArrayKind : int32_t {
  kRegularArray = 0,
  kIndexedArray = 1,
  kFabricArray = 2,
  kIndexedFabricArray = 3,
};

// All element types share this layout; strides are in bytes and may be negative.
template <typename T = void>
struct array_t {
  T* data;
  T* grad;
  int32_t shape[kArrayMaxDims];
  int32_t strides[kArrayMaxDims];
  uint16_t ndim;
  uint16_t flags;
};

template <typename T = void>
struct indexedarray_t {
  array_t<T> arr;
  int32_t* indices[kArrayMaxDims];  // null: that dimension is not indexed
  int32_t shape[kArrayMaxDims];     // shape of the indexed view
};

struct fabricbucket_t {
  uint64_t index_start;
  uint64_t index_end;  // exclusive
  void* data;          // the bucket's elements, contiguous
  void* lengths;
};

// Buckets are sorted by index_start and together cover 0 ... size - 1.
template <typename T = void>
struct fabricarray_t {
  fabricbucket_t* buckets;
  uint64_t nbuckets;
  uint64_t size;
};

template <typename T = void>
struct indexedfabricarray_t {
  fabricarray_t<T> fa;
  int32_t* indices;
  uint64_t size;
};

static_assert(sizeof(array_t<>) == 56 && sizeof(indexedarray_t<>) == 104);
static_assert(sizeof(fabricbucket_t) == 32 && sizeof(indexedfabricarray_t<>) == 40);

}  // namespace rz

extern "C" {
RZ_EXPORT void rz_array_scan_int_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                                      int32_t out_stride, int32_t columns, bool inclusive);
RZ_EXPORT void rz_array_scan_int64_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                                        int32_t out_stride, int32_t columns, bool inclusive);
RZ_EXPORT void rz_array_scan_float_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                                        int32_t out_stride, int32_t columns, bool inclusive);
RZ_EXPORT void rz_array_scan_double_host(uint64_t in, uint64_t out, int32_t n, int32_t in_stride,
                                         int32_t out_stride, int32_t columns, bool inclusive);
// Copies between descriptors of the given kinds; false (with a "Ruzu copy error" line on
// standard error) when they do not fit together.
RZ_EXPORT bool rz_array_copy_host(void* dst, void* src, int32_t dst_type, int32_t src_type,
                                  int32_t elem_size);
RZ_EXPORT void rz_array_fill_host(void* array, int32_t array_type, const void* value,
                                  int32_t value_size);
}
