#include "ruzu/native/operation_recording.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apic_state.h"

using rz::APICRegionRef;
using rz::rzg::store;

struct APICBranchStart {
  APICState* state;
  size_t ops_length;
  uint32_t op_count;
};

struct APICBranchBody {
  std::vector<uint8_t> bytes;
  uint32_t op_count = 0;
};

namespace {

// A zeroed record of `size` bytes with its header filled; appended by commit().
class Record {
 public:
  Record(uint32_t type, uint32_t size) : bytes_(size, 0) {
    store<uint32_t>(bytes_.data(), type);
    store<uint32_t>(bytes_.data() + 4, size);
  }
  template <typename T>
  Record& at(size_t offset, T value) {
    store<T>(bytes_.data() + offset, value);
    return *this;
  }
  Record& ref(size_t region_at, size_t offset_at, APICRegionRef ref) {
    at<int32_t>(region_at, ref.region);
    return at<uint64_t>(offset_at, ref.offset);
  }
  uint8_t* data() { return bytes_.data(); }
  void commit(APICState* state) {
    state->ops.insert(state->ops.end(), bytes_.begin(), bytes_.end());
    ++state->op_count;
  }

 private:
  std::vector<uint8_t> bytes_;
};

uint16_t text_length(const char* text) {
  return text != nullptr ? static_cast<uint16_t>(std::strlen(text)) : 0;
}

// The byte range of n strided elements as (first byte, length), or false when it would fall
// below address 0 or overflow.
bool strided_range(const void* first, int32_t n, int32_t stride, uint64_t element_size,
                   uint64_t& start, uint64_t& length) {
  const auto address = reinterpret_cast<uint64_t>(first);
  const int64_t span = int64_t(n - 1) * stride;
  const uint64_t magnitude = span < 0 ? uint64_t(-span) : uint64_t(span);
  if (span < 0 && magnitude > address) return false;
  start = span < 0 ? address - magnitude : address;
  length = magnitude + element_size;
  return start + length >= start;
}

// Resolves strided elements without snapshot; the recorded offset is that of element 0.
APICRegionRef resolve_strided_live(APICState* state, const void* first, int32_t n, int32_t stride,
                                   uint64_t element_size) {
  uint64_t start = 0;
  uint64_t length = 0;
  if (first == nullptr || n <= 0 || !strided_range(first, n, stride, element_size, start, length)) {
    return {};
  }
  APICRegionRef ref =
      rz::apic_resolve_live_ptr(state, reinterpret_cast<const void*>(start), length);
  ref.offset += reinterpret_cast<uint64_t>(first) - start;
  return ref;
}

}  // namespace

