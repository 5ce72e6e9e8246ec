// The scene controller on a recorded scene: the native-replay world, its floor and its frame loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <filesystem>

#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"
#include "app/view/playground_view_model.h"
#include "recorded_scene_folder.h"

namespace yarvel::app::scene {
namespace {

using ::testing::StartsWith;

class NativeReplayScene : public ::testing::Test {
 protected:
  // The setup names the recording by its folder name, so the library folder has to be that
  // folder's parent. The scene is loaded before it is returned: changes to the recording must be
  // saved, and settings made, before this call.
  std::unique_ptr<RobotScene> makeScene(const std::optional<QString>& policy = std::nullopt) {
    const QDir folder(QString::fromStdString(recorded.folder().string()));
    RobotScene::Config config;
    config.libraryFolder = QFileInfo(folder.absolutePath()).absolutePath();
    config.defaults = &defaults;
    auto scene = std::make_unique<RobotScene>(
        RobotSetup::riruraNative("Hopper", folder.dirName(), folder.dirName(), policy),
        QStringList{}, false, false, RobotScene::StartupPolicy::automatic, config);
    scene->load();
    return scene;
  }
  // A twelve-joint walking policy "walk" whose every joint is the recording's hinge.
  void recordWalkingPolicy() {
    // The copy's file name has to match the policy name "walk" that the tests pass to makeScene().
    std::filesystem::copy_file(std::filesystem::path(YARVEL_TESTDATA_DIR) / "onnx/go1_policy.onnx",
                               recorded.path("walk.onnx"));
    QJsonArray zeros, hinge, hingeVelocity;
    for (int i = 0; i < 12; ++i) {
      zeros.append(0);
      // The base takes the first seven positions (place and quaternion) but only six velocities,
      // so the hinge is number 7 in the one list and 6 in the other. All twelve policy joints
      // point at it.
      hinge.append(7);
      hingeVelocity.append(6);
    }
    recorded.description["policy"] = QJsonObject{{"num_dofs", 12},
                                                 {"action_scale", 0.25},
                                                 {"default_joint_pos", zeros},
                                                 {"q_index", hinge},
                                                 {"qd_index", hingeVelocity}};
    // The description is changed in memory first; only a scene made after this save sees the
    // policy.
    recorded.save();
  }
  world::test::SceneFolder recorded;
  // Declared before the defaults because their settings file lies in this folder: it must exist
  // when they are built and outlive them when the fixture is torn down.
  QTemporaryDir settingsFolder;
  shell::UserDefaults defaults{settingsFolder.filePath("settings.ini")};
};

// The cast is unchecked, so the index must be within the list and the object must be a
// SceneEntity. Tests assert the list's size before relying on it.
SceneEntity* entity(const QList<QObject*>& entities, int i) {
  return static_cast<SceneEntity*>(entities[i]);
}

TEST_F(NativeReplayScene, LoadsTheRecordedSceneWithItsRobotNodesOnItsFloor) {
  auto scene = makeScene();
  // A recorded scene runs on the replay alone, so world() stays null.
  ASSERT_NE(scene->rirura(), nullptr);
  EXPECT_EQ(scene->world(), nullptr);
  const QList<QObject*> entities = scene->entityObjects();
  // "base" with its own quad and the "link" prim inside it, the separate "link", the floor.
  ASSERT_EQ(entities.size(), 4);
  EXPECT_EQ(entity(entities, 0)->name(), "base");
  EXPECT_EQ(entity(entities, 0)->baseColor(), QColor(255, 0, 0));
  EXPECT_EQ(entity(entities, 1)->name(), "base");
  EXPECT_EQ(entity(entities, 2)->name(), "link");
  // Meshes sit in their node's frame, whatever the node's place in the file.
  const MeshData& leg = entity(entities, 2)->mesh();
  EXPECT_FLOAT_EQ(leg.boundsMax().x(), 1);
  const MeshData& inner = entity(entities, 1)->mesh();
  EXPECT_FLOAT_EQ(inner.boundsMax().x(), 0.1f);
  // Each node stands where its body is.
  const world::Pose base = scene->rirura()->nodePose(0, {0, 0, 0}, {0, 0, 0, 1});
  EXPECT_EQ(entity(entities, 0)->position(),
            QVector3D(base.position[0], base.position[1], base.position[2]));
  // Picking answers the recorded body each node rides on; the floor rides on none.
  for (int i = 0; i < 3; ++i) {
    const auto& nodes = scene->rirura()->scene().robot_nodes;
    // The lookup goes by name, so both "base" entities find the same node and must answer the same
    // body.
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) {
      return QString::fromStdString(n.node) == entity(entities, i)->name();
    });
    ASSERT_NE(node, nodes.end());
    EXPECT_EQ(scene->body(entity(entities, i)), node->body) << i;
  }
  EXPECT_EQ(scene->body(entity(entities, 3)), std::nullopt);
  const auto* floor = entity(entities, 3);
  EXPECT_EQ(floor->name(), "yarvel_floor");
  EXPECT_FLOAT_EQ(floor->position().z(), -0.001f);
  EXPECT_FALSE(floor->texture().isNull());
  EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith("Hopper · "));
}

