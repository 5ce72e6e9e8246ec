// The scene controller's engine branch against an engine stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include "app/common/haptics.h"
#include "app/engine_host/engine_thread.h"
#include "app/scene/robot_scene.h"
#include "app/shell/app_notifier.h"
#include "app/shell/user_defaults.h"
#include "engine_stand_in.h"

namespace yarvel::app::scene {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class EngineScene : public ::testing::Test {
 protected:
  void SetUp() override {
    RobotScene::Config config;
    config.libraryFolder = QStringLiteral("/nonexistent");
    config.defaults = &defaults;
    config.engineAccess = [this]() -> std::optional<EngineAccess> {
      if (!engineUp) return std::nullopt;
      return EngineAccess{engine, &thread};
    };
    engine_host::EngineRobotSpec walker;
    walker.id = "walker";
    walker.name = "Walker";
    engine_host::EngineRobotSpec arm;
    arm.id = "arm";
    arm.name = "Arm";
    config.engineRobots = std::vector{walker, arm};
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                         RobotScene::StartupPolicy::fresh, config);
  }

  // Loads the scene and waits for the first build (the empty playground of a fresh launch).
  void loadAndBuild() {
    scene->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene->engine() != nullptr; }, 5000));
  }

  void waitForBuild(const std::function<void()>& change) {
    int finished = 0;
    auto connection =
        QObject::connect(scene.get(), &RobotScene::engineBuildFinished, [&] { ++finished; });
    change();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 5000));
    QObject::disconnect(connection);
  }

  // Runs frames until the engine has stepped `periods` more periods.
  void runFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      scene->tick(1.0 / 60);
      QTest::qWait(2);
    }
    QTest::qWait(20);
    scene->sync();
  }

  // The releases run queued on the engine thread after adoption.
  std::vector<std::string> releases(size_t expected) {
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return engine->callsNamed("release").size() >= expected; }, 5000));
    return engine->callsNamed("release");
  }

  float bodyX(int64_t body) { return scene->engineBodies().at(body).front()->position().x(); }

  QTemporaryDir settingsFolder;
  shell::UserDefaults defaults{settingsFolder.filePath("settings.ini")};
  std::shared_ptr<test::StandInEngine> engine = std::make_shared<test::StandInEngine>();
  engine_host::EngineThread thread;
  bool engineUp = true;
  std::unique_ptr<RobotScene> scene;
};

TEST_F(EngineScene, AFreshLaunchBuildsTheEmptyPlaygroundOnceTheEngineIsUp) {
  engineUp = false;
  scene->load();
  EXPECT_EQ(scene->live()->statusText(), "Starting Rirura…");
  EXPECT_EQ(scene->engine(), nullptr);
  engineUp = true;
  waitForBuild([&] { emit shell::AppNotifier::shared().engineHostDidChange(); });
  ASSERT_NE(scene->engine(), nullptr);
  EXPECT_TRUE(scene->robots().empty());
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_FALSE(scene->lastBuildError());
  EXPECT_EQ(scene->physicsEngineName(), "Featherstone (CPU)");
  EXPECT_THAT(releases(1), ElementsAre("release_previous 1"));
}

TEST_F(EngineScene, AddedRobotsRebuildAndMoveWithTheFrameLoop) {
  loadAndBuild();
  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker"); });
  ASSERT_EQ(scene->engineBodies().size(), 1u);
  runFrames(30);
  const float first = bodyX(0);
  EXPECT_GT(first, 0.05f);

  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker 2"); });
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  ASSERT_EQ(scene->engineBodies().size(), 2u);
  // The new engine starts from its own state: both bodies move on together.
  runFrames(30);
  EXPECT_GT(bodyX(0), 0.05f);
  EXPECT_FLOAT_EQ(bodyX(0), bodyX(1));
  EXPECT_EQ(scene->entityObjects().size(), 2);
  // Each adoption keeps only its own engine.
  EXPECT_THAT(releases(3),
              ElementsAre("release_previous 1", "release_previous 2", "release_previous 3"));
  EXPECT_THAT(scene->live()->statusText().toStdString(),
              HasSubstr("real Rirura on device (Rirura Featherstone)"));
}

TEST_F(EngineScene, AFailedAddRollsBackToTheLastBuildAndKeepsItsEngine) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  world::RiruraEngineWorld* kept = scene->engine();
  engine->refuse("Arm");
  waitForBuild([&] { scene->addRobot("arm"); });
  EXPECT_EQ(scene->engine(), kept);
  ASSERT_EQ(scene->robots().size(), 1u);
  EXPECT_EQ(scene->robots()[0].name, "Walker");
  EXPECT_EQ(scene->robots(), scene->builtRobots());
  EXPECT_EQ(scene->lastAddError(), "Couldn't add Arm: The robot's joints don't fit.");
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_FALSE(scene->engineRebuilding());
  // The kept engine still runs.
  runFrames(20);
  EXPECT_GT(bodyX(0), 0.0f);
}

