// The native-replay world against graphs recorded here with the kernel runtime's capture.
#include "app/world/rirura_native_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/world/errors.h"
#include "app/world/mujoco_world.h"
#include "app/world/record_coding.h"
#include "recorded_scene_folder.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/replay_interface.h"

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using namespace yarvel::app::world::test;

// The world's view of a graph parameter, read straight from the graph.
std::vector<float> param(const RiruraNativeWorld& world, const char* name, size_t count) {
  // Asks the runtime directly, so it shows a write at once, even where the world's own jointQ() or
  // bodyQ() has not been read again. The size is given in bytes, and a result of 1 means the
  // parameter was copied.
  std::vector<float> values(count);
  EXPECT_EQ(nr_get_param(world.runtime(), name, values.data(), 4 * count), 1);
  return values;
}

// Searches the memory map of this process for a loaded Python library. Where /proc does not exist
// the text is empty and the answer is false.
bool pythonMapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libpython") != std::string::npos;
}

TEST(RiruraNativeWorld, ReplaysTheRecordedPeriodExactlyAsEagerSteppingWithNoInterpreter) {
  SceneFolder folder;  // no "graph": the world loads frame.rzg
  RiruraNativeWorld world(folder.folder());
  EXPECT_EQ(world.jointQ(), kInitialQ);
  // The recorded body poses are all zero at load; they are filled by the first step.
  EXPECT_THAT(world.bodyQ(), ElementsAreArray(std::vector<float>(7 * kBodies, 0.0f)));

  State eager;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(world.step()) << nr_last_error();
    eager.step();
  }
  // Compared for exact equality, without a tolerance: 40 replayed periods must give the same bits
  // as the eager kernels, so even a changed order of operations would fail here.
  EXPECT_EQ(world.jointQ(), floats(eager.q));
  EXPECT_EQ(world.jointQd(), floats(eager.qd));
  EXPECT_EQ(world.bodyQ(), floats(eager.body_q));
  EXPECT_FLOAT_EQ(world.jointQ()[2], 0.1f);  // the base came down onto the floor
  EXPECT_GT(world.lastStepMicros, 0);
  EXPECT_FALSE(pythonMapped());
}

TEST(RiruraNativeWorld, ResetsTheWholeSceneOrTheRobotAlone) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  for (int i = 0; i < 10; ++i) world.step();
  world.setTargets({7}, {-0.5f});
  // A copy, so it still holds the state before the reset when the prop's part is compared.
  const std::vector<float> moved = world.jointQ();

  world.resetRobot();
  // Coordinates 0-7 are the robot's, its base pose and one joint; the prop's seven follow from
  // index 8.
  const std::vector<float>& q = world.jointQ();
  EXPECT_EQ(std::vector<float>(q.begin(), q.begin() + 8),
            std::vector<float>(kInitialQ.begin(), kInitialQ.begin() + 8));
  EXPECT_EQ(std::vector<float>(q.begin() + 8, q.end()),
            std::vector<float>(moved.begin() + 8, moved.end()));  // the prop stays where it fell
  EXPECT_THAT(std::vector<float>(world.jointQd().begin(), world.jointQd().begin() + 7),
              ElementsAre(0, 0, 0, 0, 0, 0, 0));
  // The prop's velocities start at 7, so this is its vertical speed. It is still falling, which
  // shows that the robot's reset left it alone.
  EXPECT_NE(world.jointQd()[9], 0);
  // The target set on joint 7 above is undone too, or the reset robot would at once be driven back
  // towards -0.5.
  EXPECT_EQ(param(world, "joint_target_q", kCoords), kInitialTargets);

  world.reset();
  EXPECT_EQ(world.jointQ(), kInitialQ);
  EXPECT_THAT(world.jointQd(), ElementsAreArray(std::vector<float>(kDofs, 0.0f)));
}

TEST(RiruraNativeWorld, ResetRobotWithoutRobotCoordinatesResetsEverything) {
  SceneFolder folder;
  // Without this count the world cannot tell the robot's coordinates from the prop's, so it resets
  // both.
  folder.description.remove("robot_coords");
  folder.save();
  RiruraNativeWorld world(folder.folder());
  for (int i = 0; i < 10; ++i) world.step();
  world.resetRobot();
  EXPECT_EQ(world.jointQ(), kInitialQ);
}

