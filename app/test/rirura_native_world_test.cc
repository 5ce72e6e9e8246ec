// The native-replay world against graphs recorded here with the kernel runtime's capture: a small
// period kernel (a floating robot base with one hinge, a free prop) saved as a scene folder.
#include "app/world/rirura_native_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/policy/errors.h"
#include "app/world/errors.h"
#include "app/world/mujoco_world.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/replay_interface.h"
#include "ruzu/ruzu.h"

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// Coordinates: robot base 0-6 (position, quaternion), hinge 7, prop 8-14. Velocities: robot base
// 0-5, hinge 6, prop 7-12. Bodies: robot base, robot link, prop.
constexpr int kCoords = 15;
constexpr int kDofs = 13;
constexpr int kBodies = 3;
constexpr float kDt = 0.02f;

void fallOntoFloor(rz::kernel_array<float> q, rz::kernel_array<float> qd, int c, int d, float dt) {
  qd[d + 2] -= 9.81f * dt;
  for (int k = 0; k < 3; ++k) q[c + k] += qd[d + k] * dt;
  if (q[c + 2] < 0.1f) {
    q[c + 2] = 0.1f;
    qd[d + 2] = 0;
  }
}

void copyPose(rz::kernel_array<float> q, int c, rz::kernel_array<float> body_q, int b) {
  for (int k = 0; k < 7; ++k) body_q[7 * b + k] = q[c + k];
}

void period(rz::Tid, rz::kernel_array<float> q, rz::kernel_array<float> qd,
            rz::kernel_array<float> target, rz::kernel_array<float> body_q, float dt) {
  fallOntoFloor(q, qd, 0, 0, dt);
  fallOntoFloor(q, qd, 8, 7, dt);
  qd[6] += (20.0f * (target[7] - q[7]) - 2.0f * qd[6]) * dt;
  q[7] += qd[6] * dt;
  copyPose(q, 0, body_q, 0);
  body_q[7] = q[0] + 0.2f * std::cos(q[7]);
  body_q[8] = q[1];
  body_q[9] = q[2] + 0.2f * std::sin(q[7]);
  body_q[10] = 0;
  body_q[11] = std::sin(q[7] / 2);
  body_q[12] = 0;
  body_q[13] = std::cos(q[7] / 2);
  copyPose(q, 8, body_q, 2);
}

const rz::Kernel& kPeriod = rz::register_kernel<period>(
    "yarvel.test.replay", "period", {"q", "qd", "target", "body_q", "dt"},
    {.access = {{"q", rz::ArgAccess::READ_WRITE},
                {"qd", rz::ArgAccess::READ_WRITE},
                {"body_q", rz::ArgAccess::WRITE}}});

const std::vector<float> kInitialQ = {0, 0, 0.5f, 0, 0, 0, 1, 0.3f, 2, 0, 0.4f, 0, 0, 0.38f, 0.92f};
const std::vector<float> kInitialTargets = {0, 0, 0, 0, 0, 0, 0, 0.8f, 0, 0, 0, 0, 0, 0, 0};

struct State {
  rz::array<float> q = rz::from_values<float>(kInitialQ);
  rz::array<float> qd = rz::zeros<float>({kDofs});
  rz::array<float> target = rz::from_values<float>(kInitialTargets);
  rz::array<float> body_q = rz::zeros<float>({7 * kBodies});

  void step() { rz::launch(kPeriod, 1, {q, qd, target, body_q, kDt}); }
};

std::vector<float> floats(const rz::array<float>& a) {
  const auto* first = static_cast<const float*>(a.ptr());
  return {first, first + a.capacity() / 4};
}

