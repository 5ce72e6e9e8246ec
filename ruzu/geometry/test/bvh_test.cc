#include "ruzu/geometry/bvh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ruzu/native/bvh.h"
#include "ruzu/native/bvh_query.h"
#include "ruzu/test/test_support.h"

namespace rz::geometry {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

const Device& cpu() { return get_device("cpu"); }

// Unit boxes at x = 0, 2, 4, ...
struct Boxes {
  explicit Boxes(int n) : lowers(empty<vec3f>({n}, &cpu())), uppers(empty<vec3f>({n}, &cpu())) {
    for (int i = 0; i < n; ++i) move(i, 2.0f * float(i));
  }
  void move(int i, float x) {
    lowers.data()[i] = vec3f(x, 0.0f, 0.0f);
    uppers.data()[i] = vec3f(x + 1.0f, 1.0f, 1.0f);
  }
  rz::array<vec3f> lowers;
  rz::array<vec3f> uppers;
};

std::set<int> overlapping(const Bvh& bvh, vec3f lo, vec3f hi) {
  std::set<int> found;
  bvh_query_aabb(*reinterpret_cast<const BVH*>(bvh.id()), lo, hi,
                 [&](int item) { found.insert(item); });
  return found;
}

TEST(BvhConstructor, NamesInAnyCase) {
  EXPECT_EQ(bvh_constructor_from_str("MeDiAn"), BvhConstructor::MEDIAN);
  EXPECT_EQ(bvh_constructor_from_str("lbvh"), BvhConstructor::LBVH);
  EXPECT_EQ(static_cast<int32_t>(BvhConstructor::CUBQL), -1);
  EXPECT_EQ(static_cast<int32_t>(BvhConstructor::LBVH), 2);
  for (const char* name : {"bogus", " sah"}) {
    EXPECT_THAT([&] { bvh_constructor_from_str(name); },
                ThrowsMessage<InvalidValue>(std::string("Unknown BVH constructor '") + name +
                                            "', expected one of: sah, median, lbvh, cubql"));
  }
}

TEST(Bvh, QueriesFollowRefitAndRebuild) {
  Boxes boxes(8);
  Bvh bvh(boxes.lowers, boxes.uppers, "median");
  EXPECT_EQ(bvh.constructor(), BvhConstructor::MEDIAN);
  EXPECT_EQ(overlapping(bvh, vec3f(4.2f, 0.2f, 0.2f), vec3f(4.4f, 0.4f, 0.4f)), std::set<int>{2});
  boxes.move(7, 4.0f);
  EXPECT_EQ(overlapping(bvh, vec3f(4.2f, 0.2f, 0.2f), vec3f(4.4f, 0.4f, 0.4f)), std::set<int>{2});
  bvh.refit();
  EXPECT_EQ(overlapping(bvh, vec3f(4.2f, 0.2f, 0.2f), vec3f(4.4f, 0.4f, 0.4f)),
            (std::set<int>{2, 7}));
  // Without a constructor the rebuild follows the device, not the previous algorithm.
  bvh.rebuild();
  EXPECT_EQ(bvh.constructor(), BvhConstructor::SAH);
  bvh.rebuild("median");
  EXPECT_EQ(bvh.constructor(), BvhConstructor::MEDIAN);
  EXPECT_EQ(overlapping(bvh, vec3f(4.2f, 0.2f, 0.2f), vec3f(4.4f, 0.4f, 0.4f)),
            (std::set<int>{2, 7}));
  EXPECT_THAT(
      [&] { bvh.rebuild(BvhConstructor::CUBQL); },
      ThrowsMessage<InvalidValue>("Cannot rebuild a non-cuBQL BVH with constructor='cubql'; "
                                  "create a new BVH instead"));
}

TEST(Bvh, LbvhOnTheCpuWarnsAndBuildsSah) {
  Boxes boxes(4);
  testing::internal::CaptureStderr();
  Bvh bvh(boxes.lowers, boxes.uppers, BvhConstructor::LBVH);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(kLbvhOnCpuWarning));
  EXPECT_EQ(bvh.constructor(), BvhConstructor::SAH);
  testing::internal::CaptureStderr();
  Bvh plain(boxes.lowers, boxes.uppers);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(plain.constructor(), BvhConstructor::SAH);
}

TEST(Bvh, RefusedArguments) {
  const Device& metal = get_device("metal:0");
  const auto v3 = [&](int n, const Device& d = cpu()) { return zeros<vec3f>({n}, &d); };
  const auto i32 = [&](int n, const Device& d = cpu()) { return zeros<int32>({n}, &d); };
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"counts and devices differ", [&] { Bvh(v3(3), v3(4, metal)); },
       "The same number of lower and upper bounds must be provided"},
      {"devices differ", [&] { Bvh(v3(3), v3(3, metal)); },
       "Lower and upper bounds must live on the same device"},
      {"strided lowers", [&] { Bvh(v3(6).slice(0, 0, 6, 2), v3(3)); },
       "lowers should be a contiguous array of type rz.vec3"},
      {"double uppers", [&] { Bvh(v3(3), zeros<vec3d>({3}, &cpu())); },
       "uppers should be a contiguous array of type rz.vec3"},
      {"int64 groups", [&] { Bvh(v3(3), v3(3), std::nullopt, zeros<int64>({3}, &cpu())); },
       "groups should be a contiguous array of type rz.int32"},
      {"groups elsewhere", [&] { Bvh(v3(3), v3(3), std::nullopt, i32(3, metal)); },
       "groups must live on the same device as lowers/uppers"},
      {"groups short", [&] { Bvh(v3(3), v3(3), std::nullopt, i32(2)); },
       "groups must have the same length as lowers/uppers"},
      {"grouped cubql before leaf size", [&] { Bvh(v3(3), v3(3), "cubql", i32(3), 0); },
       "Grouped BVHs are not supported with constructor='cubql'"},
      {"leaf size 0", [&] { Bvh(v3(3), v3(3), std::nullopt, std::nullopt, 0); },
       "leaf_size must be greater than or equal to 1, current value: 0"},
      {"device trees are not built", [&] { Bvh(v3(3, metal), v3(3, metal)); },
       "Failed to create BVH: "},
  };
  for (const Case& c : cases)
    EXPECT_THAT(rz::test::error_text(c.build), testing::StartsWith(c.error)) << c.what;
}

TEST(Bvh, EmptyBoxesGiveALiveTree) {
  const auto none = empty<vec3f>({0}, &cpu());
  Bvh bvh(none, none);
  EXPECT_NE(bvh.id(), 0u);
  bvh.rebuild();
}

}  // namespace
}  // namespace rz::geometry