TEST(RiruraNativeWorld, PlacesAParkedPropAtItsParkHeightTurnedByYaw) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  // One step gives the prop a falling speed, so the zero velocities expected below must come from
  // place().
  world.step();
  world.place(0, 1.5f, -2.0f, 1.0f);
  const std::vector<float> q = param(world, "joint_q", kCoords);
  // x and y come from the call and the height 0.25 from the parked pose. A yaw of 1 becomes a
  // quaternion of half the angle about z: sin(0.5) and cos(0.5).
  EXPECT_THAT(std::vector<float>(q.begin() + 8, q.end()),
              Pointwise(FloatNear(1e-6f), std::vector<float>{1.5f, -2.0f, 0.25f, 0, 0,
                                                             std::sin(0.5f), std::cos(0.5f)}));
  const std::vector<float> qd = param(world, "joint_qd", kDofs);
  EXPECT_THAT(std::vector<float>(qd.begin() + 7, qd.end()), ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_NE(world.bodyQ()[14], 1.5f);  // the body poses wait for the next read

  folder.description.remove("instances");
  folder.save();
  RiruraNativeWorld bare(folder.folder());
  // With no instances described, index 0 names no prop and the call leaves the state as it was.
  bare.place(0, 1.5f, -2.0f, 1.0f);
  EXPECT_EQ(param(bare, "joint_q", kCoords), kInitialQ);
}

TEST(RiruraNativeWorld, PushesAddToTheVelocityReadFromTheGraph) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  world.step();
  // The step has already given the base a vertical speed, which the pushes must keep.
  const float vz = param(world, "joint_qd", kDofs)[2];
  world.pushBase({1, 0, 0});
  // The second push has to start from what the first wrote: 1 + 0.5 = 1.5 in x. Starting from the
  // velocities cached at the last step would give 0.5.
  world.pushBase({0.5f, 2, 1});
  const std::vector<float> qd = param(world, "joint_qd", kDofs);
  EXPECT_THAT(std::vector<float>(qd.begin(), qd.begin() + 3), ElementsAre(1.5f, 2, vz + 1));
}

TEST(RiruraNativeWorld, TargetsStartFromTheRecordedOnesEveryTime) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  EXPECT_EQ(world.initialTargets(), kInitialTargets);
  // There are 15 coordinates, so index 99 is skipped while index 0 in the same call still takes
  // effect.
  world.setTargets({0, 99}, {0.5f, 1.0f});
  std::vector<float> expected = kInitialTargets;
  expected[0] = 0.5f;
  EXPECT_EQ(param(world, "joint_target_q", kCoords), expected);
  // The second call does not build on the first: coordinate 0 is back at its recorded target, so a
  // caller has to pass every change it wants to keep.
  world.setTargets({3}, {2.0f});
  expected = kInitialTargets;
  expected[3] = 2.0f;
  EXPECT_EQ(param(world, "joint_target_q", kCoords), expected);
  EXPECT_TRUE(world.initialFloats("no_such_param").empty());
}

TEST(RiruraNativeWorld, PolicyAndPosesForThePolicyController) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  world.step();
  const auto policy = world.policyConfig(0);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->num_dofs, 1);
  EXPECT_FALSE(world.policyConfig(1).has_value());
  EXPECT_FALSE(world.scanBodyPose(-1).has_value());
  EXPECT_FALSE(world.scanBodyPose(kBodies).has_value());
  const Pose link = *world.scanBodyPose(1);
  EXPECT_EQ(link.position[0], world.bodyQ()[7]);

  // A node 0.1 m along the link's x axis, turned a quarter turn about z.
  const float s = std::sqrt(0.5f);
  const Pose node = world.nodePose(1, {0.1f, 0, 0}, {0, 0, s, s});
  // The link turns about y only, so its angle follows from the y and w parts. That turn carries
  // the offset (0.1, 0, 0) to (0.1 cos, 0, -0.1 sin).
  const float angle = 2 * std::atan2(link.rotation[1], link.rotation[3]);  // about y
  EXPECT_NEAR(node.position[0], link.position[0] + 0.1f * std::cos(angle), 1e-6);
  EXPECT_NEAR(node.position[2], link.position[2] - 0.1f * std::sin(angle), 1e-6);
  // link ⊗ (quarter turn about z)
  const float ly = link.rotation[1], lw = link.rotation[3];
  // The link's rotation is the left factor. With the factors swapped, the first component would be
  // -ly * s.
  EXPECT_THAT(node.rotation,
              Pointwise(FloatNear(1e-6f), std::array<float, 4>{ly * s, ly * s, lw * s, lw * s}));
}

