// A whole scene through the population order: two robots, a table fixture, five objects and a
// conveyor fill the builder and finalise on either solver.
#include <gtest/gtest.h>

#include "rirura/solvers/mujoco/custom_attributes.h"
#include "scene/populate.h"
#include "scene_fixture/workshop.h"

namespace yarvel::engine::scene {
namespace {

using fixture::data;
using fixture::workshop;

TEST(PopulateScene, WorkshopFinalisesOnEitherSolver) {
  for (const Json& solver : {Json("featherstone"), Json("mujoco"), Json("auto")}) {
    rirura::ModelBuilder b;
    rirura::mujoco::register_custom_attributes(b);
    std::vector<std::pair<std::string, double>> phases;
    const PopulatedScene s = populate_scene(b, workshop(solver), SceneServices{}, &phases);
    EXPECT_EQ(s.solver, solver == "auto" ? Json("mujoco") : solver);  // objects need MuJoCo
    ASSERT_EQ(s.robots.size(), 2u);
    EXPECT_EQ(s.robots[1]["ranges"]["bodies"][0], s.robots[0]["ranges"]["bodies"][1]);
    EXPECT_EQ(s.objects.size(), 5u);
    EXPECT_EQ(s.fixtures.size(), 1u);
    EXPECT_EQ(s.conveyors.size(), 1u);
    EXPECT_EQ(s.kp_all.size(), 12u + 21u);
    EXPECT_EQ(s.objects[2]["position"][0], 1.0);
    EXPECT_GT(s.objects[2]["position"][1].get<double>(), -1.0);  // pushed out of the circle
    EXPECT_FALSE(phases.empty());
    if (solver == "featherstone") {
      EXPECT_FALSE(s.drive_kd.empty());
    }
    const rirura::Model model = b.finalize();
    EXPECT_EQ(model.body_count, b.body_count());
    EXPECT_EQ(model.shape_count, b.shape_count());
  }
}

class MissingInput : public ::testing::TestWithParam<const char*> {};

// A missing asset file, and an asset whose mesh lives in a file that is not there.
TEST_P(MissingInput, StopsTheBuildWithoutHalfAnObject) {
  Json spec = workshop("featherstone");
  spec["objects"][1]["usd"] = data(GetParam());
  rirura::ModelBuilder b;
  rirura::ModelBuilder before_failure;
  try {
    populate_scene(b, spec, SceneServices{});
    FAIL() << "a missing asset must fail the scene build";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam()), std::string::npos) << e.what();
  }
  // The robots and the first object stay; nothing of the missing one was added.
  Json first_only = workshop("featherstone");
  first_only["objects"] = Json::array({first_only["objects"][0]});
  first_only.erase("conveyors");
  first_only.erase("fixtures");
  populate_scene(before_failure, first_only, SceneServices{});
  EXPECT_EQ(b.body_count(), before_failure.body_count());
  EXPECT_EQ(b.shape_count(), before_failure.shape_count());
  EXPECT_EQ(b.joint_count(), before_failure.joint_count());
  EXPECT_EQ(b.default_joint_cfg.armature, before_failure.default_joint_cfg.armature);
}
INSTANTIATE_TEST_SUITE_P(Objects, MissingInput, ::testing::Values("missing_crate.usda", "pot_missing_mesh.usda"));

}  // namespace
}  // namespace yarvel::engine::scene
