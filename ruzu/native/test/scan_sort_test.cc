#include "ruzu/native/scan_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "recorded_scene.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"

namespace {

using rz::test_scene::Recording;

uint64_t address(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Keys and values with their scratch halves, as the exported sorts take them.
template <typename K, typename V = int32_t>
struct SortBuffers {
  std::vector<K> keys;
  std::vector<V> values;
  SortBuffers(std::vector<K> k, std::vector<V> v) : keys(std::move(k)), values(std::move(v)) {
    keys.resize(keys.size() * 2, K{});
    values.resize(values.size() * 2, V{});
  }
  int n() const { return static_cast<int>(keys.size() / 2); }
  std::vector<K> sorted_keys() const { return {keys.begin(), keys.begin() + n()}; }
  std::vector<V> sorted_values() const { return {values.begin(), values.begin() + n()}; }
};

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override { rz::set_error_output_enabled(false); }
  void TearDown() override { rz::set_error_output_enabled(true); }
};

TEST_F(SortTest, EqualKeysKeepTheirOrder) {
  SortBuffers<int32_t> b({3, 1, 2, 1}, {'a', 'b', 'c', 'd'});
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), b.n(), 0, 32, 4);
  EXPECT_EQ(b.sorted_keys(), (std::vector<int32_t>{1, 1, 2, 3}));
  EXPECT_EQ(b.sorted_values(), (std::vector<int32_t>{'b', 'd', 'c', 'a'}));
}

TEST_F(SortTest, OnePassStillEndsInTheFirstHalf) {
  SortBuffers<uint32_t> b({0x105, 0x203, 0x301}, {0, 1, 2});
  rz_radix_sort_pairs_uint_host(address(b.keys.data()), address(b.values.data()), b.n(), 0, 8, 4);
  EXPECT_EQ(b.sorted_keys(), (std::vector<uint32_t>{0x301, 0x203, 0x105}));
  EXPECT_EQ(b.sorted_values(), (std::vector<int32_t>{2, 1, 0}));
}

TEST_F(SortTest, SignedAndFloatKeysSortByValue) {
  SortBuffers<int32_t> ints({-1, 0, -5}, {0, 1, 2});
  rz_radix_sort_pairs_int_host(address(ints.keys.data()), address(ints.values.data()), 3, 0, 32, 4);
  EXPECT_EQ(ints.sorted_keys(), (std::vector<int32_t>{-5, -1, 0}));

  const float inf = std::numeric_limits<float>::infinity();
  SortBuffers<float> floats({0.0f, -0.0f, -1.0f, inf, -inf, 2.5f}, {0, 1, 2, 3, 4, 5});
  rz_radix_sort_pairs_float_host(address(floats.keys.data()), address(floats.values.data()), 6, 0,
                                 32, 4);
  EXPECT_EQ(floats.sorted_values(), (std::vector<int32_t>{4, 2, 1, 0, 5, 3}));
  EXPECT_TRUE(std::signbit(floats.keys[2]));

  SortBuffers<double, int64_t> doubles({1.5, -2.0, -0.0, 0.0}, {10, 20, 30, 40});
  rz_radix_sort_pairs_double_host(address(doubles.keys.data()), address(doubles.values.data()), 4,
                                  0, 64, 8);
  EXPECT_EQ(doubles.sorted_values(), (std::vector<int64_t>{20, 30, 40, 10}));

  SortBuffers<int64_t> longs({1ll << 40, -(1ll << 40), 0}, {0, 1, 2});
  rz_radix_sort_pairs_int64_host(address(longs.keys.data()), address(longs.values.data()), 3, 0, 64,
                                 4);
  EXPECT_EQ(longs.sorted_keys(), (std::vector<int64_t>{-(1ll << 40), 0, 1ll << 40}));
}

// Random keys against std::stable_sort, for every key width and both value widths.
template <typename K, typename V>
void expect_matches_stable_sort(int begin_bit, int end_bit, int n = 20000,
                                uint64_t key_range = 5000) {
  std::mt19937_64 rng(42);
  std::vector<K> keys(n);
  std::vector<V> values(n);
  for (int i = 0; i < n; ++i) {
    keys[i] = static_cast<K>(rng() % key_range);  // duplicates: stability matters
    values[i] = static_cast<V>(i);
  }
  std::vector<std::pair<K, V>> expected(n);
  for (int i = 0; i < n; ++i) expected[i] = {keys[i], values[i]};
  const uint64_t key_mask =
      end_bit - begin_bit >= 64 ? ~0ull : ((1ull << (end_bit - begin_bit)) - 1) << begin_bit;
  std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
    return (static_cast<uint64_t>(a.first) & key_mask) <
           (static_cast<uint64_t>(b.first) & key_mask);
  });
  SortBuffers<K, V> b(keys, values);
  rz::radix_sort_pairs_host(b.keys.data(), b.values.data(), n, n, begin_bit, end_bit, sizeof(V));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(b.keys[i], expected[i].first) << i;
    ASSERT_EQ(b.values[i], expected[i].second) << i;
  }
}

TEST_F(SortTest, RandomKeysMatchAStableSort) {
  expect_matches_stable_sort<uint32_t, uint32_t>(0, 32);
  expect_matches_stable_sort<uint32_t, uint64_t>(0, 13);
  expect_matches_stable_sort<uint64_t, uint32_t>(0, 64);
  expect_matches_stable_sort<uint64_t, uint64_t>(3, 40);
  // Large sorts first split on their top varying digit.
  expect_matches_stable_sort<uint32_t, uint32_t>(0, 32, 200000, 1u << 31);
  expect_matches_stable_sort<uint64_t, uint32_t>(0, 64, 100000, 1ull << 40);
  expect_matches_stable_sort<uint32_t, uint64_t>(0, 32, 100000, 3000);
  // Two top-digit buckets, each too large to sort in cache.
  expect_matches_stable_sort<uint32_t, uint32_t>(0, 32, 300000, 1u << 17);
}

