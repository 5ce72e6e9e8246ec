/*
 * Tests copying between arrays and the adjoint of that copy, which carries gradients back from
 * destination to source. The same forward cases run for each pairing of CPU and Metal, covering
 * dense, windowed and strided layouts, followed by the refusals with their exact messages. The
 * adjoint adds to the source gradient and clears the destination where it can track the copy. For
 * other patterns it overwrites the source window and logs a warning through a sink that a small
 * collector installs for its lifetime.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ruzu/logger.h"
#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::metal;

// Fixes the exception type for this file's refusals, so a copy that fails with another type does
// not satisfy the tests.
constexpr auto error_text = &rz::test::error_of<rz::RuntimeFailure>;

struct DevicePair {
  const char* dest;
  const char* src;
};

// The parameter holds device names rather than devices, so the lookup happens when a test runs and
// not while the parameter list is built.
class CopyBetween : public testing::TestWithParam<DevicePair> {
 protected:
  const rz::Device& dest_device() const { return rz::get_device(GetParam().dest); }
  const rz::Device& src_device() const { return rz::get_device(GetParam().src); }
};

TEST_P(CopyBetween, WholeArrays) {
  const auto src = rz::from_values<int32_t>({1, 2, 3, 4}, &src_device());
  const auto dest = rz::zeros<int32_t>({4}, &dest_device());
  rz::copy(dest, src);
  EXPECT_EQ(dest.numpy(), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_P(CopyBetween, WindowsWithOffsetsAndCount) {
  const auto src = rz::from_values<int32_t>({1, 2, 3, 4, 5}, &src_device());
  const auto dest = rz::zeros<int32_t>({6}, &dest_device());
  // Destination offset comes first, then source offset, then count. Here source elements 1 and 2,
  // with values 2 and 3, land in slots 3 and 4.
  rz::copy(dest, src, 3, 1, 2);
  EXPECT_EQ(dest.numpy(), (std::vector<int32_t>{0, 0, 0, 2, 3, 0}));
}

TEST_P(CopyBetween, StridedSourceAndDestination) {
  const auto src = rz::from_values<float>({0, 1, 2, 3, 4, 5}, &src_device()).reshape({2, 3});
  const auto dest = rz::zeros<float>({3, 2}, &dest_device());
  // The source steps through memory by columns while the destination is dense, so the elements
  // must be gathered one by one in the order of the transposed shape.
  rz::copy(dest, src.transpose());
  EXPECT_EQ(dest.numpy(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Swaps the roles: the destination is a strided column of three elements and the source a dense
  // row.
  const auto column = rz::zeros<float>({3, 2}, &dest_device()).transpose()[1];
  rz::copy(column, src[1]);
  EXPECT_EQ(column.numpy(), (std::vector<float>{3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(Devices, CopyBetween,
                         testing::Values(DevicePair{"cpu", "cpu"}, DevicePair{"cpu", "metal:0"},
                                         DevicePair{"metal:0", "cpu"},
                                         DevicePair{"metal:0", "metal:0"}));

TEST(Copy, EqualElementSizesCopyRawBytes) {
  const auto src = rz::full<float>({5}, 1.0f);
  const auto dest = rz::zeros<int32_t>({8});
  // No count is given, so all five source elements are copied and exactly fill slots 3 to 7. The
  // dtypes differ but have equal size, so the bits of 1.0f, 0x3f800000, arrive without conversion
  // to the integer 1.
  rz::copy(dest, src, 3);
  const auto out = dest.numpy();
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 0x3f800000);
  EXPECT_EQ(out[7], 0x3f800000);
}

TEST(Copy, StridedWindowOnOneDimensionalViews) {
  const auto src = rz::from_values<int32_t>({0, 1, 2, 3, 4, 5, 6, 7}).slice(0, 0, 8, 2);
  const auto dest = rz::zeros<int32_t>({4});
  // Offsets count elements of the view, not of the buffer below it. The view holds 0, 2, 4, 6, so
  // starting at 2 gives 4 and 6.
  rz::copy(dest, src, 1, 2, 2);
  EXPECT_EQ(dest.numpy(), (std::vector<int32_t>{0, 4, 6, 0}));
}

TEST(Copy, Refusals) {
  const auto f5 = rz::zeros<float>({5});
  const auto i8 = rz::zeros<int32_t>({8});
  const auto d3 = rz::zeros<double>({3});
  const auto grid = rz::zeros<float>({4, 3});
  const auto strided = rz::zeros<float>({8}).slice(0, 0, 8, 2);
  // Dense copies are checked in bytes: five floats at offset 4 need 16 + 20 = 36 bytes, more than
  // the 32 available. One-dimensional strided copies are checked in elements: 3 + 3 exceeds 5. For
  // two-dimensional strided arrays, an offset is refused before the unequal shapes are reported.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { rz::copy(f5, rz::array<float>()); }, "Copy source and destination must be arrays"},
      {[&] { rz::copy(i8, f5, 0, -1); }, "Source offset must be non-negative, got -1"},
      {[&] { rz::copy(i8, f5, -2); }, "Destination offset must be non-negative, got -2"},
      {[&] { rz::copy(i8, f5, 0, 0, -3); }, "Copy count must be non-negative, got -3"},
      {[&] { rz::copy(d3, f5); },
       "Incompatible array data types: destination dtype=float64, source dtype=float32"},
      {[&] { rz::copy(i8, f5, 4); },
       "Trying to copy source buffer with size (20) to offset (16) is larger than destination "
       "size (32)"},
      {[&] { rz::copy(i8, f5, 0, 1, 5); },
       "Trying to copy source buffer with size (20) from offset (4) is larger than source size "
       "(20)"},
      {[&] { rz::copy(grid.transpose(), grid); },
       "Incompatible array shapes: destination shape=(3, 4), source shape=(4, 3)"},
      {[&] { rz::copy(grid.transpose(), grid, 1); },
       "dest_offset, src_offset, and count are only supported for 1-D non-contiguous arrays"},
      {[&] { rz::copy(strided, f5, 0, 3, 3); },
       "Trying to copy a range of 3 element(s) from source offset (3) exceeds the source size "
       "(5)"},
      {[&] { rz::copy(strided, f5, 2, 0, 3); },
       "Trying to copy a range of 3 element(s) to destination offset (2) exceeds the destination "
       "size (4)"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_text(call), message);
}

TEST(Copy, EmptySourceIsANoOp) {
  const auto dest = rz::full<float>({2}, 3.0f);
  // The offset lies beyond the two destination elements, yet nothing is thrown: with an empty
  // source the copy ends before the range check.
  rz::copy(dest, rz::empty<float>({0}), 5);
  EXPECT_EQ(dest.numpy(), (std::vector<float>{3, 3}));
}

TEST(Copy, AssignFromHostValuesAndFromArrays) {
  auto a = rz::zeros<rz::vec2f>({2}, &metal());
  const std::vector<rz::vec2f> values{rz::vec2f(1.0f, 2.0f), rz::vec2f(3.0f, 4.0f)};
  a.assign(values);
  EXPECT_EQ(a.numpy()[1][0], 3.0f);
  auto b = rz::zeros<rz::vec2f>({2}, &cpu());
  b.assign(a);
  EXPECT_EQ(b.numpy()[1][1], 4.0f);
  // The span covers one of the two values. Assigning needs matching shapes, so it is refused
  // rather than filling part of the array.
  EXPECT_EQ(error_text([&] { a.assign(std::span<const rz::vec2f>(values.data(), 1)); }),
            "Incompatible array shapes: destination shape=(2,), source shape=(1,)");
}

}  // namespace

namespace {

// Warnings of the runtime while the collector lives.
struct Warnings {
  Warnings() {
    // The sink keeps a pointer to this object, so the collector must stay where it was built. Its
    // destructor removes the sink before the texts are destroyed.
    rz::set_log_sink([this](rz::LogLevel, rz::WarningCategory, const std::string& text) {
      texts.push_back(text);
    });
  }
  ~Warnings() { rz::set_log_sink({}); }
  std::vector<std::string> texts;
};

std::string fallback_warning(const std::string& reason) {
  return "A tape-recorded rz.copy() encountered a copy pattern whose gradients cannot yet be fully "
         "tracked (" +
         reason +
         "). The backward pass may overwrite existing source gradients or fail to clear gradients "
         "from overwritten destination values.";
}

TEST(CopyAdjoint, SameDeviceWindowsAccumulateAndConsumeTheDestination) {
  Warnings warnings;
  rz::array<float> adj_src = rz::from_values<float>({1, 1, 1, 1}, &rz::test::cpu());
  rz::array<float> adj_dest = rz::from_values<float>({5, 6, 7}, &rz::test::cpu());
  // Arguments keep the order of the forward copy, but values flow from destination to source.
  // Source slots 2 and 3 become 1 + 6 and 1 + 7, and the destination window is then zeroed because
  // the forward copy had overwritten those values.
  rz::adj_copy(adj_dest, adj_src, 1, 2, 2);
  EXPECT_EQ(adj_src.numpy(), (std::vector<float>{1, 1, 7, 8}));
  EXPECT_EQ(adj_dest.numpy(), (std::vector<float>{5, 0, 0}));
  // The retain flag skips the zeroing: the source gets 1 + 5 = 6 and the destination keeps its 5.
  rz::adj_copy(adj_dest, adj_src, 0, 0, 1, /*dest_retain_grad=*/true);
  EXPECT_EQ(adj_src.numpy(), (std::vector<float>{6, 1, 7, 8}));
  EXPECT_EQ(adj_dest.numpy(), (std::vector<float>{5, 0, 0}));
  // A count of 0 means nothing here, unlike in the forward copy, where it stands for the whole
  // source.
  rz::adj_copy(adj_dest, adj_src, 0, 0, 0);  // nothing copied
  EXPECT_EQ(adj_src.numpy(), (std::vector<float>{6, 1, 7, 8}));
  // Windows of one buffer that only touch accumulate.
  rz::array<float> buffer = rz::from_values<float>({1, 2, 3, 4}, &rz::test::cpu());
  // Slots 2 and 3 flow into 0 and 1, giving 1 + 3 and 2 + 4. The windows share no element, so
  // clearing one cannot damage the sums in the other.
  rz::adj_copy(buffer, buffer, 2, 0, 2);
  EXPECT_EQ(buffer.numpy(), (std::vector<float>{4, 6, 0, 0}));
  EXPECT_TRUE(warnings.texts.empty());
}

