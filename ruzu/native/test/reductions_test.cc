#include "ruzu/native/reductions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/apic_state.h"
#include "ruzu/native/capture_state.h"

namespace {

template <typename T>
uint64_t address(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

TEST(ReductionTest, SumReadsStridedElements) {
  // Three elements of two floats, 16 bytes apart: scalars 0, 1, 4, 5, 8, 9.
  float data[12];
  for (int i = 0; i < 12; ++i) data[i] = static_cast<float>(1 << i);
  float out[2] = {-1, -1};
  rz_array_sum_float_host(address(data), address(out), 3, 16, 2);
  EXPECT_EQ(out[0], 1 + 16 + 256);
  EXPECT_EQ(out[1], 2 + 32 + 512);

  double wide[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  double sums[5];
  rz_array_sum_double_host(address(wide), address(sums), 2, 40, 5);  // the general routine
  EXPECT_EQ(sums[0], 7);
  EXPECT_EQ(sums[4], 15);
  rz_array_sum_double_host(address(wide), address(sums), 0, 40, 3);
  EXPECT_EQ(sums[0], 0);
  EXPECT_EQ(sums[2], 0);
  EXPECT_EQ(sums[3], 13) << "only t outputs are written";
}

TEST(ReductionDeathTest, AStrideOfPartScalarsStopsTheProcess) {
  float data[4] = {};
  float out = 0;
  EXPECT_DEATH(rz_array_sum_float_host(address(data), address(&out), 2, 6, 1),
               "Assertion failed: '\\(byte_stride % sizeof\\(T\\)\\) == 0'\nAt "
               "'ruzu/native/reduce:[0-9]+'");
  double a[2] = {}, b[2] = {};
  double dot = 0;
  EXPECT_DEATH(rz_array_inner_double_host(address(a), address(b), address(&dot), 2, 8, 12, 1),
               "byte_stride_b % sizeof");
}

TEST(ReductionTest, InnerProducts) {
  double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  double out = -1;
  rz_array_inner_double_host(address(a), address(b), address(&out), 1, 24, 24, 3);
  EXPECT_EQ(out, 32);
  rz_array_inner_double_host(address(a), address(b), address(&out), 0, 24, 24, 3);
  EXPECT_EQ(out, 0);
  float x[6] = {1, 1, 1, 1, 1, 1}, y[6] = {1, 2, 3, 4, 5, 6};
  float f = 0;
  rz_array_inner_float_host(address(x), address(y), address(&f), 1, 24, 24, 6);
  EXPECT_EQ(f, 21);
  rz_array_inner_float_host(address(x), address(y), address(&f), 3, 8, 4, 1);
  EXPECT_EQ(f, 1 + 2 + 3);
}

TEST(ReductionTest, RunLengthEncoding) {
  int32_t in[4] = {5, 5, 7, 5}, values[4], lengths[4], count = -1;
  rz_runlength_encode_int_host(address(in), address(values), address(lengths), address(&count), 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<int32_t>(values, values + 3), (std::vector<int32_t>{5, 7, 5}));
  EXPECT_EQ(std::vector<int32_t>(lengths, lengths + 3), (std::vector<int32_t>{2, 1, 1}));
  rz_runlength_encode_int_host(address(in), address(values), address(lengths), address(&count), 0);
  EXPECT_EQ(count, 0);
}

TEST(ReductionTest, CapturesRecordInsteadOfRunning) {
  float data[4] = {1, 2, 3, 4};
  alignas(8) char out_bytes[16] = {};
  float* out = reinterpret_cast<float*>(out_bytes);
  int32_t in[2] = {1, 1}, values[2], lengths[2], count = -1;
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_array_sum_float_host(address(data), address(out), 4, 4, 1);
  EXPECT_EQ(out[0], 0);
  // An output address that is not a multiple of 4: recorded with every operand unresolved.
  rz_array_sum_float_host(address(data), address(out_bytes + 1), 4, 4, 1);
  rz_runlength_encode_int_host(address(in), address(values), address(lengths), address(&count), 0);
  EXPECT_EQ(count, 0) << "an empty encoding is written at once";
  rz_runlength_encode_int_host(address(in), address(values), address(lengths), address(&count), 2);
  EXPECT_EQ(rz_apic_get_operation_count(state), 3u);
  // The second record (64 bytes after the first) names region -1 for x, y and the output.
  const uint8_t* second = state->ops.data() + 64;
  for (int offset : {8, 12, 16}) {
    int32_t region;
    std::memcpy(&region, second + offset, 4);
    EXPECT_EQ(region, -1) << offset;
  }
  rz_apic_end_recording(state);
  rz_apic_destroy_state(state);
}

}  // namespace
