/*
 * Checks arithmetic on whole arrays, written either with operators or through rz::map, which takes
 * an operation, a list of arrays and numbers, and an optional output array. The first tests cover
 * values and devices, the middle ones integer rules, vectors, strided views and shared storage.
 * The rest cover refusals, with their exact messages, and the array types whose number of
 * dimensions is fixed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::error_of;
using rz::test::metal;

TEST(Elementwise, OperatorsComputePerElementOnEveryDevice) {
  for (const rz::Device* device : {&cpu(), &metal()}) {
    const auto a = rz::from_values<float>({1.0f, -2.0f, 7.0f}, device);
    const auto b = rz::from_values<float>({4.0f, 3.0f, -2.0f}, device);
    EXPECT_EQ((a + b).numpy(), (std::vector<float>{5.0f, 1.0f, 5.0f}));
    EXPECT_EQ((a - b).numpy(), (std::vector<float>{-3.0f, -5.0f, 9.0f}));
    // A plain number may stand on either side of the operator and is applied to each element.
    EXPECT_EQ((2.0 * a).numpy(), (std::vector<float>{2.0f, -4.0f, 14.0f}));
    EXPECT_EQ((1.0 - a).numpy(), (std::vector<float>{0.0f, 3.0f, -6.0f}));
    EXPECT_EQ((a / 2.0).numpy(), (std::vector<float>{0.5f, -1.0f, 3.5f}));
    // Remainders take the divisor's sign.
    EXPECT_EQ((a % b).numpy(), (std::vector<float>{1.0f, 1.0f, -1.0f}));
    EXPECT_EQ((-a).numpy(), (std::vector<float>{-1.0f, 2.0f, -7.0f}));
    EXPECT_EQ(&(a + b).device(), device);
  }
}

TEST(Elementwise, IntegersFloorTowardNegativeInfinityAndWrap) {
  const auto a = rz::from_values<int32_t>({7, -7, 7, -7});
  const auto b = rz::from_values<int32_t>({2, 2, -2, -2});
  // Floor division differs from `/` when the signs differ: -7 by 2 gives -4 here and -3 with `/`,
  // which truncates. The remainder goes with the floor: -7 - 2 * -4 = 1.
  EXPECT_EQ(rz::array<int32_t>(rz::map(rz::Elementwise::floordiv, {a, b})).numpy(),
            (std::vector<int32_t>{3, -4, -4, 3}));
  EXPECT_EQ((a % b).numpy(), (std::vector<int32_t>{1, 1, -1, -1}));
  EXPECT_EQ((a / b).numpy(), (std::vector<int32_t>{3, -3, -3, 3}));
  EXPECT_EQ(rz::array<int32_t>(rz::map(rz::Elementwise::pow, {a, 2})).numpy(),
            (std::vector<int32_t>{49, 49, 49, 49}));
  const auto big = rz::from_values<int8_t>({127});
  // The number 1.0 has no fraction, so an integer array accepts it, and 127 + 1 wraps around to
  // -128 in int8.
  EXPECT_EQ((big + 1.0).numpy(), (std::vector<int8_t>{-128}));
}

TEST(Elementwise, VectorsTakePartPerComponentAndStridedViewsAreRead) {
  const auto v = rz::full<rz::vec3f>({2}, rz::vec3f(1.0f, 2.0f, 3.0f), &metal());
  const std::vector<rz::vec3f> scaled = (v * 2.0).numpy();
  EXPECT_EQ(scaled[1], rz::vec3f(2.0f, 4.0f, 6.0f));
  const auto m = rz::from_values<float>({0, 1, 2, 3, 4, 5}).reshape({2, 3});
  const auto t = m.transpose();  // (3, 2), not contiguous
  // The transpose reads 0, 3, 1, 4, 2, 5 through its strides. Walking the underlying memory in
  // order would give 0, 2, 4, 6, 8, 10 instead.
  EXPECT_EQ((t + t).numpy(), (std::vector<float>{0, 6, 2, 8, 4, 10}));
}

TEST(Elementwise, CompoundAssignmentWritesIntoTheSameArray) {
  auto a = rz::from_values<double>({1.0, 2.0});
  // The copy shares storage with `a`, so it sees (1 + 10) * 2 = 22 and (2 + 20) * 2 = 44; an
  // operator that allocated a new array would leave it at the old values.
  const auto alias = a;
  a += rz::from_values<double>({10.0, 20.0});
  a *= 2.0;
  EXPECT_EQ(alias.ptr(), a.ptr());
  EXPECT_EQ(alias.numpy(), (std::vector<double>{22.0, 44.0}));
  // An out that overlaps its operand shifted by one reads every element before it is overwritten.
  auto r = rz::from_values<float>({1, 2, 3});
  const auto tail = r.slice(0, 1, 3);
  // The source is elements 0 and 1, the target elements 1 and 2. Copying forward in place would
  // overwrite element 1 before it is read and give {1, 1, 1}.
  rz::map(rz::Elementwise::pos, {r.slice(0, 0, 2)}, &tail);
  EXPECT_EQ(r.numpy(), (std::vector<float>{1, 1, 2}));
}

TEST(Elementwise, RefusedOperands) {
  const auto f = rz::from_values<float>({1.0f, 2.0f});
  const auto i = rz::from_values<int32_t>({1, 2});
  using rz::Elementwise;
  // Each case throws exactly one of the two kinds.
  struct Case {
    std::function<void()> call;
    std::string type_error;
    std::string value_error;
  };
  const std::vector<Case> cases = {
      {[&] { rz::map(Elementwise::add, {f}); }, "rz.map(add) takes 2 operands, got 1", ""},
      {[&] {
         rz::map(Elementwise::neg, {f, f});
       },
       "rz.map(neg) takes 1 operand, got 2", ""},
      {[&] {
         rz::map(Elementwise::add, {1.0, 2.0});
       },
       "rz.map(add) needs at least one array operand", ""},
      {[&] {
         rz::map(Elementwise::add, {i, 0.5});
       },
       "rz.map(add): cannot apply the fractional number 0.5 to an array of int32", ""},
      {[&] {
         rz::map(Elementwise::add, {rz::zeros<bool>({2}), 1});
       },
       "rz.map(add) does not support arrays of bool", ""},
      {[&] {
         rz::map(Elementwise::add, {f, i});
       },
       "", "rz.map(add): operand dtypes differ: float32 and int32"},
      {[&] {
         rz::map(Elementwise::mul, {f, rz::zeros<float>({3})});
       },
       "", "rz.map(mul): operand shapes differ: (2,) and (3,)"},
      {[&] {
         rz::map(Elementwise::sub, {f, f.to(metal())});
       },
       "", "rz.map(sub): operands are on different devices: cpu and metal:0"},
      {[&] {
         rz::map(Elementwise::mod, {i, 0});
       },
       "", "rz.map(mod): integer division by zero"},
      {[&] {
         rz::map(Elementwise::pow, {i, -1});
       },
       "", "rz.map(pow): integer power with a negative exponent"},
      {[&] {
         const auto out = rz::zeros<float>({3});
         rz::map(Elementwise::add, {f, f}, &out);
       },
       "", "rz.map(add): out has shape (3,), expected (2,)"},
  };
  for (const Case& c : cases) {
    // The empty string selects the kind: a case without a value_error must throw WrongType, any
    // other InvalidValue.
    if (c.value_error.empty()) {
      EXPECT_EQ(error_of<rz::WrongType>(c.call), c.type_error);
    } else {
      EXPECT_EQ(error_of<rz::InvalidValue>(c.call), c.value_error);
    }
  }
}

TEST(Elementwise, RefusedWhileACaptureRecords) {
  const auto a = rz::zeros<float>({2}, &metal());
  rz::capture_begin(metal());
  // The message is stored and compared only after capture_end, so the recording is closed on the
  // shared device before the check.
  const std::string message = error_of<rz::RuntimeFailure>([&] { (void)(a + a); });
  rz::capture_end(metal());
  EXPECT_EQ(message, "rz.map(add) cannot run while a graph capture records on device metal:0");
}

TEST(FixedDimensionArrays, RefuseOtherDimensionCounts) {
  const rz::array2d<float> m(rz::zeros<float>({3, 4}));
  EXPECT_EQ(m.shape(), (rz::Dims{3, 4}));
  EXPECT_EQ(rz::array2d<float>::kNdim, 2);
  // A two-dimensional array is refused because the number of dimensions is part of the type; the 3
  // by 4 shape is not flattened to fit.
  EXPECT_EQ(error_of<rz::InvalidValue>([] {
              rz::array1d<float>(rz::zeros<float>({3, 4}));
            }),
            "Expected an array of 1 dimension, got 2");
  EXPECT_EQ(error_of<rz::InvalidValue>([] { rz::array3d<float>(rz::zeros<float>({3})); }),
            "Expected an array of 3 dimensions, got 1");
  // An array1d made without a source array has no dimension count to check and is accepted.
  EXPECT_NO_THROW(rz::array1d<float>{});
}

}  // namespace