void writeBytes(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

QJsonArray numbers(std::initializer_list<double> values) {
  QJsonArray out;
  for (double v : values) out.append(v);
  return out;
}

QJsonObject node(const char* name, int body) {
  return {{"node", name}, {"body", body}, {"p", numbers({0, 0, 0})}, {"q", numbers({0, 0, 0, 1})}};
}

// A recorded scene folder: the graph of one period, its initial parameters and a description.
class SceneFolder {
 public:
  SceneFolder() {
    State recorded;
    rz::capture_begin(rz::get_device("cpu"), true);
    recorded.step();
    const auto graph = rz::capture_end(rz::get_device("cpu"));
    graph->save(path("frame").string(), {{"joint_q", recorded.q},
                                         {"joint_qd", recorded.qd},
                                         {"joint_target_q", recorded.target},
                                         {"body_q", recorded.body_q}});
    QJsonObject params;
    for (const auto& [name, array] : std::vector<std::pair<std::string, rz::array<float>*>>{
             {"joint_q", &recorded.q},
             {"joint_qd", &recorded.qd},
             {"joint_target_q", &recorded.target},
             {"body_q", &recorded.body_q}}) {
      writeBytes(path(name + ".bin"), array->ptr(), array->capacity());
      params[QString::fromStdString(name)] =
          QJsonObject{{"bytes", static_cast<qint64>(array->capacity())},
                      {"file", QString::fromStdString(name + ".bin")}};
    }
    description = {
        {"robot", "hopper"},
        {"solver", "featherstone"},
        {"substeps", 4},
        {"frame_dt", kDt},
        {"body_count", kBodies},
        {"joint_coord_count", kCoords},
        {"joint_dof_count", kDofs},
        {"robot_coords", 8},
        {"robot_dofs", 7},
        {"params", params},
        {"output", "body_q"},
        {"robot_nodes", QJsonArray{node("base", 0), node("link", 1)}},
        {"policy", QJsonObject{{"num_dofs", 1},
                               {"action_scale", 0.25},
                               {"default_joint_pos", numbers({0.3})},
                               {"obs", QJsonObject{{"layout", "ignored"}}}}},
        {"assets", QJsonArray{QJsonObject{{"asset", "crate"},
                                          {"name", "Crate"},
                                          {"usdz", "crate.usdz"},
                                          {"thumbnail", "crate.png"}}}},
        {"instances", QJsonArray{QJsonObject{{"asset", "crate"},
                                             {"q_start", 8},
                                             {"q_count", 7},
                                             {"qd_start", 7},
                                             {"qd_count", 6},
                                             {"park_q", numbers({5, 5, 0.25, 0, 0.6, 0, 0.8})},
                                             {"parts", QJsonArray{node("crate", 2)}}}}},
    };
    save();
  }

  std::filesystem::path path(const std::string& name) const {
    return std::filesystem::path(dir_.path().toStdString()) / name;
  }
  std::filesystem::path folder() const { return dir_.path().toStdString(); }
  void save() const {
    QFile file(QString::fromStdString(path("rirura_scene.json").string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(description).toJson());
  }

  QJsonObject description;

 private:
  QTemporaryDir dir_;
};

// The world's view of a graph parameter, read straight from the graph.
std::vector<float> param(const RiruraNativeWorld& world, const char* name, size_t count) {
  std::vector<float> values(count);
  EXPECT_EQ(nr_get_param(world.runtime(), name, values.data(), 4 * count), 1);
  return values;
}

bool pythonMapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libpython") != std::string::npos;
}

TEST(RiruraNativeWorld, ReplaysTheRecordedPeriodExactlyAsEagerSteppingWithNoInterpreter) {
  SceneFolder folder;  // no "graph": the world loads frame.rzg
  RiruraNativeWorld world(folder.folder());
  EXPECT_EQ(world.jointQ(), kInitialQ);
  EXPECT_THAT(world.bodyQ(), ElementsAreArray(std::vector<float>(7 * kBodies, 0.0f)));

  State eager;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(world.step()) << nr_last_error();
    eager.step();
  }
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
  const std::vector<float> moved = world.jointQ();

  world.resetRobot();
  const std::vector<float>& q = world.jointQ();
  EXPECT_EQ(std::vector<float>(q.begin(), q.begin() + 8),
            std::vector<float>(kInitialQ.begin(), kInitialQ.begin() + 8));
  EXPECT_EQ(std::vector<float>(q.begin() + 8, q.end()),
            std::vector<float>(moved.begin() + 8, moved.end()));  // the prop stays where it fell
  EXPECT_THAT(std::vector<float>(world.jointQd().begin(), world.jointQd().begin() + 7),
              ElementsAre(0, 0, 0, 0, 0, 0, 0));
  EXPECT_NE(world.jointQd()[9], 0);
  EXPECT_EQ(param(world, "joint_target_q", kCoords), kInitialTargets);

  world.reset();
  EXPECT_EQ(world.jointQ(), kInitialQ);
  EXPECT_THAT(world.jointQd(), ElementsAreArray(std::vector<float>(kDofs, 0.0f)));
}

