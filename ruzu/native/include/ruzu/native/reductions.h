// Host array reductions (the sum of a strided array of small vectors, the inner product of two)
// and run-length encoding of int32 arrays. While the calling thread records a CPU capture each
// call is recorded instead of run; the device twins do nothing in this CPU-only build.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

extern "C" {
RZ_EXPORT void rz_array_sum_float_host(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                                       int32_t type_length);
RZ_EXPORT void rz_array_sum_double_host(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                                        int32_t type_length);
RZ_EXPORT void rz_array_inner_float_host(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                                         int32_t byte_stride_a, int32_t byte_stride_b,
                                         int32_t type_length);
RZ_EXPORT void rz_array_inner_double_host(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                                          int32_t byte_stride_a, int32_t byte_stride_b,
                                          int32_t type_length);
RZ_EXPORT void rz_runlength_encode_int_host(uint64_t values, uint64_t run_values,
                                            uint64_t run_lengths, uint64_t run_count, int32_t n);

RZ_EXPORT void rz_array_sum_float_device(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                                         int32_t type_length);
RZ_EXPORT void rz_array_sum_double_device(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                                          int32_t type_length);
RZ_EXPORT void rz_array_inner_float_device(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                                           int32_t byte_stride_a, int32_t byte_stride_b,
                                           int32_t type_length);
RZ_EXPORT void rz_array_inner_double_device(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                                            int32_t byte_stride_a, int32_t byte_stride_b,
                                            int32_t type_length);
RZ_EXPORT void rz_runlength_encode_int_device(uint64_t values, uint64_t run_values,
                                              uint64_t run_lengths, uint64_t run_count, int32_t n);
}
