// While the CPU API capture records, the utilities record their work instead of running it, and
// refuse what the recording cannot express before touching anything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/primitives/array_utils.h"
#include "ruzu/ruzu.h"

namespace {

namespace au = rz::array_utils;

// Stores the values with a plain memcpy through ptr(), not with a launch or rz::copy, so preparing
// a test array leaves the operation count of a running recording at zero.
rz::array_base ints(std::vector<int32_t> values) {
  rz::array_base a = rz::array_base::allocate(
      rz::dtype_of<int32_t>(), rz::Dims({int64_t(values.size())}), rz::get_device("cpu"));
  std::memcpy(a.ptr(), values.data(), values.size() * sizeof(int32_t));
  return a;
}

std::vector<int32_t> read(const rz::array_base& a) {
  std::vector<int32_t> out(static_cast<size_t>(a.size()));
  std::memcpy(out.data(), a.ptr(), out.size() * sizeof(int32_t));
  return out;
}

class Recording : public ::testing::Test {
 protected:
  // Recording is already on when a test body starts, so the test arrays are created and read while
  // it runs.
  void SetUp() override {
    state_ = rz_apic_create_state();
    rz_apic_begin_recording(state_, 1);
  }
  // The recording ends before the state it writes to is destroyed; TearDown also runs after a
  // failed ASSERT, so a failing test does not leave recording on for the next one.
  void TearDown() override {
    rz_apic_end_recording(state_);
    rz_apic_destroy_state(state_);
  }
  APICState* state_ = nullptr;
};

TEST_F(Recording, ScanSortAndEncodingAreRecordedNotRun) {
  const rz::Device& cpu = rz::get_device("cpu");
  ASSERT_TRUE(au::apic_recording(cpu));
  EXPECT_FALSE(au::apic_recording(rz::get_device("metal:0")));
  rz::array_base in = ints({1, 2, 3});
  rz::array_base out = ints({0, 0, 0});
  au::array_scan(in, out);
  // Sorting 2 pairs takes arrays of 4: the second half is working room, not data.
  rz::array_base keys = ints({3, 1, 0, 0});
  rz::array_base values = ints({0, 1, 0, 0});
  au::radix_sort_pairs(keys, values, 2);
  rz::array_base run_values = ints({0, 0, 0});
  rz::array_base run_lengths = ints({0, 0, 0});
  rz::array_base count = ints({0});
  au::runlength_encode(in, run_values, run_lengths, &count, std::nullopt);
  // One operation per call. Had the calls run, out would hold nonzero sums and key 1 would stand
  // before key 3.
  EXPECT_EQ(rz_apic_get_operation_count(state_), 3u);
  EXPECT_EQ(read(out), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(read(keys), (std::vector<int32_t>{3, 1, 0, 0}));
}

TEST_F(Recording, RefusesWhatTheRecordingCannotExpress) {
  rz::array_base base = ints({1, 2, 3, 4});
  const rz::Dims backwards({-4});
  // Starts at the last element and steps back 4 bytes, so it reads 4, 3, 2, 1 from the memory of
  // base.
  rz::array_base reversed =
      rz::array_base::wrap(static_cast<int32_t*>(base.ptr()) + 3, rz::dtype_of<int32_t>(),
                           rz::Dims({4}), rz::get_device("cpu"), &backwards);
  rz::array_base out = ints({0, 0, 0, 0});
  EXPECT_THROW(au::array_scan(reversed, out.slice(0, 0, reversed.size())), rz::NotSupported);
  rz::array_base run_values = ints({0, 0, 0, 0});
  rz::array_base run_lengths = ints({0, 0, 0, 0});
  try {
    au::runlength_encode(base, run_values, run_lengths, nullptr, std::nullopt);
    FAIL() << "expected a refusal";
  } catch (const rz::NotSupported& e) {
    EXPECT_STREQ(e.what(),
                 "APIC capture requires runlength_encode() to receive an explicit run_count array");
  }
  // A value_count of zero needs no run_count array: the result is known to be 0, and nothing is
  // recorded.
  EXPECT_EQ(au::runlength_encode(base, run_values, run_lengths, nullptr, 0), 0);
  EXPECT_EQ(rz_apic_get_operation_count(state_), 0u);
}

}  // namespace
