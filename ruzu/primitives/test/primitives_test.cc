// The GPU primitives and the array utilities against plain host references, on the CPU and on
// the Metal device, for random inputs of the sizes that change the launch hierarchy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "ruzu/primitives/array_utils.h"
#include "ruzu/primitives/gpu_primitives.h"
#include "ruzu/ruzu.h"

namespace {

namespace prim = rz::primitives;
namespace au = rz::array_utils;

// Copies values to the front of a zeroed array of size elements; a negative size means exactly
// values.size(). A larger size leaves a zero tail, which the sorts use as working room. A given
// size must be at least values.size(), because the memcpy copies all the values whatever the
// allocation holds.
template <class T>
rz::array_base make(const std::vector<T>& values, const rz::Device& device, int64_t size = -1) {
  const int64_t n = size < 0 ? static_cast<int64_t>(values.size()) : size;
  rz::array_base a = rz::array_base::allocate(rz::dtype_of<T>(), rz::Dims({n}), device);
  a.zero_();
  // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
  // bytes.
  if (!values.empty()) std::memcpy(a.ptr(), values.data(), values.size() * sizeof(T));
  return a;
}

// Reads the first n elements, or the whole array when n is negative. The tests pass n where only
// the front of an array is a result, as with run arrays sized for the worst case.
template <class T>
std::vector<T> read(const rz::array_base& a, int64_t n = -1) {
  const int64_t count = n < 0 ? a.size() : n;
  std::vector<T> out(static_cast<size_t>(count));
  if (count > 0) std::memcpy(out.data(), a.ptr(), out.size() * sizeof(T));
  return out;
}

// Both bounds are inclusive: random_ints(n, 0, 3, seed) draws from four values. The seed is fixed
// per test, so the CPU and the Metal instance of a test get the same input.
std::vector<int32_t> random_ints(size_t n, int32_t lo, int32_t hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(lo, hi);
  std::vector<int32_t> out(n);
  for (auto& v : out) v = dist(rng);
  return out;
}

// Each parameter is a device name and an element count, so a test body is written once and runs
// for each pair.
class Primitives : public ::testing::TestWithParam<std::tuple<const char*, int64_t>> {
 protected:
  const rz::Device& device() const { return rz::get_device(std::get<0>(GetParam())); }
  int64_t n() const { return std::get<1>(GetParam()); }
};

TEST_P(Primitives, ScanMatchesSequentialSums) {
  const auto values = random_ints(static_cast<size_t>(n()), -50, 50, 7);
  for (const bool inclusive : {true, false}) {
    rz::array_base src = make(values, device());
    // An empty vector with an explicit size gives an array of n zeros.
    rz::array_base dst = make(std::vector<int32_t>{}, device(), n());
    prim::scan(src, dst, inclusive);
    std::vector<int32_t> expected(values.size());
    if (inclusive) {
      std::inclusive_scan(values.begin(), values.end(), expected.begin());
    } else {
      // The exclusive sum leaves out the element itself: 3, 1, 2 gives 0, 3, 4, where the
      // inclusive sum gives 3, 4, 6.
      std::exclusive_scan(values.begin(), values.end(), expected.begin(), 0);
    }
    EXPECT_EQ(read<int32_t>(dst), expected) << "inclusive " << inclusive;
    // This overwrites the input, so it comes after the separate-output scan; src is rebuilt for
    // the next mode.
    prim::scan(src, src, inclusive);  // in place
    EXPECT_EQ(read<int32_t>(src), expected) << "in place, inclusive " << inclusive;
  }
}

TEST_P(Primitives, FloatScanIsCloseToTheSequentialSum) {
  std::vector<float> values(static_cast<size_t>(n()));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (auto& v : values) v = dist(rng);
  rz::array_base src = make(values, device());
  rz::array_base dst = make(std::vector<float>{}, device(), n());
  prim::scan(src, dst, true);
  const auto got = read<float>(dst);
  double sum = 0.0;
  for (size_t i = 0; i < values.size(); ++i) {
    sum += values[i];
    // The tolerance grows with the running sum, since float rounding does too: at a sum of 999 it
    // is 0.1. The reference adds in double to keep its own error far below that.
    ASSERT_NEAR(got[i], sum, 1e-4 * (1.0 + sum)) << i;
  }
}

// At 65537 elements the keys have only 2001 possible values, so duplicates are certain and their
// ids show whether equal keys keep their input order. Negative keys show whether the sign bit is
// ordered as signed.
TEST_P(Primitives, RadixSortIsStableAndSigned) {
  const auto keys = random_ints(static_cast<size_t>(n()), -1000, 1000, 11);
  std::vector<int32_t> ids(keys.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::vector<int32_t> k2 = keys;
  // Keys and ids get twice the length because the sort needs room for 2n elements in each array.
  k2.resize(2 * keys.size());
  std::vector<int32_t> v2 = ids;
  v2.resize(2 * ids.size());
  rz::array_base k = make(k2, device());
  rz::array_base v = make(v2, device());
  prim::radix_sort_pairs(k, v, n());
  std::vector<std::pair<int32_t, int32_t>> expected;
  for (size_t i = 0; i < keys.size(); ++i) expected.emplace_back(keys[i], ids[i]);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only the first n elements are the result; the contents of the second half are left unchecked.
  const auto got_k = read<int32_t>(k, n());
  const auto got_v = read<int32_t>(v, n());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got_k[i], expected[i].first) << i;
    ASSERT_EQ(got_v[i], expected[i].second) << i;
  }
}