// A one-quad crate visual: node "crate" in its own frame.
const char* const kCrateLayer = R"(#usda 1.0
def Xform "crate"
{
    def Mesh "lid"
    {
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        color3f[] primvars:displayColor = [(0, 0, 1)]
    }
}
)";

TEST_F(NativeReplayScene, APropGoesInFrontOfTheRobotWithItsVisualOnItsBody) {
  const QString folder = QString::fromStdString(recorded.folder().filename().string());
  // Starting from the recording's own asset keeps its other fields valid; only the path of the
  // visual changes.
  QJsonObject crate = recorded.description["assets"].toArray()[0].toObject();
  crate["usdz"] = folder + "/crate.usdz";  // relative to the robot library
  recorded.description["assets"] = QJsonArray{crate};
  recorded.save();
  test::writeUsdz(recorded.path("crate.usdz"), "crate.usda", kCrateLayer);
  auto scene = makeScene();
  ASSERT_EQ(scene->assets().size(), 1u);
  EXPECT_EQ(scene->assets()[0].id, "crate");
  EXPECT_EQ(scene->assets()[0].total, 1);
  EXPECT_FALSE(scene->assets()[0].thumbnail) << "no thumbnail file";
  // Counted before the prop is added, so the test can tell that exactly one entity is new.
  const qsizetype before = scene->entityObjects().size();

  scene->addProp("crate");
  // 1.5 m ahead of the base at (0, 0) facing +x, turned as the base, at its park height.
  const std::vector<float>& q = scene->rirura()->jointQ();
  // The base fills positions 0 to 6 and the hinge is 7, so the prop's place is 8 to 10 and its
  // quaternion 11 to 14. A last component of 1 means it is not turned, like the base.
  EXPECT_FLOAT_EQ(q[8], 1.5f);
  EXPECT_FLOAT_EQ(q[9], 0);
  EXPECT_FLOAT_EQ(q[10], 0.25f);
  EXPECT_FLOAT_EQ(q[14], 1);
  EXPECT_EQ(scene->assets()[0].placed, 1);
  const QList<QObject*> entities = scene->entityObjects();
  ASSERT_EQ(entities.size(), before + 1);
  // After the robot's three pieces: the crate's lid, riding on the prop's body.
  const auto* lid = entity(entities, 3);
  EXPECT_EQ(lid->name(), "crate");
  EXPECT_EQ(lid->baseColor(), QColor(0, 0, 255));
  const world::Pose body = scene->rirura()->nodePose(2, {0, 0, 0}, {0, 0, 0, 1});
  EXPECT_EQ(lid->position(), QVector3D(body.position[0], body.position[1], body.position[2]));
  // Body 0 is the base and body 1 the link, so the prop is body 2.
  EXPECT_EQ(scene->body(lid), 2);

  // The only instance is placed: another request and an unknown prop change nothing.
  scene->addProp("crate");
  scene->addProp("lamp");
  EXPECT_EQ(scene->assets()[0].placed, 1);
  EXPECT_EQ(scene->entityObjects().size(), before + 1);
  // A prop that is used up or unknown is no reason to switch scenes; a request is made only when
  // the scene has no room for props at all.
  EXPECT_FALSE(scene->switchRequest());
}

TEST_F(NativeReplayScene, APropAskedOfAScenePropsCannotEnterBecomesASwitchRequest) {
  // Without "instances" the recording has no place for a prop, so the scene cannot add one itself
  // and has to ask for another setup.
  recorded.description.remove("instances");
  recorded.save();
  auto scene = makeScene();
  scene->addProp("crate");
  ASSERT_TRUE(scene->switchRequest());
  EXPECT_EQ(*scene->switchRequest(), QStringList{"crate"});
}

