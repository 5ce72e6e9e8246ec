#include "ruzu/native/stream_validation.h"

#include <cmath>
#include <cstdio>

#include "ruzu/native/rzg_format.h"

namespace {

using rz::rzg::load;

bool fail(const char* what, uint32_t op) {
  std::fprintf(stderr, "Ruzu APIC error: %s at operation %u\n", what, op);
  return false;
}

bool add_fits(uint64_t a, uint64_t b) { return a + b >= a; }

bool mul_fits(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product);
}

// Walks the parameters of a launch with their relocations; `rec` is the record, `params` the
// first parameter record (forward, then adjoint).
bool validate_launch_params(const uint8_t* params, uint32_t total_params,
                            const uint8_t* relocations, uint32_t relocation_count,
                            uint32_t blob_length, uint32_t op) {
  uint64_t reloc_index = 0;
  for (uint32_t p = 0; p < total_params; ++p) {
    const auto param = load<APICLaunchParamRecord>(params + 16ull * p);
    if (param.value_offset > blob_length || blob_length - param.value_offset < param.value_size) {
      std::fprintf(stderr,
                   "Ruzu APIC error: value_data offset out of range at operation %u (param %u)\n",
                   op, p);
      return false;
    }
    for (uint32_t r = 0; r < param.relocation_count; ++r, ++reloc_index) {
      if (reloc_index >= relocation_count) {
        std::fprintf(stderr,
                     "Ruzu APIC error: reloc count exceeds table at operation %u (param %u)\n", op,
                     p);
        return false;
      }
      const auto reloc = load<APICLaunchPtrLocation>(relocations + 24 * reloc_index);
      if (reloc.kind < APIC_RELOC_DATA_PTR || reloc.kind > APIC_RELOC_NULL) {
        std::fprintf(stderr,
                     "Ruzu APIC error: unknown reloc kind %u at operation %u (param %u reloc %u)\n",
                     reloc.kind, op, p, r);
        return false;
      }
      if (uint64_t{reloc.slot_offset} + 8 > param.value_size) {
        std::fprintf(stderr,
                     "Ruzu APIC error: reloc target out of value blob at operation %u (param %u "
                     "reloc %u)\n",
                     op, p, r);
        return false;
      }
    }
  }
  if (reloc_index != relocation_count) {
    std::fprintf(stderr,
                 "Ruzu APIC error: reloc table size mismatch at operation %u (sum=%u, header=%u)\n",
                 op, static_cast<uint32_t>(reloc_index), relocation_count);
    return false;
  }
  return true;
}

bool validate_launch(const uint8_t* rec, uint32_t size, uint32_t op, uint32_t version) {
  if (size < rz::rzg::kLaunchFixedSize) return fail("kernel launch record overflow", op);
  const auto ndim = load<int32_t>(rec + 24);
  if (version <= 15) {
    for (int32_t d = 0; d < 4; ++d) {
      if (d > 0 && d >= ndim) break;
      if (load<int32_t>(rec + 8 + 4 * d) < 0) {
        std::fprintf(stderr,
                     "Ruzu APIC error: legacy kernel launch shape overflows signed 32-bit extent "
                     "at operation %u dimension %d\n",
                     op, d);
        return false;
      }
    }
  }
  const bool backward = rec[60] == 0;
  const uint64_t params_count = load<uint16_t>(rec + 68);
  const uint32_t relocation_count = load<uint32_t>(rec + 72);
  const uint32_t blob_length = load<uint32_t>(rec + 76);
  uint64_t position =
      rz::rzg::kLaunchFixedSize + load<uint16_t>(rec + 64) + load<uint16_t>(rec + 66);
  if (position > size) return fail("kernel launch strings overflow", op);
  const uint64_t params_at = position;
  position += 16 * params_count;
  if (position > size) return fail("kernel launch params overflow", op);
  if (backward) {
    position += 16 * params_count;
    if (position > size) return fail("kernel launch adj params overflow", op);
  }
  const uint64_t relocations_at = position;
  position += 24ull * relocation_count;
  if (position > size) return fail("kernel launch relocs overflow", op);
  position += blob_length;
  if (position > size) return fail("kernel launch value_data overflow", op);
  const auto total_params = static_cast<uint32_t>(params_count * (backward ? 2 : 1));
  return validate_launch_params(rec + params_at, total_params, rec + relocations_at,
                                relocation_count, blob_length, op);
}

