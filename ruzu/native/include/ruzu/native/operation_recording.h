// Appending operation records to a capture's stream, and the branches of recorded if/while.
//
// Callers turn every address into a region reference first (apic_resolve_host_ptr); a missing
// optional operand is APICRegionRef{} (-1, 0). Every function does nothing for a null state.
#pragma once

#include <cstdint>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/export.h"
#include "ruzu/native/rzg_format.h"

struct APICBranchStart;
struct APICBranchBody;

namespace rz {

struct APICKernelLaunchRecord {
  const char* kernel_key = nullptr;
  const char* module_hash = nullptr;
  int32_t forward = 1;
  const uint32_t* extents = nullptr;  // up to four
  int32_t ndim = 1;
  uint64_t thread_count = 0;
  int32_t config_words[4] = {};
  int32_t config_byte = 1;
  const APICLaunchParamRecord* params = nullptr;
  int32_t params_count = 0;
  const APICLaunchParamRecord* adjoint_params = nullptr;
  const APICLaunchPtrLocation* relocations = nullptr;
  uint32_t relocation_count = 0;
  const void* value_data = nullptr;
  uint32_t value_size = 0;
};

void apic_record_kernel_launch(APICState* state, const APICKernelLaunchRecord& launch);
void apic_record_memcpy_d2d(APICState* state, APICRegionRef dst, APICRegionRef src, uint64_t bytes);
void apic_record_memset(APICState* state, APICRegionRef dst, uint64_t bytes, int32_t value);
void apic_record_alloc(APICState* state, int32_t region, uint64_t bytes);
void apic_record_scan(APICState* state, APICRegionRef out, APICRegionRef in, uint32_t n,
                      int32_t in_stride, int32_t out_stride, int32_t columns, uint8_t type_code,
                      uint8_t inclusive);
void apic_record_memtile(APICState* state, APICRegionRef dst, uint32_t element_size,
                         const void* value, uint64_t count);
void apic_record_segmented_sort(APICState* state, APICRegionRef keys, APICRegionRef values,
                                APICRegionRef segment_starts, APICRegionRef segment_ends,
                                uint32_t count, uint32_t segment_count, uint8_t key_type);
void apic_record_radix_sort(APICState* state, APICRegionRef keys, APICRegionRef values, uint32_t n,
                            int32_t begin_bit, int32_t end_bit, int32_t value_size,
                            uint8_t key_type);
void apic_record_runlength_encode(APICState* state, APICRegionRef values, APICRegionRef run_values,
                                  APICRegionRef run_lengths, APICRegionRef run_count, uint32_t n);
// operands: triplet count, rows, columns, values, summed offsets, summed indices, row offsets,
// row counts, columns, reserved.
void apic_record_bsr_from_triplets(APICState* state, int32_t block_size, int32_t scalar_size,
                                   int32_t row_count, int32_t column_count,
                                   int32_t triplet_capacity, uint64_t zero_mask, uint8_t masked,
                                   const APICRegionRef (&operands)[10]);
// operands: row offsets, row counts, columns, transposed offsets, transposed row counts,
// transposed columns, block index map, block count output.
void apic_record_bsr_transpose(APICState* state, int32_t row_count, int32_t column_count,
                               int32_t block_count, const APICRegionRef (&operands)[8],
                               const int32_t* values, int32_t value_count);
void apic_record_reduction(APICState* state, APICRegionRef x, APICRegionRef y, APICRegionRef out,
                           uint32_t count, int32_t x_stride, int32_t y_stride, int32_t type_length,
                           uint8_t kind, uint8_t type_code);
void apic_record_bvh_refit(APICState* state, uint64_t bvh_id);
void apic_record_bvh_rebuild(APICState* state, uint64_t bvh_id, int32_t constructor);
void apic_record_hash_grid_update(APICState* state, uint64_t grid_id, uint8_t point_type,
                                  double cell_width, const void* points, int32_t point_count,
                                  int32_t point_stride, const void* groups, int32_t group_stride,
                                  uint8_t has_groups);

}  // namespace rz

extern "C" {
RZ_EXPORT APICBranchStart* rz_apic_begin_branch(APICState* state);
RZ_EXPORT APICBranchBody* rz_apic_end_branch(APICState* state, APICBranchStart* start);
RZ_EXPORT void rz_apic_free_branch_body(APICBranchBody* body);
// op_type 7 (if: A when the int32 condition is non-zero, else B) or 8 (while: A while non-zero).
RZ_EXPORT void rz_apic_record_conditional(APICState* state, int32_t op_type,
                                          int32_t condition_region, uint64_t condition_offset,
                                          APICBranchBody* branch_a, APICBranchBody* branch_b);
}