namespace rz {

void apic_record_kernel_launch(APICState* state, const APICKernelLaunchRecord& launch) {
  if (state == nullptr) return;
  const uint16_t key_length = text_length(launch.kernel_key);
  const uint16_t hash_length = text_length(launch.module_hash);
  const auto params_count = static_cast<uint16_t>(launch.params_count);
  const uint32_t params_bytes = 16u * params_count;
  const bool backward = launch.forward == 0;
  const uint32_t adjoint_bytes = launch.adjoint_params != nullptr && backward ? params_bytes : 0;
  const uint32_t reloc_bytes = launch.relocations != nullptr ? 24 * launch.relocation_count : 0;
  const uint32_t blob_bytes = launch.value_data != nullptr ? launch.value_size : 0;
  const uint32_t size = rzg::kLaunchFixedSize + key_length + hash_length + params_bytes +
                        adjoint_bytes + reloc_bytes + blob_bytes;
  Record rec(APIC_OP_KERNEL_LAUNCH, size);
  if (launch.ndim >= 1 && launch.extents != nullptr) {
    const int32_t n = launch.ndim < 4 ? launch.ndim : 4;
    for (int32_t d = 0; d < n; ++d) rec.at<uint32_t>(8 + 4 * d, launch.extents[d]);
  }
  rec.at<int32_t>(24, launch.ndim)
      .at<uint64_t>(28, launch.thread_count)
      .at<uint64_t>(36, launch.thread_count);
  for (int w = 0; w < 4; ++w) rec.at<int32_t>(44 + 4 * w, launch.config_words[w]);
  rec.at<uint8_t>(60, backward ? 0 : 1)
      .at<uint8_t>(61, static_cast<uint8_t>(launch.config_byte > 1 ? launch.config_byte : 1))
      .at<uint16_t>(64, key_length)
      .at<uint16_t>(66, hash_length)
      .at<uint16_t>(68, params_count)
      .at<uint32_t>(72, launch.relocation_count)
      .at<uint32_t>(76, blob_bytes);
  uint8_t* out = rec.data() + rzg::kLaunchFixedSize;
  const auto append = [&out](const void* data, size_t length) {
    if (length == 0) return;
    std::memcpy(out, data, length);
    out += length;
  };
  append(launch.kernel_key, key_length);
  append(launch.module_hash, hash_length);
  append(launch.params, params_bytes);
  append(launch.adjoint_params, adjoint_bytes);
  append(launch.relocations, reloc_bytes);
  append(launch.value_data, blob_bytes);
  rec.commit(state);
}

void apic_record_memcpy_d2d(APICState* state, APICRegionRef dst, APICRegionRef src,
                            uint64_t bytes) {
  if (state == nullptr) return;
  Record rec(APIC_OP_MEMCPY_D2D, rzg::kMemcpySize);
  rec.at<int32_t>(8, dst.region)
      .at<int32_t>(12, src.region)
      .at<uint64_t>(16, dst.offset)
      .at<uint64_t>(24, src.offset)
      .at<uint64_t>(32, bytes)
      .commit(state);
}

void apic_record_memset(APICState* state, APICRegionRef dst, uint64_t bytes, int32_t value) {
  if (state == nullptr) return;
  Record rec(APIC_OP_MEMSET, rzg::kMemsetSize);
  rec.at<int32_t>(8, dst.region)
      .at<int32_t>(12, value)
      .at<uint64_t>(16, dst.offset)
      .at<uint64_t>(24, bytes)
      .commit(state);
}

void apic_record_alloc(APICState* state, int32_t region, uint64_t bytes) {
  if (state == nullptr) return;
  Record rec(APIC_OP_ALLOC, rzg::kAllocSize);
  rec.at<int32_t>(8, region).at<uint64_t>(16, bytes).commit(state);
}

void apic_record_scan(APICState* state, APICRegionRef out, APICRegionRef in, uint32_t n,
                      int32_t in_stride, int32_t out_stride, int32_t columns, uint8_t type_code,
                      uint8_t inclusive) {
  if (state == nullptr) return;
  Record rec(APIC_OP_SCAN, rzg::kScanSize);
  rec.at<int32_t>(8, out.region)
      .at<int32_t>(12, in.region)
      .at<uint64_t>(16, out.offset)
      .at<uint64_t>(24, in.offset)
      .at<uint32_t>(32, n)
      .at<int32_t>(36, in_stride)
      .at<int32_t>(40, out_stride)
      .at<int32_t>(44, columns)
      .at<uint8_t>(48, type_code)
      .at<uint8_t>(49, inclusive)
      .commit(state);
}

void apic_record_memtile(APICState* state, APICRegionRef dst, uint32_t element_size,
                         const void* value, uint64_t count) {
  if (state == nullptr) return;
  Record rec(APIC_OP_MEMTILE, rzg::kMemtileFixedSize + element_size);
  rec.at<int32_t>(8, dst.region)
      .at<uint32_t>(12, element_size)
      .at<uint64_t>(16, dst.offset)
      .at<uint64_t>(24, count);
  if (value != nullptr && element_size != 0) {
    std::memcpy(rec.data() + rzg::kMemtileFixedSize, value, element_size);
  }
  rec.commit(state);
}

void apic_record_segmented_sort(APICState* state, APICRegionRef keys, APICRegionRef values,
                                APICRegionRef segment_starts, APICRegionRef segment_ends,
                                uint32_t count, uint32_t segment_count, uint8_t key_type) {
  if (state == nullptr) return;
  Record rec(APIC_OP_SEGMENTED_SORT, rzg::kSegmentedSortSize);
  rec.at<int32_t>(8, keys.region)
      .at<int32_t>(12, values.region)
      .at<int32_t>(16, segment_starts.region)
      .at<int32_t>(20, segment_ends.region)
      .at<uint64_t>(24, keys.offset)
      .at<uint64_t>(32, values.offset)
      .at<uint64_t>(40, segment_starts.offset)
      .at<uint64_t>(48, segment_ends.offset)
      .at<uint32_t>(56, count)
      .at<uint32_t>(60, segment_count)
      .at<uint8_t>(64, key_type)
      .commit(state);
}

void apic_record_radix_sort(APICState* state, APICRegionRef keys, APICRegionRef values, uint32_t n,
                            int32_t begin_bit, int32_t end_bit, int32_t value_size,
                            uint8_t key_type) {
  if (state == nullptr) return;
  Record rec(APIC_OP_RADIX_SORT, rzg::kRadixSortSize);
  rec.ref(8, 16, keys)
      .ref(12, 24, values)
      .at<uint32_t>(32, n)
      .at<int32_t>(36, begin_bit)
      .at<int32_t>(40, end_bit)
      .at<int32_t>(44, value_size)
      .at<uint8_t>(48, key_type)
      .commit(state);
}

void apic_record_runlength_encode(APICState* state, APICRegionRef values, APICRegionRef run_values,
                                  APICRegionRef run_lengths, APICRegionRef run_count, uint32_t n) {
  if (state == nullptr) return;
  Record rec(APIC_OP_RUNLENGTH_ENCODE, rzg::kRunlengthSize);
  rec.ref(8, 24, values)
      .ref(12, 32, run_values)
      .ref(16, 40, run_lengths)
      .ref(20, 48, run_count)
      .at<uint32_t>(56, n)
      .commit(state);
}

void apic_record_bsr_from_triplets(APICState* state, int32_t block_size, int32_t scalar_size,
                                   int32_t row_count, int32_t column_count,
                                   int32_t triplet_capacity, uint64_t zero_mask, uint8_t masked,
                                   const APICRegionRef (&operands)[10]) {
  if (state == nullptr) return;
  Record rec(APIC_OP_BSR_FROM_TRIPLETS, rzg::kBsrFromTripletsSize);
  rec.at<int32_t>(8, block_size)
      .at<int32_t>(12, scalar_size)
      .at<int32_t>(16, row_count)
      .at<int32_t>(20, column_count)
      .at<int32_t>(24, triplet_capacity)
      .at<uint8_t>(28, masked)
      .at<uint64_t>(32, zero_mask);
  for (int i = 0; i < 9; ++i) rec.ref(40 + 4 * i, 80 + 8 * i, operands[i]);
  rec.ref(76, 152, APICRegionRef{});  // reserved pair
  rec.commit(state);
}

void apic_record_bsr_transpose(APICState* state, int32_t row_count, int32_t column_count,
                               int32_t block_count, const APICRegionRef (&operands)[8],
                               const int32_t* values, int32_t value_count) {
  if (state == nullptr) return;
  const bool inline_values = values != nullptr && value_count > 0;
  const uint32_t extra = inline_values ? 4u * uint32_t(value_count) : 0;
  Record rec(APIC_OP_BSR_TRANSPOSE, rzg::kBsrTransposeFixedSize + extra);
  rec.at<int32_t>(8, row_count).at<int32_t>(12, column_count).at<int32_t>(16, block_count);
  for (int i = 0; i < 8; ++i) rec.ref(20 + 4 * i, 52 + 8 * i, operands[i]);
  if (inline_values) std::memcpy(rec.data() + rzg::kBsrTransposeFixedSize, values, extra);
  rec.commit(state);
}

void apic_record_reduction(APICState* state, APICRegionRef x, APICRegionRef y, APICRegionRef out,
                           uint32_t count, int32_t x_stride, int32_t y_stride, int32_t type_length,
                           uint8_t kind, uint8_t type_code) {
  if (state == nullptr) return;
  Record rec(APIC_OP_REDUCTION, rzg::kReductionSize);
  rec.at<int32_t>(8, x.region)
      .at<int32_t>(12, y.region)
      .at<int32_t>(16, out.region)
      .at<uint32_t>(20, count)
      .at<uint64_t>(24, x.offset)
      .at<uint64_t>(32, y.offset)
      .at<uint64_t>(40, out.offset)
      .at<int32_t>(48, x_stride)
      .at<int32_t>(52, y_stride)
      .at<int32_t>(56, type_length)
      .at<uint8_t>(60, kind)
      .at<uint8_t>(61, type_code)
      .commit(state);
}

void apic_record_bvh_refit(APICState* state, uint64_t bvh_id) {
  if (state == nullptr) return;
  Record rec(APIC_OP_BVH_REFIT, rzg::kBvhSize);
  rec.at<uint64_t>(8, bvh_id).at<int32_t>(16, -1).commit(state);
}

void apic_record_bvh_rebuild(APICState* state, uint64_t bvh_id, int32_t constructor) {
  if (state == nullptr) return;
  Record rec(APIC_OP_BVH_REBUILD, rzg::kBvhSize);
  rec.at<uint64_t>(8, bvh_id).at<int32_t>(16, constructor).commit(state);
}

void apic_record_hash_grid_update(APICState* state, uint64_t grid_id, uint8_t point_type,
                                  double cell_width, const void* points, int32_t point_count,
                                  int32_t point_stride, const void* groups, int32_t group_stride,
                                  uint8_t has_groups) {
  if (state == nullptr) return;
  constexpr uint64_t kPointSize[] = {6, 12, 24};
  const APICRegionRef points_ref =
      point_type < 3
          ? resolve_strided_live(state, points, point_count, point_stride, kPointSize[point_type])
          : APICRegionRef{};
  const bool with_groups = has_groups != 0 && groups != nullptr && point_count > 0;
  const APICRegionRef groups_ref =
      with_groups ? resolve_strided_live(state, groups, point_count, group_stride, 4)
                  : APICRegionRef{};
  Record rec(APIC_OP_HASH_GRID_UPDATE, rzg::kHashGridSize);
  rec.at<uint64_t>(8, grid_id)
      .at<double>(16, cell_width)
      .ref(24, 32, points_ref)
      .ref(28, 40, groups_ref)
      .at<int32_t>(48, point_count)
      .at<int32_t>(52, point_stride)
      .at<int32_t>(56, with_groups ? group_stride : 0)
      .at<uint8_t>(60, point_type)
      .at<uint8_t>(61, has_groups)
      .commit(state);
}

}  // namespace rz