TEST(CopyAdjoint, OtherCopiesOverwriteTheSourceWindowAndWarnOncePerReason) {
  Warnings warnings;
  struct Case {
    rz::array_base adj_dest, adj_src;
    int64_t dest_offset, src_offset, count;
    std::string reason;
  };
  rz::array<float> buffer = rz::from_values<float>({1, 2, 3, 4}, &rz::test::cpu());
  rz::array<rz::vec3f> grid = rz::zeros<rz::vec3f>({2, 2}, &rz::test::cpu());
  // Each entry needs a different reason, because a reason already reported would not log again and
  // the check on the latest text would fail. In the first, the windows cover slots 1 to 2 and 0 to
  // 1 of one buffer and so share slot 1.
  const std::vector<Case> cases = {
      {buffer, buffer, 1, 0, 2, "overlapping copy"},
      {rz::full<bool>({2}, true, &rz::test::cpu()), rz::zeros<bool>({2}, &rz::test::cpu()), 0, 0, 2,
       "copy between unsupported gradient dtypes"},
      {rz::full<float>({2}, 3.0f, &rz::test::metal()), rz::zeros<float>({2}, &rz::test::cpu()), 0,
       0, 2, "cross-device copy"},
      {grid.transpose(), rz::zeros<rz::vec3f>({4, 1}, &rz::test::cpu()).transpose(), 0, 0, 4,
       "copy with unsupported view or offset layout"},
  };
  for (const Case& c : cases) {
    try {
      rz::adj_copy(c.adj_dest, c.adj_src, c.dest_offset, c.src_offset, c.count);
    } catch (const rz::RuntimeFailure&) {
      // The whole-array copy of unequal shapes is refused, after the warning.
    }
    ASSERT_FALSE(warnings.texts.empty());
    EXPECT_EQ(warnings.texts.back(), fallback_warning(c.reason));
  }
  // Slots 0 and 1 receive the former slots 1 and 2, the values 2 and 3. Accumulating would have
  // given 3 and 5.
  EXPECT_EQ(buffer.numpy(), (std::vector<float>{2, 3, 3, 4}));  // source window overwritten
  // The table holds handles to the arrays, so the result of the copy can be read back through the
  // entry.
  EXPECT_EQ(rz::array<float>(cases[2].adj_src).numpy(), (std::vector<float>{3, 3}));
  const size_t shown = warnings.texts.size();
  // Repeats the first pattern, whose reason has already been reported, so no further text may
  // appear.
  rz::adj_copy(buffer, buffer, 1, 0, 2);
  EXPECT_EQ(warnings.texts.size(), shown);
}

TEST(CopyAdjoint, OverlapTestIsConservative) {
  float memory[16] = {};
  const rz::Dims shape{2, 3};
  const rz::Dims strides{24, 4};
  // The last element starts at 24 + 2 * 4 = 32 bytes and ends at 36. The gap between the two rows
  // counts as part of the span.
  const rz::array<float> a(memory, shape, rz::test::cpu(), &strides);  // spans 36 bytes
  // Starts at byte 36, just where the span ends. Touching ranges do not overlap.
  const rz::array<float> after(memory + 9, {1}, rz::test::cpu());
  const rz::array<float> inside(memory + 8, {1}, rz::test::cpu());
  // A stride of zero makes all three elements share one address. Such an array is reported as
  // overlapping even with memory it does not touch: it sits at byte 48, while the other array ends
  // at byte 40.
  const rz::Dims broadcast{0};
  const rz::array<float> repeated(memory + 12, {3}, rz::test::cpu(), &broadcast);
  EXPECT_FALSE(rz::address_ranges_overlap(a, after));
  EXPECT_TRUE(rz::address_ranges_overlap(a, inside));
  EXPECT_TRUE(rz::address_ranges_overlap(repeated, after));
}

}  // namespace