TEST(RiruraNativeWorld, ResetRobotWithoutRobotCoordinatesResetsEverything) {
  SceneFolder folder;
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
  world.step();
  world.place(0, 1.5f, -2.0f, 1.0f);
  const std::vector<float> q = param(world, "joint_q", kCoords);
  EXPECT_THAT(std::vector<float>(q.begin() + 8, q.end()),
              Pointwise(FloatNear(1e-6f), std::vector<float>{1.5f, -2.0f, 0.25f, 0, 0,
                                                             std::sin(0.5f), std::cos(0.5f)}));
  const std::vector<float> qd = param(world, "joint_qd", kDofs);
  EXPECT_THAT(std::vector<float>(qd.begin() + 7, qd.end()), ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_NE(world.bodyQ()[14], 1.5f);  // the body poses wait for the next read

  folder.description.remove("instances");
  folder.save();
  RiruraNativeWorld bare(folder.folder());
  bare.place(0, 1.5f, -2.0f, 1.0f);
  EXPECT_EQ(param(bare, "joint_q", kCoords), kInitialQ);
}

TEST(RiruraNativeWorld, PushesAddToTheVelocityReadFromTheGraph) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  world.step();
  const float vz = param(world, "joint_qd", kDofs)[2];
  world.pushBase({1, 0, 0});
  world.pushBase({0.5f, 2, 1});
  const std::vector<float> qd = param(world, "joint_qd", kDofs);
  EXPECT_THAT(std::vector<float>(qd.begin(), qd.begin() + 3), ElementsAre(1.5f, 2, vz + 1));
}

TEST(RiruraNativeWorld, TargetsStartFromTheRecordedOnesEveryTime) {
  SceneFolder folder;
  RiruraNativeWorld world(folder.folder());
  EXPECT_EQ(world.initialTargets(), kInitialTargets);
  world.setTargets({0, 99}, {0.5f, 1.0f});
  std::vector<float> expected = kInitialTargets;
  expected[0] = 0.5f;
  EXPECT_EQ(param(world, "joint_target_q", kCoords), expected);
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
  const float angle = 2 * std::atan2(link.rotation[1], link.rotation[3]);  // about y
  EXPECT_NEAR(node.position[0], link.position[0] + 0.1f * std::cos(angle), 1e-6);
  EXPECT_NEAR(node.position[2], link.position[2] - 0.1f * std::sin(angle), 1e-6);
  // link ⊗ (quarter turn about z)
  const float ly = link.rotation[1], lw = link.rotation[3];
  EXPECT_THAT(node.rotation,
              Pointwise(FloatNear(1e-6f), std::array<float, 4>{ly * s, ly * s, lw * s, lw * s}));
}

TEST(RiruraNativeWorld, BaseYawIsTheHeadingOfTheBaseQuaternion) {
  SceneFolder folder;
  std::vector<float> q = kInitialQ;
  q[5] = std::sin(0.4f);
  q[6] = std::cos(0.4f);
  writeBytes(folder.path("joint_q.bin"), q.data(), 4 * q.size());
  RiruraNativeWorld world(folder.folder());
  EXPECT_NEAR(world.baseYaw(), 0.8f, 1e-6);
}

// A graph whose one kernel this program does not contain.
void saveForeignGraph(const std::filesystem::path& file) {
  APICState* state = rz_apic_create_state();
  rz_apic_begin_recording(state, 1);
  rz_apic_end_recording(state);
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
    if (std::filesystem::exists(folder.path("rirura_scene.json"))) folder.save();
    try {
      RiruraNativeWorld world(folder.folder());
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const MuJoCoWorld::LoadError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message)) << c.what;
    } catch (const WorldFileError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message)) << c.what;
    }
  }
}

}  // namespace
}  // namespace yarvel::app::world