bool validate_conditional(const uint8_t* rec, uint32_t size, uint32_t type, uint32_t op,
                          uint32_t depth, uint32_t version) {
  if (size < rz::rzg::kConditionalFixedSize) return fail("cond record overflow", op);
  const uint32_t a_length = load<uint32_t>(rec + 24);
  const uint32_t a_count = load<uint32_t>(rec + 28);
  const uint32_t b_length = load<uint32_t>(rec + 32);
  const uint32_t b_count = load<uint32_t>(rec + 36);
  if (uint64_t{rz::rzg::kConditionalFixedSize} + a_length + b_length > size) {
    return fail("cond branch sizes overflow", op);
  }
  if ((a_length == 0) != (a_count == 0) || (b_length == 0) != (b_count == 0)) {
    return fail("cond branch size/count mismatch", op);
  }
  const uint8_t* branch_a = rec + rz::rzg::kConditionalFixedSize;
  if (a_length != 0 &&
      !rz::apic_validate_operation_stream(branch_a, a_length, a_count, depth + 1, version)) {
    return fail("branch_a invalid", op);
  }
  if (type == APIC_OP_WHILE) {
    if (b_length != 0) return fail("APIC_OP_WHILE with non-empty branch_b", op);
    return true;
  }
  if (b_length != 0 && !rz::apic_validate_operation_stream(branch_a + a_length, b_length, b_count,
                                                           depth + 1, version)) {
    return fail("branch_b invalid", op);
  }
  return true;
}

bool validate_scan(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size < rz::rzg::kScanSize) return fail("scan record overflow", op);
  const uint8_t type_code = rec[48];
  if (type_code != APIC_DTYPE_INT32 && type_code != APIC_DTYPE_INT64 &&
      type_code != APIC_DTYPE_FLOAT32 && type_code != APIC_DTYPE_FLOAT64) {
    std::fprintf(stderr, "Ruzu APIC error: unknown scan dtype %u at operation %u\n", type_code, op);
    return false;
  }
  if (rec[49] > 1) return fail("scan inclusive flag out of range", op);
  if (load<uint32_t>(rec + 32) != 0 &&
      (load<int32_t>(rec + 36) < 0 || load<int32_t>(rec + 40) < 0 ||
       load<int32_t>(rec + 44) <= 0)) {
    return fail("invalid scan strides/type length", op);
  }
  return true;
}

bool validate_memtile(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size < rz::rzg::kMemtileFixedSize) return fail("memtile record overflow", op);
  const uint32_t element_size = load<uint32_t>(rec + 12);
  if (element_size == 0) return fail("MEMTILE source size is zero", op);
  if (uint64_t{rz::rzg::kMemtileFixedSize} + element_size > size) {
    return fail("memtile inline data overflow", op);
  }
  if (!mul_fits(element_size, load<uint64_t>(rec + 24))) return fail("memtile span overflow", op);
  return true;
}

bool validate_radix_sort(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size < rz::rzg::kRadixSortSize) return fail("radix-sort record overflow", op);
  const uint8_t key_type = rec[48];
  if (key_type < APIC_DTYPE_INT32 || key_type > APIC_DTYPE_FLOAT64) {
    std::fprintf(stderr, "Ruzu APIC error: unknown radix-sort dtype %u at operation %u\n", key_type,
                 op);
    return false;
  }
  constexpr int32_t kKeyBits[] = {0, 32, 32, 64, 64, 32, 64};
  const auto begin_bit = load<int32_t>(rec + 36);
  const auto end_bit = load<int32_t>(rec + 40);
  const auto value_size = load<int32_t>(rec + 44);
  if ((value_size != 4 && value_size != 8) || begin_bit < 0 || begin_bit > end_bit ||
      end_bit > kKeyBits[key_type]) {
    return fail("invalid radix-sort metadata", op);
  }
  return true;
}

bool validate_bsr_from_triplets(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size < rz::rzg::kBsrFromTripletsSize) return fail("bsr-from-triplets record overflow", op);
  const auto block_size = load<int32_t>(rec + 8);
  const auto scalar_size = load<int32_t>(rec + 12);
  const auto row_count = load<int32_t>(rec + 16);
  const auto capacity = load<int32_t>(rec + 24);
  if (block_size < 0 || scalar_size < 0 || row_count < 0 || capacity < 0 ||
      !mul_fits(uint64_t(scalar_size), uint64_t(capacity)) ||
      !mul_fits(uint64_t(scalar_size) * uint64_t(capacity), uint64_t(block_size))) {
    return fail("bsr-from-triplets span overflow", op);
  }
  return true;
}

// Whether offset + extent + (count - 1) * stride fits in 64 bits (count ≥ 1, stride ≥ 0).
bool strided_span_fits(uint64_t offset, uint64_t extent, int64_t count, int64_t stride) {
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + extent +
                                static_cast<unsigned __int128>(count - 1) * uint64_t(stride);
  return end <= UINT64_MAX;
}

