// Block-sparse row (BSR) topology on the host: building a topology from (row, column) triplets,
// the topology of the transpose, and compressing a topology in place. The sparse module does
// the value arithmetic of building and transposing from the index arrays produced here.
// Building and transposing are recorded while a CPU capture records; compression never is.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

extern "C" {
// Outputs row offsets, columns and the summed-triplet offsets and indices (block k's triplets
// are summed_indices[summed_offsets[k - 1] ... summed_offsets[k]) ).
RZ_EXPORT void rz_bsr_matrix_from_triplets_host(int32_t block_size, int32_t scalar_size,
                                                int32_t row_count, int32_t col_count,
                                                int32_t triplet_capacity, uint64_t triplet_count,
                                                uint64_t tpl_rows, uint64_t tpl_columns,
                                                uint64_t tpl_values, uint64_t zero_value_mask,
                                                bool masked_topology, uint64_t summed_block_offsets,
                                                uint64_t summed_block_indices, uint64_t bsr_offsets,
                                                uint64_t bsr_row_counts, uint64_t bsr_columns);
// Outputs the transposed topology and, per transposed slot, the source block (-1: padding).
RZ_EXPORT void rz_bsr_transpose_host(int32_t row_count, int32_t col_count, int32_t nnz,
                                     uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                     uint64_t bsr_columns, uint64_t transposed_offsets,
                                     uint64_t transposed_row_counts, uint64_t transposed_columns,
                                     uint64_t src_block_indices, uint64_t status);
// scalar_type 0: float32, 1: float64.
RZ_EXPORT void rz_bsr_compress_inplace_host(int32_t row_count, int32_t col_count,
                                            int32_t block_size, int32_t scalar_size,
                                            int32_t scalar_type, int32_t nnz, int32_t prune,
                                            uint64_t zero_value_mask, bool compact,
                                            uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                            uint64_t bsr_columns, uint64_t bsr_values,
                                            bool compress_values);

RZ_EXPORT void rz_bsr_matrix_from_triplets_device(
    int32_t block_size, int32_t scalar_size, int32_t row_count, int32_t col_count,
    int32_t triplet_capacity, uint64_t triplet_count, uint64_t tpl_rows, uint64_t tpl_columns,
    uint64_t tpl_values, uint64_t zero_value_mask, bool masked_topology,
    uint64_t summed_block_offsets, uint64_t summed_block_indices, uint64_t bsr_offsets,
    uint64_t bsr_row_counts, uint64_t bsr_columns);
RZ_EXPORT void rz_bsr_transpose_device(int32_t row_count, int32_t col_count, int32_t nnz,
                                       uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                       uint64_t bsr_columns, uint64_t transposed_offsets,
                                       uint64_t transposed_row_counts, uint64_t transposed_columns,
                                       uint64_t src_block_indices, uint64_t status);
RZ_EXPORT void rz_bsr_compress_inplace_device(int32_t row_count, int32_t col_count,
                                              int32_t block_size, int32_t scalar_size,
                                              int32_t scalar_type, int32_t nnz, int32_t prune,
                                              uint64_t zero_value_mask, bool compact,
                                              uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                              uint64_t bsr_columns, uint64_t bsr_values,
                                              bool compress_values);
}
