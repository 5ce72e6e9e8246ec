#include "app/world/mujoco_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures_path.h"

namespace yarvel::app::world {
namespace {

using test::fixture;
using test::testdata;
using ::testing::HasSubstr;

TEST(MuJoCoWorldLoad, MissingFileFailsWithMuJoCosMessage) {
  try {
    MuJoCoWorld::fromXML("/nonexistent/robot.xml");
    FAIL() << "expected a load error";
  } catch (const MuJoCoWorld::LoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("robot.xml"));
  }
}

TEST(MuJoCoWorldLoad, MissingCompiledModelNamesTheFile) {
  try {
    MuJoCoWorld::fromMJB("/nonexistent/model.mjb");
    FAIL() << "expected a load error";
  } catch (const MuJoCoWorld::LoadError& error) {
    EXPECT_STREQ(error.what(), "mj_loadModel failed: model.mjb");
  }
}

// Every broken or too-new model a user may open is refused with a message, never a crash.
TEST(MuJoCoWorldLoad, BrokenAndNewerModelsAreRefusedWithAMessage) {
  int checked = 0;
  for (const char* folder : {"mjcf/malformed", "mjcf/newer"}) {
    for (const auto& entry : std::filesystem::directory_iterator(testdata(folder))) {
      if (entry.path().extension() != ".xml") continue;
      SCOPED_TRACE(entry.path().string());
      try {
        MuJoCoWorld::fromXML(entry.path().string());
        ADD_FAILURE() << "loaded a model that should be refused";
      } catch (const MuJoCoWorld::LoadError& error) {
        EXPECT_GT(std::string(error.what()).size(), 10u);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(MuJoCoWorldLoad, NewerAttributeNamesItself) {
  try {
    MuJoCoWorld::fromXML(testdata("mjcf/newer/balloons.xml"));
    FAIL() << "expected a load error";
  } catch (const MuJoCoWorld::LoadError& error) {
    EXPECT_THAT(error.what(), HasSubstr("gravcomp"));
  }
}

class HoldWorld : public ::testing::Test {
 protected:
  MuJoCoWorld world = MuJoCoWorld::fromXML(fixture("hold.xml"));
};

TEST_F(HoldWorld, KeyframeResetSetsPoseAndHoldTargets) {
  world.reset("pose");
  EXPECT_THAT(world.holdTargets, ::testing::ElementsAre(6, 0.3, -0.2));
  EXPECT_DOUBLE_EQ(world.data()->qpos[0], 0.5);
  EXPECT_DOUBLE_EQ(world.data()->qpos[1], -0.25);
  // Positions are derived at once, without advancing time.
  EXPECT_DOUBLE_EQ(world.data()->time, 0.0);
  EXPECT_NEAR(world.data()->geom_xpos[3 * 1 + 2], 1.0, 1e-9);
}

TEST_F(HoldWorld, UnknownKeyframeResetsToDefaultsAndKeepsTargets) {
  world.reset("pose");
  world.data()->qpos[0] = 1.0;
  world.reset("no such key");
  EXPECT_DOUBLE_EQ(world.data()->qpos[0], 0.0);
  EXPECT_THAT(world.holdTargets, ::testing::ElementsAre(6, 0.3, -0.2));
}

TEST_F(HoldWorld, HoldControllerByActuatorKind) {
  world.reset("pose");
  world.data()->qvel[2] = 2.0;
  world.applyHoldController();
  // The limited motor's PD command 40 × (6 − 0.5) is clamped to its range [−1, 1].
  EXPECT_DOUBLE_EQ(world.data()->ctrl[0], 1.0);
  // The position servo gets the target itself.
  EXPECT_DOUBLE_EQ(world.data()->ctrl[1], 0.3);
  // The unlimited motor: 40 × (−0.2 − 0) − 1 × 2.
  EXPECT_DOUBLE_EQ(world.data()->ctrl[2], -10.0);
}

TEST_F(HoldWorld, HoldControllerNeedsOneTargetPerActuator) {
  world.holdTargets = {1.0, 2.0};
  world.data()->ctrl[1] = 0.125;
  world.applyHoldController();
  EXPECT_DOUBLE_EQ(world.data()->ctrl[1], 0.125);
}

TEST_F(HoldWorld, GeomColourComesFromItsMaterialWhenItHasOne) {
  const int rod = mj_name2id(world.model(), mjOBJ_GEOM, "rod");
  const int block = mj_name2id(world.model(), mjOBJ_GEOM, "block");
  EXPECT_THAT(world.geomRGBA(rod), ::testing::ElementsAre(1, 0, 0, 1));
  EXPECT_THAT(world.geomRGBA(block), ::testing::ElementsAre(0, 1, 0, 0));
}

TEST_F(HoldWorld, GeomPoseMatchesMuJoCosOwnQuaternion) {
  world.reset("pose");
  for (int g = 0; g < world.model()->ngeom; ++g) {
    const auto pose = world.geomPose(g);
    mjtNum q[4];
    mju_mat2Quat(q, world.data()->geom_xmat + 9 * g);
    // Same rotation: q and −q are equal.
    const double dot = q[0] * pose.rotation[3] + q[1] * pose.rotation[0] + q[2] * pose.rotation[1] +
                       q[3] * pose.rotation[2];
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-5) << "geom " << g;
    EXPECT_FLOAT_EQ(pose.position[0], static_cast<float>(world.data()->geom_xpos[3 * g]));
  }
}

TEST_F(HoldWorld, DoubleSidedMeshAddsEachFaceReversed) {
  const auto single = world.meshTriangles(0, false);
  const auto both = world.meshTriangles(0, true);
  ASSERT_FALSE(single.positions.empty());
  ASSERT_EQ(both.positions.size(), 2 * single.positions.size());
  // Face 0: P1 P2 P3, then P1 P3 P2 with the opposite normal.
  EXPECT_EQ(both.positions[3], both.positions[0]);
  EXPECT_EQ(both.positions[4], both.positions[2]);
  EXPECT_EQ(both.positions[5], both.positions[1]);
  EXPECT_FLOAT_EQ(both.normals[3][0], -both.normals[0][0]);
  EXPECT_FLOAT_EQ(both.normals[3][2], -both.normals[0][2]);
}

// Asking for a geom the model does not have is a bug in the caller: it stops with the place.
TEST_F(HoldWorld, AGeomOutsideTheModelIsABrokenInvariant) {
  EXPECT_DEATH(world.geomPose(world.model()->ngeom), "the pose is asked of a geom of the model");
  EXPECT_DEATH(world.geomRGBA(-1), "mujoco_world.cc");
}

// A fatal engine error in a step (here the arena filled up) would end the process; the world
// reports it and starts over instead.
TEST_F(HoldWorld, FatalStepErrorIsReportedAndTheDataReset) {
  world.reset("pose");
  world.data()->pstack = world.data()->nstack - 1;
  try {
    world.step();
    FAIL() << "expected a step error";
  } catch (const MuJoCoWorld::StepError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Stack overflow"));
  }
  EXPECT_EQ(world.data()->pstack, 0);
  EXPECT_DOUBLE_EQ(world.data()->time, 0.0);
  world.step();
  EXPECT_GT(world.data()->time, 0.0);
}

}  // namespace
}  // namespace yarvel::app::world
