// Host prefix sums, the key-value radix sort for six key types and the segmented sort built on
// it. The CPU device runs these serially. Each thread owns one reusable histogram buffer, so a
// sort allocates nothing after its first call on a thread.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {

// out[i] = in[0] + ... + in[i] (inclusive) or + in[i - 1] (exclusive); in and out may alias.
template <typename T>
void scan_host(const T* in, T* out, int n, bool inclusive);

// `columns` interleaved sequences with byte strides (multiples of sizeof(T)); each column
// starts from zero.
template <typename T>
void scan_host(const T* in, T* out, int n, int in_byte_stride, int out_byte_stride, int columns,
               bool inclusive);

// Stable sort of keys[0, n) with their values (value_size 4 or 8 bytes), ordered by bits
// [begin_bit, end_bit) of the keys. keys and values hold 2 * n entries: the entries from
// scratch_offset on are scratch. The result is always in the first n entries.
template <typename K>
void radix_sort_pairs_host(K* keys, void* values, int n, int scratch_offset, int begin_bit,
                           int end_bit, int value_size);

// Short form: int32 values, scratch offset n.
template <typename K>
void radix_sort_pairs_host(K* keys, int32_t* values, int n, int begin_bit, int end_bit) {
  radix_sort_pairs_host(keys, values, n, n, begin_bit, end_bit, 4);
}

// Sorts every segment [starts[i], ends[i]) separately; false (with the error text set and
// nothing sorted) when any segment lies outside [0, n). K is float or int32.
template <typename K>
bool segmented_sort_pairs_host(K* keys, int32_t* values, int n, const int32_t* segment_starts,
                               const int32_t* segment_ends, int segment_count);

}  // namespace rz

extern "C" {
RZ_EXPORT void rz_radix_sort_pairs_int_host(uint64_t keys, uint64_t values, int32_t n,
                                            int32_t begin_bit, int32_t end_bit, int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_uint_host(uint64_t keys, uint64_t values, int32_t n,
                                             int32_t begin_bit, int32_t end_bit,
                                             int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_int64_host(uint64_t keys, uint64_t values, int32_t n,
                                              int32_t begin_bit, int32_t end_bit,
                                              int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_uint64_host(uint64_t keys, uint64_t values, int32_t n,
                                               int32_t begin_bit, int32_t end_bit,
                                               int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_float_host(uint64_t keys, uint64_t values, int32_t n,
                                              int32_t begin_bit, int32_t end_bit,
                                              int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_double_host(uint64_t keys, uint64_t values, int32_t n,
                                               int32_t begin_bit, int32_t end_bit,
                                               int32_t value_size);
RZ_EXPORT bool rz_segmented_sort_pairs_float_host(uint64_t keys, uint64_t values, int32_t n,
                                                  uint64_t segment_starts, uint64_t segment_ends,
                                                  int32_t segment_count);
RZ_EXPORT bool rz_segmented_sort_pairs_int_host(uint64_t keys, uint64_t values, int32_t n,
                                                uint64_t segment_starts, uint64_t segment_ends,
                                                int32_t segment_count);

RZ_EXPORT void rz_radix_sort_pairs_int_device(uint64_t keys, uint64_t values, int32_t n,
                                              int32_t begin_bit, int32_t end_bit,
                                              int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_uint_device(uint64_t keys, uint64_t values, int32_t n,
                                               int32_t begin_bit, int32_t end_bit,
                                               int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_int64_device(uint64_t keys, uint64_t values, int32_t n,
                                                int32_t begin_bit, int32_t end_bit,
                                                int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_uint64_device(uint64_t keys, uint64_t values, int32_t n,
                                                 int32_t begin_bit, int32_t end_bit,
                                                 int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_float_device(uint64_t keys, uint64_t values, int32_t n,
                                                int32_t begin_bit, int32_t end_bit,
                                                int32_t value_size);
RZ_EXPORT void rz_radix_sort_pairs_double_device(uint64_t keys, uint64_t values, int32_t n,
                                                 int32_t begin_bit, int32_t end_bit,
                                                 int32_t value_size);
RZ_EXPORT void rz_segmented_sort_pairs_float_device(uint64_t keys, uint64_t values, int32_t n,
                                                    uint64_t segment_starts, uint64_t segment_ends,
                                                    int32_t segment_count);
RZ_EXPORT void rz_segmented_sort_pairs_int_device(uint64_t keys, uint64_t values, int32_t n,
                                                  uint64_t segment_starts, uint64_t segment_ends,
                                                  int32_t segment_count);

// Classification of a float64 for compiled kernels: 1 or 0.
RZ_EXPORT int32_t _rz_isfinite(double x);
RZ_EXPORT int32_t _rz_isnan(double x);
RZ_EXPORT int32_t _rz_isinf(double x);
}
