/*
 * Tests BSR transposition on the CPU against expected blocks held in ordinary maps. One helper
 * builds a matrix from a map of blocks and another reads a matrix back into such a map, so a
 * result can be compared as a whole, whatever slots its blocks occupy. The cases cover random
 * matrices, masked and padded destinations, an empty source and arguments that must be refused.
 */
#include "ruzu/primitives/bsr_matrix.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/ruzu.h"

namespace {

namespace sp = rz::sparse;

const rz::Device& cpu() { return rz::get_device("cpu"); }

const rz::DType& f32() { return *rz::find_dtype("float32"); }

// These give direct access to the array data, which works because the matrices here live on the
// CPU. The element type is not checked.
int32_t* ints(const rz::array_base& a) { return static_cast<int32_t*>(a.ptr()); }
float* floats(const rz::array_base& a) { return static_cast<float*>(a.ptr()); }

// A compact matrix of the given blocks: (row, column) -> block scalars, row-major.
sp::BsrMatrix make(int32_t nrow, int32_t ncol, std::pair<int32_t, int32_t> shape,
                   const std::map<std::pair<int32_t, int32_t>, std::vector<float>>& blocks) {
  sp::BsrMatrix m(nrow, ncol, shape, f32(), cpu());
  // Has to come before the writes below, which store one column and one block of values per entry.
  m.ensure_fits(static_cast<int64_t>(blocks.size()));
  int32_t slot = 0;
  // The map iterates by row and then by column, so slots are filled row by row with ascending
  // columns, as the offsets require.
  for (const auto& [at, values] : blocks) {
    ints(m.columns())[slot] = at.second;
    for (size_t i = 0; i < values.size(); ++i) {
      floats(m.scalar_values())[slot * m.block_size() + i] = values[i];
    }
    ++slot;
    // Each block moves the end of its own row and the start and end of all later rows. Blocks in
    // rows 0, 0 and 2 of a three-row matrix leave offsets 0, 2, 2, 3, so row 1 is empty.
    for (int32_t r = at.first + 1; r <= nrow; ++r) ints(m.offsets())[r] = slot;
  }
  return m;
}

// (row, column) -> block scalars of the stored blocks.
std::map<std::pair<int32_t, int32_t>, std::vector<float>> blocks_of(const sp::BsrMatrix& m) {
  std::map<std::pair<int32_t, int32_t>, std::vector<float>> out;
  for (int32_t r = 0; r < m.nrow(); ++r) {
    int32_t end = ints(m.offsets())[r + 1];
    // With row counts a row may use fewer slots than its offsets span. Offsets 0 and 2 with a
    // count of 1 read slot 0 only.
    if (m.row_counts()) end = std::min(end, ints(m.offsets())[r] + ints(*m.row_counts())[r]);
    for (int32_t s = ints(m.offsets())[r]; s < end; ++s) {
      const float* v = floats(m.scalar_values()) + s * m.block_size();
      out[{r, ints(m.columns())[s]}] = std::vector<float>(v, v + m.block_size());
    }
  }
  return out;
}

TEST(BsrTranspose, CompactMatchesAReferenceOnRandomMatrices) {
  // The fixed seed gives the same matrices on each run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    // The sizes cycle with periods 5 and 7, so no two of the 20 trials share a shape: 1x1, 2x4,
    // 3x7 and so on.
    const int32_t nrow = 1 + trial % 5, ncol = 1 + (trial * 3) % 7;
    std::map<std::pair<int32_t, int32_t>, std::vector<float>> blocks;
    for (int32_t r = 0; r < nrow; ++r) {
      for (int32_t c = 0; c < ncol; ++c) {
        if (rng() % 3 == 0) blocks[{r, c}] = {float(rng() % 9), float(rng() % 9), float(rng() % 9),
                                              float(rng() % 9), float(rng() % 9), float(rng() % 9)};
      }
    }
    const sp::BsrMatrix src = make(nrow, ncol, {2, 3}, blocks);
    // Starts at 1x1 on purpose: the default topology has to resize the destination.
    sp::BsrMatrix dest(1, 1, {3, 2}, f32(), cpu());
    sp::bsr_set_transpose(dest, src, 2.0, std::nullopt);
    ASSERT_EQ(dest.nrow(), ncol);
    ASSERT_EQ(dest.ncol(), nrow);
    std::map<std::pair<int32_t, int32_t>, std::vector<float>> expected;
    for (const auto& [at, v] : blocks) {
      // Entry (i, j) of a 2x3 block moves to (j, i) of a 3x2 block and is doubled by the scale, so
      // v[1] ends up in t[2].
      std::vector<float> t(6);
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) t[j * 2 + i] = 2.0f * v[i * 3 + j];
      expected[{at.second, at.first}] = t;
    }
    // Exact comparison is fine because small whole numbers double without rounding.
    EXPECT_EQ(blocks_of(dest), expected) << "trial " << trial;
    EXPECT_EQ(dest.nnz(), static_cast<int64_t>(blocks.size()));
  }
}

