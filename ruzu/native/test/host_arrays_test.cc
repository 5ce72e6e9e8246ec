#include "ruzu/native/host_arrays.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ruzu/native/capture_state.h"

namespace {

using rz::array_t;
using rz::fabricarray_t;
using rz::fabricbucket_t;
using rz::indexedarray_t;
using rz::indexedfabricarray_t;

array_t<> regular(int32_t* data, std::vector<int32_t> shape) {
  array_t<> a = {};
  a.data = data;
  a.ndim = static_cast<uint16_t>(shape.size());
  int32_t stride = sizeof(int32_t);
  for (int d = a.ndim - 1; d >= 0; --d) {
    a.shape[d] = shape[d];
    a.strides[d] = stride;
    stride *= shape[d];
  }
  return a;
}

// A fabric array of int32 over the given bucket sizes, with storage it owns.
struct Fabric {
  std::vector<std::vector<int32_t>> storage;
  std::vector<fabricbucket_t> buckets;
  fabricarray_t<> fa = {};
  explicit Fabric(std::vector<uint64_t> sizes) {
    uint64_t start = 0;
    storage.resize(sizes.size());
    for (size_t b = 0; b < sizes.size(); ++b) {
      storage[b].assign(sizes[b], 0);
      buckets.push_back({start, start + sizes[b], storage[b].data(), nullptr});
      start += sizes[b];
    }
    fa = {buckets.data(), buckets.size(), start};
  }
  std::vector<int32_t> elements() const {
    std::vector<int32_t> all;
    for (const auto& s : storage) all.insert(all.end(), s.begin(), s.end());
    return all;
  }
  void set(std::vector<int32_t> values) {
    size_t k = 0;
    for (auto& s : storage) {
      for (auto& v : s) v = values[k++];
    }
  }
};

bool copy(void* dst, void* src, int dst_kind, int src_kind, std::string* err) {
  testing::internal::CaptureStderr();
  const bool ok = rz_array_copy_host(dst, src, dst_kind, src_kind, sizeof(int32_t));
  *err = testing::internal::GetCapturedStderr();
  return ok;
}

TEST(ArrayCopyTest, MismatchedArraysAreRefusedWithTheirMessage) {
  int32_t a[6] = {}, b[6] = {};
  array_t<> a23 = regular(a, {2, 3}), b32 = regular(b, {3, 2}), b6 = regular(b, {6});
  std::string err;
  EXPECT_FALSE(copy(&b32, &a23, 0, 0, &err));
  EXPECT_EQ(err, "Ruzu copy error: Incompatible array shapes\n");
  EXPECT_FALSE(copy(&a23, &b6, 0, 0, &err));
  EXPECT_EQ(err, "Ruzu copy error: Incompatible array dimensionalities (1 and 2)\n");
  EXPECT_FALSE(copy(&a23, &b6, 0, 9, &err));
  EXPECT_EQ(err, "Ruzu copy error: Invalid source array type (9)\n");
  EXPECT_FALSE(copy(&a23, &b6, 5, 0, &err));
  EXPECT_EQ(err, "Ruzu copy error: Invalid destination array type (5)\n");
  Fabric fabric({2, 2});
  EXPECT_FALSE(copy(&fabric.fa, &b6, 2, 0, &err));
  EXPECT_EQ(err, "Ruzu copy error: Incompatible array sizes\n");
  EXPECT_FALSE(rz_array_copy_host(nullptr, &b6, 0, 0, 4));
}

TEST(ArrayCopyTest, RegularAndIndexedCopies) {
  int32_t src[6] = {1, 2, 3, 4, 5, 6}, dst[6] = {};
  array_t<> s = regular(src, {2, 3}), d = regular(dst, {2, 3});
  std::string err;
  EXPECT_TRUE(copy(&d, &s, 0, 0, &err));
  EXPECT_EQ(std::vector<int32_t>(dst, dst + 6), std::vector<int32_t>(src, src + 6));

  int32_t picks[2] = {2, 0};
  indexedarray_t<> view = {};
  view.arr = regular(src, {6});
  view.indices[0] = picks;
  view.shape[0] = 2;
  int32_t two[2] = {};
  array_t<> t = regular(two, {2});
  EXPECT_TRUE(copy(&t, &view, 0, 1, &err));
  EXPECT_EQ(two[0], 3);
  EXPECT_EQ(two[1], 1);
}

TEST(ArrayCopyTest, FabricToFabricKeepsElementOrderAcrossBuckets) {
  Fabric src({2, 3}), dst({4, 1});
  src.set({1, 2, 3, 4, 5});
  std::string err;
  EXPECT_TRUE(copy(&dst.fa, &src.fa, 2, 2, &err));
  EXPECT_EQ(dst.elements(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(ArrayCopyTest, RegularToFabricAndBack) {
  int32_t src[5] = {5, 6, 7, 8, 9};
  array_t<> s = regular(src, {5});
  Fabric fabric({3, 2});
  std::string err;
  EXPECT_TRUE(copy(&fabric.fa, &s, 2, 0, &err));
  EXPECT_EQ(fabric.elements(), (std::vector<int32_t>{5, 6, 7, 8, 9}));

  // Back into every other element of a strided destination.
  int32_t wide[10] = {};
  array_t<> d = regular(wide, {5});
  d.strides[0] = 8;
  EXPECT_TRUE(copy(&d, &fabric.fa, 0, 2, &err));
  EXPECT_EQ(std::vector<int32_t>(wide, wide + 10),
            (std::vector<int32_t>{5, 0, 6, 0, 7, 0, 8, 0, 9, 0}));
}

TEST(ArrayCopyTest, IndexedFabricSourceSkipsOutOfBoundsIndices) {
  Fabric fabric({2, 3});
  fabric.set({10, 11, 12, 13, 14});
  int32_t indices[3] = {4, 7, 1};
  indexedfabricarray_t<> ifa = {fabric.fa, indices, 3};
  int32_t dst[3] = {-1, -1, -1};
  array_t<> d = regular(dst, {3});
  std::string err;
  EXPECT_TRUE(copy(&d, &ifa, 0, 3, &err));
  EXPECT_EQ(err, "Ruzu copy error: Source index 7 is out of bounds for fabric array of size 5");
  // The skipped entry does not advance the destination.
  EXPECT_EQ(std::vector<int32_t>(dst, dst + 3), (std::vector<int32_t>{14, 11, -1}));
}

TEST(ArrayCopyTest, IndexedFabricDestinations) {
  Fabric fabric({2, 3});
  int32_t indices[2] = {3, 0};
  indexedfabricarray_t<> ifa = {fabric.fa, indices, 2};
  int32_t src[2] = {7, 8};
  array_t<> s = regular(src, {2});
  std::string err;
  EXPECT_TRUE(copy(&ifa, &s, 3, 0, &err));
  EXPECT_EQ(fabric.elements(), (std::vector<int32_t>{8, 0, 0, 7, 0}));

  Fabric other({1, 1});
  other.set({40, 50});
  EXPECT_TRUE(copy(&ifa, &other.fa, 3, 2, &err));
  EXPECT_EQ(fabric.elements(), (std::vector<int32_t>{50, 0, 0, 40, 0}));
}

TEST(ArrayFillTest, EveryKind) {
  const int32_t value = 9;
  int32_t data[6] = {};
  array_t<> a = regular(data, {2, 3});
  rz_array_fill_host(&a, 0, &value, 4);
  EXPECT_EQ(std::vector<int32_t>(data, data + 6), std::vector<int32_t>(6, 9));

  int32_t sparse[4] = {};
  int32_t rows[2] = {3, 1};
  indexedarray_t<> view = {};
  view.arr = regular(sparse, {4});
  view.indices[0] = rows;
  view.shape[0] = 2;
  rz_array_fill_host(&view, 1, &value, 4);
  EXPECT_EQ(std::vector<int32_t>(sparse, sparse + 4), (std::vector<int32_t>{0, 9, 0, 9}));

  Fabric fabric({2, 3});
  rz_array_fill_host(&fabric.fa, 2, &value, 4);
  EXPECT_EQ(fabric.elements(), std::vector<int32_t>(5, 9));

  Fabric target({2, 3});
  int32_t indices[3] = {4, 5, 0};
  indexedfabricarray_t<> ifa = {target.fa, indices, 3};
  rz_array_fill_host(&ifa, 3, &value, 4);
  EXPECT_EQ(target.elements(), (std::vector<int32_t>{9, 0, 0, 0, 9}));

  testing::internal::CaptureStderr();
  rz_array_fill_host(&a, 4, &value, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ruzu fill error: Invalid array type id 4\n");
}

TEST(ArrayScanTest, ScansRunOrAreRecorded) {
  int32_t in[3] = {1, 2, 3}, out[3] = {};
  const auto in_address = reinterpret_cast<uint64_t>(in);
  const auto out_address = reinterpret_cast<uint64_t>(out);
  rz_array_scan_int_host(in_address, out_address, 3, 4, 4, 1, true);
  EXPECT_EQ(out[2], 6);

  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  out[2] = 0;
  rz_array_scan_int_host(in_address, out_address, 3, 4, 4, 1, true);
  EXPECT_EQ(rz_apic_get_operation_count(state), 1u);
  EXPECT_EQ(out[2], 0);
  rz_array_scan_int_host(in_address, out_address, 0, 4, 4, 1, true);
  EXPECT_EQ(rz_apic_get_operation_count(state), 1u);
  // A negative stride has no extent to record: the scan runs at once.
  double din[2] = {1.5, 2.5}, dout[2] = {};
  rz_array_scan_double_host(reinterpret_cast<uint64_t>(din + 1), reinterpret_cast<uint64_t>(dout),
                            2, -8, 8, 1, false);
  EXPECT_EQ(rz_apic_get_operation_count(state), 1u);
  EXPECT_EQ(dout[1], 2.5);
  rz_apic_end_recording(state);
  rz_apic_destroy_state(state);
}

}  // namespace