extern "C" {

APICBranchStart* rz_apic_begin_branch(APICState* state) {
  if (state == nullptr) return nullptr;
  return new APICBranchStart{state, state->ops.size(), state->op_count};
}

APICBranchBody* rz_apic_end_branch(APICState* state, APICBranchStart* start) {
  if (state == nullptr || start == nullptr) return nullptr;
  if (start->state != state || state->op_count < start->op_count ||
      state->ops.size() < start->ops_length) {
    std::fprintf(stderr, "Ruzu APIC error: branch start/state mismatch\n");
    delete start;
    return nullptr;
  }
  auto* body = new APICBranchBody;
  body->bytes.assign(state->ops.begin() + static_cast<ptrdiff_t>(start->ops_length),
                     state->ops.end());
  body->op_count = state->op_count - start->op_count;
  state->ops.resize(start->ops_length);
  state->op_count = start->op_count;
  delete start;
  return body;
}

void rz_apic_free_branch_body(APICBranchBody* body) { delete body; }

void rz_apic_record_conditional(APICState* state, int32_t op_type, int32_t condition_region,
                                uint64_t condition_offset, APICBranchBody* branch_a,
                                APICBranchBody* branch_b) {
  if (state != nullptr) {
    const auto a_length = branch_a != nullptr ? uint32_t(branch_a->bytes.size()) : 0u;
    const auto b_length = branch_b != nullptr ? uint32_t(branch_b->bytes.size()) : 0u;
    Record rec(static_cast<uint32_t>(op_type),
               rz::rzg::kConditionalFixedSize + a_length + b_length);
    rec.at<int32_t>(8, condition_region)
        .at<uint64_t>(16, condition_offset)
        .at<uint32_t>(24, a_length)
        .at<uint32_t>(28, branch_a != nullptr ? branch_a->op_count : 0)
        .at<uint32_t>(32, b_length)
        .at<uint32_t>(36, branch_b != nullptr ? branch_b->op_count : 0);
    uint8_t* out = rec.data() + rz::rzg::kConditionalFixedSize;
    if (a_length != 0) std::memcpy(out, branch_a->bytes.data(), a_length);
    if (b_length != 0) std::memcpy(out + a_length, branch_b->bytes.data(), b_length);
    rec.commit(state);
  }
  delete branch_a;
  delete branch_b;
}
}