TEST_F(EngineScene, AnEngineErrorInAPeriodStopsTheSceneWithItsSentence) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(10);
  engine->failSteps();
  runFrames(10);
  EXPECT_FALSE(scene->playing());
  EXPECT_EQ(scene->live()->statusText(),
            "Rirura step failed: The simulation became unstable. Reset the scene and check whether "
            "any parts start inside each other.");
  EXPECT_NE(scene->engine(), nullptr) << "the world stays for a reset";
}

TEST_F(EngineScene, AWalkingRobotLyingLowForHalfASecondHasFallen) {
  engine->standWithPolicy();
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  const int taps = common::Haptics::shared().taps();
  // The first simulated second is warm-up; the robot stands at 0.4 m.
  runFrames(75);
  EXPECT_FALSE(scene->live()->fallen());
  engine->topple();
  runFrames(15);
  EXPECT_FALSE(scene->live()->fallen()) << "a quarter second low is not yet a fall";
  for (int i = 0; i < 20 && !scene->live()->fallen(); ++i) runFrames(10);
  EXPECT_TRUE(scene->live()->fallen());
  EXPECT_THAT(scene->live()->fallenRobots(), ElementsAre(0));
  EXPECT_EQ(common::Haptics::shared().taps(), taps + (common::Haptics::shared().enabled ? 1 : 0));
  runFrames(10);
  EXPECT_EQ(common::Haptics::shared().taps(), taps + (common::Haptics::shared().enabled ? 1 : 0))
      << "one haptic per fall";
  // A new build starts the watch again.
  waitForBuild([&] { scene->addRobot("arm"); });
  EXPECT_FALSE(scene->live()->fallen());
  EXPECT_TRUE(scene->live()->fallenRobots().empty());
}

TEST_F(EngineScene, ASupersededBuildIsReleasedAndOnlyTheNewestIsAdopted) {
  loadAndBuild();
  scene->setRobots({});
  int finished = 0;
  QObject::connect(scene.get(), &RobotScene::engineBuildFinished, [&] { ++finished; });
  scene->addRobot("walker");
  scene->addRobot("arm");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !scene->engineRebuilding(); }, 5000));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  EXPECT_EQ(scene->engineBodies().size(), 2u);
  // Engine 2 was built for the first robot alone and never shown.
  EXPECT_THAT(releases(3), ElementsAre("release_previous 1", "release 2", "release_previous 3"));
}

TEST_F(EngineScene, AFailedFirstBuildSaysWhyAndLeavesNoWorld) {
  engine->refuse("Walker");
  scene = nullptr;
  RobotScene::Config config;
  config.engineAccess = [this]() -> std::optional<EngineAccess> {
    return EngineAccess{engine, &thread};
  };
  engine_host::EngineRobotSpec walker;
  walker.id = "walker";
  walker.name = "Walker";
  config.engineRobots = std::vector{walker};
  // Carried props make the launch not fresh: the setup's robot is in the first build.
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{"crate"}, false,
                                       false, RobotScene::StartupPolicy::automatic, config);
  waitForBuild([&] { scene->load(); });
  EXPECT_EQ(scene->engine(), nullptr);
  EXPECT_EQ(scene->engineStatus(),
            "Rirura couldn't build the scene: The robot's joints don't fit.");
  EXPECT_THAT(scene->lastBuildError()->toStdString(), HasSubstr("[scene_load]"));
}

TEST_F(EngineScene, RobotsTheEngineCannotBuildAreRefused) {
  loadAndBuild();
  try {
    scene->addRobot("unicorn");
    FAIL() << "no error";
  } catch (const RobotError& error) {
    EXPECT_STREQ(error.what(), "unicorn can't be built by Rirura on the phone");
  }
  EXPECT_TRUE(scene->robots().empty());
}

TEST_F(EngineScene, TheFirstFramingFitsATallRobot) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // The 1.6 m box stands on the floor: its top and its foot are both in the picture.
  const QVector3D camera = scene->cameraPosition();
  const QQuaternion rotation = scene->cameraRotation();
  const float tanHalf = std::tan(scene->cameraFieldOfView() / 2 * 3.1415925f / 180);
  for (const QVector3D& point : {QVector3D(0, 1.6f, 0), QVector3D(0, 0, 0)}) {
    const QVector3D local = rotation.inverted().rotatedVector(point - camera);
    ASSERT_LT(local.z(), 0);
    EXPECT_LT(std::abs(local.y() / local.z()), tanHalf) << point.y();
  }
}