TEST_F(SortTest, InvalidRangesChangeNothing) {
  struct Case {
    int n, begin_bit, end_bit;
  };
  for (const Case c : {Case{3, 5, 5}, Case{3, 0, 33}, Case{3, -1, 8}, Case{0, 0, 32}}) {
    SortBuffers<int32_t> b({3, 2, 1}, {0, 1, 2});
    rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), c.n, c.begin_bit,
                                 c.end_bit, 4);
    EXPECT_EQ(b.sorted_keys(), (std::vector<int32_t>{3, 2, 1})) << c.begin_bit << " " << c.end_bit;
  }
}

TEST_F(SortTest, UnsupportedValueSizeIsReportedAndSortsNothing) {
  SortBuffers<int32_t> b({2, 1}, {0, 1});
  rz::set_error_string("%s", "");
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 0, 0, 32, 2);
  EXPECT_STREQ(rz::get_error_string(), "Ruzu sort error: Unsupported radix sort value size 2");
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 2, 0, 32, 3);
  EXPECT_EQ(b.sorted_keys(), (std::vector<int32_t>{2, 1}));
}

TEST_F(SortTest, SegmentsSortSeparately) {
  SortBuffers<float> b({3.f, 1.f, 2.f, 9.f, 8.f, 0.f}, {0, 1, 2, 3, 4, 5});
  const int32_t offsets[] = {0, 3, 3, 5};  // one offsets array: starts and ends overlap
  EXPECT_TRUE(rz_segmented_sort_pairs_float_host(address(b.keys.data()), address(b.values.data()),
                                                 6, address(offsets), address(offsets + 1), 3));
  EXPECT_EQ(b.sorted_keys(), (std::vector<float>{1.f, 2.f, 3.f, 8.f, 9.f, 0.f}));
  EXPECT_EQ(b.sorted_values(), (std::vector<int32_t>{1, 2, 0, 4, 3, 5}));
}

TEST_F(SortTest, ABadSegmentStopsTheWholeSort) {
  SortBuffers<int32_t> b({3, 2, 1, 5, 4, 0}, {0, 1, 2, 3, 4, 5});
  const int32_t starts[] = {0, 5};
  const int32_t ends[] = {3, 3};
  EXPECT_FALSE(rz_segmented_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 6,
                                                address(starts), address(ends), 2));
  EXPECT_STREQ(rz::get_error_string(),
               "Ruzu sort error: Invalid segment range at index 1: [5, 3) for count 6");
  EXPECT_EQ(b.sorted_keys(), (std::vector<int32_t>{3, 2, 1, 5, 4, 0}));
  EXPECT_TRUE(rz_segmented_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 6,
                                               address(starts), address(ends), 0));
}

TEST(ScanTest, InclusiveAndExclusive) {
  const int32_t in[] = {1, 2, 3};
  int32_t out[3];
  rz::scan_host(in, out, 3, false);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{0, 1, 3}));
  rz::scan_host(in, out, 3, true);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{1, 3, 6}));
  double in_place[] = {0.5, 0.25, 0.25};
  rz::scan_host(in_place, in_place, 3, true);
  EXPECT_EQ(in_place[2], 1.0);
}

TEST(ScanTest, StridedColumnsStartFromZero) {
  // Two interleaved columns in rows of 3 floats; the third float of a row is not part of it.
  const float in[] = {1, 10, -1, 2, 20, -1, 3, 30, -1};
  float wide[6] = {};
  rz::scan_host(in, wide, 3, 12, 8, 2, true);
  EXPECT_EQ(std::vector<float>(wide, wide + 6), (std::vector<float>{1, 10, 3, 30, 6, 60}));
  int64_t untouched[2] = {7, 7};
  rz::scan_host(untouched, untouched, 0, 8, 8, 1, true);
  EXPECT_EQ(untouched[0], 7);
}

TEST(ClassificationTest, FiniteNanInf) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(_rz_isinf(nan), 0);
  EXPECT_EQ(_rz_isinf(-inf), 1);
  EXPECT_EQ(_rz_isfinite(-0.0), 1);
  EXPECT_EQ(_rz_isfinite(inf), 0);
  EXPECT_EQ(_rz_isfinite(nan), 0);
  EXPECT_EQ(_rz_isnan(nan), 1);
  EXPECT_EQ(_rz_isnan(1.0), 0);
}

}  // namespace

namespace {

TEST_F(SortTest, SortsAreRecordedInsteadOfRunDuringACapture) {
  SortBuffers<int32_t> b({3, 1, 2}, {0, 1, 2});
  const int32_t starts[] = {0};
  const int32_t ends[] = {3};
  Recording recording;
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 3, 0, 32, 4);
  EXPECT_TRUE(rz_segmented_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 3,
                                               address(starts), address(ends), 1));
  EXPECT_EQ(rz_apic_get_operation_count(recording.state), 2u);
  EXPECT_EQ(b.sorted_keys(), (std::vector<int32_t>{3, 1, 2}));

  // Nothing to sort records nothing; an unsupported value size falls through to the sort.
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 0, 0, 32, 4);
  rz_radix_sort_pairs_int_host(address(b.keys.data()), address(b.values.data()), 3, 0, 32, 2);
  EXPECT_EQ(rz_apic_get_operation_count(recording.state), 2u);
  EXPECT_STREQ(rz::get_error_string(), "Ruzu sort error: Unsupported radix sort value size 2");
}

}  // namespace
