/*
 * Exercises the array type from allocation through views to release, on the CPU and on Metal.
 * Views such as slices, reshapes and transposes change only offset, shape and strides over shared
 * storage, and that storage lives until its last holder is gone. Much of the checking therefore
 * compares pointers and byte strides, and numpy() gives the elements in row-major order whatever
 * the layout. Refusals are tested by comparing the complete error text. Gradients follow the same
 * layout rules as the arrays they belong to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ruzu/ruzu.h"
#include "ruzu/test/test_support.h"

namespace {

using rz::test::cpu;
using rz::test::error_of;
using rz::test::metal;

TEST(Array, NewArraysHaveDenseRowMajorLayoutOnTheirDevice) {
  for (const rz::Device* device : {&cpu(), &metal()}) {
    const auto a = rz::zeros<rz::vec3f>({4, 5}, device);
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.shape(), (rz::Dims{4, 5}));
    // Strides are in bytes. A vec3f takes 12, so a row of five takes 60 and four rows give the
    // capacity of 240.
    EXPECT_EQ(a.strides(), (rz::Dims{60, 12}));
    EXPECT_EQ(a.size(), 20);
    EXPECT_EQ(a.capacity(), 240u);
    EXPECT_TRUE(a.is_contiguous());
    EXPECT_TRUE(a.owns_memory());
    EXPECT_EQ(&a.device(), device);
    EXPECT_EQ(a.dtype().name, "vec3f");
    for (const rz::vec3f& v : a.numpy()) EXPECT_EQ(v[0] + v[1] + v[2], 0.0f);
  }
  // Ownership is judged by the pointer alone, so an allocation from the CPU must not be recognised
  // by the Metal device.
  EXPECT_TRUE(metal().owns_pointer(rz::empty<float>({3}, &metal()).ptr()));
  EXPECT_FALSE(metal().owns_pointer(rz::empty<float>({3}, &cpu()).ptr()));
}

TEST(Array, DefaultDeviceIsTheCpuAndAnEmptyArrayHasNoMemory) {
  const auto a = rz::empty<float>({0});
  EXPECT_TRUE(a.device().is_cpu());
  EXPECT_EQ(a.ptr(), nullptr);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.numpy().empty());
}

TEST(Array, PinnedOnlyOnTheCpu) {
  EXPECT_TRUE(rz::empty<float>({2}, &cpu(), true).pinned());
  EXPECT_FALSE(rz::empty<float>({2}, &metal(), true).pinned());
}

TEST(Array, ShapeRefusals) {
  EXPECT_EQ(
      error_of<rz::RuntimeFailure>([] {
        rz::empty<float>({1, 2, 3, 4, 5});
      }),
      "Failed to create array with shape (1, 2, 3, 4, 5), the maximum number of dimensions is 4");
  EXPECT_EQ(error_of<rz::InvalidValue>([] {
              rz::empty<float>({3, -1});
            }),
            "Array shapes must be non-negative, got -1 in dimension 1");
  // The extent is 2 to the power 31, one more than a signed 32-bit integer can hold. It is refused
  // before any memory is requested.
  EXPECT_EQ(error_of<rz::InvalidValue>([] { rz::empty<float>({2147483648LL}); }),
            "Array shapes must not exceed the maximum representable value of a signed 32-bit "
            "integer, got 2147483648 in dimension 0.");
}

TEST(Array, FullFillAndZeroOnContiguousAndStridedArrays) {
  for (const rz::Device* device : {&cpu(), &metal()}) {
    auto a = rz::full<int32_t>({3, 4}, 7, device);
    EXPECT_EQ(a.numpy(), std::vector<int32_t>(12, 7));
    // A column is strided: only its elements change.
    auto column = a.transpose()[1];
    EXPECT_FALSE(column.is_contiguous());
    // The column starts one element in and steps by a row of 16 bytes, so it reaches elements 1, 5
    // and 9. A fill that treated the view as dense would overwrite 1, 2 and 3 instead.
    column.fill_(-2);
    EXPECT_EQ(a.numpy(), (std::vector<int32_t>{7, -2, 7, 7, 7, -2, 7, 7, 7, -2, 7, 7}));
    column.zero_();
    EXPECT_EQ(a.numpy(), (std::vector<int32_t>{7, 0, 7, 7, 7, 0, 7, 7, 7, 0, 7, 7}));
  }
}

TEST(Array, ValueTypeFillWritesEveryComponent) {
  // Seven distinct slots, three for the position and four for the rotation, so a fill that
  // repeated only a first component or a shorter pattern would be noticed.
  const rz::transformf x(rz::vec3f(1.0f, 2.0f, 3.0f), rz::quatf(0.0f, 0.0f, 0.0f, 1.0f));
  const auto a = rz::full<rz::transformf>({3}, x, &metal());
  for (const rz::transformf& t : a.numpy()) {
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(t[i], x[i]);
  }
}

TEST(Array, ViewsShareMemoryAndKeepItAlive) {
  rz::array<float> view;
  {
    const auto a = rz::from_values<float>({0, 1, 2, 3, 4, 5});
    view = a.reshape({2, 3})[1];
    // Row 1 begins after three floats of 4 bytes, hence 12 bytes into the same allocation.
    EXPECT_EQ(view.ptr(), static_cast<const char*>(a.ptr()) + 12);
  }
  // The source handle is gone; its storage lives on in the view.
  EXPECT_EQ(view.numpy(), (std::vector<float>{3, 4, 5}));
  EXPECT_FALSE(view.storage().use_count() == 0);
}

TEST(Array, ReshapeInfersOneExtent) {
  const auto a = rz::zeros<float>({2, 6});
  // The -1 is replaced by whatever makes the element counts agree: 12 elements over 3 rows give 4
  // columns.
  EXPECT_EQ(a.reshape({3, -1}).shape(), (rz::Dims{3, 4}));
  EXPECT_EQ(a.flatten().shape(), (rz::Dims{12}));
  EXPECT_EQ(a.flatten().strides(), (rz::Dims{4}));
}

TEST(Array, LayoutRefusals) {
  const auto a = rz::zeros<float>({2, 6});
  const auto t = a.transpose();
  // The lambdas capture a and t by reference and run in the loop below, so both arrays must
  // outlive the table. Each entry breaks a single rule, which keeps the expected message
  // independent of the order of checks.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { t.reshape({12}); }, "Reshaping non-contiguous arrays is unsupported."},
      {[&] { t.flatten(); }, "Flattening non-contiguous arrays is unsupported."},
      {[&] {
         a.reshape({1, 1, 1, 3, 4});
       },
       "Arrays may only have 4 dimensions maximum, trying to create array with 5 dims."},
      {[&] {
         a.reshape({-1, -1});
       },
       "Cannot infer shape if more than one index is -1."},
      {[&] {
         a.reshape({5, 2});
       },
       "cannot reshape array of shape (2, 6) (size 12) into shape (5, 2) (size 10)"},
      {[&] { a.transpose({0}); },
       "Length of parameter axes must be equal in length to array shape"},
      {[&] {
         a.transpose({0, 2});
       },
       "axis index 2 must be smaller than the number of axes in array"},
      {[&] { a.slice(1, 7, 9); }, "Invalid indexing in slice: 7:9:1"},
      {[&] { a[2]; }, "Invalid indexing in slice: 2"},
      {[&] { a.flatten()[0]; }, "Item indexing is not supported on rz.array objects"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_of<rz::RuntimeFailure>(call), message);
  // A zero step has its own exception type, so it is tested apart from the table.
  EXPECT_EQ(error_of<rz::InvalidValue>([&] { a.slice(0, 0, 2, 0); }), "slice step cannot be zero");
}

TEST(Array, SlicesWithStepsAndNegativeBounds) {
  const auto a = rz::from_values<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The stop is exclusive: starting at 1 and stepping by 3 gives 1, 4 and 7, and the next index,
  // 10, lies past 8.
  EXPECT_EQ(a.slice(0, 1, 8, 3).numpy(), (std::vector<int32_t>{1, 4, 7}));
  // A negative bound has the length added to it, so -3 becomes 7 for ten elements.
  EXPECT_EQ(a.slice(0, -3, 10).numpy(), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(a.slice(0, 2, 2).shape(), (rz::Dims{0}));
  // A negative step passes only with stop at or above start, and then selects nothing.
  EXPECT_EQ(a.slice(0, 0, 1, -2).shape(), (rz::Dims{0}));
}

TEST(Array, SliceBoundsAreCheckedNotClamped) {
  const auto a = rz::from_values<int32_t>({0, 1, 2, 3, 4});
  // The length is added to a negative bound once, and the messages show the result: with five
  // elements -10 becomes -5, which is still out of range. The start must also lie below the
  // length, so 5:5 is refused although it would select nothing, and an array of length zero cannot
  // be sliced at all.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { a.slice(0, 0, 10); }, "Invalid indexing in slice: 0:10:1"},
      {[&] { a.slice(0, -10, 5); }, "Invalid indexing in slice: -5:5:1"},
      {[&] { a.slice(0, 2, 1); }, "Invalid indexing in slice: 2:1:1"},
      {[&] { a.slice(0, 5, 5); }, "Invalid indexing in slice: 5:5:1"},
      // Counting back from past the end would read beyond the array.
      {[&] { a.slice(0, 12, -11, -1); }, "Invalid indexing in slice: 12:-6:-1"},
      {[&] { rz::zeros<int32_t>({0}).slice(0, 0, 0); }, "Invalid indexing in slice: 0:0:1"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_of<rz::RuntimeFailure>(call), message);
  // These bounds pass the range check, but five elements at a step of -1 give an extent of -5. The
  // shape check then refuses it, which explains the different exception type.
  EXPECT_EQ(error_of<rz::InvalidValue>([&] { a.slice(0, 0, 5, -1); }),
            "Array shapes must be non-negative, got -5 in dimension 0");
}

TEST(Array, TransposeSwapsExtentsAndStrides) {
  const auto a = rz::from_values<int32_t>({0, 1, 2, 3, 4, 5}).reshape({2, 3});
  const auto t = a.transpose();
  EXPECT_EQ(t.shape(), (rz::Dims{3, 2}));
  // The source strides are 12 and 4 bytes. Transposing swaps them without moving data.
  EXPECT_EQ(t.strides(), (rz::Dims{4, 12}));
  EXPECT_TRUE(t.is_transposed());
  EXPECT_FALSE(t.transpose().is_transposed());
  // Making the view contiguous lays its elements out in the order of the transposed shape, so the
  // columns 0,3 and 1,4 and 2,5 of the source become rows.
  EXPECT_EQ(t.contiguous().numpy(), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_TRUE(t.contiguous().is_contiguous());
}

TEST(Array, TypeViewsSplitAndGatherComponents) {
  const auto v = rz::full<rz::vec3f>({2}, rz::vec3f(1.0f, 2.0f, 3.0f));
  // Splitting a vector type adds a trailing axis with its component count, so shape (2) becomes
  // (2, 3). Viewing back as vec3f removes that axis again.
  const auto scalars = v.view<float>();
  EXPECT_EQ(scalars.shape(), (rz::Dims{2, 3}));
  EXPECT_EQ(scalars.numpy(), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(scalars.view<rz::vec3f>().shape(), (rz::Dims{2}));
  EXPECT_EQ(v.view<int32_t>().shape(), (rz::Dims{2, 3}));  // same component size
  EXPECT_EQ(
      error_of<rz::RuntimeFailure>([&] {
        // Gathering needs a last axis of exactly three. Six floats would fill two vectors, but the
        // shape (3, 2) does not line up with them.
        scalars.reshape({3, 2}).view<rz::vec3f>();
      }),
      "The shape of the source array (3, 2) is not compatible with the requested data type vec3f");
  EXPECT_EQ(error_of<rz::WrongType>([&] { v.view<double>(); }),
            "cannot create an array view with dtype float64 from source dtype vec3f: source scalar "
            "dtype has size 4 bytes, but target dtype has size 8 bytes");
  EXPECT_EQ(error_of<rz::WrongType>([&] { rz::zeros<double>({3}).view<rz::vec3f>(); }),
            "cannot create an array view with dtype vec3f from source dtype float64: source dtype "
            "has size 8 bytes, but target scalar dtype has size 4 bytes");
}

TEST(Array, KernelRecordCarriesLayoutGradientAndFlags) {
  auto a = rz::zeros<float>({4, 2});
  // The qualified call selects the base class version, which returns the untyped record.
  rz::array_t<void> record = a.array_base::ctype();
  EXPECT_EQ(record.data, a.ptr());
  EXPECT_EQ(record.grad, nullptr);
  EXPECT_EQ(record.ndim, 2);
  EXPECT_EQ(record.shape[1], 2);
  EXPECT_EQ(record.strides[0], 8);
  // Extents beyond the array's own dimensions are zero in the record.
  EXPECT_EQ(record.shape[2], 0);
  EXPECT_EQ(record.flags, 0);
  EXPECT_EQ(error_of<rz::InvalidValue>([&] { a.set_retain_grad(true); }),
            "retain_grad=True requires requires_grad=True");
  a.set_requires_grad(true);
  a.set_retain_grad(true);
  // The record is a copy taken at the time of the call, so it has to be fetched again to show the
  // gradient and the flag.
  record = a.array_base::ctype();
  EXPECT_EQ(record.grad, a.grad().ptr());
  EXPECT_EQ(record.flags, rz::ARRAY_FLAG_RETAIN_GRAD);
  EXPECT_EQ(a.grad().numpy(), std::vector<float>(8, 0.0f));
  // Views carry the matching view of the gradient.
  EXPECT_EQ(a[1].grad().ptr(), static_cast<char*>(a.grad().ptr()) + 8);
}

TEST(Array, AttachedGradientsMustMatchTheLayout) {
  auto a = rz::zeros<float>({2, 3});
  // Each candidate differs from a in the property its message names. The last has the right shape
  // after transposing, so it passes the shape check and fails on strides: 4 and 8 instead of 12
  // and 4.
  const std::vector<std::pair<rz::array_base, std::string>> cases = {
      {rz::zeros<int32_t>({2, 3}), "dtype float32, got int32"},
      {rz::zeros<float>({3, 2}), "shape (2, 3), got (3, 2)"},
      {rz::zeros<float>({2, 3}, &metal()), "device cpu, got metal:0"},
      {rz::zeros<float>({3, 2}).transpose(), "strides (12, 4), got (4, 8)"},
  };
  for (const auto& [grad, message] : cases) {
    EXPECT_EQ(error_of<rz::InvalidValue>([&] { a.set_grad(grad); }),
              "The given gradient array is incompatible: expected " + message);
  }
  const auto grad = rz::full<float>({2, 3}, 1.0f);
  // Attaching a gradient also turns requires_grad on. The given memory is used directly, as the
  // equal pointers show.
  a.set_grad(grad);
  EXPECT_TRUE(a.requires_grad());
  EXPECT_EQ(a.grad().ptr(), grad.ptr());
}

TEST(Array, WrappedMemoryIsFreedOnlyWithADeleter) {
  // Static, so the memory outlasts every array wrapped around it, and the deleter can count calls
  // without freeing anything.
  static float buffer[4] = {1, 2, 3, 4};
  int freed = 0;
  {
    rz::array<float> borrowed(buffer, {4}, cpu());
    EXPECT_FALSE(borrowed.owns_memory());
    // The deleter receives the pointer and the size in bytes: 2 * 2 floats of 4 bytes make 16.
    rz::array<float> owned(buffer, {2, 2}, cpu(), nullptr, [&](void* p, size_t n) {
      EXPECT_EQ(p, buffer);
      EXPECT_EQ(n, 16u);
      ++freed;
    });
    EXPECT_EQ(owned.numpy(), (std::vector<float>{1, 2, 3, 4}));
    const auto view = owned.transpose();
    // Dropping the handle is not enough to release the memory, since the transposed view shares
    // its storage. The deleter runs once, when that view leaves the block.
    owned = rz::array<float>();
    EXPECT_EQ(freed, 0);  // the view still holds the storage
  }
  EXPECT_EQ(freed, 1);
}

TEST(Array, CloneAndToCopyToTheOtherDevice) {
  const auto a = rz::from_values<double>({1.5, -2.5, 3.25});
  const auto m = a.to(metal());
  EXPECT_TRUE(m.device().is_metal());
  EXPECT_NE(m.ptr(), a.ptr());
  EXPECT_EQ(m.numpy(), a.numpy());
  // Moving to the device an array is already on makes no copy and returns the same memory, so
  // writes through the result would reach a.
  EXPECT_EQ(a.to(cpu()).ptr(), a.ptr());
  const auto back = m.clone(&cpu());
  EXPECT_EQ(back.numpy(), a.numpy());
}

TEST(Array, TypedHandleRefusesAnotherElementSize) {
  const rz::array_base a = rz::zeros<float>({3});
  // A float takes 4 bytes and a double 8, so the typed handle would step through the memory
  // wrongly.
  EXPECT_EQ(error_of<rz::WrongType>([&] { rz::array<double> d(a); }),
            "Cannot use an array of float32 as an array of float64");
}

}  // namespace