// Drawing from just four values makes neighbours repeat often, so runs longer than one do occur.
TEST_P(Primitives, RunLengthEncodingMatchesOnePass) {
  const auto values = random_ints(static_cast<size_t>(n()), 0, 3, 5);
  rz::array_base in = make(values, device());
  rz::array_base run_values = make(std::vector<int32_t>{}, device(), std::max<int64_t>(n(), 1));
  rz::array_base run_lengths = make(std::vector<int32_t>{}, device(), std::max<int64_t>(n(), 1));
  // No run count can be -7, so finding it afterwards proves that the count was not written.
  rz::array_base count = make(std::vector<int32_t>{-7}, device());
  prim::runlength_encode(in, run_values, run_lengths, count, n());
  std::vector<int32_t> rv;
  std::vector<int32_t> rl;
  for (size_t i = 0; i < values.size(); ++i) {
    // A run starts at the first element and wherever a value differs from its predecessor: 2, 2, 0
    // gives values 2, 0 and lengths 2, 1.
    if (i == 0 || values[i] != values[i - 1]) {
      rv.push_back(values[i]);
      rl.push_back(0);
    }
    ++rl.back();
  }
  if (n() == 0) {
    EXPECT_EQ(read<int32_t>(count)[0], -7);  // nothing is written
    return;
  }
  const int32_t runs = read<int32_t>(count)[0];
  // This has to be an ASSERT: runs sets how many elements the next two reads copy, and a wrong
  // count could take them past the arrays.
  ASSERT_EQ(runs, static_cast<int32_t>(rv.size()));
  EXPECT_EQ(read<int32_t>(run_values, runs), rv);
  EXPECT_EQ(read<int32_t>(run_lengths, runs), rl);
}

