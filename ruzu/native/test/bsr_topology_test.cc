#include "ruzu/native/bsr_topology.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ruzu/native/capture_state.h"

namespace {

template <typename T>
uint64_t address(std::vector<T>& v) {
  return reinterpret_cast<uint64_t>(v.data());
}

struct Triplets {
  std::vector<int32_t> rows, cols;
  std::vector<float> values;  // one scalar per block
  std::vector<int32_t> summed_offsets, summed_indices, offsets, columns;
  Triplets(std::vector<int32_t> r, std::vector<int32_t> c, std::vector<float> v = {})
      : rows(std::move(r)), cols(std::move(c)), values(std::move(v)) {}
  void build(int R, int C, uint64_t mask = 0, bool masked = false) {
    const int n = static_cast<int>(rows.size());
    summed_offsets.assign(n, -7);
    summed_indices.assign(n, -7);
    if (!masked) {
      offsets.assign(R + 1, -7);
      columns.assign(n, -7);
    }
    rz_bsr_matrix_from_triplets_host(1, 4, R, C, n, 0, address(rows), address(cols),
                                     values.empty() ? 0 : address(values), mask, masked,
                                     address(summed_offsets), address(summed_indices),
                                     address(offsets), 0, address(columns));
  }
};

TEST(BsrFromTripletsTest, DuplicatesMergeIntoOneBlock) {
  Triplets t{{0, 0, 1}, {1, 1, 0}};
  t.build(2, 2);
  EXPECT_EQ(t.offsets, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<int32_t>{t.columns[0], t.columns[1]}), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ((std::vector<int32_t>{t.summed_offsets[0], t.summed_offsets[1]}),
            (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(t.summed_indices[2], 2);
}

TEST(BsrFromTripletsTest, InvalidAndZeroTripletsAreDropped) {
  Triplets out_of_range{{0, 2, 1}, {0, 0, -1}};
  out_of_range.build(2, 2);
  EXPECT_EQ(out_of_range.offsets, (std::vector<int32_t>{0, 1, 1}));

  // With a mask of all ones, an all-zero block goes and -0.0 (0x80000000) stays.
  Triplets zeros{{0, 1}, {0, 1}, {0.0f, -0.0f}};
  zeros.build(2, 2, ~0ull);
  EXPECT_EQ(zeros.offsets, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(zeros.columns[0], 1);

  // A masked build keeps only blocks the existing topology has: (1, 1) is missing.
  Triplets masked{{0, 1}, {0, 1}};
  masked.offsets = {0, 1, 2};
  masked.columns = {0, 0};
  masked.build(2, 2, 0, true);
  EXPECT_EQ(masked.offsets, (std::vector<int32_t>{0, 1, 1}));
}

TEST(BsrTransposeTest, CompactLayout) {
  std::vector<int32_t> offsets = {0, 2, 3}, columns = {0, 2, 1};
  std::vector<int32_t> t_offsets(4), t_columns(4, 9), blocks(4, 9);
  rz_bsr_transpose_host(2, 3, 4, address(offsets), 0, address(columns), address(t_offsets), 0,
                        address(t_columns), address(blocks), 0);
  EXPECT_EQ(t_offsets, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(t_columns, (std::vector<int32_t>{0, 1, 0, -1}));
  EXPECT_EQ((std::vector<int32_t>{blocks[0], blocks[1], blocks[2]}),
            (std::vector<int32_t>{0, 2, 1}));
}

TEST(BsrTransposeTest, PaddedRowThatOverflowsIsEmptiedAndReported) {
  // Source: rows 0 and 1 both have a block in column 0, row 1 also in column 1.
  std::vector<int32_t> offsets = {0, 1, 3}, columns = {0, 0, 1};
  // Transposed capacities: row 0 one slot, row 1 two slots.
  std::vector<int32_t> t_offsets = {0, 1, 3}, t_counts(2, 9), t_columns(3, 9), blocks(3, 9);
  int32_t status = 0;
  rz_bsr_transpose_host(2, 2, 3, address(offsets), 0, address(columns), address(t_offsets),
                        address(t_counts), address(t_columns), address(blocks),
                        reinterpret_cast<uint64_t>(&status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(t_offsets, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(t_counts, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(blocks, (std::vector<int32_t>{-1, 2, -1}));
  EXPECT_EQ(t_columns[1], 1);
  EXPECT_EQ(t_columns[2], 9) << "padding columns are left as they were";
}

TEST(BsrCompressTest, ValuesModeMergesDuplicatesInOrder) {
  std::vector<int32_t> offsets = {0, 4}, columns = {3, 1, 3, -1};
  std::vector<float> values = {10, 20, 30, 40};
  std::vector<int32_t> counts = {4};  // all four slots in use
  rz_bsr_compress_inplace_host(1, 4, 1, 4, 0, 4, 0, 0, false, address(offsets), address(counts),
                               address(columns), address(values), true);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ((std::vector<int32_t>{columns[0], columns[1]}), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(values[0], 20);
  EXPECT_EQ(values[1], 40);  // 10 + 30
}

TEST(BsrCompressTest, CompactionDropsColumnsOutsideTheMatrix) {
  std::vector<int32_t> offsets = {0, 2, 4}, columns = {3, 0, 1, 1};
  rz_bsr_compress_inplace_host(2, 2, 1, 4, 0, 4, 0, 0, true, address(offsets), 0, address(columns),
                               0, false);
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(columns, (std::vector<int32_t>{0, 1, -1, -1}));
}

TEST(BsrCaptureTest, BuildAndTransposeAreRecordedCompressionRuns) {
  std::vector<int32_t> rows = {0}, cols = {1}, summed_offsets(1), summed_indices(1), offsets(2, 7),
                       columns(1, 7);
  std::vector<int32_t> t_offsets(3), t_columns(1), blocks(1);
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_bsr_matrix_from_triplets_host(1, 4, 1, 2, 1, 0, address(rows), address(cols), 0, 0, false,
                                   address(summed_offsets), address(summed_indices),
                                   address(offsets), 0, address(columns));
  rz_bsr_transpose_host(1, 2, 1, address(offsets), 0, address(columns), address(t_offsets), 0,
                        address(t_columns), address(blocks), 0);
  EXPECT_EQ(rz_apic_get_operation_count(state), 2u);
  EXPECT_EQ(offsets[1], 7);
  offsets = {0, 1};
  columns = {5};
  rz_bsr_compress_inplace_host(1, 2, 1, 4, 0, 1, 0, 0, true, address(offsets), 0, address(columns),
                               0, false);
  EXPECT_EQ(offsets[1], 0);
  EXPECT_EQ(rz_apic_get_operation_count(state), 2u);
  rz_apic_end_recording(state);
  rz_apic_destroy_state(state);
}

}  // namespace
