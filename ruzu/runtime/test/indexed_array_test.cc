/*
 * Checks how an indexed array presents chosen rows or columns of a source array and how changes
 * made through it reach that source. A view is built from a source and a list of optional int32
 * index arrays, one per dimension, and refers to their storage, so writes land in the source while
 * contiguous() yields a separate copy. The tests go from shape and C record, through reads and
 * writes on both devices, to the refusals raised by the constructor, by assign and by fills during
 * a capture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::error_of;
using rz::test::metal;

// An index array replaces its dimension's length with its own, and a dimension with std::nullopt
// or no entry keeps its length. Five indices on {10, 20} give {5, 20} as first entry and {10, 5}
// as second.
TEST(IndexedArray, ShapeTakesTheIndexLengthsAndTheRecordTheirAddresses) {
  const auto source = rz::zeros<float>({10, 20});
  const auto idx = rz::from_values<int32_t>({1, 3, 5, 7, 9});
  EXPECT_EQ(rz::indexedarray(source, {idx}).shape(), (rz::Dims{5, 20}));
  const rz::indexedarray columns(source, {std::nullopt, idx});
  EXPECT_EQ(columns.shape(), (rz::Dims{10, 5}));
  EXPECT_EQ(columns.size(), 50);
  EXPECT_EQ(rz::indexedarray(source, {}).shape(), (rz::Dims{10, 20}));
  const rz::indexedarray_t<void> record = columns.ctype();
  // The record has room for four dimensions: a null index marks one without a selection, and
  // unused shape entries are 0.
  EXPECT_EQ(record.indices[0], nullptr);
  EXPECT_EQ(record.indices[1], idx.ptr());
  EXPECT_EQ(record.indices[2], nullptr);
  EXPECT_EQ((std::vector<int32_t>(record.shape, record.shape + 4)),
            (std::vector<int32_t>{10, 5, 0, 0}));
  EXPECT_EQ(record.arr.data, source.ptr());
}

TEST(IndexedArray, ReadsWritesAndFillsOnlyTheSelectedElements) {
  for (const rz::Device* device : {&rz::get_device("cpu"), &metal()}) {
    const auto source = rz::from_values<float>({10, 11, 12, 13}, device);
    // Index order is result order: {2, 0} reads source[2] = 12 first and source[0] = 10 second.
    const rz::indexedarray view(source, {rz::from_values<int32_t>({2, 0}, device)});
    rz::array<float> dense(view.contiguous());
    EXPECT_EQ(dense.numpy(), (std::vector<float>{12, 10}));
    dense.fill_(0.0f);  // a copy: the source is untouched
    EXPECT_EQ(source.numpy(), (std::vector<float>{10, 11, 12, 13}));
    // The view is const, so a temporary copy is modified; it still refers to the same source.
    // Value 1 goes to source[2] and 2 to source[0].
    rz::indexedarray(view).assign(rz::from_values<float>({1, 2}, device));
    EXPECT_EQ(source.numpy(), (std::vector<float>{2, 11, 1, 13}));
    rz::indexedarray(view).zero_();
    EXPECT_EQ(source.numpy(), (std::vector<float>{0, 11, 0, 13}));
    const float seven = 7.0f;
    rz::indexedarray(view).fill_bytes_(&seven, sizeof(seven));
    EXPECT_EQ(source.numpy(), (std::vector<float>{7, 11, 7, 13}));
  }
}

TEST(IndexedArray, RefusedIndices) {
  const auto source = rz::zeros<float>({4, 4});
  const auto good = rz::from_values<int32_t>({0, 1});
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] {
         rz::indexedarray(source, {good, good, good});
       },
       "Number of indices provided (3) exceeds number of dimensions (2)"},
      {[&] {
         // This index is also int64 and on metal, so the expected text shows that the number of
         // dimensions is checked first.
         rz::indexedarray(source, {rz::zeros<int64_t>({2, 2}, &metal())});
       },
       "Index array must be one-dimensional, got 2"},
      {[&] { rz::indexedarray(source, {rz::zeros<int64_t>({2})}); },
       "Index array must use int32, got dtype int64"},
      {[&] { rz::indexedarray(source, {good.to(metal())}); },
       "Index array device (metal:0 does not match data array device (cpu))"},
      {[&] { rz::indexedarray(rz::array_base(), {}); }, "Indexed array data must be a Ruzu array"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_of<rz::InvalidValue>(call), message);
  EXPECT_EQ(error_of<rz::RuntimeFailure>(
                [&] { rz::indexedarray(source, {good}).assign(rz::zeros<float>({3})); }),
            "Incompatible array shapes: destination shape=(2, 4), source shape=(3,)");
}

TEST(IndexedArray, FillIsRefusedWhileACaptureRecords) {
  const auto source = rz::zeros<float>({3}, &metal());
  rz::indexedarray view(source, {rz::from_values<int32_t>({1}, &metal())});
  rz::capture_begin(metal());
  // The text is kept and compared after capture_end. error_of catches the runtime's errors, so a
  // refused fill doesn't leave the capture open for later tests.
  const std::string message = error_of<rz::NotSupported>([&] { view.zero_(); });
  rz::capture_end(metal());
  EXPECT_EQ(message,
            "APIC capture does not yet support fill_() on rz.indexedarray / rz.fabricarray; fill "
            "the underlying contiguous array first or move the fill outside the capture.");
}

}  // namespace