// Triplets sorted by (row, column) with duplicates merged; out-of-range ones dropped.
TEST_P(Primitives, BsrFromTripletsAndTransposeMatchReference) {
  const int32_t nrow = 9;
  const int32_t ncol = 7;
  // The range is inclusive, so rows can be -1 or 9 and columns -1 or 7, one step outside the
  // matrix on either side. These are the triplets that must be dropped.
  const auto rows = random_ints(static_cast<size_t>(n()), -1, nrow, 21);
  const auto cols = random_ints(static_cast<size_t>(n()), -1, ncol, 22);
  const int64_t cap = n();
  rz::array_base r = make(rows, device(), std::max<int64_t>(cap, 1));
  rz::array_base c = make(cols, device(), std::max<int64_t>(cap, 1));
  rz::array_base offsets = make(std::vector<int32_t>{}, device(), nrow + 1);
  rz::array_base columns = make(std::vector<int32_t>{}, device(), std::max<int64_t>(cap, 1));
  rz::array_base tpl_offsets = make(std::vector<int32_t>{}, device(), std::max<int64_t>(cap, 1));
  rz::array_base tpl_indices = make(std::vector<int32_t>{}, device(), std::max<int64_t>(cap, 1));
  prim::bsr_from_triplets(device(), 1, 4, nrow, ncol, cap, nullptr, r, c, nullptr, 0, &tpl_offsets,
                          &tpl_indices, offsets, columns);
  std::vector<std::tuple<int32_t, int32_t, int32_t>> kept;
  for (int32_t i = 0; i < cap; ++i) {
    if (rows[i] >= 0 && rows[i] < nrow && cols[i] >= 0 && cols[i] < ncol) {
      // The input position is the last sort key, so triplets of the same block stay in input
      // order, which tpl_indices is checked against.
      kept.emplace_back(rows[i], cols[i], i);
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<int32_t> expected_offsets(nrow + 1, 0);
  std::vector<int32_t> expected_columns;
  std::vector<int32_t> expected_tpl_offsets;
  for (size_t k = 0; k < kept.size(); ++k) {
    const auto [row, col, idx] = kept[k];
    if (k == 0 || std::get<0>(kept[k - 1]) != row || std::get<1>(kept[k - 1]) != col) {
      expected_columns.push_back(col);
      // Blocks are counted one place after their row, so the running sum below turns counts into
      // row starts. With single blocks in rows 0 and 2, the counts 0, 1, 0, 1 become 0, 1, 1, 2.
      ++expected_offsets[row + 1];
      expected_tpl_offsets.push_back(0);
    }
    // Each block stores the end of its range of sorted triplets, not the start. Kept triplets
    // (0,1), (0,1), (2,3) make two blocks with the ends 2 and 3.
    expected_tpl_offsets.back() = static_cast<int32_t>(k + 1);
  }
  std::partial_sum(expected_offsets.begin(), expected_offsets.end(), expected_offsets.begin());
  const int32_t blocks = static_cast<int32_t>(expected_columns.size());
  EXPECT_EQ(read<int32_t>(offsets), expected_offsets);
  EXPECT_EQ(read<int32_t>(columns, blocks), expected_columns);
  EXPECT_EQ(read<int32_t>(tpl_offsets, blocks), expected_tpl_offsets);
  const auto sorted_idx = read<int32_t>(tpl_indices, static_cast<int64_t>(kept.size()));
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(sorted_idx[k], std::get<2>(kept[k])) << k;

  // Transpose of that matrix.
  rz::array_base t_offsets = make(std::vector<int32_t>{}, device(), ncol + 1);
  // At least one element is allocated, as blocks is 0 when no triplet was kept.
  rz::array_base t_columns = make(std::vector<int32_t>{}, device(), std::max(blocks, 1));
  rz::array_base block_indices = make(std::vector<int32_t>{}, device(), std::max(blocks, 1));
  prim::bsr_transpose(device(), nrow, ncol, blocks, offsets, nullptr, columns, t_offsets, t_columns,
                      block_indices);
  std::vector<std::tuple<int32_t, int32_t, int32_t>> transposed;  // (col, row, slot)
  for (int32_t row = 0; row < nrow; ++row) {
    for (int32_t s = expected_offsets[row]; s < expected_offsets[row + 1]; ++s) {
      transposed.emplace_back(expected_columns[s], row, s);
    }
  }
  // Merging left at most one block per (row, column), so column and row settle the order and the
  // slot never has to break a tie.
  std::sort(transposed.begin(), transposed.end());
  std::vector<int32_t> expected_t_offsets(ncol + 1, 0);
  for (const auto& [col, row, slot] : transposed) ++expected_t_offsets[col + 1];
  std::partial_sum(expected_t_offsets.begin(), expected_t_offsets.end(),
                   expected_t_offsets.begin());
  EXPECT_EQ(read<int32_t>(t_offsets), expected_t_offsets);
  const auto got_rows = read<int32_t>(t_columns, blocks);
  // For each transposed block this gives its slot in the source matrix, through which values can
  // be moved without sorting again.
  const auto got_slots = read<int32_t>(block_indices, blocks);
  for (size_t k = 0; k < transposed.size(); ++k) {
    EXPECT_EQ(got_rows[k], std::get<1>(transposed[k])) << k;
    EXPECT_EQ(got_slots[k], std::get<2>(transposed[k])) << k;
  }
}

// Fourteen instances per test: two devices by seven sizes. 0 and 1 are the degenerate inputs, and
// 257 and 65537 lie one above 256 and 256 squared.
INSTANTIATE_TEST_SUITE_P(Sizes, Primitives,
                         ::testing::Combine(::testing::Values("cpu", "metal:0"),
                                            ::testing::Values<int64_t>(0, 1, 31, 256, 257, 1000,
                                                                       65537)));

TEST(RadixSort, ClampAndBitRangeOrderKeysAsStated) {
  const rz::Device& metal = rz::get_device("metal:0");
  struct Case {
    std::vector<int32_t> keys;
    // Only bits begin to end - 1 of a key count. The cases pass -1 as clamp for no clamping; a
    // clamp of 5 ranks 9, 7 and 5 alike, so after 2 they keep their input order, giving positions
    // 1, 0, 2, 3.
    int32_t begin, end, clamp;
    std::vector<int32_t> order;  // expected values (input positions) after the sort
  } cases[] = {
      {{3, -1, 0, -5}, 0, 32, -1, {3, 1, 2, 0}},
      {{3, -1}, 0, 8, -1, {0, 1}},  // no sign flip below 32 bits: -1 has low byte 255
      {{17, 2}, 0, 4, -1, {0, 1}},  // only the low four bits count
      {{9, 2, 7, 5}, 0, 32, 5, {1, 0, 2, 3}},
      {{5, 4, 3}, 0, 20, -1, {2, 1, 0}},  // five passes end with a copy back
  };
  for (const auto& c : cases) {
    const int64_t n = static_cast<int64_t>(c.keys.size());
    std::vector<int32_t> ids(c.keys.size());
    std::iota(ids.begin(), ids.end(), 0);
    rz::array_base k = make(c.keys, metal, 2 * n);
    // The values are the input positions, so after the sort they spell out the permutation itself,
    // ties included.
    rz::array_base v = make(ids, metal, 2 * n);
    prim::radix_sort_pairs(k, v, n, c.begin, c.end, c.clamp);
    EXPECT_EQ(read<int32_t>(v, n), c.order);
  }
}

TEST(Scratch, GrowsByPowersOfTwoAndRetiresShortArrays) {
  const rz::Device& metal = rz::get_device("metal:0");
  // The retired list is shared by the whole process and may already hold arrays from other tests,
  // so only its growth is checked.
  const size_t retired = prim::retired_scratch().size();
  rz::array_base& a = prim::scratch(metal, "test_tag", 5);
  EXPECT_EQ(a.size(), 8);
  // The address is taken before the larger request below, which replaces the array under this tag.
  const void* first = a.ptr();
  // 8 elements still fit the array made for 5, so the same memory comes back.
  EXPECT_EQ(prim::scratch(metal, "test_tag", 8).ptr(), first);
  // 9 exceeds 8 and rounds up to 16. The array of 8 moves to the retired list, hence one more
  // entry there.
  EXPECT_EQ(prim::scratch(metal, "test_tag", 9).size(), 16);
  EXPECT_EQ(prim::retired_scratch().size(), retired + 1);
  // Even a request for nothing yields an array of one element.
  EXPECT_EQ(prim::scratch(metal, "test_tag_empty", 0).size(), 1);
  EXPECT_EQ(prim::simd_round(0), 0);
  EXPECT_EQ(prim::simd_round(33), 64);
}

TEST(Kernels, SymbolsCarryTheirHashPrefixes) {
  ASSERT_EQ(prim::kernels().size(), 18u);
  for (const auto& e : prim::kernels()) {
    EXPECT_EQ(e.hash.size(), 64u);
    // A symbol is the kernel name, an underscore and the first 8 of the 64 characters of the hash.
    EXPECT_EQ(e.symbol, e.name + "_" + e.hash.substr(0, 8));
  }
  // Pins one full symbol and its place in the table, so a changed hash or a reordered table fails
  // here.
  EXPECT_EQ(prim::kernels()[4].symbol, "_radix_hist_cfd88dc5");
}

// The same devices and sizes for the utilities.
class ArrayUtils : public Primitives {};

TEST_P(ArrayUtils, ScanSortAndEncodeMatchReferences) {
  const auto values = random_ints(static_cast<size_t>(n()), -9, 9, 31);
  rz::array_base in = make(values, device());
  rz::array_base out = make(std::vector<int32_t>{}, device(), n());
  au::array_scan(in, out, true);
  std::vector<int32_t> sums(values.size());
  std::inclusive_scan(values.begin(), values.end(), sums.begin());
  EXPECT_EQ(read<int32_t>(out), sums);

  // The pairs differ in width here, 64-bit keys with 32-bit float values, where the Primitives
  // sort test uses int32 for both.
  std::vector<int64_t> keys(values.begin(), values.end());
  keys.resize(2 * values.size());
  std::vector<float> payload(2 * values.size());
  // Positions below 5000 are exact in a float, so they can be compared with ASSERT_EQ.
  for (size_t i = 0; i < values.size(); ++i) payload[i] = static_cast<float>(i);
  rz::array_base k = make(keys, device());
  rz::array_base v = make(payload, device());
  au::radix_sort_pairs(k, v, n());
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions by their value, keeping ties in input order; sorted payload i must then equal
  // order[i].
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] < values[b]; });
  const auto sorted = read<float>(v, n());
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(sorted[i], static_cast<float>(order[i]));

  rz::array_base run_values = make(std::vector<int32_t>{}, device(), n());
  rz::array_base run_lengths = make(std::vector<int32_t>{}, device(), n());
  // Without a run_count array the number of runs comes back as the return value. With no
  // value_count the whole input is encoded.
  const auto runs = au::runlength_encode(in, run_values, run_lengths, nullptr, std::nullopt);
  int64_t expected_runs = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i] != values[i - 1]) ++expected_runs;
  }
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(*runs, expected_runs);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArrayUtils,
                         ::testing::Combine(::testing::Values("cpu", "metal:0"),
                                            ::testing::Values<int64_t>(0, 1, 300, 5000)));