TEST(PhysicsSummary, NamesTheSolverAndItsDevice) {
  world::EngineInfo reply;
  reply.solver = "Rirura Featherstone";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Featherstone (CPU)");
  reply.physics_backend = world::info::Backend{};
  reply.physics_backend->name = "dirud-udezi";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Featherstone (GPU)");
  reply.solver = "Rirura Vizoz (Apple GPU)";
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Vizoz (Apple GPU)");
  world::info::Deformable cloth;
  cloth.kind = "cloth";
  cloth.positions_addr = 64;
  world::info::Deformable sand = cloth;
  sand.kind = "sand";
  sand.positions_addr = 0;
  reply.deformables = std::vector{cloth, cloth, sand};
  EXPECT_EQ(RobotScene::physicsSummary(reply), "Vizoz (Apple GPU) + VBD cloth x2 (GPU)");
}

SceneRobot sceneRobot(const QString& name) {
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = name;
  robot.robot = name.toLower();
  return robot;
}

TEST_F(EngineScene, ASnapshotIsWrittenIntoTheSceneModelForTheNextRebuild) {
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker"), sceneRobot("Arm")};
  snapshot.objects = {EngineObject{QUuid::createUuid(), "cube", "Cube", "/c.usd", 1, 0, 0,
                                   std::nullopt, std::nullopt}};
  snapshot.fixtures = std::vector<EngineFixture>(3, EngineFixture{});
  snapshot.playgroundProps = {PlaygroundProp{QUuid::createUuid(), "ball"}};
  snapshot.assetStates["fixture:T"] = world::EngineSpec::AssetState{{0, 0, 0}, {}, {}, std::nullopt, std::nullopt, std::nullopt};
  // Trays on fixtures 2, 3 and -1 of three fixtures.
  for (const int on : {2, 3, -1}) {
    SceneDeformable tray;
    tray.kind = SceneDeformable::Kind::sand;
    tray.on = on;
    snapshot.deformables.push_back(tray);
  }
  snapshot.manipulationCheckpoint = "cp-1";
  snapshot.playing = false;
  snapshot.timeScale = 0.25;
  snapshot.gravity = std::array<float, 3>{0, 0, -1.62F};
  scene->setGoal(0, SceneGoal{});

  EXPECT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_EQ(scene->robots(), snapshot.robots);
  EXPECT_EQ(scene->engineObjects(), snapshot.objects);
  EXPECT_EQ(scene->fixtures().size(), 3u);
  EXPECT_EQ(scene->playgroundProps(), snapshot.playgroundProps);
  EXPECT_TRUE(scene->stagedLayoutState());
  EXPECT_EQ(scene->layoutAssetStates(), snapshot.assetStates);
  ASSERT_EQ(scene->deformables().size(), 3u);
  EXPECT_EQ(scene->deformables()[0].on, 2);
  EXPECT_EQ(scene->deformables()[1].on, std::nullopt) << "fixture 3 of three does not exist";
  EXPECT_EQ(scene->deformables()[2].on, std::nullopt);
  EXPECT_EQ(scene->manipulationCheckpoint(), "cp-1");
  EXPECT_TRUE(scene->goals().empty());
  EXPECT_TRUE(scene->sceneChanged());
  EXPECT_FALSE(scene->playing());
  EXPECT_EQ(scene->timeScale(), 0.25);
  EXPECT_EQ(scene->worldGravity(), snapshot.gravity);
  EXPECT_EQ(scene->engine(), nullptr) << "applying does not rebuild";
}

TEST_F(EngineScene, ASnapshotSelectsARobotItHas) {
  const std::vector<std::tuple<int, int, int>> cases{
      // robots, snapshot's selection, selected
      {2, 5, 1}, {2, 0, 0}, {0, 5, 0}, {0, -1, -1}};
  for (const auto& [robots, selected, expected] : cases) {
    SceneSnapshot snapshot;
    for (int i = 0; i < robots; ++i) snapshot.robots.push_back(sceneRobot("Walker"));
    snapshot.selected = selected;
    ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
    EXPECT_EQ(scene->selectedRobot(), expected) << robots << " robots, selected " << selected;
  }
}

TEST_F(EngineScene, ASnapshotKeepsTheLightingItDoesNotCarry) {
  const SceneLighting warm{SceneLighting::Preset::warm, 10.0F, std::nullopt};
  SceneSnapshot snapshot;
  snapshot.lighting = warm;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_EQ(scene->lighting(), warm);
  snapshot.lighting.reset();
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_EQ(scene->lighting(), warm);
}

