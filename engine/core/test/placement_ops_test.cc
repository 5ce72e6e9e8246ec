/*
 * Checks the small helpers that interpret scene and robot JSON for placement, and the extraction
 * of boxes for the height scan. The placement helpers are called directly with hand-written JSON,
 * including missing and null fields. The height scan test builds a model instead, remembers how
 * many shapes the robot has, and adds scene shapes on both sides of the size limit to see which
 * are kept and in which frame.
 */
#include "core/placement_ops.h"

#include <gtest/gtest.h>

#include "core/command_errors.h"
#include "core/height_scan_colliders.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {
namespace {

TEST(PlacementOps, OnTopNamesAFixtureOrNothing) {
  // The heights are looked up by fixture index: 0 gives 0.75 and 1 gives 0.9. A missing or null
  // "on" gives no height rather than zero.
  const FixtureTops on_top({0.75, 0.9});
  EXPECT_FALSE(on_top(Json::object()));
  EXPECT_FALSE(on_top({{"on", nullptr}}));
  EXPECT_EQ(on_top({{"on", 1}}), 0.9);
  EXPECT_EQ(on_top({{"on", 1.9}}), 0.9) << "int() truncates";
  const struct {
    Json on;
    std::string message;
  } refused[] = {
      {2, "'on': fixture 2 is not in the scene (2 fixtures)"},
      {-1, "'on': fixture -1 is not in the scene (2 fixtures)"},
  };
  for (const auto& c : refused) {
    try {
      on_top({{"on", c.on}});
      ADD_FAILURE() << c.on;
    } catch (const InvalidRequest& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Without fixtures even index 0 is refused.
  EXPECT_THROW(FixtureTops({})({{"on", 0}}), InvalidRequest);
}

TEST(PlacementOps, SupportGroundLiesJustBelowTheLowestFloor) {
  EXPECT_EQ(support_ground_height(nullptr), 0.0);
  EXPECT_EQ(support_ground_height({{"floors", Json::array()}, {"boxes", Json::object()}}), 0.0);
  // Only boxes listed under "floors" count, so the table's -3.0 is ignored. The lowest floor
  // underside is the pit's -0.1, and the result lies 2 mm below it: -0.1 - 0.002 = -0.102.
  const Json scene = {{"floors", {"/World/Floor", "/World/Pit"}},
                      {"boxes",
                       {{"/World/Floor", {{-5, -5, 0.0}, {5, 5, 0.05}}},
                        {"/World/Pit", {{-1, -1, -0.1}, {1, 1, 0.0}}},
                        {"/World/Table", {{0, 0, -3.0}, {1, 1, 0.8}}}}}};
  EXPECT_DOUBLE_EQ(support_ground_height(scene), -0.102);
}

TEST(PlacementOps, YesNoTests) {
  const Json bare = {{"ranges", Json::object()}};
  const Json fingers = {{"ranges", {{"fingers", {3}}}}};
  const Json calibrated = {{"ranges", {{"gripper_cal", {{"name", "2f"}}}}}};
  EXPECT_FALSE(fingers_test(Json::array({bare, calibrated})));
  EXPECT_TRUE(fingers_test(Json::array({bare, fingers})));
  EXPECT_FALSE(calibrated_gripper_test(Json::array({bare, fingers})));
  EXPECT_TRUE(calibrated_gripper_test(Json::array({calibrated})));

  EXPECT_FALSE(cloth_or_soft_test(Json::array({{{"kind", "sand"}}})));
  // An entry without a "kind" counts as cloth or soft; sand alone does not.
  EXPECT_TRUE(cloth_or_soft_test(Json::array({{{"kind", "sand"}}, Json::object()})));
  EXPECT_TRUE(cloth_or_soft_test(Json::array({{{"kind", "soft"}}})));
  EXPECT_FALSE(cloth_or_soft_test(Json::array()));

  EXPECT_FALSE(want_deformables(Json::object()));
  EXPECT_TRUE(want_deformables({{"conveyors", {Json::object()}}}));
  // One non-empty list is enough, so the empty conveyors do not cancel the deformables.
  EXPECT_TRUE(want_deformables({{"deformables", {Json::object()}}, {"conveyors", Json::array()}}));
}

TEST(PlacementOps, ExternalForceBufferOnlyWhenWantedAndThereAreBodies) {
  rirura::ModelBuilder b;
  b.add_body();
  b.add_body();
  const rirura::Model model = b.finalize();
  const auto ext_f = make_ext_f(model, true);
  // has_device() tells an allocated buffer from the empty array returned when none is made.
  ASSERT_TRUE(ext_f.has_device());
  EXPECT_EQ(ext_f.shape()[0], 2);
  for (const auto& f : ext_f.numpy())
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f[k], 0.0f);
  EXPECT_FALSE(make_ext_f(model, false).has_device());
  // Wanted, but the model has no bodies, so no buffer is made.
  EXPECT_FALSE(make_ext_f(rirura::ModelBuilder().finalize(), true).has_device());
}

TEST(HeightScanColliders, SceneShapesAsBoxesInTheirBodyFrame) {
  rirura::ModelBuilder b;
  const int robot = b.add_body();
  b.add_shape_box(robot, 0.1f, 0.1f, 0.1f);
  // Marks where the scene's shapes begin. Shapes with a lower index belong to the robot and must
  // not appear in the result.
  const int robot_shapes = b.shape_count();
  b.add_ground_plane();
  auto at = [](float x, float y, float z) {
    rirura::ShapeOptions o;
    o.xform = rz::transformf(rz::vec3f(x, y, z), rz::quatf::identity());
    return o;
  };
  b.add_shape_box(-1, 5.0f, 5.0f, 0.05f, at(0, 0, -0.05f));    // floor: too wide
  const int table = b.add_shape_box(-1, 0.6f, 0.4f, 0.02f, at(1, 0, 0.75f));
  // The sizes are half extents, so 2.0 means 4 m across, which is still accepted; 2.005 on the
  // next box means 4.01 m and is dropped.
  const int wall = b.add_shape_box(-1, 2.0f, 0.25f, 1.0f, at(0, 3, 1));  // exactly 4 m
  b.add_shape_box(-1, 2.005f, 0.25f, 1.0f, at(0, -3, 1));              // 4.01 m
  // 10 m tall but only 0.3 m wide: height does not count towards the size limit.
  const int pillar = b.add_shape_box(-1, 0.15f, 0.15f, 5.0f, at(2, 2, 5));
  rirura::ModelBuilder::LinkOptions crate_at;
  crate_at.xform = rz::transformf(rz::vec3f(2, 0, 0.5f), rz::quatf::identity());
  const int crate_body = b.add_body(crate_at);
  const int crate = b.add_shape_box(crate_body, 0.2f, 0.2f, 0.2f);

  const Json got = height_scan_colliders(b, robot_shapes);
  ASSERT_EQ(got.size(), 4u) << got;
  // The kept shapes come in the order they were added; the ground plane, the wide floor and the
  // 4.01 m wall are missing.
  const int expect_shapes[] = {table, wall, pillar, crate};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(got[k]["shape"], expect_shapes[k]);
  EXPECT_EQ(got[0]["body"], -1);
  // The table is fixed to the world, so its bounds include its position: 1 - 0.6 = 0.4 in x and
  // 0.75 + 0.02 = 0.77 in z.
  EXPECT_NEAR(got[0]["lo"][0].get<double>(), 0.4, 1e-6);
  EXPECT_NEAR(got[0]["hi"][2].get<double>(), 0.77, 1e-6);
  EXPECT_EQ(got[3]["body"], crate_body);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(got[3]["lo"][k].get<double>(), -0.2, 1e-6) << "around the body's own origin";
    EXPECT_NEAR(got[3]["hi"][k].get<double>(), 0.2, 1e-6);
  }
  // A start index past the last shape yields an empty array, not an error.
  EXPECT_EQ(height_scan_colliders(b, b.shape_count() + 3), Json::array());
}

}  // namespace
}  // namespace yarvel::engine::core