TEST(ArrayUtils, RefusalsNameTheOffendingValues) {
  const rz::Device& cpu = rz::get_device("cpu");
  const rz::Device& metal = rz::get_device("metal:0");
  rz::array_base a = make(std::vector<int32_t>{1, 2, 3}, cpu);
  rz::array_base b = make(std::vector<int32_t>{1, 2}, metal);
  rz::array_base f = make(std::vector<float>{1, 2, 3}, cpu);
  // Returns the text of the exception, or an empty string when the call does not throw, so a
  // missing refusal fails the comparison as well.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The arrays differ in length too, 3 against 2, so this also fixes that the device mismatch is
  // the one reported.
  EXPECT_EQ(message([&] { au::array_scan(a, b); }),
            "In and out array storage devices do not match (cpu vs metal:0)");
  EXPECT_EQ(message([&] { au::array_scan(a, f); }),
            "In and out array data types do not match (int32 vs float32)");
  // Two pairs need room for 4 elements and a has 3.
  EXPECT_EQ(message([&] { au::radix_sort_pairs(a, a, 2); }),
            "Keys and values array storage must be large enough to contain 2*count elements");
  // One pair needs 2 elements and a has 3, so the size is accepted and the bit range is what gets
  // refused: 40 lies beyond a 32-bit key.
  EXPECT_EQ(message([&] {
              au::radix_sort_pairs(a, a, 1, {4, 40});
            }),
            "Invalid radix sort bit range [4, 40) for 32-bit keys");
  EXPECT_EQ(message([&] { au::runlength_encode(f, f, a, nullptr, std::nullopt); }),
            "Unsupported data type: float32");
  EXPECT_EQ(message([&] { au::runlength_encode(a, a, a, nullptr, -1); }),
            "value_count must be non-negative, got -1");
}

}  // namespace