TEST_F(NativeReplayScene, ASwitchRequestLoadsTheRobotsSetupWithObjectsCarryingTheProps) {
  recorded.description.remove("instances");
  recorded.save();
  const QDir folder(QString::fromStdString(recorded.folder().string()));
  RobotScene::Config config;
  config.libraryFolder = QFileInfo(folder.absolutePath()).absolutePath();
  view::PlaygroundViewModel playground(
      RobotSetup::riruraNative("Hopper", folder.dirName(), folder.dirName(), std::nullopt), {},
      config);
  RobotScene* native = playground.screen()->scene();
  native->load();
  native->addProp("crate");
  EXPECT_EQ(playground.screen()->scene(), native) << "a loading scene is not replaced under it";
  // The switch waits for the event loop, so the scene that asked for it is not replaced in the
  // middle of its own call. From here on the old pointer is only compared, never followed, because
  // its scene may be gone.
  QCoreApplication::processEvents();
  ASSERT_NE(playground.screen()->scene(), native);
  EXPECT_EQ(playground.selection(), RobotSetup::automatic("Hopper", true));
  // The request would be lost with the old scene, so the view model keeps the prop's name for the
  // new one.
  EXPECT_EQ(playground.carryProps, QStringList{"crate"});
}

TEST_F(NativeReplayScene, APropWhoseVisualCannotLoadIsPlacedAndSaysSo) {
  auto scene = makeScene();  // the description's "crate.usdz" is not in the library
  // A missing visual affects only what is drawn: the body still moves to its place and counts as
  // placed, and the status text reports the problem.
  scene->addProp("crate");
  EXPECT_FLOAT_EQ(scene->rirura()->jointQ()[8], 1.5f);
  EXPECT_EQ(scene->assets()[0].placed, 1);
  EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith("Could not load Crate: "));
}

TEST_F(NativeReplayScene, StepsOnePeriodAtATimeFromTheTimeCredit) {
  auto scene = makeScene();
  int steps = 0;
  int most = 0;
  for (int frame = 0; frame < 60; ++frame) {
    scene->tick(1.0 / 60);
    // lastFrameWork() covers only the latest tick, so it has to be added up after every frame.
    steps += scene->lastFrameWork().steps;
    most = std::max(most, scene->lastFrameWork().steps);
  }
  EXPECT_EQ(most, 1);  // 60 Hz frames over 50 Hz periods: never two in one frame
  // Sixty frames make one second, which is 50 periods of 20 ms. Rounding in the sum of 1/60 steps
  // can leave the last period just short of its credit, so 49 is accepted too.
  EXPECT_GE(steps, 49);
  EXPECT_LE(steps, 50);
  EXPECT_THAT(scene->live()->statusText().toStdString(),
              StartsWith("Hopper · Rirura · Featherstone on device · "));
  EXPECT_THAT(scene->live()->statusText().toStdString(), ::testing::HasSubstr(" ms per 20 ms ("));

  // The replay is the one the world steps: the state matches eager stepping period for period.
  world::test::State eager;
  // The comparison replay takes exactly as many steps as the scene did, 49 or 50, which is what
  // allows an exact comparison of the positions afterwards.
  for (int i = 0; i < steps; ++i) eager.step();
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::floats(eager.q));
  const world::Pose link = scene->rirura()->nodePose(1, {0, 0, 0}, {0, 0, 0, 1});
  EXPECT_EQ(entity(scene->entityObjects(), 2)->position(),
            QVector3D(link.position[0], link.position[1], link.position[2]));
}