TEST(BsrTranspose, MaskedKeepsThePatternAndPaddedReportsRowsThatDoNotFit) {
  const sp::BsrMatrix src = make(2, 2, {1, 1}, {{{0, 0}, {1}}, {{0, 1}, {2}}, {{1, 0}, {3}}});
  // Masked: the destination's pattern holds (0,0) and (1,1) only.
  sp::BsrMatrix masked = make(2, 2, {1, 1}, {{{0, 0}, {9}}, {{1, 1}, {9}}});
  // The full transpose holds 1 at (0,0), 3 at (0,1) and 2 at (1,0). The mask drops the last two,
  // and (1,1), which receives nothing, goes from 9 to 0.
  sp::bsr_set_transpose(masked, src, 1.0, "masked");
  EXPECT_EQ(blocks_of(masked), (std::map<std::pair<int32_t, int32_t>, std::vector<float>>{
                                   {{0, 0}, {1}}, {{1, 1}, {0}}}));
  // Padded: row 0 has room for one block but receives two (from source column 0).
  sp::BsrMatrix padded = make(2, 2, {1, 1}, {{{0, 0}, {0}}, {{1, 0}, {0}}});
  EXPECT_EQ(padded.status_sync(), sp::BSR_STATUS_SUCCESS);
  sp::bsr_set_transpose(padded, src, 1.0, "padded");
  EXPECT_EQ(padded.status_sync(), sp::BSR_STATUS_ROW_CAPACITY_EXCEEDED);
  // The row that overflows ends up empty rather than partly filled, while row 1 still receives its
  // block.
  EXPECT_EQ(blocks_of(padded), (std::map<std::pair<int32_t, int32_t>, std::vector<float>>{
                                   {{1, 0}, {2}}}));
  // An empty source empties a compact destination, resized to the transposed shape.
  sp::BsrMatrix dest = make(2, 2, {1, 1}, {{{0, 0}, {5}}});
  sp::bsr_set_transpose(dest, make(3, 4, {1, 1}, {}), 1.0, "compact");
  EXPECT_EQ(dest.nrow(), 4);
  EXPECT_EQ(dest.nnz(), 0);
}

TEST(BsrTranspose, RefusalsLeaveTheDestinationAlone) {
  // The transpose of this source has 2 rows and 3 columns of 3x2 blocks. Each case below departs
  // from a valid call in one respect: the policy's spelling, the block shape or the matrix size,
  // which padded and masked do not adjust.
  const sp::BsrMatrix src = make(3, 2, {2, 3}, {{{0, 1}, {1, 2, 3, 4, 5, 6}}});
  const struct {
    int32_t nrow, ncol;
    std::pair<int32_t, int32_t> shape;
    const char* topology;
    const char* message;
  } cases[] = {
      {2, 3, {3, 2}, "Compact", "Unsupported topology policy: Compact"},
      {2, 3, {2, 3}, "compact", "Destination block shape must be (3, 2), got (2, 3)"},
      {4, 5, {3, 2}, "padded", "Destination matrix must have 2 rows and 3 columns, got 4 and 5"},
      {4, 5, {3, 2}, "masked", "Destination matrix must have 2 rows and 3 columns, got 4 and 5"},
  };
  for (const auto& c : cases) {
    sp::BsrMatrix dest(c.nrow, c.ncol, c.shape, f32(), cpu());
    try {
      sp::bsr_set_transpose(dest, src, 1.0, std::string(c.topology));
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(dest.nrow(), c.nrow);
  }
  // Size and block shape are right here, which leaves the scalar type as the reason for the
  // refusal.
  sp::BsrMatrix doubles(2, 3, {3, 2}, *rz::find_dtype("float64"), cpu());
  EXPECT_THROW(sp::bsr_set_transpose(doubles, src, 1.0, std::nullopt), rz::InvalidValue);
}

}  // namespace
