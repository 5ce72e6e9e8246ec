// Gaussian shapes: the geometry, the builder operation with and without a collision proxy, and
// the finalised Gaussian records shapes point at.
#include <gtest/gtest.h>

#include <cmath>

#include "builder_test_support.h"
#include "rirura/geometry/gaussian.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using testing::BadCall;
using testing::expect_refusals;

// Returns a new object on each call, so two calls with the same centre give equal contents at
// different addresses. The three unequal scales make a mix-up of axes visible.
std::shared_ptr<Gaussian> one_gaussian(rz::vec3f at = {0, 0, 0}) {
  return std::make_shared<Gaussian>(std::vector<rz::vec3f>{at},
                                    std::vector<rz::quatf>{rz::quatf::identity()},
                                    std::vector<rz::vec3f>{{0.1f, 0.2f, 0.3f}});
}

bool has(int32_t flags, ShapeFlags flag) { return (flags & int32_t(flag)) != 0; }

// The scales 0.1, 0.2 and 0.3 reach 0.3, 0.6 and 0.9 at three sigma. After the turn, x extends by
// 0.6 and y by 0.3, so the lower x bound is 1 - 0.6 = 0.4.
TEST(Gaussian, BoundsAndProxiesEncloseTheThreeSigmaEllipsoids) {
  // A quarter turn about z swaps the x and y extents.
  const float s = std::sqrt(0.5f);
  // The quaternion is given as x, y, z, w. Equal z and w of sqrt(0.5) are the sine and cosine of
  // 45 degrees, half of the 90 degree turn.
  const Gaussian turned({{1, 0, 0}}, {rz::quatf(0, 0, s, s)}, {{0.1f, 0.2f, 0.3f}});
  const auto [lower, upper] = turned.bounds();
  EXPECT_NEAR(lower[0], 1.0f - 0.6f, 1e-5f);
  EXPECT_NEAR(upper[1], 0.3f, 1e-5f);
  EXPECT_NEAR(upper[2], 0.9f, 1e-5f);
  const auto hull = turned.compute_proxy_mesh("convex_hull");
  EXPECT_EQ(hull->vertices().size(), 6u);  // an octahedron through the six axis ends
  EXPECT_EQ(hull->triangle_count(), 8u);
  const auto box = turned.compute_proxy_mesh("aabb");
  EXPECT_EQ(box->vertices().size(), 8u);
  float top = -1;
  // The box proxy has to follow the rotated extents: its highest y is 0.3, where an unrotated box
  // would reach 0.6.
  for (const rz::vec3f& v : box->vertices()) top = std::max(top, v[1]);
  EXPECT_NEAR(top, 0.3f, 1e-5f);
  try {
    turned.compute_proxy_mesh("sphere");
    // Reached only when nothing was thrown; without it a silently accepted name would pass the
    // test.
    ADD_FAILURE() << "no error";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown Gaussian proxy method 'sphere'; expected one of ['convex_hull', 'aabb']");
  }
}