TEST_F(NativeReplayScene, ANamedPolicyDrivesTheRecordedRobotBeforeEveryPeriod) {
  recordWalkingPolicy();
  // The description offers the policy, but a scene uses it only when its setup names it.
  auto plain = makeScene();
  EXPECT_EQ(plain->riruraPolicy(), nullptr) << "a setup naming no policy walks none";
  EXPECT_FALSE(plain->hasPolicy());

  auto scene = makeScene(QStringLiteral("walk"));
  ASSERT_NE(scene->riruraPolicy(), nullptr) << scene->live()->statusText().toStdString();
  EXPECT_TRUE(scene->hasPolicy());
  ASSERT_TRUE(scene->policyBackend());
  // The previous action starts as twelve zeros, so a non-zero value after the ticks shows that the
  // policy has run.
  EXPECT_EQ(scene->riruraPolicy()->prev(), std::vector<float>(12, 0.0f));
  for (int frame = 0; frame < 60; ++frame) scene->tick(1.0 / 60);
  EXPECT_NE(scene->riruraPolicy()->prev(), std::vector<float>(12, 0.0f)) << "the policy acted";
  world::test::State eager;
  for (int i = 0; i < 50; ++i) eager.step();
  EXPECT_NE(scene->rirura()->jointQ()[7], world::test::floats(eager.q)[7])
      << "the hinge follows the policy's targets, not the recording's";
  EXPECT_THAT(scene->live()->statusText().toStdString(),
              ::testing::EndsWith("\ncommand (0.0, 0.0, 0.0) · policy 50 Hz · " +
                                  scene->policyBackend()->toStdString()));
}

TEST_F(NativeReplayScene, AutoWalkSendsTheRecordedRobotForwardOnceItsPolicyMayFollow) {
  recordWalkingPolicy();
  EXPECT_TRUE(makeScene(QStringLiteral("walk"))->robotCommands().empty())
      << "without the setting nothing drives";
  // The setting has to be in place before the scene is made, because the driving command is
  // already checked right after loading.
  defaults.setValue(QStringLiteral("YarvelAutoWalk"), true);
  auto scene = makeScene(QStringLiteral("walk"));
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{1, 0, 0}));
  EXPECT_TRUE(scene->playing());
  const std::array<float, 3> zero{0, 0, 0};
  // Thirty frames are half a second, still within the standing time. Sixty more bring the scene to
  // 1.5 s, when the policy must have received the driving command that was set from the start.
  for (int frame = 0; frame < 30; ++frame) scene->tick(1.0 / 60);
  EXPECT_EQ(scene->riruraPolicy()->command, zero) << "the policy stands for the first second";
  for (int frame = 0; frame < 60; ++frame) scene->tick(1.0 / 60);
  EXPECT_EQ(scene->riruraPolicy()->command, (std::array<float, 3>{1, 0, 0}));
}

TEST_F(NativeReplayScene, ThePushButtonShovesTheRecordedRobotsBaseAndPlays) {
  auto scene = makeScene();
  // Paused first, so that playing at the end can only come from the push.
  scene->setPlaying(false);
  // This has to be a copy: a reference to the velocities could change with the push and hide the
  // difference.
  const std::vector<float> before = scene->rirura()->jointQd();
  ASSERT_GE(before.size(), 3u);
  scene->push();
  const std::vector<float> after = scene->rirura()->jointQd();
  // The push adds 1 to the base's velocity along x and leaves y and z alone.
  EXPECT_FLOAT_EQ(after[0], before[0] + 1);
  EXPECT_FLOAT_EQ(after[1], before[1]);
  EXPECT_FLOAT_EQ(after[2], before[2]);
  EXPECT_TRUE(scene->playing());
}

TEST_F(NativeReplayScene, AMissingRobotVisualFailsTheLoad) {
  // The visual is removed before the scene loads. The failure reaches the status text, and
  // makeScene() still returns a scene.
  std::filesystem::remove(recorded.path("visual.usdz"));
  auto scene = makeScene();
  EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith("Load failed: "));
}

TEST_F(NativeReplayScene, AStallCreditsAtMostFiftyMilliseconds) {
  auto scene = makeScene();
  scene->tick(1.0);
  // Only 0.05 s of the one-second frame is credited. That pays for two periods of 0.02 s and
  // leaves 0.01 s for the next frame.
  EXPECT_EQ(scene->lastFrameWork().steps, 2);
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9);
}

TEST_F(NativeReplayScene, PausedScenesDoNotStep) {
  auto scene = makeScene();
  scene->setPlaying(false);
  // While playing, 0.05 s would be worth two periods, so unchanged positions show that the pause
  // held them back.
  scene->tick(0.05);
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::kInitialQ);
  scene->setPlaying(true);
  scene->tick(0.05);
  // The tick before this moved the scene on, so the exact match with the initial positions shows
  // that reset() restores them.
  scene->reset();
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::kInitialQ);
}

}  // namespace
}  // namespace yarvel::app::scene