TEST_F(EngineScene, OnlyANewEnvironmentIsRemembered) {
  SceneSnapshot kitchen;
  kitchen.sceneItemID = "kitchen";
  ASSERT_EQ(scene->applySceneSnapshot(kitchen), std::nullopt);
  EXPECT_EQ(defaults.text("YarvelSceneItem"), "kitchen");
  EXPECT_FALSE(defaults.flag("YarvelEmptyFloor"));
  // The same environment again writes nothing.
  defaults.remove("YarvelSceneItem");
  ASSERT_EQ(scene->applySceneSnapshot(kitchen), std::nullopt);
  EXPECT_FALSE(defaults.value("YarvelSceneItem").isValid());
  // The empty floor has no scene item: the key goes.
  defaults.setValue("YarvelSceneItem", "kitchen");
  SceneSnapshot floor;
  floor.emptyFloor = true;
  ASSERT_EQ(scene->applySceneSnapshot(floor), std::nullopt);
  EXPECT_FALSE(defaults.value("YarvelSceneItem").isValid());
  EXPECT_TRUE(defaults.flag("YarvelEmptyFloor"));
  EXPECT_FALSE(defaults.flag("YarvelDroidTable"));
}

TEST_F(EngineScene, RemotePoliciesSurviveOnlyTheSameRobotsInTheSameOrder) {
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker"), sceneRobot("Arm")};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  QPointer<QObject> client = scene->remotePolicyClient(0);
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_FALSE(client.isNull()) << "same robots, same order";
  std::swap(snapshot.robots[0], snapshot.robots[1]);
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_TRUE(client.isNull()) << "another order ends every connection";
}

TEST_F(EngineScene, ASnapshotWhoseRoomEditsCannotBePreparedChangesNothing) {
  SceneSnapshot first;
  first.robots = {sceneRobot("Walker")};
  first.playing = true;
  ASSERT_EQ(scene->applySceneSnapshot(first), std::nullopt);
  SceneSnapshot room;
  room.wallEdits["w1"] = world::SceneWallEdit{0.1, 0, 0, 0, std::nullopt, std::nullopt};
  room.playing = false;
  room.gravity = std::array<float, 3>{0, 0, -1};
  EXPECT_EQ(scene->applySceneSnapshot(room),
            "Couldn’t restore the room layout. This studio has no room scan to apply the edits "
            "to.");
  EXPECT_EQ(scene->robots(), first.robots);
  EXPECT_TRUE(scene->playing());
  EXPECT_EQ(scene->worldGravity(), std::nullopt);
}

TEST_F(EngineScene, ACustomGravityIsSentToEveryNewEngineAndTheDefaultIsNot) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(engine->callsNamed("control").empty());

  SceneSnapshot moon;
  moon.robots = scene->robots();
  moon.gravity = std::array<float, 3>{0, 0, -1.62F};
  ASSERT_EQ(scene->applySceneSnapshot(moon), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_FALSE(scene->sceneChanged());
  const auto controls = engine->callsNamed("control");
  ASSERT_EQ(controls.size(), 1u);
  const QJsonObject sent =
      QJsonDocument::fromJson(QByteArray::fromStdString(controls[0].substr(8))).object();
  EXPECT_EQ(sent["op"].toString(), "set_gravity");
  EXPECT_EQ(sent["gravity"].toArray(), (QJsonArray{0, 0, -1.62}));
  EXPECT_EQ(sent["engine_id"].toInteger(), scene->engine()->info().engine_id);
}

TEST_F(EngineScene, GravityWithoutAnEngineIsOnlyLogged) {
  scene->setWorldGravity(std::array<float, 3>{0, 0, -1});
  scene->reapplyWorldGravity();
  EXPECT_TRUE(engine->callsNamed("control").empty());
  EXPECT_THROW(scene->engineControl(QJsonObject{{"op", "set_gravity"}}), RobotError);
}

TEST(EngineRobotSpec, ARobotWithoutACheckpointRunsWithNoPolicy) {
  engine_host::EngineRobotSpec robot;
  robot.id = "go";
  robot.name = "Go";
  robot.usd = "go.usd";
  robot.policy = engine_host::EngineRobotSpec::Policy{"policy.yaml", "policy.onnx"};
  const auto entry = RobotScene::engineRobotSpec(robot, std::filesystem::path("/library"));
  EXPECT_FALSE(entry.policy_yaml);
  EXPECT_FALSE(entry.policy_onnx);
  EXPECT_FALSE(entry.policy);
  EXPECT_TRUE(entry.usd);
}

}  // namespace
}  // namespace yarvel::app::scene