// The lists p, q and s form a valid set of one, and the cases that use them spoil a single
// argument each, so the message can come from no other check.
TEST(Gaussian, RefusesInconsistentSets) {
  const std::vector<rz::quatf> q{rz::quatf::identity()};
  const std::vector<rz::vec3f> p{{0, 0, 0}}, s{{1, 1, 1}};
  struct Case {
    std::function<void()> make;
    const char* message;
  };
  // Opacities and colours are optional. The last case passes an empty opacity list, which is
  // accepted, so the check of the colours is reached.
  const std::vector<Case> cases = {
      {[] { Gaussian({}, {}, {}); }, "A Gaussian needs at least one Gaussian"},
      {[&] { Gaussian(p, {}, s); }, "Gaussian rotations has 0 entries, expected 1"},
      {[&] { Gaussian(p, q, {{1, 0, 1}}); }, "Gaussian scales must be positive and finite"},
      {[&] { Gaussian(p, q, s, {1.5f}); }, "Gaussian opacities must lie in [0, 1]"},
      {[&] { Gaussian(p, q, s, {}, {{1, 1, 1}, {0, 0, 0}}); },
       "Gaussian colors has 2 entries, expected 1"},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Adds a Gaussian without a proxy, with a generated one and with a mesh supplied by the caller. A
// proxy takes the index just before its Gaussian, and the returned index is the Gaussian's.
TEST(GaussianShapes, ProxyComesFirstAndCollidesInTheGaussiansPlace) {
  ModelBuilder b;
  const int body = b.add_link();
  ModelBuilder::ShapeOptions o;
  o.label = "splat";
  o.xform = rz::transformf(rz::vec3f(0, 0, 1), rz::quatf::identity());
  const int plain = b.add_shape_gaussian(body, one_gaussian(), std::nullopt, o);
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(b.shape_type[0], int32_t(GeoType::GAUSSIAN));
  EXPECT_FALSE(has(b.shape_flags[0], ShapeFlags::COLLIDE_SHAPES));
  EXPECT_FALSE(has(b.shape_flags[0], ShapeFlags::COLLIDE_PARTICLES));
  // A Gaussian alone adds no mass to its body, so the mass seen further down must come from the
  // proxy.
  EXPECT_EQ(b.body_mass[body], 0.0f);

  ModelBuilder::ShapeOptions unlabelled;
  const int with_proxy =
      b.add_shape_gaussian(body, one_gaussian(), std::nullopt, unlabelled, std::string("aabb"));
  // The proxy took index 1, so the call returns 2. Code that wants the colliding shape has to look
  // one index lower.
  EXPECT_EQ(with_proxy, 2);
  EXPECT_EQ(b.shape_type[1], int32_t(GeoType::CONVEX_MESH));
  EXPECT_EQ(b.shape_label[1], "gaussian_collision_proxy");
  EXPECT_TRUE(has(b.shape_flags[1], ShapeFlags::COLLIDE_SHAPES));
  EXPECT_FALSE(has(b.shape_flags[1], ShapeFlags::VISIBLE));
  EXPECT_FALSE(has(b.shape_flags[2], ShapeFlags::COLLIDE_SHAPES));
  EXPECT_GT(b.body_mass[body], 0.0f);  // the proxy keeps the caller's density

  const auto mesh = Mesh::create_box(0.1f, 0.1f, 0.1f);
  b.add_shape_gaussian(body, one_gaussian(), std::nullopt, o, mesh);
  // The proxy's label is built from the Gaussian's own, with "gaussian" standing in when the
  // caller gave none.
  EXPECT_EQ(b.shape_label[3], "splat_collision_proxy");
  // A supplied mesh is kept as the same object, not copied.
  EXPECT_EQ(b.shape_source[3], mesh);
}

TEST(GaussianShapes, RefusedCallsAddNothing) {
  ModelBuilder b;
  const int body = b.add_link();
  expect_refusals<rz::Error>(
      b, {BadCall{"no gaussian",
                  [body](ModelBuilder& m) { m.add_shape_gaussian(body, nullptr); },
                  "'gaussian' is required when adding a Gaussian shape."},
          BadCall{"unknown proxy method",
                  [body](ModelBuilder& m) {
                    m.add_shape_gaussian(body, one_gaussian(), std::nullopt, {},
                                         std::string("blob"));
                  },
                  "Unknown Gaussian proxy method 'blob'; expected one of ['convex_hull', "
                  "'aabb']"}});
}

// For a Gaussian, shape_source_ptr holds an index into gaussians_data, not an address. The box
// also has 0 there, so the value means something only together with the shape type.
TEST(GaussianShapes, FinalisationKeepsOneRecordPerDistinctGaussian) {
  ModelBuilder b;
  const auto first = one_gaussian({1, 2, 3});
  b.add_shape_gaussian(-1, first);
  b.add_shape_box(-1);
  b.add_shape_gaussian(-1, first);
  // A separate object with equal contents still maps to record 0, so records are matched by value
  // and not by pointer.
  b.add_shape_gaussian(-1, one_gaussian({1, 2, 3}));  // equal contents: the same record
  b.add_shape_gaussian(-1, one_gaussian({4, 5, 6}));
  const Model m = b.finalize();
  EXPECT_EQ(m.gaussians_count, 2);
  EXPECT_EQ(m.shape_source_ptr.numpy(), (std::vector<uint64_t>{0, 0, 0, 0, 1}));
  const std::vector<Gaussian::Data> records = m.gaussians_data.numpy();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].count, 1);
  EXPECT_NE(records[1].bvh, 0u);
  // On the CPU the record's addresses are host memory.
  const auto* centre = reinterpret_cast<const rz::vec3f*>(records[1].positions);
  EXPECT_EQ((*centre)[0], 4.0f);
  EXPECT_EQ(ModelBuilder().finalize().gaussians_data.size(), 0);
}

}  // namespace
}  // namespace rirura