TEST(RiruraNativeWorld, BaseYawIsTheHeadingOfTheBaseQuaternion) {
  SceneFolder folder;
  std::vector<float> q = kInitialQ;
  // Half of 0.8 goes into the quaternion, as z = sin(0.4) and w = cos(0.4). The file is rewritten
  // before the world is built, because the start state is read from it on loading.
  q[5] = std::sin(0.4f);
  q[6] = std::cos(0.4f);
  writeBytes(folder.path("joint_q.bin"), q.data(), 4 * q.size());
  RiruraNativeWorld world(folder.folder());
  EXPECT_NEAR(world.baseYaw(), 0.8f, 1e-6);
}

// Sets `key` of the description's first prop instance.
void setInstance(SceneFolder& f, const char* key, const QJsonValue& value) {
  // The array and the object taken out of the description are copies, so both are stored back
  // after the change.
  QJsonArray instances = f.description["instances"].toArray();
  QJsonObject prop = instances[0].toObject();
  prop[key] = value;
  instances[0] = prop;
  f.description["instances"] = instances;
}

TEST(RiruraNativeWorld, DescriptionsThatDoNotFitTheirArraysAreRefusedBeforeLoading) {
  struct Case {
    std::function<void(SceneFolder&)> spoil;
    std::string message;
  };
  // One body too far: with 3 bodies the last valid index is 2. The lambdas below capture this
  // array and the next by reference, so both must live until the loop ends.
  const QJsonArray farNode{QJsonObject{
      {"node", "crate"}, {"body", 3}, {"p", QJsonArray{0, 0, 0}}, {"q", QJsonArray{0, 0, 0, 1}}}};
  const QJsonArray shortNode{QJsonObject{
      {"node", "crate"}, {"body", 2}, {"p", QJsonArray{0, 0}}, {"q", QJsonArray{0, 0, 0, 1}}}};
  // Each case breaks one value, and the message names its path. Ranges are judged by their end: a
  // q_start of 9 with 7 coordinates ends at 16, past 15, and a qd_start of 8 with 6 velocities
  // ends at 14, past 13.
  const std::vector<Case> cases = {
      {[](SceneFolder& f) { f.description["body_count"] = -1; },
       "rirura_scene.json.body_count: must not be negative"},
      {[](SceneFolder& f) { f.description["robot_coords"] = kCoords + 1; },
       "rirura_scene.json.robot_coords: 0 to 16 is outside joint_coord_count 15"},
      {[](SceneFolder& f) { f.description["robot_dofs"] = -2; },
       "rirura_scene.json.robot_dofs: 0 to -2 is outside joint_dof_count 13"},
      {[](SceneFolder& f) { setInstance(f, "q_start", 9); },
       "rirura_scene.json.instances[0].q_start: 9 to 16 is outside joint_coord_count 15"},
      {[](SceneFolder& f) { setInstance(f, "q_count", 5); },
       "rirura_scene.json.instances[0].q_count: a prop needs its 7 pose coordinates"},
      {[](SceneFolder& f) { setInstance(f, "qd_start", 8); },
       "rirura_scene.json.instances[0].qd_start: 8 to 14 is outside joint_dof_count 13"},
      {[](SceneFolder& f) {
         // Three values where q_count asks for seven; reading the parked pose would otherwise run
         // past the end of the array.
         setInstance(f, "park_q", QJsonArray{5, 5, 0.25});
       },
       "rirura_scene.json.instances[0].park_q: holds fewer than q_count values"},
      {[&](SceneFolder& f) { setInstance(f, "parts", farNode); },
       "rirura_scene.json.instances[0].parts[0].body: 3 is not one of the 3 bodies"},
      {[&](SceneFolder& f) { f.description["robot_nodes"] = shortNode; },
       "rirura_scene.json.robot_nodes[0]: p needs 3 values and q 4"},
      {[](SceneFolder& f) { f.description["graph"] = "../frame.rzg"; },
       "rirura_scene.json.graph: \"../frame.rzg\" is not a file inside the scene folder"},
      {[](SceneFolder& f) {
         QJsonObject params = f.description["params"].toObject();
         // The size is right, 13 velocities of 4 bytes each, so only the absolute path can be the
         // reason for the refusal.
         params["joint_qd"] = QJsonObject{{"bytes", 52}, {"file", "/etc/hostname"}};
         f.description["params"] = params;
       },
       "rirura_scene.json.params.joint_qd.file: \"/etc/hostname\" is not a file inside the scene "
       "folder"},
  };
  for (const Case& c : cases) {
    // A new folder for every case, so that one broken value cannot hide or cause the message of
    // the next.
    SceneFolder folder;
    c.spoil(folder);
    folder.save();
    try {
      RiruraNativeWorld world(folder.folder());
      ADD_FAILURE() << c.message << ": loaded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(RiruraNativeWorld, ABaseTheDescriptionDoesNotHaveIsNeitherPushedNorTurned) {
  SceneFolder folder;
  // Too few coordinates for a base pose of seven and too few velocities for a push of three. The
  // other keys are removed because their ranges would no longer fit and the load would be refused.
  folder.description["joint_coord_count"] = 3;
  folder.description["joint_dof_count"] = 2;
  for (const char* key : {"robot_coords", "robot_dofs", "instances"}) {
    folder.description.remove(key);
  }
  folder.save();
  RiruraNativeWorld world(folder.folder());
  world.pushBase({1, 2, 3});
  // Read at the graph's full size, not the two velocities described, so a write past the described
  // end would be seen.
  EXPECT_EQ(param(world, "joint_qd", kDofs), std::vector<float>(kDofs, 0.0f));
  EXPECT_EQ(world.baseYaw(), 0);
}

TEST(RiruraNativeWorld, ResetRobotWithoutTheRobotsRecordedStartResetsEverything) {
  SceneFolder folder;
  QJsonObject params = folder.description["params"].toObject();
  // Without the recorded start there is nothing to restore the robot's part from, so the whole
  // scene is reset. The prop's velocities show it: they are zero too, unlike after a reset of the
  // robot alone.
  params.remove("joint_q");
  folder.description["params"] = params;
  folder.save();
  RiruraNativeWorld world(folder.folder());
  for (int i = 0; i < 10; ++i) world.step();
  world.resetRobot();
  EXPECT_THAT(world.jointQd(), ElementsAreArray(std::vector<float>(kDofs, 0.0f)));
}

// A graph whose one kernel this program does not contain.
void saveForeignGraph(const std::filesystem::path& file) {
  APICState* state = rz_apic_create_state();
  // Nothing is recorded between begin and end. The kernel is only registered below, which is
  // enough for the loader to count it and find 0 of 1 compiled in.
  rz_apic_begin_recording(state, 1);
  rz_apic_end_recording(state);
  // The module and the kernel are given the same hash, which ties the kernel to its module.
  const std::string hash(64, 'd');
  rz_apic_register_module(state, hash.c_str(), "elsewhere", "elsewhere.o", 0);
  rz_apic_register_kernel(state, "gone", hash.c_str(), "gone_01234567_cpu_forward", "", 0, 0, 1);
  ASSERT_TRUE(rz_apic_state_save(state, file.c_str(), 0));
  rz_apic_destroy_state(state);
}

TEST(RiruraNativeWorld, FoldersThatCannotBeLoadedFailWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(SceneFolder&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing kernels",
       [](SceneFolder& f) {
         // Saved inside the scene folder, because a graph path that leads outside is refused
         // before the graph is opened.
         saveForeignGraph(f.path("foreign.rzg"));
         f.description["graph"] = "foreign.rzg";
       },
       "Rirura runtime: only 0 of 1 kernels compiled in"},
      {"missing graph", [](SceneFolder& f) { f.description["graph"] = "absent.rzg"; },
       "Rirura runtime: load failed: Ruzu APIC error: Failed to read file: "},
      {"missing parameter file",
       [](SceneFolder& f) { std::filesystem::remove(f.path("joint_qd.bin")); }, "Could not read "},
      {"missing description",
       [](SceneFolder& f) { std::filesystem::remove(f.path("rirura_scene.json")); },
       "Could not read "},
  };
  for (const Case& c : cases) {
    SceneFolder folder;
    c.spoil(folder);
    // Saving writes the description again, so it is skipped where the case has just deleted it.
    if (std::filesystem::exists(folder.path("rirura_scene.json"))) folder.save();
    try {
      RiruraNativeWorld world(folder.folder());
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const MuJoCoWorld::LoadError& error) {
      // Only the beginning is compared, since some messages go on with a path that depends on the
      // temporary folder. Runtime failures arrive as LoadError, unreadable files as
      // WorldFileError.
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message)) << c.what;
    } catch (const WorldFileError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message)) << c.what;
    }
  }
}

}  // namespace
}  // namespace yarvel::app::world