bool validate_reduction(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size != rz::rzg::kReductionSize) return fail("reduction record size invalid", op);
  const auto x_region = load<int32_t>(rec + 8);
  const auto y_region = load<int32_t>(rec + 12);
  const auto out_region = load<int32_t>(rec + 16);
  const auto count = load<int32_t>(rec + 20);
  const auto x_offset = load<uint64_t>(rec + 24);
  const auto y_offset = load<uint64_t>(rec + 32);
  const auto out_offset = load<uint64_t>(rec + 40);
  const auto x_stride = load<int32_t>(rec + 48);
  const auto y_stride = load<int32_t>(rec + 52);
  const auto type_length = load<int32_t>(rec + 56);
  const uint8_t kind = rec[60];
  const uint8_t type_code = rec[61];
  const bool sum = kind == 1;
  const bool metadata_ok =
      (kind == 1 || kind == 2) &&
      (type_code == APIC_DTYPE_FLOAT32 || type_code == APIC_DTYPE_FLOAT64) && count > 0 &&
      type_length > 0 && x_stride >= 0 && x_region >= 0 && out_region >= 0 &&
      (sum ? (y_region == -1 && y_offset == 0 && y_stride == 0) : (y_region >= 0 && y_stride >= 0));
  if (!metadata_ok) return fail("invalid reduction metadata", op);
  const uint64_t s = type_code == APIC_DTYPE_FLOAT32 ? 4 : 8;
  if (x_offset % s != 0 || out_offset % s != 0 || uint64_t(x_stride) % s != 0 ||
      (!sum && (uint64_t(y_stride) % s != 0 || y_offset % s != 0))) {
    return fail("misaligned reduction metadata", op);
  }
  const uint64_t e = uint64_t(type_length) * s;
  if (!strided_span_fits(x_offset, e, count, x_stride) || !add_fits(out_offset, sum ? e : s) ||
      (!sum && !strided_span_fits(y_offset, e, count, y_stride))) {
    return fail("reduction span overflow", op);
  }
  return true;
}

// A strided operand of a hash-grid update: the offset of element 0 must leave room for the
// elements below it (negative stride) and the end must fit in 64 bits.
bool grid_span_ok(int32_t region, uint64_t offset, int32_t count, int32_t stride,
                  uint64_t element_size) {
  if (region <= 0) return false;
  const int64_t span = int64_t(count - 1) * stride;
  if (span < 0 && offset < uint64_t(-span)) return false;
  const uint64_t forward_span = span > 0 ? uint64_t(span) : 0;
  return add_fits(offset, forward_span) && add_fits(offset + forward_span, element_size);
}

bool validate_hash_grid(const uint8_t* rec, uint32_t size, uint32_t op) {
  if (size != rz::rzg::kHashGridSize) return fail("invalid HashGrid update record size", op);
  const auto grid = load<uint64_t>(rec + 8);
  const auto cell_width = load<double>(rec + 16);
  const auto points_region = load<int32_t>(rec + 24);
  const auto groups_region = load<int32_t>(rec + 28);
  const auto points_offset = load<uint64_t>(rec + 32);
  const auto groups_offset = load<uint64_t>(rec + 40);
  const auto count = load<int32_t>(rec + 48);
  const auto point_stride = load<int32_t>(rec + 52);
  const auto group_stride = load<int32_t>(rec + 56);
  const uint8_t point_type = rec[60];
  const uint8_t has_groups = rec[61];
  if (grid == 0 || !(cell_width > 0.0) || !std::isfinite(cell_width) || count < 0 ||
      has_groups > 1 || point_type > 2) {
    return fail("invalid HashGrid update metadata", op);
  }
  if ((points_region != -1 && points_region <= 0) || (groups_region != -1 && groups_region <= 0)) {
    return fail("invalid HashGrid update region id", op);
  }
  constexpr uint64_t kPointSize[] = {6, 12, 24};
  if (count > 0
          ? !grid_span_ok(points_region, points_offset, count, point_stride, kPointSize[point_type])
          : (points_region == -1 && points_offset != 0)) {
    return fail("invalid HashGrid update points span", op);
  }
  if (has_groups) {
    if (count > 0 ? !grid_span_ok(groups_region, groups_offset, count, group_stride, 4)
                  : (groups_region == -1 && groups_offset != 0)) {
      return fail("invalid HashGrid update groups span", op);
    }
  } else if (groups_region != -1 || groups_offset != 0 || group_stride != 0) {
    return fail("invalid HashGrid update groups sentinel", op);
  }
  return true;
}

