/*
 * Checks the conversions, counts and type names of TensorData on small tensors whose bytes are
 * built by hand. The helper stores a typed vector's bytes under a chosen dtype, which lets half
 * floats be written as bit patterns and compared with exact doubles.
 */
#include "common/tensor_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace common = yarvel::engine::common;
using common::DType;
using common::TensorData;

namespace {

// T must be as wide as itemsize(dtype), since nothing here compares them; half floats are passed
// as uint16_t.
template <class T>
TensorData of(DType dtype, const std::vector<T>& values) {
  TensorData t{dtype, {static_cast<std::int64_t>(values.size())}, {}};
  t.data.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
  return t;
}

}  // namespace

// In the half row, 0x4200 has exponent field 16 and half the mantissa range, so it is 2^(16-15) *
// 1.5 = 3.
TEST(TensorData, ConvertsEveryElementType) {
  const std::vector<double> expect = {-2, 0, 3};
  const std::vector<TensorData> cases = {
      of<float>(DType::Float32, {-2, 0, 3}),
      of<double>(DType::Float64, {-2, 0, 3}),
      of<std::int64_t>(DType::Int64, {-2, 0, 3}),
      of<std::int32_t>(DType::Int32, {-2, 0, 3}),
      of<std::int16_t>(DType::Int16, {-2, 0, 3}),
      of<std::int8_t>(DType::Int8, {-2, 0, 3}),
      of<std::uint16_t>(DType::Float16, {0xC000, 0x0000, 0x4200})};
  for (const auto& t : cases) {
    SCOPED_TRACE(common::dtype_name(t.dtype));
    EXPECT_EQ(t.count(), 3u);
    EXPECT_EQ(t.to_doubles(), expect);
    EXPECT_EQ(t.to_floats(), std::vector<float>(expect.begin(), expect.end()));
  }
  // 200 would come out as -56 if the byte were read as signed.
  EXPECT_EQ(of<std::uint8_t>(DType::UInt8, {0, 200}).to_doubles(), (std::vector<double>{0, 200}));
  // Any nonzero bool byte becomes 1.
  EXPECT_EQ(of<std::uint8_t>(DType::Bool, {0, 7}).to_doubles(), (std::vector<double>{0, 1}));
}

TEST(TensorData, HalvesKeepSubnormalsInfinitiesAndNaN) {
  // In order: the smallest subnormal, both infinities, a NaN, and the largest half below 1, which
  // is 2047/2048.
  const auto d =
      of<std::uint16_t>(DType::Float16, {0x0001, 0x7C00, 0xFC00, 0x7E00, 0x3BFF}).to_doubles();
  EXPECT_EQ(d[0], std::ldexp(1.0, -24));
  EXPECT_EQ(d[1], INFINITY);
  EXPECT_EQ(d[2], -INFINITY);
  EXPECT_TRUE(std::isnan(d[3]));
  EXPECT_EQ(d[4], 1.0 - std::ldexp(1.0, -11));
}

TEST(TensorData, ShapeAndBytesCountApart) {
  const TensorData t = TensorData::from_floats({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.numel(), 6);
  EXPECT_EQ(t.count(), 6u);
  EXPECT_EQ(TensorData{}.numel(), 1);  // a scalar's shape is empty
  EXPECT_EQ(common::itemsize(DType::Float16), 2u);
  EXPECT_STREQ(common::dtype_name(DType::Float64), "float64");
  // The shape asks for 4 values and gets 3, so the check ends the process with this message.
  EXPECT_DEATH(TensorData::from_floats({2, 2}, {1, 2, 3}), "values fill the shape");
}