namespace {

// With running sums, src[0] feeds all three outputs, src[1] two and src[2] one. Output gradients
// of 1, 1, 1 therefore give input gradients of 3, 2, 1.
TEST(Kernels, AdjointsClearWrittenGradientsAndTheFloatScanPassesThemBack) {
  const rz::Device& cpu = rz::get_device("cpu");
  rz::array_base src = make(std::vector<float>{1, 2, 3}, cpu);
  rz::array_base dst = make(std::vector<float>{}, cpu, 3);
  rz::array_base adj_src = make(std::vector<float>{0, 0, 0}, cpu);
  rz::array_base adj_dst = make(std::vector<float>{1, 1, 1}, cpu);
  // Fills the adjoint slot of the fourth argument, whose gradient is not checked.
  rz::array_base none = make(std::vector<float>{0}, cpu);
  rz::LaunchOptions options;
  options.device = &cpu;
  options.adjoint = true;
  // The adjoints line up one for one with the forward arguments below, with plain zeros in the
  // places of the integers.
  options.adj_inputs = {int32_t(0), int32_t(0), adj_src, none, int32_t(0), adj_dst};
  rz::launch(prim::kernel("_scan_down_float32"), 32,
             {int32_t(3), int32_t(1), src, src, int32_t(0), dst}, options);
  EXPECT_EQ(read<float>(adj_src), (std::vector<float>{3, 2, 1}));
  // The gradient of a written array is cleared once it has been passed back, so that an earlier
  // write to the same array would not receive it again.
  EXPECT_EQ(read<float>(adj_dst), (std::vector<float>{0, 0, 0}));
}

}  // namespace