bool at_least(uint32_t size, uint32_t minimum, const char* what, uint32_t op) {
  return size >= minimum || fail(what, op);
}

bool validate_record(const uint8_t* rec, uint32_t type, uint32_t size, uint32_t op, uint32_t depth,
                     uint32_t version) {
  switch (type) {
    case APIC_OP_KERNEL_LAUNCH:
      return validate_launch(rec, size, op, version);
    case APIC_OP_MEMCPY_H2D:
      if (size < rz::rzg::kH2DFixedSize) return fail("H2D memcpy record overflow", op);
      if (load<uint64_t>(rec + 24) > size - rz::rzg::kH2DFixedSize) {
        return fail("H2D memcpy inline data overflow", op);
      }
      return true;
    case APIC_OP_MEMCPY_D2D:
      return at_least(size, rz::rzg::kMemcpySize, "D2D memcpy record overflow", op);
    case APIC_OP_MEMSET:
      return at_least(size, rz::rzg::kMemsetSize, "memset record overflow", op);
    case APIC_OP_ALLOC:
      return at_least(size, rz::rzg::kAllocSize, "alloc record overflow", op);
    case APIC_OP_IF:
    case APIC_OP_WHILE:
      return validate_conditional(rec, size, type, op, depth, version);
    case APIC_OP_SCAN:
      return validate_scan(rec, size, op);
    case APIC_OP_MEMTILE:
      return validate_memtile(rec, size, op);
    case APIC_OP_SEGMENTED_SORT:
      if (size < rz::rzg::kSegmentedSortSize) return fail("segmented-sort record overflow", op);
      if (rec[64] != APIC_DTYPE_INT32 && rec[64] != APIC_DTYPE_FLOAT32) {
        std::fprintf(stderr, "Ruzu APIC error: unknown segmented-sort dtype %u at operation %u\n",
                     rec[64], op);
        return false;
      }
      return true;
    case APIC_OP_RADIX_SORT:
      return validate_radix_sort(rec, size, op);
    case APIC_OP_RUNLENGTH_ENCODE:
      return at_least(size, rz::rzg::kRunlengthSize, "runlength-encode record overflow", op);
    case APIC_OP_BSR_FROM_TRIPLETS:
      return validate_bsr_from_triplets(rec, size, op);
    case APIC_OP_BSR_TRANSPOSE:
      if (size < rz::rzg::kBsrTransposeFixedSize) return fail("bsr-transpose record overflow", op);
      if (load<int32_t>(rec + 8) < 0 || load<int32_t>(rec + 12) < 0 ||
          load<int32_t>(rec + 16) < 0) {
        return fail("bsr-transpose span overflow", op);
      }
      return true;
    case APIC_OP_REDUCTION:
      return validate_reduction(rec, size, op);
    case APIC_OP_BVH_REFIT:
    case APIC_OP_BVH_REBUILD:
      return at_least(size, rz::rzg::kBvhSize, "BVH record overflow", op);
    case APIC_OP_HASH_GRID_UPDATE:
      return validate_hash_grid(rec, size, op);
    default:
      std::fprintf(stderr, "Ruzu APIC error: unknown op type %u at operation %u\n", type, op);
      return false;
  }
}

}  // namespace

namespace rz {

bool apic_validate_operation_stream(const uint8_t* stream, size_t length, uint32_t count,
                                    uint32_t depth, uint32_t version) {
  if (depth > rzg::kMaxNesting) {
    std::fprintf(stderr, "Ruzu APIC error: conditional nesting exceeds %u levels\n",
                 rzg::kMaxNesting);
    return false;
  }
  if (count == 0) return true;
  if (stream == nullptr) {
    std::fprintf(stderr, "Ruzu APIC error: null operation stream with %u operations declared\n",
                 count);
    return false;
  }
  size_t position = 0;
  for (uint32_t op = 0; op < count; ++op) {
    if (length - position < rzg::kOpHeaderSize) {
      std::fprintf(stderr, "Ruzu APIC error: truncated op header at operation %u\n", op);
      return false;
    }
    const uint8_t* rec = stream + position;
    const auto type = load<uint32_t>(rec);
    const auto size = load<uint32_t>(rec + 4);
    if (size < rzg::kOpHeaderSize || size > length - position) {
      std::fprintf(stderr, "Ruzu APIC error: invalid op size %u at operation %u\n", size, op);
      return false;
    }
    if (!validate_record(rec, type, size, op, depth, version)) return false;
    position += size;
  }
  if (position < length) {
    std::fprintf(stderr, "Ruzu APIC warning: %td trailing bytes in operation stream\n",
                 static_cast<ptrdiff_t>(length - position));
  }
  return true;
}

}  // namespace rz
