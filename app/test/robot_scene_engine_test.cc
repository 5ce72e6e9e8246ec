// The scene controller's engine branch against an engine stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <variant>

#include "app/common/haptics.h"
#include "app/engine_host/engine_thread.h"
#include "app/policy/native_motion_run.h"
#include "app/policy/onnx_policy_runner.h"
#include "app/scene/robot_scene.h"
#include "app/scene/scene_assembly_store.h"
#include "app/scene/user_facing_error.h"
#include "app/shell/app_notifier.h"
#include "app/shell/user_defaults.h"
#include "app/view/camera_gestures.h"
#include "app/view/playground_view_model.h"
#include "app/view/robot_scene_view_model.h"
#include "app/view/toast_center.h"
#include "catalogue_robot.h"
#include "engine_stand_in.h"
#include "installed_library.h"

namespace yarvel::app::scene {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The walker's one catalogue policy.
const engine_host::PolicySpec kWalkerPolicy{
    "walk-v1", "Walk", "walker", "isaaclab", "walk.onnx", "walk.yaml", "test", std::nullopt, true};

class EngineScene : public ::testing::Test {
 protected:
  // Fills the configuration before the scene is constructed, because the constructor already reads
  // from it: whether the engine is ready is known at construction. The two callbacks capture the
  // fixture, not copies of its members, so setting `engineUp`, moving `physicsNow` or putting
  // another object into `engine` takes effect the next time the scene asks.
  void SetUp() override {
    config.libraryFolder = robotLibrary.path();
    config.defaults = &defaults;
    config.supportFolder = settingsFolder.path();
    config.physicsClock = [this] { return physicsNow; };
    config.engineAccess = [this]() -> std::optional<EngineAccess> {
      // An empty answer means the engine host is not up. A test that flips `engineUp` also has to
      // emit engineHostDidChange for a waiting scene to look again; the flag alone starts nothing.
      if (!engineUp) return std::nullopt;
      return EngineAccess{engine, &thread};
    };
    config.engineRobots =
        std::vector{test::catalogueRobot("walker", "Walker"), test::catalogueRobot("arm", "Arm")};
    config.policies = std::vector{kWalkerPolicy};
    // Asked to start empty: the first build is the empty playground.
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
  }

  // Loads the scene and waits for the first build.
  void loadAndBuild() {
    // load() returns before the world exists, since the build runs on the engine thread and its
    // result is adopted through the event loop; qWaitFor keeps that loop turning for up to five
    // seconds. A failed ASSERT leaves this helper and marks the test as failed, but the calling
    // test goes on to its next statement.
    scene->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene->engine() != nullptr; }, 5000));
  }

  // A fresh scene on the stand-in's GPU back end (`backend` adds to its name), the walker built.
  void buildWalkerOnTheGPU(const void* stats, QJsonObject backend = {}) {
    // The counters' address travels to the scene as an integer inside the engine's reply, so a
    // test changes what the scene reads by writing to its own array. The back end is set before
    // the new scene loads, which makes even the empty first build a GPU one. The scene is
    // replaced, not rebuilt, so that it also picks up a clock or watchdog the test has put into
    // `config` meanwhile.
    backend["name"] = "dirud-udezi";
    backend["stats_addr"] = static_cast<qint64>(reinterpret_cast<uintptr_t>(stats));
    engine->setBackend(backend);
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
  }

  // Runs `change` and waits until one build has ended, well or badly. The signal is connected
  // before the change is made, so a build that ends while `change` still runs is counted too;
  // several tests use this by working inside the callback. It returns at the first ending, so a
  // change that starts two builds one after the other needs its own count.
  void waitForBuild(const std::function<void()>& change) {
    int finished = 0;
    auto connection =
        QObject::connect(scene.get(), &RobotScene::engineBuildFinished, [&] { ++finished; });
    change();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 5000));
    // The slot writes to a counter on this stack frame, so the connection has to end before the
    // function returns; a later build would otherwise write to memory that is gone.
    QObject::disconnect(connection);
  }

  // One display frame of 1/60 s, after the desktop physics clock credited the same time.
  void frame() {
    // The order matters: the clock is moved first, then the desktop physics clock fires and turns
    // the elapsed 1/60 s into periods to run, and the display tick draws last. Calling start()
    // each time lets a test use frame() without having started the loop itself.
    scene->start();
    physicsNow += 1.0 / 60;
    scene->desktopPhysicsClock().fire();
    scene->tick(1.0 / 60);
  }

  // Gives the scene a fixed amount of simulated time: 30 frames are 0.5 s, which is 25 periods of
  // 20 ms. The 2 ms wait after each frame lets batch results come back through the event loop. The
  // longer wait and the sync at the end pick up the last batch, so that the entities show it when
  // the caller reads them.
  void runFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      frame();
      QTest::qWait(2);
    }
    QTest::qWait(20);
    scene->sync();
  }

  // Runs frames of 1/60 s until `condition` holds after one; under load the engine's batch results
  // come late, so it waits for them up to ten seconds rather than for a number of frames.
  bool runFramesUntil(const std::function<bool()>& condition) {
    // The limit is real time, measured apart from the simulated clock that frame() moves. The sync
    // before the condition brings results that arrived during the wait into the view, so
    // conditions may read drawn positions as well as the engine's own.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
      frame();
      QTest::qWait(2);
      scene->sync();
      if (condition()) return true;
    }
    return false;
  }

  // The releases run queued on the engine thread after adoption.
  std::vector<std::string> releases(size_t expected) {
    // `expected` is a lower bound: the list is returned as soon as it is that long and may hold
    // more. Looking up "release" finds both forms, "release_previous N", which keeps engine N and
    // frees the earlier ones, and "release N", which frees engine N itself.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return engine->callsNamed("release").size() >= expected; }, 5000));
    return engine->callsNamed("release");
  }

  // Reads where the body's first entity is drawn, not where the physics has it. The drawn pose
  // trails the newest period, so tests that need the exact coordinate ask the engine world for it
  // instead.
  float bodyX(int64_t body) { return scene->engineBodies().at(body).front()->position().x(); }

  QTemporaryDir settingsFolder;
  // An empty robot library: the catalogue robots here have no folder of their own.
  QTemporaryDir robotLibrary;
  shell::UserDefaults defaults{settingsFolder.filePath("settings.ini")};
  RobotScene::Config config;
  std::shared_ptr<test::StandInEngine> engine = std::make_shared<test::StandInEngine>();
  engine_host::EngineThread thread;
  bool engineUp = true;
  double physicsNow = 0;
  std::unique_ptr<RobotScene> scene;
};

// Loads the scene while the engine is down and shows that the load is remembered: nothing is built
// and the status line says so, until the host's change notice makes the scene ask for the engine
// again. That one notice leads to the empty playground, without robots, status or error, and to a
// release that keeps engine 1.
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
  EXPECT_EQ(scene->physicsEngineName(), "MuJoCo (CPU)");
  EXPECT_THAT(releases(1), ElementsAre("release_previous 1"));
}

// Follows one setting along its whole path: into the stored defaults, into the specification sent
// to the engine, and back as a note when the engine ran something else. The stored choice "mujoco"
// is sent as "auto", because this bundle carries no GPU solver to choose between. The later reply
// names a requested back end and why it fell back, and that reason becomes the note while the
// user's choice stays what it was.
TEST_F(EngineScene, AChosenBackEndIsStoredAndRebuildsTheEngineWithWhatTheBundleRuns) {
  ASSERT_FALSE(RobotScene::gpuPhysicsAvailable()) << "the test bundle carries no GPU solver";
  scene->setProperty("physicsBackend", "mujoco");
  EXPECT_EQ(defaults.text("YarvelPhysicsBackend"), "mujoco");
  EXPECT_TRUE(engine->callsNamed("load_spec").empty()) << "no engine is wanted yet";
  loadAndBuild();
  EXPECT_EQ(engine->lastSpec()["physics_backend"].toString(), "auto");

  EXPECT_EQ(scene->physicsBackendNote(), std::nullopt);
  engine->setBackend({{"name", "cpu"}, {"requested", "vizoz"}, {"fallback", "no GPU here"}});
  waitForBuild([&] { scene->setPhysicsBackend("vizoz"); });
  EXPECT_EQ(scene->property("physicsBackendNote").toString(), "no GPU here");
  EXPECT_EQ(scene->property("physicsBackend").toString(), "vizoz");
  EXPECT_EQ(defaults.text("YarvelPhysicsBackend"), "vizoz");
  EXPECT_EQ(engine->callsNamed("load_spec").size(), 2u);
  scene->setPhysicsBackend("vizoz");
  // Nothing signals that no build was started, so the test gives an unwanted one 50 ms to reach
  // the engine before it counts the calls again.
  QTest::qWait(50);
  EXPECT_EQ(engine->callsNamed("load_spec").size(), 2u) << "the same choice builds nothing";
}

TEST_F(EngineScene, TheTestAidAddsTheNamedRobotsWhileTheSceneHasAtMostOne) {
  // The list holds an empty entry and a name outside the catalogue on purpose. Of the four entries
  // "Arm", "", "Nobody" and "Walker" two remain, in the order written, and both go into a single
  // build.
  defaults.setValue("YarvelAddRobots", "Arm,,Nobody,Walker");
  engineUp = false;
  scene->load();
  emit shell::AppNotifier::shared().engineHostDidChange();
  EXPECT_TRUE(scene->robots().empty()) << "the engine is not ready";
  engineUp = true;
  waitForBuild([&] { emit shell::AppNotifier::shared().engineHostDidChange(); });
  const auto names = [&] {
    QStringList list;
    for (const SceneRobot& robot : scene->robots()) list.append(robot.name);
    return list;
  };
  EXPECT_EQ(names(), (QStringList{"Arm", "Walker"})) << "a name the engine cannot build is dropped";
  emit shell::AppNotifier::shared().engineHostDidChange();
  EXPECT_EQ(names(), (QStringList{"Arm", "Walker"})) << "two robots: nothing more is added";
}

// Counts how often the engine is asked about an asset's joints. The expected total goes 0, 1, 1,
// 2, 3: no question while the engine is down, one when it is up, none for the same file again, one
// after the file changed and one after a memory warning emptied what was kept. An error given
// while the engine was down must not be remembered, or the asset would stay unreadable afterwards.
TEST_F(EngineScene, AnAssetsArticulationIsReadOncePerFileUntilItChangesOrMemoryRunsLow) {
  const QTemporaryDir assets;
  QFile file(assets.filePath("hinge.usd"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  engine->setArticulation(file.fileName(), {{"role", "interactive_prop"}});
  const auto asks = [&] { return engine->callsNamed("articulation_info").size(); };
  engineUp = false;
  EXPECT_EQ(scene->articulationInfo(file.fileName(), "Hinge")["error"].toString(),
            "The model's joint information couldn't be read. Try adding it again.");
  engineUp = true;
  EXPECT_EQ(scene->articulationInfo(file.fileName(), "Hinge")["role"], "interactive_prop")
      << "an answer from before the engine was up is not kept";
  scene->articulationInfo(file.fileName(), "Hinge");
  EXPECT_EQ(asks(), 1u);
  file.write("changed");
  // QFile buffers what is written; without the flush the file on disk would still be empty and
  // look unchanged to the scene.
  file.flush();
  scene->articulationInfo(file.fileName(), "Hinge");
  EXPECT_EQ(asks(), 2u) << "a changed file is read again";
  emit shell::AppNotifier::shared().memoryWarning();
  scene->articulationInfo(file.fileName(), "Hinge");
  EXPECT_EQ(asks(), 3u);
}

// Uploaded assets that the engine calls interactive props are turned from robots into objects when
// a scene is restored, unless something depends on them being robots. Of the five robots, both
// drawers become objects. The arm stays because the grip is mounted on it, the grip because it is
// mounted, and "Held" because a policy drives it.
TEST_F(EngineScene, RestoredRobotsThatAreArticulatedPropsComeBackAsObjects) {
  const QTemporaryDir assets;
  const auto asset = [&](const QString& name) {
    QFile file(assets.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    return file.fileName();
  };
  const QString drawerFile = asset("drawer.usd"), armFile = asset("arm.usd");
  engine->setArticulation(drawerFile, {{"role", "interactive_prop"}});
  engine->setArticulation(armFile, {{"role", "interactive_prop"}});
  const auto uploaded = [](const QString& name, const QString& file) {
    SceneRobot robot;
    robot.id = QUuid::createUuid();
    robot.name = robot.robot = name;
    robot.assetUSD = file;
    robot.itemID = "simready/" + name.toLower();
    return robot;
  };
  SceneRobot drawer = uploaded("Drawer", drawerFile);
  // Gives the drawer a place and a turn of its own, which have to arrive in the object's x, y and
  // yaw. The robots without a pose test the fallback places instead.
  drawer.pose = std::vector<float>{1, 2, 30};
  const SceneRobot arm = uploaded("Arm", armFile);
  SceneRobot grip = uploaded("Grip", armFile);
  grip.assetUSD.reset();
  grip.robot = "Arm";
  // The mount points at index 1, the arm, in the list as saved. Once the drawer before it has
  // become an object the arm is robot 0, so the mount is expected to read "Grip@0".
  grip.attach = world::EngineSpec::Attach{1, "hand"};
  SceneRobot held = uploaded("Held", drawerFile);
  held.policyID = "walk-v1";
  // Robots left by an earlier scene of the process are what the next launch restores.
  loadAndBuild();
  scene->setRobots({drawer, arm, grip, uploaded("Drawer 2", drawerFile), held});
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                       RobotScene::StartupPolicy::automatic, config);
  ASSERT_FALSE(scene->freshDesktopLaunch());
  const size_t asked = engine->callsNamed("articulation_info").size();
  scene->load();

  QStringList robots;
  for (const SceneRobot& robot : scene->robots()) {
    robots.append(
        robot.name + (robot.attach ? "@" + QString::number(robot.attach->to) : "") +
        (robot.pose ? QString(" %1,%2").arg(robot.pose->at(0)).arg(robot.pose->at(1)) : QString()));
  }
  // The fallback places run along -y in steps of 1.2 m and count the standing robots of the saved
  // list; the mounted grip takes no step. The drawer is number 0, the arm 1 at -1.2, "Drawer 2" 2
  // at -2.4 and "Held" 3 at -3.6. The drawer's own pose does not free its step for the next one,
  // and becoming an object does not either.
  EXPECT_EQ(robots, (QStringList{"Arm 0,-1.2", "Grip@0", "Held 0,-3.6"}))
      << "a prop carrying a mount or driven by a policy stays a robot; standing robots without a "
         "place take their fallback one";
  ASSERT_EQ(scene->engineObjects().size(), 2u);
  const EngineObject& first = scene->engineObjects()[0];
  EXPECT_EQ(first.id, drawer.id);
  EXPECT_EQ(first.itemID, "simready/drawer");
  EXPECT_EQ(first.usd, drawerFile);
  EXPECT_EQ((std::array{first.x, first.y, first.yaw}), (std::array{1.0F, 2.0F, 30.0F}));
  EXPECT_EQ(scene->engineObjects()[1].title, "Drawer 2");
  EXPECT_FLOAT_EQ(scene->engineObjects()[1].y, -2.4F);
  EXPECT_EQ(engine->callsNamed("articulation_info").size() - asked, 1u)
      << "a host or a robot with a policy is not asked about, a second copy reads the kept answer";
}

// Sends host notices to a scene that has not been loaded. They may change whether the engine
// counts as ready, but must not start a build or touch the status line, since no engine world has
// been asked for. The last notice is sent after the scene is gone, so it also checks that the
// scene's connection ended with it.
TEST_F(EngineScene, EngineHostNoticesBeforeTheEngineSceneOnlyTellWhetherTheEngineIsReady) {
  EXPECT_TRUE(scene->engineReady()) << "read at construction";
  engineUp = false;
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  EXPECT_FALSE(scene->engineReady());
  const QString status = scene->live()->statusText();
  engineUp = true;
  emit shell::AppNotifier::shared().engineHostDidChange();
  EXPECT_TRUE(scene->engineReady());
  QTest::qWait(50);
  EXPECT_TRUE(engine->callsNamed("load_spec").empty()) << "no world is wanted yet";
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_EQ(scene->live()->statusText(), status);
  scene.reset();
  emit shell::AppNotifier::shared().engineHostDidChange();  // reaches no scene
}

// Counts lines in the shared log file before and after each warning, because other tests of the
// same process write there as well; only the differences mean anything. The release is refused
// twice, first for want of an engine and then for want of a running frame loop, and done once when
// both are there.
TEST_F(EngineScene, AMemoryWarningReleasesEarlierEnginesOnlyWhileTheLoopRunsASettledEngine) {
  const auto warnings = [](const char* released) {
    QFile log(QString::fromStdString(UserFacingError::logFile().string()));
    if (!log.open(QIODevice::ReadOnly)) return qsizetype{0};
    return QString::fromUtf8(log.readAll())
        .count(QStringLiteral("memory warning (caches cleared, previous engines released: ") +
               released + ')');
  };
  const qsizetype no = warnings("no");
  emit shell::AppNotifier::shared().memoryWarning();
  EXPECT_EQ(warnings("no"), no + 1) << "no engine";
  loadAndBuild();
  releases(1);
  emit shell::AppNotifier::shared().memoryWarning();
  EXPECT_EQ(warnings("no"), no + 2) << "no frame loop";
  EXPECT_EQ(engine->callsNamed("release_previous").size(), 1u);

  // This factory drops the tick callback it is handed, so the link never calls the scene by itself
  // and no frame runs beside the test. It is enough for start() to count the frame loop as
  // running.
  scene->setDisplayLinkFactory([](DisplayLink::Tick) { return std::make_unique<DisplayLink>(); });
  scene->start();
  const qsizetype yes = warnings("yes");
  emit shell::AppNotifier::shared().memoryWarning();
  EXPECT_EQ(warnings("yes"), yes + 1);
  EXPECT_THAT(engine->callsNamed("release_previous"),
              ElementsAre("release_previous 1", "release_previous 1"))
      << "released before the warning returns, keeping the running engine";
}

// Runs the same launch twice, asked to start with the setup's robot and asked to start empty. In
// both cases world() stays null, which tells the engine world from the direct one, and a robot in
// the catalogue is what decides that; the setup itself describes a direct world.
TEST_F(EngineScene, AFreshLaunchOfARobotTheEngineBuildsStartsWithItOnTheEngineWorld) {
  // The default scene's setup is a direct-world one; its robot's catalogue entry wins.
  config.engineRobots = std::vector{test::catalogueRobot("yarvel_arm", "Yarvel Arm")};
  for (const bool empty : {false, true}) {
    scene = std::make_unique<RobotScene>(RobotSetup::defaultScene(), QStringList{}, empty, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    EXPECT_EQ(scene->world(), nullptr) << "the engine world, not the direct one";
    if (empty) {
      EXPECT_TRUE(scene->builtRobots().empty());
    } else {
      ASSERT_EQ(scene->builtRobots().size(), 1u);
      EXPECT_EQ(scene->builtRobots()[0].robot, "Yarvel Arm");
      EXPECT_EQ(scene->engineBodies().size(), 1u);
    }
  }
}

// Reaches the same catalogue robot by four routes: a stored launch value, a direct-world setup
// that shares its name, its id and its display name. Each has to end with one robot in the
// engine's specification. The final add uses the playground's short name on a scene that already
// has the robot, so the copy is numbered 2.
TEST_F(EngineScene, ASetupNamingACatalogueRobotOpensOnTheEngineWorld) {
  engine_host::EngineRobotSpec go1;
  go1.id = "go1";
  go1.name = "Unitree Go1";
  config.engineRobots = std::vector{go1};
  // The launch value "go1" asks for the playground's "Go1", a direct-world setup of its own.
  defaults.setValue("YarvelRobot", "go1");
  const RobotSetup launched = RobotSetup::fromLaunchArgument(defaults, {{go1}, {}, {}});
  for (const RobotSetup& setup :
       {launched, RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", std::nullopt),
        RobotSetup::engine("go1"), RobotSetup::engine("Unitree Go1")}) {
    scene = std::make_unique<RobotScene>(setup, QStringList{}, false, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    EXPECT_EQ(scene->world(), nullptr) << setup.robotName().toStdString();
    ASSERT_EQ(scene->builtRobots().size(), 1u) << setup.robotName().toStdString();
    EXPECT_EQ(engine->lastSpec()["robots"].toArray().size(), 1);
  }
  // The playground's name adds a second copy of the catalogue robot.
  EXPECT_EQ(scene->addRobot("Go1"), "Unitree Go1 2");
}

TEST_F(EngineScene, AddedRobotsRebuildAndMoveWithTheFrameLoop) {
  loadAndBuild();
  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker"); });
  ASSERT_EQ(scene->engineBodies().size(), 1u);
  EXPECT_TRUE(runFramesUntil([&] { return bodyX(0) > 0.05f; })) << bodyX(0);

  waitForBuild([&] { EXPECT_EQ(scene->addRobot("walker"), "Walker 2"); });
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  ASSERT_EQ(scene->engineBodies().size(), 2u);
  EXPECT_LT(bodyX(0), 0.05f) << "the new engine starts from its own state";
  // Cleared, the status line can only be written again by the new engine's batch results.
  scene->live()->setStatusText(QString());
  const auto reported = [&] {
    return scene->live()->statusText().contains("real Rirura on device (Rirura MuJoCo)");
  };
  EXPECT_TRUE(runFramesUntil([&] { return bodyX(0) > 0.05f && reported(); }))
      << bodyX(0) << " " << scene->live()->statusText().toStdString();
  // Both bodies move on together.
  EXPECT_FLOAT_EQ(bodyX(0), bodyX(1));
  // The floor, the two bodies, and the contact dots with their bars.
  EXPECT_EQ(scene->entityObjects().size(), 1 + 2 + 2 * ContactDotPool::kSlots);
  // Each adoption keeps only its own engine.
  EXPECT_THAT(releases(3),
              ElementsAre("release_previous 1", "release_previous 2", "release_previous 3"));
}

// Tests which clock pays for physics. The accumulator holds simulated time credited but not yet
// handed to a batch, and a batch takes whole 20 ms periods out of it. On the CPU 0.05 s from the
// desktop clock pay for two periods and leave 0.05 - 0.04 = 0.01; display frames add nothing. On
// the GPU the roles are swapped.
TEST_F(EngineScene, TheCPUIsCreditedByTheDesktopClockAndTheGPUByTheDisplayFrames) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->start();
  for (int i = 0; i < 10; ++i) scene->tick(1.0 / 60);
  EXPECT_EQ(scene->accumulator(), 0) << "display frames credit no CPU physics";
  physicsNow += 0.05;
  scene->desktopPhysicsClock().fire();
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9) << "a batch of two 20 ms periods went";
  QTest::qWait(100);
  SceneSnapshot stopped = scene->sceneSnapshot();
  // A time scale of 0 multiplies the credit away, so the same 0.05 s of clock time that gave two
  // periods before must leave the accumulator at 0.01.
  stopped.timeScale = 0;
  ASSERT_FALSE(scene->applySceneSnapshot(stopped));
  physicsNow += 0.05;
  scene->desktopPhysicsClock().fire();
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9) << "a time scale of 0 credits nothing";
  // Paused with nothing in flight, a frame touches neither the engine nor the view.
  scene->setPlaying(false);
  QSignalSpy drawn(scene.get(), &RobotScene::cameraChanged);
  scene->tick(1.0 / 60);
  EXPECT_EQ(drawn.count(), 0);

  // On the GPU, paced by the wall clock: the first frame credits its duration (at most 50 ms),
  // later ones the time since the previous credit.
  double now = 100;
  config.clock = [&] { return now; };
  int64_t stats[4] = {};
  buildWalkerOnTheGPU(stats);
  scene->start();
  physicsNow += 0.05;
  scene->desktopPhysicsClock().fire();
  EXPECT_EQ(scene->accumulator(), 0) << "the desktop clock credits no GPU physics";
  const float x0 = scene->engine()->bodyPose(0).position[0];
  std::atomic<bool> release = false;
  // Occupies the engine thread, so the batch that the next tick hands over has to wait and the
  // test can look at the accumulator in between. The flag is atomic because this thread sets it
  // while the engine thread polls it.
  thread.enqueue([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The frame claims 0.2 s but a first credit is capped at 0.05 s. Two periods take 0.04 of it,
  // which leaves 0.01.
  scene->tick(0.2);
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9) << "a batch of two 20 ms periods taken";
  now += 0.035;
  release = true;
  // The batch adds two periods the wall clock pays for (their cost takes the credit to 0); the
  // one it hands back starts the next at once with the 35 ms since the last credit.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return scene->engine()->bodyPose(0).position[0] - x0 > 0.045f; }, 5000));
  QTest::qWait(50);
  // Five periods of 1 cm have run: the two of the batch, two added to it and one in the batch that
  // followed. That last one was paid from the 0.035 s since the previous credit, so 0.035 - 0.02 =
  // 0.015 s remain.
  EXPECT_NEAR(scene->engine()->bodyPose(0).position[0] - x0, 0.05f, 1e-5f);
  EXPECT_NEAR(scene->accumulator(), 0.015, 1e-9);
  now += 0.02;
  // Another 0.02 s of wall time raises the credit to 0.035 and one period takes 0.02 of it again,
  // so the remainder is the same 0.015 as before. Had the frame's 1/60 s been credited instead,
  // the result would be about 0.0117.
  scene->tick(1.0 / 60);
  EXPECT_NEAR(scene->accumulator(), 0.015, 1e-9) << "the wall time, not the frame's duration";
}

// Runs the scene at double speed, so each second of wall time is worth two simulated ones, and
// lets credit build up while a batch is stuck behind the held thread. When the batch finally runs
// it may spend that credit on more periods itself. Six periods in all, 0.06 m, show that it did:
// four it was given and two it added.
TEST_F(EngineScene, UnderGPUPacingABatchAddsThePeriodsTheWallClockPaysFor) {
  double now = 100;  // read on the engine thread too, after the barrier below
  config.clock = [&] { return now; };
  int64_t stats[4] = {};
  buildWalkerOnTheGPU(stats);
  SceneSnapshot doubled = scene->sceneSnapshot();
  doubled.timeScale = 2;
  ASSERT_FALSE(scene->applySceneSnapshot(doubled));
  scene->start();
  const float x0 = scene->engine()->bodyPose(0).position[0];
  std::atomic<bool> release = false;
  thread.enqueue([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  scene->tick(0.2);
  EXPECT_NEAR(scene->accumulator(), 0.02, 1e-9) << "0.05 s × 2 credited, a batch of four taken";
  now += 0.015;
  scene->tick(1.0 / 60);
  // The 0.015 s that passed count double: 0.02 + 0.03 = 0.05. No second batch is handed over while
  // the first waits, so nothing is taken out yet. The two periods added later cost 0.04 and leave
  // the 0.01 checked at the end.
  EXPECT_NEAR(scene->accumulator(), 0.05, 1e-9) << "credited while the batch waits";
  release = true;
  // 0.02 + 2 × 0.015 s of wall-clock credit pays for two periods more.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return scene->engine()->bodyPose(0).position[0] - x0 > 0.055f; }, 5000));
  QTest::qWait(50);
  EXPECT_NEAR(scene->engine()->bodyPose(0).position[0] - x0, 0.06f, 1e-5f);
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9) << "the two added periods were paid from it";
}

// The lines live in a function's static variable because a Qt message handler is a plain function
// pointer and cannot capture a test's locals. They last for the whole process, so a test clears
// them before it starts counting.
std::vector<QString>& gpuLog() {
  static std::vector<QString> lines;
  return lines;
}

std::vector<QString>& frameRateLog() {
  static std::vector<QString> lines;
  return lines;
}

// Sorts messages by their prefix into the two logs and drops the others; nothing is passed on to
// the earlier handler while this one is installed.
void keepGPULog(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.startsWith("[dirud-udezi]")) gpuLog().push_back(message);
  if (message.startsWith("[engine] frame rate")) frameRateLog().push_back(message);
}

// Feeds the scene made-up GPU counters and a hand-moved clock, then reads the log lines it writes
// for each five-second window. The second subject is the busy flag, which has two thresholds so
// that it does not flicker: 18 ms per period turns it on, 15 leaves it as it was in either state,
// and 13 turns it off. Each change of the flag has to reach the display link once.
TEST_F(EngineScene, TheGPULogReportsFiveSecondWindowsAndItsBusyFlagKeepsBetween13And17Ms) {
  double now = 100;
  config.clock = [&] { return now; };
  // periods, period_ms_sum, step_ms_sum, steps_per_period, dt_ms
  double stats[5] = {0, 0, 0, 8, 2};
  buildWalkerOnTheGPU(stats, {{"stats_fields", QJsonArray{"periods", "period_ms_sum", "step_ms_sum",
                                                          "steps_per_period", "dt_ms"}}});
  // The scene owns the link that the factory makes; the test keeps a bare pointer to read and
  // change its frame rate range. The pointer stays usable as long as the scene keeps that link.
  DisplayLink* link = nullptr;
  scene->setDisplayLinkFactory([&](DisplayLink::Tick) {
    auto made = std::make_unique<DisplayLink>();
    link = made.get();
    return made;
  });
  scene->start();
  ASSERT_NE(link, nullptr);
  // As if the platform had lowered the rate: each change of the busy flag asks for the default.
  const FrameRateRange lowered{30, 30, 30};
  // The lowered range serves as a marker. If the scene sets a range, the marker is replaced by the
  // default; if the marker is still there after a window, the scene made no call.
  link->setPreferredFrameRateRange(lowered);
  gpuLog().clear();
  frameRateLog().clear();
  const QtMessageHandler previous = qInstallMessageHandler(keepGPULog);
  // One frame a second; a window of 100 periods at `ms` GPU milliseconds each.
  const auto window = [&](double ms) {
    for (int second = 0; second < 5; ++second) {
      // The counters are running totals, as an engine would keep them, and the scene works with
      // differences. Five seconds add 100 periods. At 18 ms that reads as 18 / 8 = 2.25 ms per
      // step, and 100 × 20 ms = 2 s of simulation in 5 s of time is 40 % of real time. The step
      // sum grows by 1 ms more per period, which shows up as the glue time.
      stats[0] += 20;
      stats[1] += 20 * ms;
      stats[2] += 20 * (ms + 1);
      now += 1;
      scene->tick(1.0 / 60);
    }
  };
  scene->tick(1.0 / 60);  // the first frame opens the window
  window(18);
  ASSERT_EQ(gpuLog().size(), 2u);
  EXPECT_THAT(gpuLog()[0].toStdString(),
              HasSubstr("physics 2.25 ms/step (18.0 ms per 20 ms period, 8 steps x 2.00 ms, 100 "
                        "periods in 5.0 s, 40.0% realtime)"));
  EXPECT_THAT(gpuLog()[0].toStdString(), HasSubstr("frame 1000.0 ms avg 1000.0 ms max (1 fps)"));
  EXPECT_THAT(gpuLog()[1].toStdString(), HasSubstr("GPU period 18.00 + Python glue 1.00 + "));
  EXPECT_THAT(gpuLog()[1].toStdString(), ::testing::EndsWith("pacing wall"));
  EXPECT_TRUE(scene->gpuBusy()) << "18 ms turns it on";
  EXPECT_EQ(link->preferredFrameRateRange(), FrameRateRange{});
  EXPECT_THAT(frameRateLog(), ElementsAre("[engine] frame rate 60 fps (thermal state 0, GPU "
                                          "physics 1, GPU period busy 1)"));
  // The marker is set again after the flag's change has replaced it, so that the next window at 15
  // ms can show that an unchanged flag leaves the link alone.
  link->setPreferredFrameRateRange(lowered);
  window(15);
  EXPECT_TRUE(scene->gpuBusy()) << "15 ms leaves it on";
  EXPECT_EQ(link->preferredFrameRateRange(), lowered) << "no change, no call";
  window(13);
  EXPECT_FALSE(scene->gpuBusy()) << "13 ms turns it off";
  EXPECT_EQ(link->preferredFrameRateRange(), FrameRateRange{});
  window(15);
  EXPECT_FALSE(scene->gpuBusy()) << "15 ms leaves it off";
  EXPECT_EQ(frameRateLog().size(), 2u);
  EXPECT_THAT(frameRateLog().back().toStdString(), HasSubstr("GPU period busy 0)"));
  // A rebuilt engine counts from 0 again: a new window, and no line for the old one.
  const size_t lines = gpuLog().size();
  // The period count falls from 400 after four windows to 10. A total that shrinks can only come
  // from a new engine, so the scene starts a new window here and compares with nothing from
  // before.
  stats[0] = 10;
  now += 1;
  scene->tick(1.0 / 60);
  now += 4;
  scene->tick(1.0 / 60);
  EXPECT_EQ(gpuLog().size(), lines) << "five seconds since the old window, four since the new";

  // Each adopted build asks for the default range; one already there is not logged.
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(frameRateLog().size(), 2u);
  link->setPreferredFrameRateRange(lowered);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(link->preferredFrameRateRange(), FrameRateRange{});
  EXPECT_EQ(frameRateLog().size(), 3u);
  // Puts the earlier handler back, since the handler is global to the process and later tests
  // would lose their messages to this log.
  qInstallMessageHandler(previous);
}

// Guards the lines below against the watchdog's own thread. The handler takes the lock to append,
// and the test takes it to clear the list or to copy it out before looking at it.
std::mutex watchdogLogLock;
std::vector<QString>& watchdogLog() {
  static std::vector<QString> lines;
  return lines;
}

// The watchdog's own timer may write the line from its thread.
void keepWatchdogLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  std::lock_guard guard(watchdogLogLock);
  if (message.startsWith("[dirud-udezi] watchdog")) watchdogLog().push_back(message);
}

// Gives a GPU scene a watchdog whose clock and pings are in the test's hands. An unanswered ping
// means the main loop looks stuck, and the report then has to say what the engine thread was
// doing: first in the middle of a batch, later idle. A CPU scene run beforehand must leave the
// watchdog unarmed.
TEST_F(EngineScene, GPUPhysicsArmsTheWatchdogWhichSeesWhatTheEngineThreadIsDoing) {
  // The watchdog's clock, also read by its timer; its pings are answered by hand.
  std::atomic<double> at = 0;
  std::mutex pingLock;
  std::vector<std::function<void()>> pings;
  GPUWatchdog watchdog({[&] { return at.load(); },
                        [&](std::function<void()> ping) {
                          std::lock_guard guard(pingLock);
                          pings.push_back(std::move(ping));
                        }});
  config.watchdog = &watchdog;
  // Checks once a second for `seconds` seconds.
  const auto stall = [&](int seconds) {
    // Moves the watchdog's time in steps of a second and checks after each, as its timer would.
    // Five seconds without an answered ping are enough for one line; the pings stay in the list
    // until the test answers them.
    for (int i = 0; i < seconds; ++i) {
      at = at + 1;
      watchdog.check();
    }
  };
  const auto lines = [&] {
    std::lock_guard guard(watchdogLogLock);
    return watchdogLog();
  };
  {
    std::lock_guard guard(watchdogLogLock);
    watchdogLog().clear();
  }
  const QtMessageHandler previous = qInstallMessageHandler(keepWatchdogLog);

  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(5);
  EXPECT_FALSE(watchdog.armed()) << "CPU physics";

  double now = 100;
  config.clock = [&] { return now; };
  int64_t stats[4] = {};
  buildWalkerOnTheGPU(stats);
  // The engine is told to stop inside its next step, so the first batch hangs in period 0. The
  // test waits until the step is really held before it lets the watchdog look, or the thread might
  // still be seen idle.
  engine->holdSteps(true);
  scene->start();
  scene->tick(0.2);
  EXPECT_TRUE(watchdog.armed()) << "the first GPU frame arms it";
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->stepHeld(); }, 5000));
  stall(5);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0].toStdString(), HasSubstr("; engine thread in a batch for "));
  EXPECT_THAT(lines()[0].toStdString(), ::testing::EndsWith(" s (period 0)"));

  scene->setPlaying(false);
  engine->holdSteps(false);
  // An empty task run synchronously on the engine thread returns after the batch queued before it,
  // so the end of the batch has been recorded when the next stall begins.
  thread.sync([] { return 0; });  // the batch has ended on the engine thread
  {
    std::lock_guard guard(pingLock);
    // Answers the pings sent so far, which ends the first stall; taking them out of the list keeps
    // each from being answered twice. The second stall is then reported separately, as line two.
    for (auto& ping : std::exchange(pings, {})) ping();
  }
  stall(5);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1].toStdString(), ::testing::EndsWith("; engine thread idle"))
      << "the batch's end was marked";
  qInstallMessageHandler(previous);
  scene.reset();  // before the watchdog it was given
}

// Asks for frame statistics through the configuration and follows the second walker. Each frame
// stores the distance moved since the frame before, so the steps add up to the whole path. The
// robot moves along x alone, which makes that sum equal to the last x minus the first.
TEST_F(EngineScene, FrameStatisticsTrackHowFarTheSelectedRobotsLastBodyMovesEachFrame) {
  EXPECT_FALSE(scene->frameStats()) << "the launch arguments do not ask for them";
  config.logsFrameStats = true;
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  ASSERT_TRUE(scene->frameStats());
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->selectRobot(1);
  const FrameStats& stats = *scene->frameStats();
  const auto travelled = [&] {
    return std::accumulate(stats.steps.begin(), stats.steps.end(), 0.0F);
  };
  frame();
  ASSERT_TRUE(stats.last);
  EXPECT_TRUE(stats.steps.empty()) << "the first frame has nothing to compare with";
  const float startX = (*stats.last)[0];
  ASSERT_TRUE(runFramesUntil([&] { return travelled() > 0.03F; }));
  // The stand-in stands robot 1 at y = 0.6 and moves every body along x only.
  EXPECT_NEAR((*stats.last)[1], 0.6F, 1e-4F);
  EXPECT_NEAR(travelled(), (*stats.last)[0] - startX, 1e-4F);
  const world::Pose drawn =
      scene->engine()->renderBodyPose(scene->engine()->robots()[1].bodies[1] - 1);
  EXPECT_EQ(*stats.last, drawn.position) << "where the tracked body was drawn last";
}

// Starts a measured run and ends it by moving the clock, then reads the report file it leaves. The
// run has two times: simulated time, which decides when the first heading is taken, and the clock,
// which decides when warm-up and measurement end. The robot is turned between the two, so the
// starting heading of 0° and the final one of 90° must differ.
TEST_F(EngineScene, APerformanceRunReportsTheEngineSceneAndTheHeadingItHadAfterThreeSeconds) {
  double now = 0;
  config.clock = [&] { return now; };
  defaults.setValue("YarvelPerfLog", true);
  defaults.setValue("YarvelPerfCommand", "0.5,0,0.3");
  engine->setLimbs(false, true);
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker Two"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_TRUE(scene->hasPolicy());
  scene->attachPerf();
  EXPECT_EQ(scene->robotCommands().at(0), (std::array{0.5F, 0.0F, 0.3F}));

  // Past three seconds of simulation the heading is taken; the robot turns after that.
  ASSERT_TRUE(runFramesUntil([&] { return scene->engine()->periodsStepped() > 160; }));
  now = 5;  // the warm-up is over
  // Changing the engine's state belongs on its own thread; sync waits until the command is done. A
  // turn of 90° about z has the quaternion part sin(45°) = 0.707, so the wait below ends once the
  // drawn pose has passed 0.7.
  thread.sync([&] {
    scene->engine()->control(
        {{"op", "set_robot_pose"}, {"robot", 0}, {"x", 0}, {"y", 0}, {"yaw_deg", 90}});
  });
  ASSERT_TRUE(
      runFramesUntil([&] { return scene->engine()->renderRobotPose(0).rotation[2] > 0.7F; }));
  now = 24;
  // With the clock at 24 this tick ends the measurement and writes the report, which is why the
  // file is opened right after it without another wait. The space in "Walker Two" becomes an
  // underscore in the file name.
  scene->tick(1.0 / 60);

  QFile file(QDir(settingsFolder.path()).filePath("perf/perf_Walker_Two.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
  EXPECT_EQ(report["robot"], "Walker_Two");
  EXPECT_EQ(report["engine"], "rirura-on-device");
  EXPECT_EQ(report["solver"], "Rirura MuJoCo");
  EXPECT_EQ(report["objects"], 0);
  EXPECT_EQ(report["bodies"].toInteger(), scene->engine()->info().body_count);
  EXPECT_DOUBLE_EQ(report["build_s"].toDouble(), 0.1);
  EXPECT_EQ(report["base_final"].toArray().size(), 3);
  EXPECT_NEAR(report["yaw_deg"].toDouble(), 90, 0.1);
  EXPECT_NEAR(report["yaw0_deg"].toDouble(), 0, 0.1);
  EXPECT_EQ(report["policy"], "walk-v1");
  EXPECT_GT(report["sim_work_us_p50"].toDouble(), 0) << "the batches count as simulation work";
}

TEST_F(EngineScene, EveryBuildEndedKeepsItsDurationForTheNextWait) {
  double now = 10;
  config.clock = [&] { return now; };
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  scene->load();
  EXPECT_EQ(scene->buildStartedAt(), 10.0);
  EXPECT_EQ(scene->property("buildStartedAt"), QVariant(10.0)) << "the view's build timer";
  now = 12.5;
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene->engine() != nullptr; }, 5000));
  EXPECT_EQ(scene->buildStartedAt(), std::nullopt);
  EXPECT_FALSE(scene->property("buildStartedAt").isValid());
  EXPECT_EQ(defaults.value("YarvelLastBuildSeconds").toDouble(), 2.5);

  engine->refuse("Arm");
  waitForBuild([&] {
    scene->addRobot("arm");
    // addRobot() has started the build, but its result needs the event loop, which runs after this
    // callback. Moving the clock here therefore counts as time spent building.
    now = 13.5;
  });
  ASSERT_TRUE(scene->lastAddError()) << "the build failed";
  EXPECT_EQ(scene->buildStartedAt(), std::nullopt);
  EXPECT_EQ(defaults.value("YarvelLastBuildSeconds").toDouble(), 1.0) << "a failed build too";
}

// Checks the robot list that outlives its scene: carriedRobots() belongs to the class, so a
// controller made later finds the last one's robots there. An automatic launch takes them over,
// with or without props of its own, and ignores the robot its setup names. A forced fresh launch
// uses the setup's robot instead.
TEST_F(EngineScene, ALaterSceneControllerContinuesWithTheLastOnesRobots) {
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("arm"); });
  std::vector<SceneRobot> carried = scene->robots();
  ASSERT_EQ(RobotScene::carriedRobots(), carried);
  // A carried robot without a policy choice runs its model's active checkpoint, or none.
  for (SceneRobot& robot : carried) {
    // Carrying a robot makes its policy choice explicit. The walker has a catalogue checkpoint and
    // gets that id, the arm has none and gets "none"; the expected list is changed in the same way
    // before it is compared.
    robot.policyID = robot.robot == "Walker" ? kWalkerPolicy.id : QStringLiteral("none");
  }
  struct Case {
    RobotScene::StartupPolicy startup;
    QStringList props;
    bool fresh;
  };
  // The forced fresh launch comes last: it replaces the carried robots.
  for (const Case& c : {Case{RobotScene::StartupPolicy::automatic, {}, false},
                        Case{RobotScene::StartupPolicy::automatic, {"crate"}, false},
                        Case{RobotScene::StartupPolicy::fresh, {}, true}}) {
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Arm"), c.props, false, false,
                                         c.startup, config);
    EXPECT_EQ(scene->freshDesktopLaunch(), c.fresh) << c.props.size();
    loadAndBuild();
    if (c.fresh) {
      ASSERT_EQ(scene->builtRobots().size(), 1u);
      EXPECT_EQ(scene->builtRobots()[0].robot, "Arm") << "the setup's robot";
    } else {
      EXPECT_EQ(scene->builtRobots(), carried) << c.props.size();
    }
  }
}

TEST_F(EngineScene, TheEngineWorldStandsOnOneCheckerFloorAtEachBuildsGround) {
  const auto floors = [&] {
    std::vector<SceneEntity*> found;
    for (QObject* object : scene->entityObjects()) {
      auto* entity = qobject_cast<SceneEntity*>(object);
      if (entity && entity->name() == "yarvel_floor") found.push_back(entity);
    }
    return found;
  };
  loadAndBuild();
  ASSERT_EQ(floors().size(), 1u);
  SceneEntity* floor = floors().front();
  EXPECT_FALSE(floor->texture().isNull()) << "the checker";
  // Without a ground height or spawn point the floor's top is z = 0 under the origin.
  EXPECT_LT(floor->position().distanceToPoint({0, 0, -0.001f}), 1e-6f);

  engine->groundAt(0.25f);
  engine->setScene(QJsonObject{{"spawn", QJsonArray{1.5, -2, 0}}});
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(floors().size(), 1u) << "a rebuild moves the floor rather than adding one";
  EXPECT_EQ(floors().front(), floor);
  EXPECT_LT(floor->position().distanceToPoint({1.5f, -2, 0.249f}), 1e-6f);
}

// Shoots rays at two robots and the floor and asks which entity, and through it which body, was
// hit first. The floor has no body, so body() answers with nothing for it, and a ray into the sky
// hits no entity at all.
TEST_F(EngineScene, PickingFindsTheEngineBodyUnderARayAndTheFloorBesideIt) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  // The view shows world (x, y, z) at (x, z, −y); the second robot's box stands at world y = 0.6.
  struct Case {
    Ray ray;
    std::optional<int> body;
    const char* name;
  };
  // A robot at world y = 0.6 appears at z = -0.6 in the view, so the first two rays meet body 1
  // from above and from the side at 0.8 m, half the height of its box. The ray at (4, 4) passes
  // clear of both robots and reaches the floor.
  const std::vector<Case> cases{
      {{{0, 5, -0.6f}, {0, -1, 0}}, 1, "yarvel_visual_1"},
      {{{-3, 0.8f, -0.6f}, {1, 0, 0}}, 1, "yarvel_visual_1"},
      {{{0, 5, 0}, {0, -1, 0}}, 0, "yarvel_visual_0"},
      {{{4, 5, 4}, {0, -1, 0}}, std::nullopt, "yarvel_floor"},
  };
  for (const Case& c : cases) {
    const SceneEntity* hit = scene->entityAt(c.ray);
    ASSERT_NE(hit, nullptr) << c.name;
    EXPECT_EQ(hit->name(), c.name);
    EXPECT_EQ(scene->body(hit), c.body) << c.name;
  }
  EXPECT_EQ(scene->entityAt({{0, 5, 0}, {0, 1, 0}}), nullptr) << "the sky";
  // A hidden body is looked through: the ray meets the floor under it.
  scene->engineBodies().at(1).front()->setEnabled(false);
  const SceneEntity* under = scene->entityAt(cases[0].ray);
  ASSERT_NE(under, nullptr);
  EXPECT_EQ(under->name(), "yarvel_floor");
}

// Adds an arm next to a walker that has already moved and looks at the state written into the next
// specification. The walker keeps its joint values under its own entry, the arm has none to keep.
// Reusing the old engine's id goes together with kept state: the final rebuild, which keeps
// nothing, sends neither.
TEST_F(EngineScene, AKeptStateRebuildCarriesEachUnmountedRobotsJointsByName) {
  // The state written for robot `i` of the last build asked for; empty when it has none.
  const auto stateOf = [&](int i) {
    return engine->lastSpec()["robots"].toArray().at(i).toObject()["state"].toObject();
  };
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(30);
  // The physics' own coordinate: the drawn one lags two periods behind.
  const float walked = scene->engine()->latestQ()[0];
  ASSERT_GT(walked, 0.05f);
  const int64_t before = scene->engine()->info().engine_id;
  waitForBuild([&] { scene->addRobot("arm"); });
  EXPECT_EQ(engine->lastSpec()["reuse_engine_id"].toInteger(), before);
  ASSERT_EQ(engine->lastSpec()["robots"].toArray().size(), 2);
  // A batch in flight (at most four periods of 1 cm) may finish before the capture.
  EXPECT_NEAR(stateOf(0)["joint_q"].toArray().at(0).toDouble(), walked + 0.02, 0.025);
  EXPECT_EQ(stateOf(0)["joint_qd"].toArray().size(), 6);
  EXPECT_TRUE(stateOf(1).isEmpty()) << "the new robot has nothing to keep";

  // A mounted robot starts from its mount; a rebuild that does not keep state carries none.
  std::vector<SceneRobot> mounted = scene->robots();
  mounted[1].attach = world::EngineSpec::Attach{0, "hand"};
  scene->setRobots(mounted);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_FALSE(stateOf(0).isEmpty());
  EXPECT_TRUE(stateOf(1).isEmpty());
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_FALSE(engine->lastSpec().contains("reuse_engine_id"));
  EXPECT_TRUE(stateOf(0).isEmpty());
}

// A robot whose checkpoint changed must not carry its old joints and layout into the next build,
// but does so again in the one after. The change is noted by name, and a name can match in two
// ways: "Walker 2" is the scene name of the second robot, while "Walker" is the first one's scene
// name and both robots' catalogue name.
TEST_F(EngineScene, ARobotWhoseCheckpointChangedStartsFromItsPoseInTheNextBuildOnly) {
  const auto entry = [&](int i) { return engine->lastSpec()["robots"].toArray().at(i).toObject(); };
  // Either a robot's scene name or its catalogue name (both copies are "Walker" robots).
  struct Case {
    QString changed;
    std::array<bool, 2> afresh;
  };
  for (const Case& c : {Case{"Walker 2", {false, true}}, Case{"Walker", {true, true}}}) {
    SCOPED_TRACE(c.changed.toStdString());
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    waitForBuild([&] { scene->addRobot("walker"); });
    waitForBuild([&] { scene->rebuildEngine(true); });
    // Confirms that an ordinary kept-state rebuild writes both states for both robots; without
    // this the missing keys later could have another cause.
    for (int i : {0, 1}) {
      ASSERT_TRUE(entry(i).contains("state"));
      ASSERT_TRUE(entry(i).contains("layout_state"));
    }

    scene->noteCheckpointChanged(c.changed);
    engine->holdBuilds(true);
    const size_t builds = engine->callsNamed("load_spec").size();
    // The build is held in the engine after its specification was written, which leaves a gap to
    // note another change. "Walker" or "Walker 2" has been used up by this build, while "Arm" came
    // too late for it and has to be left over for the next.
    waitForBuild([&] {
      scene->rebuildEngine(true);
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return engine->callsNamed("load_spec").size() > builds; }, 5000));
      // Changed while the world builds: this build did not see it.
      scene->noteCheckpointChanged("Arm");
      engine->holdBuilds(false);
    });
    for (int i : {0, 1}) {
      EXPECT_EQ(entry(i).contains("state"), !c.afresh[i]) << i;
      EXPECT_EQ(entry(i).contains("layout_state"), !c.afresh[i]) << i;
    }
    EXPECT_EQ(scene->checkpointChanged(), std::set<QString>{"Arm"});
    const auto& built = scene->lastBuiltSceneSpec()->robots;
    ASSERT_TRUE(built && built->size() == 2u);
    EXPECT_EQ(built->back().state.has_value(), !c.afresh[1]);
    waitForBuild([&] { scene->rebuildEngine(true); });
    EXPECT_TRUE(entry(1).contains("state")) << "the build after carries it again";
  }
}

// Gives a checkpoint either to listed robot instances or to a model, and checks everything that a
// restart clears. The target is a variant: a list of indices, or an optional model name, where an
// empty name stands for the checkpoint's own model and, without a checkpoint, for the selected
// robot's.
TEST_F(EngineScene, ACheckpointRestartsTheChosenInstancesOrEveryRobotOfItsModel) {
  policy::Checkpoint walk = scene->checkpoints().pretrained().at(0);
  ASSERT_EQ(walk.id, "walk-v1");
  policy::Checkpoint downloaded = walk;
  downloaded.origin = policy::Checkpoint::Origin::downloaded;
  using Target = std::variant<std::vector<int>, std::optional<QString>>;
  struct Case {
    const char* what;
    std::optional<policy::Checkpoint> checkpoint;
    Target target;
    // The scene's robots are "Walker", "Walker 2" and "Arm"; the arm is selected.
    std::set<QString> changed;
    std::array<std::optional<QString>, 3> policyIDs;
  };
  const std::optional<QString> unset;
  // In the first case the indices 7 and -1 are outside the three robots and are passed over, which
  // leaves robot 1. In the fourth the arm is selected and no checkpoint is given, so the arm is
  // set to "none". The last case offers a downloaded checkpoint while no account is signed in; it
  // changes no robot and starts no build.
  const std::vector<Case> cases{
      {"instances, the invalid skipped",
       walk,
       std::vector{7, 1, -1},
       {"Walker 2"},
       {unset, "walk-v1", unset}},
      {"no valid instance", walk, std::vector{3, -1}, {}, {unset, unset, unset}},
      {"the checkpoint's model",
       walk,
       std::optional<QString>(),
       {"Walker", "Walker 2"},
       {"walk-v1", "walk-v1", unset}},
      {"no checkpoint: the selected model",
       std::nullopt,
       std::optional<QString>(),
       {"Arm"},
       {unset, unset, "none"}},
      {"a download of no signed-in account", downloaded, std::vector{0}, {}, {unset, unset, unset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] {
      for (const char* robot : {"walker", "walker", "arm"}) scene->addRobot(robot);
    });
    // Fills in the state that a restart is meant to clear: no policy choice, a command of 0.5 for
    // each robot, a held joint and a command owner for the second walker. The scene is paused, so
    // playing afterwards shows that the checkpoint resumed it.
    std::vector<SceneRobot> robots = scene->robots();
    for (SceneRobot& robot : robots) robot.policyID.reset();
    scene->setRobots(robots);
    scene->selectRobot(2);
    scene->setPlaying(false);
    for (int i : {0, 1, 2}) scene->setCommand({0.5F, 0, 0}, i, false);
    scene->setManualTargets({{1, {{0, 0.2F}}}});
    // A scripted run drives the second walker.
    const QUuid second = scene->robots()[1].id;
    scene->setCommandOwners({{second, QUuid::createUuid()}});
    const size_t builds = engine->callsNamed("load_spec").size();

    if (const auto* instances = std::get_if<std::vector<int>>(&c.target)) {
      scene->setCheckpoint(c.checkpoint, *instances);
    } else {
      scene->setCheckpoint(c.checkpoint, std::get<std::optional<QString>>(c.target));
    }
    // From here on the expected values follow from the names in `changed`. A restarted robot loses
    // its command, and the second walker also its held joint and its owner; the others keep
    // theirs. The scene plays again only if some robot was restarted with a checkpoint, since
    // taking one away is no reason to resume.
    EXPECT_EQ(scene->checkpointChanged(), c.changed);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(scene->robots()[i].policyID, c.policyIDs[i]) << i;
      const bool changed = c.changed.count(scene->robots()[i].name) > 0;
      EXPECT_EQ(scene->robotCommands().at(static_cast<int>(i))[0], changed ? 0 : 0.5F) << i;
    }
    EXPECT_EQ(scene->manualTargets().count(1), c.changed.count("Walker 2") ? 0u : 1u);
    EXPECT_EQ(scene->commandOwners().count(second), c.changed.count("Walker 2") ? 0u : 1u);
    EXPECT_EQ(scene->drivingCommand()[0], c.changed.count("Arm") ? 0 : 0.5F);
    EXPECT_EQ(scene->playing(), !c.changed.empty() && c.checkpoint.has_value());
    if (c.changed.empty()) {
      EXPECT_EQ(engine->callsNamed("load_spec").size(), builds) << "no rebuild";
      continue;
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return engine->callsNamed("load_spec").size() > builds; }, 5000));
    // Waits for the rebuild to end before the next case replaces the scene, so its late result
    // does not fall into the next round's call counts.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !scene->engineRebuilding(); }, 5000));
  }
}

// Moves the selection over four robots and compares the current checkpoint each time. The first
// walker has the catalogue's, the second was set to "none", the arm's model has no checkpoint, and
// the fourth is a walker with its own asset file, which the catalogue's policy does not apply to.
// Returning to robot 0 shows that the answer depends on the selection and not on the order of
// visits.
TEST_F(EngineScene, TheActiveCheckpointIsTheSelectedRobotsWhenItTakesCheckpoints) {
  loadAndBuild();
  waitForBuild([&] {
    for (const char* robot : {"walker", "walker", "arm"}) scene->addRobot(robot);
  });
  std::vector<SceneRobot> robots = scene->robots();
  robots[1].policyID = "none";
  // An asset of no catalogue robot's prepared files takes no catalogue checkpoint.
  robots.push_back(robots[0]);
  robots.back().id = QUuid::createUuid();
  robots.back().name = "Walker 3";
  robots.back().assetUSD = "/elsewhere/walker.usda";
  scene->setRobots(robots);
  struct Case {
    int selected;
    std::optional<QString> active;
  };
  for (const Case& c : {Case{0, "walk-v1"}, Case{1, std::nullopt}, Case{2, std::nullopt},
                        Case{3, std::nullopt}, Case{0, "walk-v1"}}) {
    SCOPED_TRACE(c.selected);
    scene->selectRobot(c.selected);
    const auto& active = scene->activeCheckpoint();
    EXPECT_EQ(active ? std::optional(active->id) : std::nullopt, c.active);
  }
  // A rebuild keeps the selection's checkpoint current.
  robots.pop_back();
  scene->setRobots(robots);
  scene->selectRobot(1);
  // Robot 1 was set to "none" above. Giving it the model's active checkpoint starts a rebuild, and
  // the selection has to name that checkpoint after the new world is adopted.
  waitForBuild(
      [&] { scene->setCheckpoint(scene->checkpoints().active("Walker"), std::vector{1}); });
  ASSERT_TRUE(scene->activeCheckpoint());
  EXPECT_EQ(scene->activeCheckpoint()->id, "walk-v1");
}

// Follows the name that the scene shows for a robot's remote client. An idle client has no name;
// while it tries to connect it is called after its pairing code or, for a direct connection, after
// the text that was entered, even if that is no address. Neither connection has to succeed for
// this.
TEST_F(EngineScene, ARemoteClientIsNamedByItsPolicyOrWhereItConnectsWhileNotIdle) {
  using Client = remote_policy::RemotePolicyClientModel;
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_FALSE(scene->remotePolicyName(0)) << "no client";
  Client* client = scene->remotePolicy(0);
  EXPECT_FALSE(scene->remotePolicyName(0)) << "an idle client";
  client->relayBaseURL = "http://127.0.0.1:1";
  // Keeps the pauses between retries short, as the relay chosen above is not expected to answer.
  // The name is read while the client is away from idle, whichever of its other states it is in.
  client->backoffMax = 0.05;
  const auto leavesIdle = [&] {
    return QTest::qWaitFor([&] { return client->status().kind != Client::StatusKind::idle; }, 5000);
  };
  client->connectRelay("123456");
  ASSERT_TRUE(leavesIdle());
  EXPECT_EQ(scene->remotePolicyName(0), "code 123456");
  client->connectDirect("not a url", "");
  ASSERT_TRUE(leavesIdle());
  EXPECT_EQ(scene->remotePolicyName(0), "not a url");
  client->disconnectClient();
  EXPECT_FALSE(scene->remotePolicyName(0));
}

// Compares two account changes: one while the robots run nothing downloaded, which must not cost a
// rebuild, and one after the second robot's policy id was set to an account's download. In the
// second case only that robot starts afresh; the first keeps its joint state in the specification
// that was built.
TEST_F(EngineScene, AnAccountChangeRestartsTheRobotsRunningAnAccountsDownload) {
  loadAndBuild();
  waitForBuild([&] {
    scene->addRobot("walker");
    scene->addRobot("walker");
  });
  waitForBuild([&] { scene->rebuildEngine(true); });
  const size_t builds = engine->callsNamed("load_spec").size();
  scene->updateCheckpointAccount();
  EXPECT_TRUE(scene->checkpointChanged().empty());
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds) << "nothing downloaded: no rebuild";

  std::vector<SceneRobot> robots = scene->robots();
  robots[1].policyID = "download/account-7f/walk";
  scene->setRobots(robots);
  waitForBuild([&] { scene->updateCheckpointAccount(); });
  EXPECT_GT(engine->callsNamed("load_spec").size(), builds);
  const auto& built = *scene->lastBuiltSceneSpec()->robots;
  EXPECT_TRUE(built.front().state.has_value());
  EXPECT_FALSE(built.back().state.has_value()) << "the restarted robot starts from its pose";
}

// Runs the same start twice, with a checkpoint id the library knows and with one it does not. The
// known one is chosen for the selected robot and marks it as changed; the unknown one leaves both
// the choice and the mark empty. The policy choice is cleared first, so a value seen afterwards
// must come from attachPerf().
TEST_F(EngineScene, AMeasuredRunActivatesItsCheckpointForTheSelectedRobotsModel) {
  defaults.setValue("YarvelPerfLog", true);
  for (const QString id : {"walk-v1", "no-such-checkpoint"}) {
    SCOPED_TRACE(id.toStdString());
    defaults.setValue("YarvelPerfCheckpoint", id);
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    std::vector<SceneRobot> robots = scene->robots();
    robots[0].policyID.reset();
    scene->setRobots(robots);
    scene->attachPerf();
    const bool known = id == "walk-v1";
    EXPECT_EQ(scene->checkpointChanged().count("Walker"), known ? 1u : 0u);
    EXPECT_EQ(scene->robots()[0].policyID, known ? std::optional(id) : std::nullopt);
  }
}

// An add that fails must leave the scene as if it had not been tried: the same engine object, the
// robots of the last good build and a sentence for the user. The new robot is also selected before
// the failure, so index 1 exists for a moment and the selection has to fall back to 0.
TEST_F(EngineScene, AFailedAddRollsBackToTheLastBuildAndKeepsItsEngine) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  world::RiruraEngineWorld* kept = scene->engine();
  engine->refuse("Arm");
  waitForBuild([&] {
    scene->addRobot("arm");
    scene->selectRobot(1);
  });
  EXPECT_EQ(scene->engine(), kept);
  ASSERT_EQ(scene->robots().size(), 1u);
  EXPECT_EQ(scene->selectedRobot(), 0) << "the selection stays on a robot the scene has";
  EXPECT_EQ(scene->robots()[0].name, "Walker");
  EXPECT_EQ(scene->robots(), scene->builtRobots());
  EXPECT_EQ(scene->lastAddError(), "Couldn't add Arm: The robot's joints don't fit.");
  EXPECT_FALSE(scene->engineStatus());
  EXPECT_FALSE(scene->engineRebuilding());
  // The kept engine still runs.
  runFrames(20);
  EXPECT_GT(bodyX(0), 0.0f);
}

// Makes a period fail while the scene runs with a command and a goal. The scene stops, turns the
// engine's error into a sentence and forgets both, so pressing play again would not drive the
// robot on towards an old goal. The world is kept, because a reset needs it.
TEST_F(EngineScene, AnEngineErrorInAPeriodStopsTheSceneWithItsSentence) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(10);
  scene->setDrivingCommand({1, 0, 0});
  scene->setGoal(0, SceneGoal{});
  engine->failSteps();
  runFrames(10);
  EXPECT_FALSE(scene->playing());
  EXPECT_EQ(scene->live()->statusText(),
            "Rirura step failed: The simulation became unstable. Reset the scene and check whether "
            "any parts start inside each other.");
  EXPECT_NE(scene->engine(), nullptr) << "the world stays for a reset";
  EXPECT_TRUE(scene->robotCommands().empty()) << "nothing drives on after a failure";
  EXPECT_TRUE(scene->goals().empty());
}

// A scripted drive of robot `robot` in `engine` for `seconds` of simulated time.
std::shared_ptr<policy::NativeMotionRun> driveRun(int64_t engine, int robot, double seconds,
                                                  policy::BodyCommand command = {1, 0, 0}) {
  // Builds a run with one entry: the motion, a token that identifies it, and the index of the
  // robot it commands. The run is tied to an engine by id and counts periods of 0.02 s, so 0.08 s
  // are four periods. Passing another engine's id gives a run that this scene must leave alone.
  policy::RobotMotionPlan::Motion drive;
  drive.robot.id = QUuid::createUuid();
  drive.seconds = seconds;
  drive.command = command;
  std::vector<policy::NativeMotionRun::Entry> entries;
  entries.emplace_back(drive, QUuid::createUuid(), robot);
  return std::make_shared<policy::NativeMotionRun>(engine, 0.02, std::move(entries));
}

// Reads the first entry, which is the only one in a run made by driveRun(). An empty value means
// the run has not ended.
std::optional<QString> outcome(const policy::NativeMotionRun& run) {
  return run.entries().front().outcome;
}

// A paused step on the scene; its reply once it came.
std::shared_ptr<std::optional<QJsonObject>> stepPaused(RobotScene& scene, int periods,
                                                       common::CancelToken cancel = {}) {
  // The answer is kept in shared storage that the callback also holds, so a reply that arrives
  // after the test has stopped looking still has somewhere to go. The outer pointer is ready at
  // once; the optional inside stays empty until the reply came, which lets a test tell an
  // immediate refusal from a running request.
  auto reply = std::make_shared<std::optional<QJsonObject>>();
  scene.stepPaused(
      periods, [reply](QJsonObject answer) { *reply = std::move(answer); }, std::move(cancel));
  return reply;
}

// Waits for a paused step's reply; the desktop clock hands its periods over meanwhile.
QJsonObject replyOf(const std::shared_ptr<std::optional<QJsonObject>>& reply) {
  // Turns the event loop until the answer is there. If it does not come within ten seconds, the
  // expectation fails and an empty object is returned, so that the caller's comparison fails too
  // instead of reading a missing value.
  EXPECT_TRUE(QTest::qWaitFor([&] { return reply->has_value(); }, 10000));
  return reply->value_or(QJsonObject{});
}

// Steps a paused scene by six periods. They are handed over in batches of at most four, so as four
// and two, by the desktop clock, which has to run for this although the scene is paused. Each
// period moves the body 1 cm, and the request ends with the accumulator at 0, so no leftover time
// runs when the scene resumes.
TEST_F(EngineScene, APausedStepHandsItsPeriodsToBatchesAndThenDrawsThreeMoreFrames) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->setPlaying(false);
  QTest::qWait(100);
  const float x0 = scene->engine()->bodyPose(0).position[0];
  const auto reply = stepPaused(*scene, 6);
  // Takes a shared pointer to the request now, because the scene lets go of it when the reply is
  // sent; the count of submitted periods is read from this copy afterwards.
  const std::shared_ptr<PausedStepRequest> request = scene->pausedStep();
  ASSERT_TRUE(request);
  EXPECT_TRUE(scene->desktopPhysicsClock().running()) << "its ticks hand the periods over";
  scene->setPlaying(false);
  EXPECT_TRUE(scene->desktopPhysicsClock().running()) << "pausing again keeps them coming";
  EXPECT_EQ(replyOf(reply),
            (QJsonObject{{"ok", true}, {"requested_periods", 6}, {"stepped_periods", 6}}));
  EXPECT_EQ(request->submitted, 6) << "a batch of four, then two";
  EXPECT_NEAR(scene->engine()->bodyPose(0).position[0] - x0, 0.06f, 1e-5f);
  EXPECT_EQ(scene->accumulator(), 0) << "a paused step leaves no credit behind";
  EXPECT_FALSE(scene->pausedStep()) << "the next request may come";
  // The clock finds out at its next tick that no periods are left and stops itself; the end of the
  // request alone does not stop it.
  scene->desktopPhysicsClock().fire();
  EXPECT_FALSE(scene->desktopPhysicsClock().running()) << "nothing is left to hand over";

  QSignalSpy drawn(scene.get(), &RobotScene::cameraChanged);
  // Five frames are offered and three are drawn. Without those three the view would stop short of
  // the last state; drawing on for ever would spend work on a still picture. The body's position
  // is checked again, as the extra frames must not run any physics.
  for (int i = 0; i < 5; ++i) scene->tick(1.0 / 60);
  EXPECT_EQ(drawn.count(), 3) << "the last state is drawn, then the view rests";
  EXPECT_NEAR(scene->engine()->bodyPose(0).position[0] - x0, 0.06f, 1e-5f);
}

// On the GPU display frames hand the periods over, so the loop ticks until the reply is there.
// While playing, a GPU batch may add periods that wall-clock time pays for; during a paused step
// it must not, and ten requested periods have to give exactly 0.10 m.
TEST_F(EngineScene, OnTheGPUAPausedStepIsHandedOverByTheDisplayFramesWithoutExtraPeriods) {
  int64_t stats[4] = {};
  buildWalkerOnTheGPU(stats);
  scene->setPlaying(false);
  QTest::qWait(100);
  const float x0 = scene->engine()->bodyPose(0).position[0];
  const auto reply = stepPaused(*scene, 10);
  while (!reply->has_value() && scene->pausedStep()) {
    scene->tick(1.0 / 60);
    QTest::qWait(5);
  }
  EXPECT_EQ(replyOf(reply),
            (QJsonObject{{"ok", true}, {"requested_periods", 10}, {"stepped_periods", 10}}));
  EXPECT_NEAR(scene->engine()->bodyPose(0).position[0] - x0, 0.10f, 1e-5f);
}

// Shows the refusals in the order in which they are checked. A count of 0 is refused for the
// number although the scene is also playing and has no engine; a count of 2 is then refused for
// playing, and once paused for the missing world. Each refusal repeats the requested count and
// reports 0 periods done.
TEST_F(EngineScene, AStepThatCannotStartIsRefusedAtOnceWithWhy) {
  const auto refusal = [](int periods, const char* error) {
    return QJsonObject{
        {"ok", false}, {"requested_periods", periods}, {"stepped_periods", 0}, {"error", error}};
  };
  const auto answer = [&](int periods) {
    const auto reply = stepPaused(*scene, periods);
    EXPECT_TRUE(reply->has_value()) << "a refusal replies at once";
    return reply->value_or(QJsonObject{});
  };
  EXPECT_EQ(answer(0), refusal(0, "Choose a positive whole number of periods."));
  EXPECT_EQ(answer(-2), refusal(-2, "Choose a positive whole number of periods."));
  EXPECT_EQ(answer(2), refusal(2, "Pause the simulation before stepping."));
  scene->setPlaying(false);
  EXPECT_EQ(answer(2), refusal(2, "The scene is not ready to step.")) << "no engine world yet";

  loadAndBuild();
  scene->setPlaying(false);
  // Keeps the rebuild unfinished, so the step is asked for in the middle of it. The old engine
  // still exists then, but periods run on it would be lost with the next adoption.
  engine->holdBuilds(true);
  scene->rebuildEngine(true);
  EXPECT_EQ(answer(2), refusal(2, "The scene is not ready to step.")) << "while it rebuilds";
  waitForBuild([&] { engine->holdBuilds(false); });

  // The first request is still waiting, as no event loop has run since it was made, so the second
  // one is refused. It must not disturb the first, whose reply is awaited afterwards.
  const auto first = stepPaused(*scene, 3);
  EXPECT_EQ(answer(2), refusal(2, "Another paused step request is still running."));
  EXPECT_EQ(replyOf(first)["ok"], true);
}

// Holds the engine thread until the returned flag is set.
std::shared_ptr<std::atomic<bool>> holdEngineThread(engine_host::EngineThread& thread) {
  // The flag is shared between the caller and the queued task, so it outlives whichever ends
  // first. Until the caller sets it, the engine thread does nothing else: batches, builds and sync
  // calls queue up behind it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  thread.enqueue([release] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  return release;
}

// Interrupts a ten-period step in eight ways and compares the reply and the outcome of a motion
// run that was active beside it. Each case gets its own engine and scene, since a failing engine
// or an ended scene would spoil the next. Playing, the deadline and a cancelled wait end the step
// but let the motion run go on, so their expected outcome is empty.
TEST_F(EngineScene, WhatEndsAPausedStepEarlyIsItsReplysErrorAndEndsAMotionRunToo) {
  double now = 100;
  config.clock = [&] { return now; };
  struct Case {
    const char* cause;
    std::function<void(common::CancelToken&)> interrupt;
    QJsonObject reply;
    std::optional<QString> runOutcome;
  };
  // Holds the engine thread until the first batch of four was handed to it.
  std::shared_ptr<std::atomic<bool>> release;
  // Creates the one situation in which periods are in flight: the engine thread is blocked, the
  // first batch of four has been handed to it, and none has run. The deadline and the cancelled
  // wait then report 0 stepped and 4 in flight, because those four can no longer be called back.
  const auto handedOver = [&] {
    release = holdEngineThread(thread);
    EXPECT_TRUE(QTest::qWaitFor([&] { return scene->pausedStep()->submitted == 4; }, 5000));
  };
  const QJsonObject stopped{{"ok", false}, {"requested_periods", 10}, {"stepped_periods", 0}};
  // Adds the reason to the common reply; the number of periods in flight is written only when
  // there are some, as the scene leaves the key out otherwise.
  const auto withError = [](QJsonObject reply, const QString& error, int inFlight = 0) {
    reply["error"] = error;
    if (inFlight > 0) reply["in_flight_periods"] = inFlight;
    return reply;
  };
  const Case cases[] = {
      {"a rebuild", [&](auto&) { scene->rebuildEngine(true); },
       withError(stopped, "The simulation scene is rebuilding."), "unavailable"},
      {"the scene stopping", [&](auto&) { scene->stop(); },
       withError(stopped, "The scene stopped during stepping."), "stopped"},
      {"playing", [&](auto&) { scene->setPlaying(true); },
       withError(stopped, "Simulation resumed during stepping."), std::nullopt},
      {"the scene ending", [&](auto&) { scene.reset(); },
       withError(stopped, "The scene stopped during stepping."), "stopped"},
      {"a restored snapshot",
       [&](auto&) { EXPECT_FALSE(scene->applySceneSnapshot(scene->sceneSnapshot())); },
       withError(stopped, "A scene snapshot was restored during stepping."), "stopped"},
      {"a failed period", [&](auto&) { engine->failSteps(); },
       withError(stopped, "MuJoCo solver: nan in qacc at dof 3", 4), "unavailable"},
      {"the deadline",
       [&](auto&) {
         handedOver();
         now += 50;
       },
       withError(stopped, "Stepping reached its request deadline.", 4), std::nullopt},
      {"a cancelled wait",
       [&](common::CancelToken& cancel) {
         handedOver();
         cancel.cancel();
       },
       withError(stopped, "Stepping was cancelled.", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    engine = std::make_shared<test::StandInEngine>();
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    scene->setPlaying(false);
    QTest::qWait(50);
    const auto run = driveRun(scene->engine()->engineID(), 0, 10);
    scene->setNativeMotionRun(run);
    common::CancelToken cancel;
    const auto reply = stepPaused(*scene, 10, cancel);
    c.interrupt(cancel);
    EXPECT_EQ(replyOf(reply), c.reply);
    EXPECT_EQ(outcome(*run), c.runOutcome);
    // Sets the flag if this case blocked the engine thread and empties the pointer in the same
    // step. Otherwise the thread would stay blocked for the next case, and a case without a hold
    // would set an old flag again.
    if (release) *std::exchange(release, nullptr) = true;
    QTest::qWait(50);
  }
}

// Stopping the frame loop turns the client's connected status into idle but does not replace the
// client: a pointer taken before is still the robot's client afterwards, so its settings are there
// when the loop starts again.
TEST_F(EngineScene, StoppingTheFrameLoopEndsRemoteSessionsAndKeepsTheirClients) {
  using Client = remote_policy::RemotePolicyClientModel;
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  Client* live = scene->remotePolicy(0);
  live->setStatus({Client::StatusKind::connected, ""});
  scene->stop();
  EXPECT_FALSE(scene->frameLoopRunning());
  EXPECT_EQ(live->status().kind, Client::StatusKind::idle);
  EXPECT_EQ(scene->remotePolicy(0), live);
}

// Steps a paused scene by counted periods, which makes the wheel command predictable. It changes
// by 0.5 per simulated second: four periods of 20 ms bring it from 0 to 0.04, and two more after
// the run has ended take it back to 0.02. A second robot with its own command shows that the run
// touches just the robot it names.
TEST_F(EngineScene, AMotionRunOfThisEngineCommandsItsRobotsAndSlewsTheirWheelsEachPeriod) {
  engine->withWheels();
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(scene->enginePolicies().size(), 2u);
  scene->setPlaying(false);
  // 51 periods are 1.02 s, just over the simulated second during which policies and wheels are
  // kept still. With fewer periods the run would not begin in the batch where it is looked for.
  QTest::qWait(100);
  // Over a simulated second: runs may start, the wheels may move.
  ASSERT_EQ(replyOf(stepPaused(*scene, 51))["ok"], true);
  scene->setCommand({0, 0, 0.5f}, 1, false);
  const auto wheel = [&](int robot) {
    const auto found = scene->wheelCommand().find(robot);
    return found == scene->wheelCommand().end() ? 0.0f : found->second[0];
  };

  const int64_t id = scene->engine()->engineID();
  // Uses an engine id one higher than the running one. The run stays without an origin, which is
  // the period at which it began, and the wheels do not move.
  const auto elsewhere = driveRun(id + 1, 0, 10);
  scene->setNativeMotionRun(elsewhere);
  ASSERT_EQ(replyOf(stepPaused(*scene, 2))["ok"], true);
  EXPECT_FALSE(elsewhere->origin()) << "a run of another engine is not driven";
  EXPECT_EQ(wheel(0), 0.0f);

  const int64_t origin = scene->engine()->periodsStepped();
  const auto run = driveRun(id, 0, 0.08);
  scene->setNativeMotionRun(run);
  ASSERT_EQ(replyOf(stepPaused(*scene, 4))["ok"], true);
  EXPECT_EQ(run->origin(), origin) << "it starts with the batch";
  EXPECT_EQ(outcome(*run), "completed") << "four periods of 20 ms";
  EXPECT_NEAR(wheel(0), 0.04f, 1e-6f) << "0.5 per simulated second from rest";
  EXPECT_EQ(scene->enginePolicies().at(0)->command, (std::array<float, 3>{1, 0, 0}))
      << "the run's command is its robot's";
  EXPECT_EQ(scene->enginePolicies().at(1)->command, (std::array<float, 3>{0, 0, 0.5f}))
      << "a robot the run does not command keeps its own";

  ASSERT_EQ(replyOf(stepPaused(*scene, 2))["ok"], true);
  EXPECT_NEAR(wheel(0), 0.02f, 1e-6f) << "a finished drive slews its wheels back towards rest";

  // Setting a run while paused does not end it and neither does playing; pausing does, and the
  // outcome says so. The order of these three calls is what separates the two.
  const auto paused = driveRun(id, 0, 10);
  scene->setNativeMotionRun(paused);
  scene->setPlaying(true);
  EXPECT_FALSE(outcome(*paused));
  scene->setPlaying(false);
  EXPECT_EQ(outcome(*paused), "paused");
}

// Resets once with success and once with an engine that refuses. In the first case both the drawn
// pose and the engine's own return to 0, without a frame in between, and the scene runs on from
// there. In the second the status line gives the engine's reason, and the world keeps the place it
// had reached.
TEST_F(EngineScene, AResetPutsTheEngineWorldBackAndShowsIt) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(30);
  ASSERT_GT(bodyX(0), 0.05f);
  // Paused, the view shows the newest recorded state: the reset one.
  scene->setPlaying(false);
  scene->reset();
  EXPECT_FLOAT_EQ(bodyX(0), 0.0f);
  EXPECT_FLOAT_EQ(scene->engine()->bodyPose(0).position[0], 0.0f);
  scene->setPlaying(true);
  runFrames(30);
  EXPECT_GT(bodyX(0), 0.05f) << "the scene runs on from its start";

  engine->failResets();
  const float before = bodyX(0);
  scene->reset();
  EXPECT_EQ(scene->live()->statusText(),
            "Rirura reset failed: RuntimeError: the engine's state arrays are gone");
  EXPECT_NE(scene->engine(), nullptr);
  EXPECT_GE(bodyX(0), before) << "a failed reset leaves the world as it was";
}

// Lets a policy-driven robot topple and follows the scene's verdict through time. 75 frames are
// 1.25 s, past the first second in which falls are not judged; 15 frames low are a quarter second
// and too short to count. After that the number of frames depends on when results arrive, so the
// test runs groups of ten until the fall is seen.
TEST_F(EngineScene, AWalkingRobotLyingLowForHalfASecondHasFallen) {
  engine->standWithPolicy();
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // The counter is shared by the process, so the test compares with the value before. The expected
  // increase is 1 or 0 depending on whether haptics are switched on for this run.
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
  // The engine restores the same robots' states, so their watch goes on.
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_TRUE(scene->live()->fallen());
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_FALSE(scene->live()->fallen()) << "a build that restores nothing starts the watch again";
  // A new build starts the watch again.
  waitForBuild([&] { scene->addRobot("arm"); });
  EXPECT_FALSE(scene->live()->fallen());
  EXPECT_TRUE(scene->live()->fallenRobots().empty());
}

// Asks for two rebuilds without letting the event loop run in between, so the first is overtaken
// before it reaches the engine. The counts show it: two specifications in all, one for the empty
// playground and one with both robots, and a single signal for the pair.
TEST_F(EngineScene, ARebuildSupersededBeforeItBuildsChangesNothing) {
  loadAndBuild();
  scene->setRobots({});
  int finished = 0;
  QObject::connect(scene.get(), &RobotScene::engineBuildFinished, [&] { ++finished; });
  scene->addRobot("walker");
  scene->addRobot("arm");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !scene->engineRebuilding(); }, 5000));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(engine->callsNamed("load_spec").size(), 2u) << "the first rebuild built nothing";
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  EXPECT_THAT(releases(2), ElementsAre("release_previous 1", "release_previous 2"));
}

// Here the first rebuild is already inside the engine when the second replaces it. Its world
// cannot be stopped, so it is finished, refused on arrival and released by its own number, and the
// finish signal is sent once, for the world that is shown.
TEST_F(EngineScene, AWorldBuiltForASupersededRebuildIsReleasedAndNeverShown) {
  loadAndBuild();
  scene->setRobots({});
  int finished = 0;
  QObject::connect(scene.get(), &RobotScene::engineBuildFinished, [&] { ++finished; });
  engine->holdBuilds(true);
  scene->addRobot("walker");
  // Seeing the second call means that the engine has begun the walker's build and is held in it;
  // replacing the rebuild earlier would be the case of the test before.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->callsNamed("load_spec").size() == 2; }, 5000));
  // Not kept state: that would wait for the held engine thread.
  SceneRobot arm = scene->robots().front();
  arm.id = QUuid::createUuid();
  arm.name = arm.robot = "Arm";
  scene->setRobots({scene->robots().front(), arm});
  scene->rebuildEngine(false);
  engine->holdBuilds(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !scene->engineRebuilding(); }, 5000));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(scene->builtRobots().size(), 2u);
  EXPECT_EQ(scene->engineBodies().size(), 2u);
  EXPECT_FALSE(scene->engineStatus());
  // Engine 2 was built for the first robot alone and never shown.
  EXPECT_THAT(releases(3), ElementsAre("release_previous 1", "release 2", "release_previous 3"));
}

// Two scenes share one engine here, and the first is ended while its build runs. Its late world,
// engine 1, must be freed alone with "release 1". A "release_previous" sent by the ended scene
// could free the engine that the next scene is running on. The frames afterwards show that the
// second scene's engine still steps.
TEST_F(EngineScene, AnEndedScenesLateBuildLeavesTheNextScenesEngineAlone) {
  // The first scene's build is under way when the scene ends and the next one loads.
  std::unique_ptr<RobotScene> ended = std::exchange(scene, nullptr);
  engine->holdBuilds(true);
  ended->load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->callsNamed("load_spec").size() == 1; }, 5000));
  ended->terminate();
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                       RobotScene::StartupPolicy::fresh, config);
  engine->holdBuilds(false);
  loadAndBuild();
  EXPECT_THAT(releases(2), ElementsAre("release 1", "release_previous 2"));
  EXPECT_EQ(ended->engine(), nullptr);
  runFrames(20);
  EXPECT_TRUE(scene->playing()) << scene->live()->statusText().toStdString();
  EXPECT_GT(bodyX(0), 0.05f);
  // An ended scene builds nothing, also when the engine host changes.
  emit shell::AppNotifier::shared().engineHostDidChange();
  ended->rebuildEngine(false);
  QTest::qWait(50);
  EXPECT_EQ(engine->callsNamed("load_spec").size(), 2u);
}

// Changes the selection of a playground, which swaps the scene of its screen. The old scene is
// deleted through the event loop and so exists a little longer; the guarded pointer proves that it
// does. In that time it has to count as ended, and even an explicit load() must not reach the
// engine.
TEST_F(EngineScene, AReplacedPlayScreensSceneHasEndedBeforeTheNewOneLoads) {
  view::PlaygroundViewModel playground(RobotSetup::engine("Walker"), {"Yarvel"}, config);
  QPointer<RobotScene> replaced = playground.screen()->scene();
  playground.setSelection(RobotSetup::engine("Arm"));
  ASSERT_FALSE(replaced.isNull()) << "deleted later";
  EXPECT_FALSE(replaced->playing());
  replaced->load();
  QTest::qWait(50);
  EXPECT_TRUE(engine->callsNamed("load_spec").empty());
}

// Lets the first build fail, so there is no earlier engine to fall back on. The scene then has no
// world, and two texts describe the failure: a sentence for the user in the status, and the
// engine's own error with its stage for the log.
TEST_F(EngineScene, AFailedFirstBuildSaysWhyAndLeavesNoWorld) {
  engine->refuse("Walker");
  scene = nullptr;
  // The setup's robot is in the first build.
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, false, false,
                                       RobotScene::StartupPolicy::fresh, config);
  waitForBuild([&] { scene->load(); });
  EXPECT_EQ(scene->engine(), nullptr);
  EXPECT_EQ(scene->engineStatus(),
            "Rirura couldn't build the scene: The robot's joints don't fit.");
  EXPECT_THAT(scene->lastBuildError()->toStdString(), HasSubstr("[scene_load]"));
}

// A name outside the engine's catalogue is refused by an exception before the robot list is
// touched, unlike a robot that fails in the build, which is added first and rolled back later.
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

// Checks the starting camera by projecting two points of the robot into its picture, the foot on
// the floor and the top at 1.6 m.
TEST_F(EngineScene, TheFirstFramingFitsATallRobot) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // The 1.6 m box stands on the floor: its top and its foot are both in the picture.
  const QVector3D camera = scene->cameraPosition();
  const QQuaternion rotation = scene->cameraRotation();
  const float tanHalf = std::tan(scene->cameraFieldOfView() / 2 * 3.1415925f / 180);
  for (const QVector3D& point : {QVector3D(0, 1.6f, 0), QVector3D(0, 0, 0)}) {
    // Brings the point into the camera's own axes, where the camera looks along -z. A point in
    // front has a negative z, and it is inside the vertical field of view when |y / z| is below
    // the tangent of half the angle.
    const QVector3D local = rotation.inverted().rotatedVector(point - camera);
    ASSERT_LT(local.z(), 0);
    EXPECT_LT(std::abs(local.y() / local.z()), tanHalf) << point.y();
  }
}

// Switches to the orbit lens, which does not follow, and rebuilds. The new world turns following
// on again but leaves the distance the user chose, 7.5. With the free camera set in the defaults,
// the same rebuild leaves following off.
TEST_F(EngineScene, EveryNewWorldFollowsTheSelectedRobotUnlessTheCameraIsFree) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->setLens(LensMode::orbit);
  scene->camera().camDist = 7.5f;  // the user zoomed out
  ASSERT_FALSE(scene->camera().follow());

  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_TRUE(scene->camera().follow());
  EXPECT_FLOAT_EQ(scene->camera().camDist, 7.5f) << "a later build keeps the user's zoom";

  defaults.setValue("YarvelCameraFree", true);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_FALSE(scene->camera().follow());
}

// ---- placement and removal ----

SceneRobot sceneRobot(const QString& name) {
  // Makes a robot entry with a fresh id; the catalogue key is the name in lower case, so "Walker"
  // refers to "walker". Entries made this way skip addRobot() and its checks, which lets tests
  // also put robots into a scene that cannot be built.
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = name;
  robot.robot = name.toLower();
  return robot;
}

EngineObject placed(const QString& item) {
  // Makes an object at the origin without a turn. The title is the item in capitals and the file
  // is named after the item, so a test can tell by the text which field it is looking at.
  return EngineObject{
      QUuid::createUuid(), item,        item.toUpper(), "/" + item + ".usd", 0, 0, 0,
      std::nullopt,        std::nullopt};
}

SceneRobot mountedOn(int64_t to, const QString& name) {
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = name;
  robot.robot = "arm";
  robot.attach = world::EngineSpec::Attach{to, "hand"};
  // Marks the mount as the scene's own choice and not the user's. It is this mark that allows a
  // failed build to set the robot down beside its host instead of giving up on it.
  robot.autoMounted = true;
  return robot;
}

// With no engine and no robot, the first place lies to the right of the origin, at the gap of 1 m
// plus the default radius of 0.5 m, and faces forward.
TEST_F(EngineScene, AnEmptySceneSpawnsTheFirstRobotBesideTheOrigin) {
  const std::vector<float> pose = scene->freeSpawnPose(1, std::nullopt);
  ASSERT_EQ(pose.size(), 3u);
  EXPECT_NEAR(pose[0], 0, 1e-5f);
  EXPECT_NEAR(pose[1], -1.5f, 1e-5f) << "gap + 0.5 m to the right";
  EXPECT_EQ(pose[2], 0);
}

// Places a robot when the spawn frame is neither at the origin nor aligned with the world. Robots
// are measured in world coordinates but the answer is given in the frame, so a wrong conversion
// shows up in both components.
TEST_F(EngineScene, ASpawnSpotClearsTheRobotsAndIsInTheSpawnFrame) {
  // The spawn frame sits at (2, 1), turned a quarter to the left.
  engine->setScene(QJsonObject{{"spawn", QJsonArray{2, 1, 3.1415925 / 2}}});
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // The walker stands at the world origin with a footprint of 0.1 * sqrt(2). The spot lies to
  // its right in the frame's heading (+x of the world), at least 1 + 0.5 + 0.1414 m away.
  const std::vector<float> pose = scene->freeSpawnPose(1, std::nullopt);
  ASSERT_EQ(pose.size(), 3u);
  // World point (d, 0) relative to the frame's origin (2, 1), in the turned frame: (-1, 2 - d).
  EXPECT_NEAR(pose[0], -1, 1e-4f);
  // Adding 2 back recovers the distance d in the world. It has to reach 1 + 0.5 + 0.141 = 1.641 m
  // and stay below 3, so the search may go a little further out than the minimum but must not skip
  // free places near the robot.
  EXPECT_GE(2 - pose[1], 1.5f + 0.1f * std::sqrt(2.0f) - 1e-4f);
  EXPECT_LT(2 - pose[1], 3);
  EXPECT_TRUE(engine->callsNamed("control").size() >= 1) << "asked for the objects' places";
  for (const std::string& call : engine->callsNamed("control")) {
    EXPECT_EQ(call.find("spawn_check"), std::string::npos) << "a scene without a floor";
  }
}

// Feeds different answers to the engine's question whether a robot can stand at a place. A reply
// that says the floor is there, or just that all is well, accepts the first place at -(1 + 0.5) =
// -1.5. A missing floor or an obstacle rejects every candidate, and the fallback at -(1 + 2 × 0.5)
// = -2 is used, even when the reply also says the place is clear.
TEST_F(EngineScene, TheEnginesSpawnCheckDecidesWhereTheFloorIsKnown) {
  engine->setScene(QJsonObject{{"has_floor", true}});
  loadAndBuild();
  // Nothing stands in the empty scene: the first standable candidate is the spot.
  const float firstRing = -(1 + 0.5f), fallback = -(1 + 2 * 0.5f);
  struct Case {
    QJsonObject reply;
    std::optional<float> y;  // none: no spot at all (asked with a radius)
    std::optional<float> radius;
  };
  const std::vector<Case> cases{
      {QJsonObject{{"floor", true}}, firstRing, std::nullopt},
      {QJsonObject{{"ok", true}}, firstRing, std::nullopt},
      {QJsonObject{{"floor", false}, {"clear", true}}, fallback, std::nullopt},
      {QJsonObject{{"clear", false}}, fallback, std::nullopt},
      {QJsonObject{{"clear", false}}, std::nullopt, 0.5f},
  };
  for (const Case& c : cases) {
    engine->setSpawnCheck(c.reply);
    const std::vector<float> pose = scene->freeSpawnPose(1, c.radius);
    const QString reply = QJsonDocument(c.reply).toJson(QJsonDocument::Compact);
    // When the caller names a radius, the fallback is not offered: an empty answer tells it that
    // there is no room. Without one a pose is given in any case.
    if (!c.y) {
      EXPECT_TRUE(pose.empty()) << reply.toStdString();
      continue;
    }
    ASSERT_EQ(pose.size(), 3u) << reply.toStdString();
    EXPECT_NEAR(pose[1], *c.y, 1e-4f) << reply.toStdString();
  }
  const auto checks = engine->callsNamed("control");
  // Looks through the recorded commands for a spawn check and reads the radius sent with it, so
  // the question to the engine and not just the use of its answer is covered.
  const auto asked = std::find_if(checks.begin(), checks.end(), [](const std::string& call) {
    return call.find("spawn_check") != std::string::npos;
  });
  ASSERT_NE(asked, checks.end());
  EXPECT_THAT(*asked, HasSubstr("\"radius\":0.5"));
}

// The footprint is the distance from the root to the box's corner, half width × √2. 0.1 gives
// 0.141. 0.03 would give 0.042, which is too small to be believed and is replaced by the default
// 0.5. 5 would give 7.07 and is limited to 3. Without an engine, or for an index that does not
// exist, the default is used as well.
TEST_F(EngineScene, AFootprintIsTheDrawnReachAroundTheRootWithinLimits) {
  EXPECT_FLOAT_EQ(scene->robotFootprint(0), 0.5f) << "no engine";
  const std::vector<std::pair<float, float>> cases{// box half width, footprint
                                                   {0.1f, 0.1f * std::sqrt(2.0f)},
                                                   {0.03f, 0.5f},
                                                   {5, 3}};
  loadAndBuild();
  for (const auto& [halfWidth, footprint] : cases) {
    engine->setBoxHalfWidth(halfWidth);
    waitForBuild([&] {
      scene->setRobots({});
      scene->addRobot("walker");
    });
    EXPECT_NEAR(scene->robotFootprint(0), footprint, 1e-5f) << halfWidth;
    EXPECT_FLOAT_EQ(scene->robotFootprint(1), 0.5f) << "no such robot";
  }
}

// The second argument maps old indices to new ones. Robot 1 is missing from it, so its entry is
// dropped, and robot 2's entry moves to 1. An empty map means no robot stayed, and the table
// becomes empty.
TEST(PerRobotTables, FollowTheRemainingRobotsNewIndices) {
  const std::map<int, char> wheels{{0, 'a'}, {1, 'b'}, {2, 'c'}};
  EXPECT_EQ(RobotScene::moved(wheels, {{0, 0}, {2, 1}}), (std::map<int, char>{{0, 'a'}, {1, 'c'}}));
  EXPECT_TRUE(RobotScene::moved(wheels, {}).empty());
}

// Removes the arm from five robots. Its gripper goes with it, so the old indices 0, 3 and 4 become
// 0, 1 and 2, and everything stored by index has to follow: the goal and held joint of robot 3
// move to 1, the selection goes from 3 to 1, and "Grip 2", mounted on 3, now names 1. The removed
// robot's entries must not land on its successor.
TEST_F(EngineScene, RemovingARobotTakesItsMountsAndRenumbersTheRest) {
  // 0 walker, 1 arm, 2 a gripper on the arm, 3 a walker carrying nothing.
  std::vector<SceneRobot> robots{sceneRobot("Walker"), sceneRobot("Arm"), mountedOn(1, "Grip"),
                                 sceneRobot("Walker 2")};
  robots.push_back(mountedOn(3, "Grip 2"));
  scene->setRobots(robots);
  scene->setGoal(1, SceneGoal{});
  scene->setGoal(3, SceneGoal{});
  scene->setManualTargets({{1, {{7, 0.1f}}}, {3, {{7, 0.3f}}}});
  scene->selectRobot(3);
  QPointer<QObject> armClient = scene->remotePolicyClient(1);
  QPointer<QObject> lastClient = scene->remotePolicyClient(3);
  scene->removeItems({robots[1].id}, {}, {}, {}, {}, false);
  ASSERT_EQ(scene->robots().size(), 3u);
  EXPECT_EQ(scene->robots()[1].name, "Walker 2");
  EXPECT_EQ(scene->robots()[2].attach->to, 1) << "the mount follows its host's new index";
  EXPECT_EQ(scene->selectedRobot(), 1);
  EXPECT_EQ(scene->goals().size(), 1u);
  EXPECT_TRUE(scene->goals().count(1));
  EXPECT_EQ(scene->manualTargets(), (ManualTargets{{1, {{7, 0.3f}}}}));
  EXPECT_TRUE(armClient.isNull()) << "the removed robot's client goes";
  EXPECT_FALSE(lastClient.isNull());
  EXPECT_EQ(scene->remotePolicyClient(1), lastClient.data());
  EXPECT_EQ(scene->engine(), nullptr) << "no rebuild asked";

  // Removes the selected robot, whose gripper goes too. One robot is left and the selection
  // returns to the first.
  scene->removeItems({scene->robots()[1].id}, {}, {}, {}, {}, false);
  ASSERT_EQ(scene->robots().size(), 1u);
  EXPECT_EQ(scene->selectedRobot(), 0) << "the selected robot went";
}

// Gives each of three robots a goal and a held joint whose value is its own old index, then
// changes the order. After the change the value found under a new index shows which robot it
// belonged to. Moving the first robot to the end sends old index 0 to 2, 1 to 0 and 2 to 1, and
// the gripper's host follows from 1 to 0.
TEST_F(EngineScene, InsertingOrMovingARobotRenumbersItsTablesMountsAndSelection) {
  struct Case {
    const char* name;
    std::function<void(RobotScene&)> change;
    std::vector<QString> order;  // names afterwards
    std::vector<int> goalKeys;   // the goals and held joints of Walker, Arm, Grip afterwards
    int selected;                // Arm was selected
    int gripHost;
  };
  const std::vector<Case> cases{
      {"insert at 0",
       [](RobotScene& s) { s.insertRobot(sceneRobot("New"), 0); },
       {"New", "Walker", "Arm", "Grip"},
       {1, 2, 3},
       2,
       2},
      {"insert at the end",
       [](RobotScene& s) { s.insertRobot(sceneRobot("New"), 3); },
       {"Walker", "Arm", "Grip", "New"},
       {0, 1, 2},
       1,
       1},
      {"move the first to the end",
       [](RobotScene& s) { s.moveRobotToEnd(0); },
       {"Arm", "Grip", "Walker"},
       {2, 0, 1},
       0,
       0},
      {"move the last to the end",
       [](RobotScene& s) { s.moveRobotToEnd(2); },
       {"Walker", "Arm", "Grip"},
       {0, 1, 2},
       1,
       1},
  };
  for (const Case& c : cases) {
    // 0 walker, 1 arm, 2 a gripper on the arm; each robot's goal stops at its own distance.
    scene->setRobots({sceneRobot("Walker"), sceneRobot("Arm"), mountedOn(1, "Grip")});
    ManualTargets held;
    for (int i = 0; i < 3; ++i) {
      SceneGoal goal;
      goal.stopDistance = static_cast<float>(i);
      scene->setGoal(i, goal);
      held[i] = {{7, static_cast<float>(i)}};
    }
    scene->setManualTargets(held);
    scene->selectRobot(1);
    c.change(*scene);
    std::vector<QString> names;
    for (const SceneRobot& robot : scene->robots()) names.push_back(robot.name);
    EXPECT_EQ(names, c.order) << c.name;
    // `goalKeys[i]` is where old robot i is expected to be now, and the stored distance and joint
    // target must still be i. This catches a table that was shifted the wrong way as well as one
    // that was not shifted.
    for (int i = 0; i < 3; ++i) {
      const auto goal = scene->goals().find(c.goalKeys[static_cast<size_t>(i)]);
      ASSERT_NE(goal, scene->goals().end()) << c.name;
      EXPECT_EQ(goal->second.stopDistance, static_cast<float>(i)) << c.name;
      const auto joints = scene->manualTargets().find(c.goalKeys[static_cast<size_t>(i)]);
      ASSERT_NE(joints, scene->manualTargets().end()) << c.name;
      EXPECT_EQ(joints->second.at(7), static_cast<float>(i)) << c.name;
    }
    EXPECT_EQ(scene->selectedRobot(), c.selected) << c.name;
    const auto grip = std::find_if(scene->robots().begin(), scene->robots().end(),
                                   [](const SceneRobot& r) { return r.name == "Grip"; });
    EXPECT_EQ(grip->attach->to, c.gripHost) << c.name;
  }
}

// Removes the middle one of three fixtures and the ball. What stood on fixture 1, the walker and
// the crate, goes with it, and references to fixture 2 become 1. The gripper's record also names
// fixture 1, but its place is decided by the arm it is mounted on, so it stays and its host index
// falls from 1 to 0.
TEST_F(EngineScene, RemovingAFixtureTakesWhatStandsOnItAndClosesTheIndices) {
  std::vector<EngineFixture> fixtures(3, EngineFixture{});
  for (EngineFixture& fixture : fixtures) fixture.id = QUuid::createUuid();
  SceneSnapshot snapshot;
  snapshot.fixtures = fixtures;
  snapshot.robots = {sceneRobot("Walker"), sceneRobot("Arm")};
  snapshot.robots[0].on = 1;
  snapshot.robots[1].on = 2;
  // A gripper on the arm whose record names the other table: it goes with its host.
  snapshot.robots.push_back(mountedOn(1, "Grip"));
  snapshot.robots[2].on = 1;
  snapshot.objects = {placed("crate"), placed("mug"), placed("ball")};
  snapshot.objects[0].on = 1;
  snapshot.objects[1].on = 2;
  snapshot.droidTable = true;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  scene->removeItems({}, {snapshot.objects[2].id}, {}, {}, {fixtures[1].id}, false);
  EXPECT_EQ(scene->fixtures().size(), 2u);
  ASSERT_EQ(scene->robots().size(), 2u);
  EXPECT_EQ(scene->robots()[0].name, "Arm");
  EXPECT_EQ(scene->robots()[0].on, 1);
  EXPECT_EQ(scene->robots()[1].attach->to, 0);
  ASSERT_EQ(scene->engineObjects().size(), 1u);
  EXPECT_EQ(scene->engineObjects()[0].itemID, "mug");
  EXPECT_EQ(scene->engineObjects()[0].on, 1);
  EXPECT_TRUE(scene->droidTable()) << "tables remain";
  // Takes the last two tables away, and with them the arm and its gripper. The table setting is
  // tied to having tables at all, so it is cleared both in the scene and in the stored defaults.
  scene->removeItems({}, {}, {}, {}, {fixtures[0].id, fixtures[2].id}, false);
  EXPECT_TRUE(scene->robots().empty());
  EXPECT_FALSE(scene->droidTable());
  EXPECT_FALSE(defaults.flag("YarvelDroidTable"));
}

// The removal is an edit the user sees at once, while the engine that failed to rebuild still
// simulates the removed robot. The scene keeps that engine and hides the robot's entities, so the
// picture agrees with the list although the world behind it does not.
TEST_F(EngineScene, ARemovalWhoseBuildFailsHidesTheRemovedRobotInTheKeptEngine) {
  loadAndBuild();
  waitForBuild([&] {
    scene->addRobot("walker");
    scene->addRobot("walker");
  });
  world::RiruraEngineWorld* kept = scene->engine();
  engine->refuse("Walker");
  waitForBuild([&] { scene->removeItems({scene->robots()[1].id}, {}, {}, {}, {}, true); });
  EXPECT_EQ(scene->engine(), kept);
  EXPECT_EQ(scene->engineStatus(),
            "Rirura couldn't build the scene: The robot's joints don't fit.");
  EXPECT_TRUE(scene->engineBodies().at(0).front()->enabled());
  EXPECT_FALSE(scene->engineBodies().at(1).front()->enabled()) << "Walker 2 is gone from the scene";
}

// Refuses both the task and the walker, so two builds fail one after the other. The first failure
// drops the task and explains it, and the scene tries once more without it; the second failure is
// an ordinary one and goes to the status. The call count rises by two, which shows that it does
// not go on trying.
TEST_F(EngineScene, ABuildThatFailsWithATaskBuildsAgainWithoutIt) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  SceneSnapshot snapshot = scene->sceneSnapshot();
  snapshot.manipulationCheckpoint = "/checkpoints/pick.onnx";
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  engine->refuse("/checkpoints/pick.onnx");
  engine->refuse("Walker");
  const size_t builds = engine->callsNamed("load_spec").size();
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_EQ(scene->manipulationCheckpoint(), std::nullopt);
  EXPECT_EQ(scene->lastAddError(), "The task couldn't start: The robot's joints don't fit.");
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds + 2) << "built once more, without it";
  EXPECT_EQ(scene->engineStatus(),
            "Rirura couldn't build the scene: The robot's joints don't fit.");
}

TEST_F(EngineScene, AnAutomaticMountThatBreaksTheBuildIsPlacedBesideItsArm) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  engine->refuseMounted("Grip");
  std::vector<SceneRobot> robots = scene->robots();
  robots.push_back(mountedOn(0, "Grip"));
  waitForBuild([&] {
    scene->setRobots(robots);
    scene->rebuildEngine(true);
  });
  ASSERT_EQ(scene->robots().size(), 2u);
  const SceneRobot& grip = scene->robots()[1];
  EXPECT_FALSE(grip.attach);
  EXPECT_FALSE(grip.autoMounted);
  ASSERT_TRUE(grip.pose);
  EXPECT_EQ(grip.pose->size(), 3u);
  EXPECT_EQ(scene->buildNotice(), "Grip couldn't be mounted on Walker, so it was placed beside it");
  EXPECT_EQ(scene->builtRobots(), scene->robots()) << "the scene built again with it on the floor";
  EXPECT_FALSE(scene->lastAddError());
  EXPECT_FALSE(scene->engineStatus());
  const QJsonObject entry = engine->lastSpec()["robots"].toArray().at(1).toObject();
  EXPECT_FALSE(entry.contains("attach"));
  EXPECT_EQ(entry["pose"].toArray().size(), 3);
}

// Tells a mount that is to blame from one that is not. The grip was part of a build that worked,
// so when the arm fails the arm is rolled back and the mount is left alone. Later a grip with a
// bad host index fails itself; there is no robot to name, and the notice falls back to "the arm".
TEST_F(EngineScene, AMountThatBuiltBeforeIsKeptAndTheNewRobotRolledBack) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  std::vector<SceneRobot> robots = scene->robots();
  robots.push_back(mountedOn(0, "Grip"));
  waitForBuild([&] {
    scene->setRobots(robots);
    scene->rebuildEngine(true);
  });
  engine->refuse("Arm");
  waitForBuild([&] { scene->addRobot("arm"); });
  ASSERT_EQ(scene->robots().size(), 2u);
  EXPECT_EQ(scene->robots()[1].attach, robots[1].attach);
  EXPECT_EQ(scene->lastAddError(), "Couldn't add Arm: The robot's joints don't fit.");
  EXPECT_FALSE(scene->buildNotice());

  // A mount onto a robot out of range names the arm.
  robots = scene->robots();
  robots.push_back(mountedOn(7, "Grip 2"));
  engine->refuseMounted("Grip 2");
  waitForBuild([&] {
    scene->setRobots(robots);
    scene->rebuildEngine(true);
  });
  EXPECT_EQ(scene->buildNotice(),
            "Grip 2 couldn't be mounted on the arm, so it was placed beside it");
}

// ---- objects in the rebuild ----

QString upperText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Makes a belt of 2 × 0.5 m at the origin with a fresh id, tied to no robot or object; a test that
// wants a bound one sets the host's name afterwards.
world::EngineSpec::Conveyor belt(const QString& title) {
  world::EngineSpec::Conveyor conveyor;
  conveyor.id = QUuid::createUuid();
  conveyor.title = title;
  conveyor.length = 2;
  conveyor.width = 0.5F;
  return conveyor;
}

// Asks for a robot whose item is not installed. The scene finds that out while it prepares the
// specification, so the engine is not called at all, and the add is rolled back as after a failed
// build. The second part repeats this without an earlier world: there is no good list to return
// to, so the unknown robot stays and the status names it.
TEST_F(EngineScene, ARobotThatCannotBeHadRollsTheAddBackBeforeAnythingIsBuilt) {
  config.engineRobots->push_back(test::catalogueRobot("dog", "Dog", "dog_item"));
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  const size_t builds = engine->callsNamed("load_spec").size();
  // A catalogue robot that does not ship with the studio is not installed here.
  waitForBuild([&] { scene->addRobot("dog"); });
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds);
  ASSERT_EQ(scene->robots().size(), 1u);
  EXPECT_EQ(scene->lastAddError(), "Couldn't add Dog: Dog is not in the store");
  EXPECT_FALSE(scene->engineRebuilding());
  // With no world to fall back on nothing is rolled back: the status says why.
  engine = std::make_shared<test::StandInEngine>();
  engineUp = false;
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  scene->load();
  SceneSnapshot unknown;
  unknown.robots = {sceneRobot("Unicorn")};
  ASSERT_EQ(scene->applySceneSnapshot(unknown), std::nullopt);
  engineUp = true;
  waitForBuild([&] { emit shell::AppNotifier::shared().engineHostDidChange(); });
  EXPECT_EQ(scene->engine(), nullptr);
  EXPECT_EQ(scene->engineStatus(), "unicorn can't be built by Rirura on the phone yet");
  EXPECT_EQ(scene->lastBuildError(), "the scene build stopped");
  EXPECT_TRUE(engine->callsNamed("load_spec").empty());
}

// Uses a library on disk with two items, the second registered without its files. The robot is
// found there and built; the object passes as installed but fails the check of its files, and the
// build stops before the engine hears of it.
TEST_F(EngineScene, AnInstalledRobotIsBuiltAndAnObjectMissingFilesStopsTheBuild) {
  test::InstalledLibrary library;
  library.item("rirura", "dog_item", "Dog").item("simready", "crate", "Crate", false);
  const auto installed = library.catalog();
  config.catalog = installed.get();
  config.engineRobots->push_back(test::catalogueRobot("dog", "Dog", "dog_item"));
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("dog"); });
  EXPECT_EQ(scene->lastAddError(), std::nullopt);
  ASSERT_EQ(scene->engine()->robots().size(), 1u);
  const size_t builds = engine->callsNamed("load_spec").size();
  waitForBuild([&] {
    scene->setEngineObjects({placed("simready/crate")});
    scene->rebuildEngine(true);
  });
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds);
  EXPECT_EQ(scene->engineStatus(),
            "Couldn't update Crate: Some of its files are missing, and "
            "this studio can't download them again.");
}

// Places objects one after the other and checks the pattern they fill. Distances are 1.5 m for the
// first row and 1 m more for the next; across a row the order is middle, left, right. The fourth
// object, index 3, therefore starts the second row at (2.5, 0). Each is turned 25° more than the
// last, so 0, 25, 50, 75 and 100.
TEST_F(EngineScene, PlacedObjectsFillRowsOfThreeAheadOfThePlacementFrame) {
  test::InstalledLibrary library;
  library.item("simready", "crate", "Crate");
  const auto installed = library.catalog();
  config.catalog = installed.get();
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  const catalog::InstalledItem crate = *installed->installed("simready/crate");
  // No engine and no robot: ahead of the camera target on the floor, along the camera's heading.
  ASSERT_TRUE(scene->placeObject(crate));
  // Converts the camera's yaw into a heading on the world's floor. The view shows world y as -z,
  // so a camera looking along (-sin yaw, -cos yaw) in the view's x and z looks along (-sin yaw,
  // cos yaw) in the world; for a yaw of 0 that is straight along +y, 90°. The target's z is
  // negated below for the same reason.
  const float heading =
      std::atan2(std::cos(scene->camera().camYaw), -std::sin(scene->camera().camYaw));
  const QVector3D target = scene->camera().camTarget;
  EXPECT_NEAR(scene->engineObjects()[0].x, target.x() + 1.5F * std::cos(heading), 1e-5F);
  EXPECT_NEAR(scene->engineObjects()[0].y, -target.z() + 1.5F * std::sin(heading), 1e-5F);
  // Without an engine a scene robot's spawn heading (0 here) at the origin is the frame.
  scene->setEngineObjects({});
  scene->setRobots({sceneRobot("Walker")});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(scene->placeObject(crate));
  const std::vector<EngineObject>& objects = scene->engineObjects();
  ASSERT_EQ(objects.size(), 5u);
  const std::array<std::array<float, 3>, 5> expected{
      {{1.5F, 0, 0}, {1.5F, 1, 25}, {1.5F, -1, 50}, {2.5F, 0, 75}, {2.5F, 1, 100}}};
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_NEAR(objects[i].x, expected[i][0], 1e-5F) << i;
    EXPECT_NEAR(objects[i].y, expected[i][1], 1e-5F) << i;
    EXPECT_EQ(objects[i].yaw, expected[i][2]) << i;
    EXPECT_EQ(objects[i].itemID, "simready/crate");
    EXPECT_EQ(objects[i].usd, installed->mainUSDURL(crate));
  }
}

// Points the configuration at a folder that does not exist. The build ends before the engine is
// asked, but it ends properly: the finish signal comes, the same sentence is in error and status,
// and the scene does not remain in the rebuilding state.
TEST_F(EngineScene, WithoutTheRobotLibraryNothingIsBuiltAndTheStatusSaysWhy) {
  config.libraryFolder = QStringLiteral("/nonexistent");
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  waitForBuild([&] { scene->load(); });
  EXPECT_EQ(scene->engine(), nullptr);
  EXPECT_EQ(scene->lastBuildError(), "RobotLibrary not in bundle");
  EXPECT_EQ(scene->engineStatus(), "RobotLibrary not in bundle");
  EXPECT_FALSE(scene->engineRebuilding());
  EXPECT_TRUE(engine->callsNamed("load_spec").empty());
}

// Follows an environment change that works. The request is open until the build it started is
// adopted, and only then are the loaded environment and, if asked for, the stored defaults
// updated. The last argument decides about remembering: the first request leaves the defaults
// alone, the second removes the old scene item and marks the scene as chosen.
TEST_F(EngineScene, AnEnvironmentChangeIsSettledByTheBuildItStarted) {
  loadAndBuild();
  EXPECT_EQ(scene->loadedEnvironment(), scene->environmentSelection())
      << "an ordinary build records its own";
  // The four values are the scene item, the empty floor, the table and a scene definition. No item
  // and no definition with the floor switched on is the bare floor; with everything off it is the
  // playground.
  const EnvironmentSelection floor{std::nullopt, true, false, std::nullopt};
  defaults.remove("YarvelSceneChosen");
  waitForBuild([&] { scene->requestEnvironment(floor, "Empty floor", false); });
  EXPECT_FALSE(scene->environmentRequest());
  EXPECT_EQ(scene->loadedEnvironment(), floor);
  EXPECT_FALSE(defaults.value("YarvelSceneChosen").isValid()) << "not asked to remember it";

  const EnvironmentSelection playground{std::nullopt, false, false, std::nullopt};
  defaults.setValue("YarvelSceneItem", "scenes/kitchen");
  waitForBuild([&] { scene->requestEnvironment(playground, "Playground", true); });
  EXPECT_EQ(scene->loadedEnvironment(), playground);
  EXPECT_FALSE(defaults.value("YarvelSceneItem").isValid());
  EXPECT_FALSE(defaults.flag("YarvelEmptyFloor"));
  EXPECT_TRUE(defaults.flag("YarvelSceneChosen"));
  EXPECT_FALSE(scene->environmentLoadError());
}

// Makes each build fail through an unknown robot and asks for two environments in a row. The error
// names the second, the one that counted. The scene returns to what was settled before the first
// request, so a request that was itself overtaken is not taken for a state to go back to. Nothing
// is written to the defaults, although both requests asked for it.
TEST_F(EngineScene, AFailedEnvironmentChangeReturnsToTheLastSettledOne) {
  loadAndBuild();
  const std::optional<EnvironmentSelection> loaded = scene->loadedEnvironment();
  // The scene's robot cannot be had, so every build from here on stops before it builds.
  SceneSnapshot unknown;
  unknown.robots = {sceneRobot("Unicorn")};
  ASSERT_EQ(scene->applySceneSnapshot(unknown), std::nullopt);
  const EnvironmentSelection settled = scene->environmentSelection();
  defaults.remove("YarvelSceneChosen");
  const EnvironmentSelection floor{std::nullopt, true, false, std::nullopt};
  const EnvironmentSelection kitchen{"scenes/kitchen", false, false, std::nullopt};
  waitForBuild([&] {
    scene->requestEnvironment(floor, "Empty floor", true);
    // The second request replaces the first before its build started.
    scene->requestEnvironment(kitchen, "Kitchen", true);
    EXPECT_EQ(scene->environmentSelection(), kitchen) << "the model shows the target at once";
  });
  EXPECT_EQ(scene->environmentSelection(), settled);
  EXPECT_EQ(scene->loadedEnvironment(), loaded);
  EXPECT_EQ(scene->environmentLoadError(), "Couldn't load Kitchen: the scene build stopped");
  EXPECT_EQ(scene->buildNotice(), scene->environmentLoadError());
  ASSERT_TRUE(scene->failedEnvironmentRequest());
  EXPECT_EQ(scene->failedEnvironmentRequest()->target, kitchen);
  EXPECT_EQ(scene->failedEnvironmentRequest()->previous, settled);
  EXPECT_FALSE(scene->environmentRequest());
  EXPECT_FALSE(scene->sceneChanged()) << "the next ordinary rebuild keeps engine state";
  EXPECT_FALSE(defaults.value("YarvelSceneChosen").isValid());
  // A failed specification reaches the request with its own sentence.
  scene->setRobots({});
  waitForBuild([&] { scene->requestEnvironment(kitchen, "Kitchen", true); });
  EXPECT_EQ(scene->environmentLoadError(),
            "Couldn't load Kitchen: The selected environment isn't installed. Download it again "
            "in Build.");
  EXPECT_EQ(scene->environmentSelection(), settled);
}

// The item is installed this time, so the refusal has another reason than in the test before: this
// studio cannot build such a scene. The engine sees no new specification and the scene keeps
// having no scene item.
TEST_F(EngineScene, AnInstalledCatalogueEnvironmentIsRefusedWithWhatTheStudioLacks) {
  test::InstalledLibrary library;
  library.item("scenes", "kitchen", "Kitchen");
  const auto installed = library.catalog();
  config.catalog = installed.get();
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  const size_t builds = engine->callsNamed("load_spec").size();
  waitForBuild([&] {
    scene->requestEnvironment({"scenes/kitchen", false, false, std::nullopt}, "Kitchen", true);
  });
  EXPECT_EQ(scene->environmentLoadError(),
            "Couldn't load Kitchen: This studio can't build catalogue environments yet.");
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds);
  EXPECT_EQ(scene->sceneItemID(), std::nullopt);
}

TEST_F(EngineScene, AContactSolverThatLostItsObjectsIsRefusedAndTheSceneKept) {
  struct Case {
    QString solver;
    bool props;       // one playground prop
    bool playground;  // and the playground shown
    bool object;
    bool adopted;
  };
  for (const Case& c : {Case{"Rirura FEATHERSTONE", true, true, false, false},
                        Case{"Rirura Featherstone", true, false, false, true},
                        Case{"featherstone", false, false, true, false},
                        Case{"Rirura Featherstone", false, true, false, true},
                        Case{"Rirura MuJoCo", true, true, true, true}}) {
    SCOPED_TRACE(c.solver.toStdString());
    engine = std::make_shared<test::StandInEngine>();
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    world::RiruraEngineWorld* kept = scene->engine();
    std::vector<PlaygroundProp> props;
    if (c.props) props.push_back({QUuid::createUuid(), "orange ball"});
    scene->setPlaygroundProps(props);
    scene->applyEnvironmentSelection({std::nullopt, !c.playground, false, std::nullopt});
    if (c.object) scene->setEngineObjects({placed("crate")});
    engine->setSolver(c.solver);
    waitForBuild([&] { scene->rebuildEngine(true); });
    EXPECT_EQ(scene->engine() != kept, c.adopted);
    if (c.adopted) {
      EXPECT_FALSE(scene->engineStatus());
      continue;
    }
    EXPECT_EQ(scene->lastBuildError(),
              "The new model couldn't load with compatible contact physics. The existing scene "
              "was kept; no fallback solver was started.");
    EXPECT_THAT(scene->engineStatus().value_or("").toStdString(),
                ::testing::StartsWith("Rirura couldn't build the scene: "));
    // Keeping the running engine releases the refused one.
    EXPECT_EQ(releases(3).back(), "release_previous " + std::to_string(kept->info().engine_id));
  }
}

// Deletes an object while the engine still simulates it. Its entities are hidden at once and
// remembered under the object's layout key, and what happens next depends on the build: a failed
// one shows them again, because the kept engine still has the crate, and an adopted one just
// forgets them.
TEST_F(EngineScene, ADeletedObjectStaysHiddenWhileItsRebuildRunsAndComesBackWhenItFails) {
  engine->withEditableLayout();
  loadAndBuild();
  const EngineObject crate = placed("crate"), ball = placed("ball");
  waitForBuild([&] {
    scene->setEngineObjects({crate, ball});
    scene->rebuildEngine(true);
  });
  // No robots: the crate is body 0, the ball body 1.
  SceneEntity* crateShown = scene->engineBodies().at(0).front();
  SceneEntity* ballShown = scene->engineBodies().at(1).front();
  const QString crateID = "object:" + crate.id.toString(QUuid::WithoutBraces).toUpper();
  const auto hidden = [&] {
    std::vector<QString> ids;
    for (const auto& [id, entities] : scene->hiddenDeletedObjectVisuals()) ids.push_back(id);
    return ids;
  };

  // A contact solver refuses the objects: the build fails and the running engine stays.
  engine->setSolver("featherstone");
  waitForBuild([&] {
    scene->setEngineObjects({ball});
    scene->rebuildEngine(true);
    EXPECT_FALSE(crateShown->enabled()) << "deleted, though the running engine still has it";
    EXPECT_TRUE(ballShown->enabled());
    EXPECT_THAT(hidden(), ElementsAre(crateID));
  });
  EXPECT_TRUE(crateShown->enabled()) << "the kept engine shows it again";
  EXPECT_THAT(hidden(), ElementsAre());

  // Removes the crate and puts it back before either rebuild has run. The crate has to be visible
  // as soon as it is in the model again, without waiting for a build.
  waitForBuild([&] {
    scene->setEngineObjects({ball});
    scene->rebuildEngine(true);
    scene->setEngineObjects({crate, ball});
    scene->rebuildEngine(true);
    EXPECT_TRUE(crateShown->enabled()) << "back in the model before the build ended";
    EXPECT_THAT(hidden(), ElementsAre());
  });

  engine->setSolver("Rirura MuJoCo");
  waitForBuild([&] {
    scene->setEngineObjects({ball});
    scene->rebuildEngine(true);
  });
  EXPECT_THAT(hidden(), ElementsAre()) << "the adopted world has no crate to show";
  ASSERT_TRUE(scene->lastBuiltSceneSpec());
  ASSERT_EQ(scene->lastBuiltSceneSpec()->objects.size(), 1u);
  EXPECT_EQ(scene->lastBuiltSceneSpec()->objects[0].title, "BALL");
}

// Two robots come back with a note each. Both are new, so both are shown in turn and the second
// one stays. In the next build the walker's reason has changed while the arm's has not; the arm's
// note is skipped, and the walker's stays on show though it was handled first.
TEST_F(EngineScene, EachBuildNoteIsShownOnceAndTheLastOneStays) {
  loadAndBuild();
  engine->setNote("Walker", "walking policy off: no policy for this robot");
  engine->setNote("Arm", "walking policy off: the joints don't match");
  SceneSnapshot two;
  two.robots = {sceneRobot("Walker"), sceneRobot("Arm")};
  ASSERT_EQ(scene->applySceneSnapshot(two), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_EQ(scene->buildNotice(),
            "Arm was added but won't walk: the joints don't match. Pick a policy made for this "
            "robot in Build.");
  // Only a note not shown before overwrites the notice: Arm's comes last but is not shown again.
  engine->setNote("Walker", "walking policy off: a new reason");
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(scene->buildNotice(),
            "Walker was added but won't walk: a new reason. Pick a policy made for this robot in "
            "Build.");
}

// A rebuild may change which joint is which, so a connected client cannot go on steering. Its
// session is ended with an explanation, its robot's command is set to zero and its joints are told
// to stay where they are. Robot 1, whose session had ended earlier, keeps its message and its
// command of 0.3.
TEST_F(EngineScene, ARebuildEndsLiveRemoteSessionsAndHoldsTheirRobotsWhereTheyStand) {
  using Client = remote_policy::RemotePolicyClientModel;
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] {
    scene->addRobot("walker");
    scene->addRobot("arm");
  });
  scene->setPlaying(false);
  QTest::qWait(50);
  // Targets away from the joints' coordinates (all 0), so a hold shows.
  const std::vector<int64_t> joints = scene->engine()->robots().at(0).q_index;
  ASSERT_FALSE(joints.empty());
  // All joints stand at 0 and are sent towards 0.7. Holding a robot where it stands means writing
  // its present coordinates as targets, so the targets have to return to 0; had nothing been
  // written they would still read 0.7.
  scene->engine()->setTargets(joints, std::vector<float>(joints.size(), 0.7f));
  scene->setDrivingCommand({0.5f, 0, 0});
  Client* live = scene->remotePolicy(0);
  live->setStatus({Client::StatusKind::connected, ""});
  // A session that ended long ago is not stopped again.
  Client* ended = scene->remotePolicy(1);
  ended->setStatus({Client::StatusKind::disconnected, "Server closed."});
  scene->setCommand({0.3f, 0, 0}, 1, false);
  engine->holdBuilds(true);
  waitForBuild([&] {
    scene->rebuildEngine(true);
    // Reads the targets while the new build is held, which proves that the old engine received the
    // hold and that a fresh one with zeroed targets is not being read by mistake.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine->jointTargets().at(static_cast<size_t>(joints[0])) == 0.0f; }, 5000));
    engine->holdBuilds(false);
  });
  EXPECT_EQ(
      live->status(),
      (Client::Status{Client::StatusKind::disconnected,
                      "The scene changed. Reconnect to refresh the robot and joint mapping."}));
  EXPECT_EQ(ended->status(), (Client::Status{Client::StatusKind::disconnected, "Server closed."}));
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(scene->robotCommands().at(1), (std::array<float, 3>{0.3f, 0, 0}));
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(scene->buildNotice(),
            "Remote control stopped because the scene changed. Reconnect to refresh the robot and "
            "joint mapping.");
}

// Puts objects, a fixture, belts and saved states into one scene and reads the specification that
// results. It checks what is passed on, what is left out, and how a rebuild that carries state
// over differs: it tells free-standing catalogue objects which spot to avoid, here that of the
// selected robot, but not the primitive and not the mug on its table.
TEST_F(EngineScene, ARebuildPutsTheScenesObjectsFixturesAndBeltsInTheEngine) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  EngineObject crate = placed("crate");
  crate.x = 2;
  crate.y = 1;
  crate.yaw = 30;
  EngineObject ball = placed("ball");
  ball.primitive = world::EngineSpec::Primitive{"ball", "sphere", {0.1F}, 0.2F, {1, 0, 0}};
  EngineObject mug = placed("mug");
  mug.on = 0;
  snapshot.objects = {crate, ball, mug};
  EngineFixture table;
  table.id = QUuid::createUuid();
  table.usd = "/table.usd";
  snapshot.fixtures = {table};
  world::EngineSpec::Conveyor onGone = belt("gone"), onThirdCrate = belt("third"),
                              onCrate = belt("crate"), free = belt("free");
  // Belts name their host by robot name, or by item and copy, counted from 0. Copy 2 is the third
  // crate, of which the scene has one, and "Nobody" is no robot, so both belts are dropped. The
  // third belt is bound to copy 0, the first object, and the free belt is sent as it is.
  onGone.robotName = "Nobody";
  onThirdCrate.objectItemID = "crate";
  onThirdCrate.objectCopy = 2;
  onCrate.objectItemID = "crate";
  free.x = 4;
  snapshot.conveyors = {onGone, onThirdCrate, onCrate, free};
  // The ball's saved state went non-finite; the crate's is sound.
  snapshot.assetStates["object:" + upperText(crate.id)] = world::EngineSpec::AssetState{
      {2.5, 1, 0, 0, 0, 0, 1}, {}, {}, std::nullopt, std::nullopt, 1.5};
  // A joint value that is not a number would reach the solver if it were sent, so the whole saved
  // state of the ball is left out and the ball is placed by its x, y and yaw.
  snapshot.assetStates["object:" + upperText(ball.id)] = world::EngineSpec::AssetState{
      {0, 0, 0}, {std::nan("")}, {}, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  ASSERT_EQ(scene->builtRobots(), snapshot.robots) << "the build took the non-finite state out";

  const auto objects = [&] { return engine->lastSpec()["objects"].toArray(); };
  ASSERT_EQ(objects().size(), 3);
  const QJsonObject first = objects()[0].toObject();
  EXPECT_EQ(first["usd"].toString(), "/crate.usd");
  EXPECT_EQ(first["yaw_deg"].toDouble(), 30);
  EXPECT_EQ(first["layout_id"].toString(), "object:" + upperText(crate.id));
  EXPECT_EQ(first["layout_state"].toObject()["placement"].toArray().at(0).toDouble(), 2.5);
  EXPECT_FALSE(objects()[1].toObject().contains("layout_state"));
  EXPECT_EQ(objects()[2].toObject()["on"].toInt(), 0);
  for (const QJsonValue object : objects()) {
    EXPECT_FALSE(object.toObject().contains("avoid")) << "nothing carried over, nothing to avoid";
  }
  const QJsonArray fixtures = engine->lastSpec()["fixtures"].toArray();
  ASSERT_EQ(fixtures.size(), 1);
  EXPECT_EQ(fixtures[0]["layout_id"].toString(), "fixture:" + upperText(table.id));
  const QJsonArray belts = engine->lastSpec()["conveyors"].toArray();
  ASSERT_EQ(belts.size(), 2) << "the belts whose carrier is gone are left out";
  EXPECT_EQ(belts[0]["title"].toString(), "crate");
  EXPECT_EQ(belts[0]["object"].toInt(), 0);
  EXPECT_EQ(belts[1].toObject(), free.toJson());

  // Carried over, a free-standing catalogue object keeps clear of the selected robot.
  scene->selectRobot(0);
  waitForBuild([&] { scene->rebuildEngine(true); });
  const float x = scene->engine()->renderRobotPose(0).position[0];
  EXPECT_EQ(objects()[0].toObject()["avoid"].toArray(),
            (QJsonArray{world::coding::real32(x), 0, world::coding::real32(0.6F)}));
  EXPECT_FALSE(objects()[1].toObject().contains("avoid")) << "a primitive";
  EXPECT_FALSE(objects()[2].toObject().contains("avoid")) << "on a table";
  scene->setPlaying(true);
  EXPECT_TRUE(runFramesUntil([&] { return scene->live()->statusText().contains(" · 3 objects"); }))
      << scene->live()->statusText().toStdString();
}

// ---- conveyor belts in the 3D view ----

QVector3D extent(const SceneEntity& part) {
  return part.mesh().boundsMax() - part.mesh().boundsMin();
}

QQuaternion aboutZDegrees(float degrees) { return QQuaternion::fromAxisAndAngle(0, 0, 1, degrees); }

// The chevron arms below the belt's "arrows" holder.
std::vector<SceneEntity*> arms(const ConveyorEntity& entity) {
  // Looks for the holder by its object name. A belt without one has no arrows, which is the case
  // for a belt bound to a host, and the list is then empty. The order follows the holder's
  // children: two arms for each chevron, in the order in which they were made.
  const auto* arrows = entity.findChild<QObject*>("arrows");
  if (!arrows) return {};
  const QList<SceneEntity*> found = arrows->findChildren<SceneEntity*>();
  return {found.begin(), found.end()};
}

void expectNear(const QVector3D& actual, const QVector3D& expected, const std::string& what) {
  // Compares by distance with a tolerance of 0.01 mm, as positions come out of single-precision
  // products, and prints the actual vector when it fails.
  EXPECT_LT((actual - expected).length(), 1e-5F)
      << what << ": (" << actual.x() << ", " << actual.y() << ", " << actual.z() << ")";
}

void expectSameTurn(const QQuaternion& actual, const QQuaternion& expected,
                    const std::string& what) {
  // A quaternion and its negative describe the same rotation, so the size of their dot product is
  // compared with 1 and its sign is ignored.
  EXPECT_GT(std::abs(QQuaternion::dotProduct(actual, expected)), 1 - 1e-6F) << what;
}

// Builds belts of two lengths with different speeds and states and checks their parts against the
// numbers. The chevrons are spread evenly: a length of 2 m has five, 0.4 m apart from -0.8 to 0.8,
// and 0.7 m has two at ±0.175. A negative speed turns the arms from ±36° to 180° ∓ 36°, and a belt
// that is switched off shows them grey.
TEST(ConveyorModel, AFreeStandingBeltIsAFrameASurfaceAndChevronsShowingItsState) {
  struct Case {
    float length;
    float speed;
    bool on;
    std::vector<float> arrowX;
    float firstArm, secondArm;
    QColor colour;
  };
  const QColor green = QColor::fromRgbF(0.3F, 0.85F, 0.4F);
  const QColor off = QColor::fromRgbF(0.55F, 0.55F, 0.55F);
  const std::vector<Case> cases{
      {2.0F, 0.3F, true, {-0.8F, -0.4F, 0, 0.4F, 0.8F}, 36, -36, green},
      {0.7F, 0, true, {-0.175F, 0.175F}, 36, -36, green},
      {0.7F, -0.3F, true, {-0.175F, 0.175F}, 144, 216, green},
      {2.0F, -0.3F, false, {-0.8F, -0.4F, 0, 0.4F, 0.8F}, 144, 216, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << ", speed " << c.speed);
    world::EngineSpec::Conveyor conveyor = belt("line");
    conveyor.x = 1;
    conveyor.y = 2;
    conveyor.yaw_deg = 90;
    conveyor.length = c.length;
    conveyor.height = 0.8F;
    conveyor.speed = c.speed;
    conveyor.on = c.on;
    const std::unique_ptr<ConveyorEntity> entity(RobotScene::conveyorEntity(conveyor));
    EXPECT_EQ(entity->objectName(), "conveyor:" + upperText(conveyor.id));
    expectNear(entity->position(), {1, 2, 0}, "belt position");
    expectSameTurn(entity->rotation(), aboutZDegrees(90), "belt heading");

    const std::vector<SceneEntity*> parts = entity->parts();
    // The frame and the surface come first, followed by two arms per arrow; the indices used below
    // rely on this order.
    ASSERT_EQ(parts.size(), 2 + 2 * c.arrowX.size());
    const SceneEntity& frame = *parts[0];
    EXPECT_EQ(frame.name(), "");
    // The belt's height of 0.8 m is shared between frame and surface: the frame is 0.78 high with
    // its centre at 0.39, and the surface is 0.02 thick with its centre at 0.79, so its top is at
    // 0.8. The arms, 0.004 thick, lie on it with their centre at 0.802. The surface is 0.04
    // narrower than the frame.
    expectNear(extent(frame), {c.length, 0.5F, 0.78F}, "frame size");
    expectNear(frame.meshPosition(), {0, 0, 0.39F}, "frame place");
    EXPECT_EQ(frame.baseColor(), QColor::fromRgbF(0.35F, 0.35F, 0.35F));
    EXPECT_FLOAT_EQ(frame.metalness(), 0.6F);
    EXPECT_FLOAT_EQ(frame.roughness(), 0.4F);
    const SceneEntity& surface = *parts[1];
    EXPECT_EQ(surface.name(), "belt");
    expectNear(extent(surface), {c.length, 0.46F, 0.02F}, "surface size");
    expectNear(surface.meshPosition(), {0, 0, 0.79F}, "surface place");
    EXPECT_EQ(surface.baseColor(), QColor::fromRgbF(0.12F, 0.12F, 0.12F));
    EXPECT_FLOAT_EQ(surface.roughness(), 0.9F);
    EXPECT_FALSE(surface.unlit());

    const std::vector<SceneEntity*> chevrons = arms(*entity);
    ASSERT_EQ(chevrons.size(), 2 * c.arrowX.size());
    for (size_t i = 0; i < c.arrowX.size(); ++i) {
      for (const int side : {0, 1}) {
        const SceneEntity& arm = *chevrons[2 * i + side];
        const std::string which = "arrow " + std::to_string(i) + " arm " + std::to_string(side);
        expectNear(extent(arm), {0.12F, 0.018F, 0.004F}, which + " size");
        expectNear(arm.meshPosition(), {c.arrowX[i], side == 0 ? 0.04F : -0.04F, 0.802F}, which);
        expectSameTurn(arm.meshRotation(), aboutZDegrees(side == 0 ? c.firstArm : c.secondArm),
                       which + " turn");
        EXPECT_TRUE(arm.unlit());
        EXPECT_FLOAT_EQ(arm.opacity(), 1);
        EXPECT_EQ(arm.baseColor(), c.colour) << which;
      }
    }
    // Each part is drawn in the belt's frame: the heading turns its length onto the world's y.
    const SceneEntity& firstArm = *chevrons[0];
    // The arm's place in the belt is (arrowX, 0.04). A quarter turn to the left makes that (-0.04,
    // arrowX), and adding the belt's position (1, 2) gives the expected point.
    expectNear(firstArm.meshToParent().map(QVector3D()), {1 - 0.04F, 2 + c.arrowX[0], 0.802F},
               "first arm in the world");
  }
}

// Restyling follows the belt's changed length and state in its arrows alone: at 0.7 m there are
// two chevrons, so four arms, while the frame keeps its 2 m. Calling it twice shows that arms are
// replaced and not added. A belt bound to a robot or an object gets a bare entity with no name,
// parts or place, and restyling that is harmless.
TEST(ConveyorModel, RestylingReplacesTheChevronsAndABoundBeltHasNoModel) {
  world::EngineSpec::Conveyor conveyor = belt("line");
  conveyor.height = 0.8F;
  conveyor.speed = 0.3F;
  conveyor.on = true;
  const std::unique_ptr<ConveyorEntity> entity(RobotScene::conveyorEntity(conveyor));
  const QPointer<SceneEntity> before = arms(*entity).front();
  conveyor.on = false;
  conveyor.length = 0.7F;
  RobotScene::styleConveyor(*entity, conveyor);
  RobotScene::styleConveyor(*entity, conveyor);
  const std::vector<SceneEntity*> after = arms(*entity);
  ASSERT_EQ(after.size(), 4U) << "restyled twice, one set of arms";
  EXPECT_EQ(after[0]->baseColor(), QColor::fromRgbF(0.55F, 0.55F, 0.55F));
  expectNear(extent(*entity->parts()[0]), {2, 0.5F, 0.78F}, "the frame is left as built");
  // The replaced arms wait for deferred deletion; it has to be carried out by hand here, because
  // no event loop runs in this test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(before.isNull()) << "the old arms are gone";

  for (const auto& bind :
       {std::function<void(world::EngineSpec::Conveyor&)>([](auto& c) { c.robotName = "Walker"; }),
        std::function<void(world::EngineSpec::Conveyor&)>(
            [](auto& c) { c.objectItemID = "crate"; })}) {
    world::EngineSpec::Conveyor bound = belt("bound");
    bound.x = 3;
    bind(bound);
    const std::unique_ptr<ConveyorEntity> bare(RobotScene::conveyorEntity(bound));
    EXPECT_EQ(bare->objectName(), "");
    EXPECT_TRUE(bare->children().isEmpty());
    EXPECT_EQ(bare->position(), QVector3D());
    RobotScene::styleConveyor(*bare, bound);
    EXPECT_TRUE(bare->children().isEmpty()) << "no arrows to restyle";
  }
}

// Draws one free and one bound belt, then rebuilds without the free one. The list of conveyor
// entities keeps one entry per belt, even for the bound belt that draws nothing, while the
// entities offered to the view contain the free belt's twelve parts: frame, surface and ten arms.
// After the second build none of them may be left over.
TEST_F(EngineScene, EnteringTheEngineWorldDrawsEachConveyorAndARebuildWithoutOneDropsIt) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  world::EngineSpec::Conveyor free = belt("free"), onWalker = belt("walker");
  free.x = 4;
  free.height = 0.8F;
  onWalker.robotName = "Walker";
  snapshot.conveyors = {free, onWalker};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });

  ASSERT_EQ(scene->conveyorEntities().size(), 2U);
  const ConveyorEntity& drawn = *scene->conveyorEntities()[0];
  EXPECT_EQ(drawn.objectName(), "conveyor:" + upperText(free.id));
  EXPECT_EQ(drawn.position(), QVector3D(4, 0, 0));
  EXPECT_TRUE(scene->conveyorEntities()[1]->children().isEmpty()) << "its host draws a bound belt";
  const QList<QObject*> shown = scene->entityObjects();
  const std::vector<SceneEntity*> parts = drawn.parts();
  ASSERT_EQ(parts.size(), 2U + 2 * 5);
  for (SceneEntity* part : parts) EXPECT_TRUE(shown.contains(part));
  const QPointer<SceneEntity> surface = parts[1];

  snapshot.conveyors = {onWalker};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(true); });
  ASSERT_EQ(scene->conveyorEntities().size(), 1U);
  EXPECT_EQ(scene->conveyorEntities()[0]->objectName(), "");
  EXPECT_FALSE(scene->entityObjects().contains(surface.data()));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(surface.isNull()) << "the last world's belt model is dropped";
}

// Takes a snapshot after the physics has pushed the crate and finds the engine's position in it,
// not the one the crate was placed at. The position is then edited and restored: the crate has to
// be at (-3, 4) after the rebuild, give or take the few periods that run before the second
// snapshot.
TEST_F(EngineScene, SnapshotsHoldWhereTheEngineHasTheObjectsAndPutThemBack) {
  loadAndBuild();
  EngineObject crate = placed("crate");
  crate.x = 2;
  crate.y = 1;
  scene->setEngineObjects({crate});
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(20);
  SceneSnapshot snapshot = scene->sceneSnapshot();
  ASSERT_EQ(snapshot.objectPositions.size(), 1u);
  const std::vector<float>& at = snapshot.objectPositions.at(crate.id);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GT(at[0], 2.05f) << "moved by the periods run";
  EXPECT_FLOAT_EQ(at[1], 1);

  snapshot.objectPositions[crate.id] = {-3, 4};
  // Two levels of optional: the outer one says whether the callback has been called, the inner one
  // carries the failure text, which is empty when the restore worked.
  std::optional<std::optional<QString>> result;
  scene->restoreSceneSnapshot(snapshot, [&](std::optional<QString> failure) { result = failure; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
  EXPECT_EQ(*result, std::nullopt);
  const SceneSnapshot after = scene->sceneSnapshot();
  EXPECT_NEAR(after.objectPositions.at(crate.id)[0], -3, 0.05f);
  EXPECT_NEAR(after.objectPositions.at(crate.id)[1], 4, 1e-5f);
}

// ---- what the build and remote policies read ----

TEST(LastBuildSeconds, TheLastBuildElseTheLastLoadButAtLeastThree) {
  QTemporaryDir folder;
  shell::UserDefaults settings(folder.filePath("settings.ini"));
  EXPECT_EQ(RobotScene::lastBuildSeconds(settings), 3);
  settings.setValue("YarvelLastLoadSeconds", 1.5);
  EXPECT_EQ(RobotScene::lastBuildSeconds(settings), 3);
  settings.setValue("YarvelLastLoadSeconds", 4.5);
  EXPECT_EQ(RobotScene::lastBuildSeconds(settings), 4.5);
  settings.setValue("YarvelLastBuildSeconds", 7.2);
  EXPECT_EQ(RobotScene::lastBuildSeconds(settings), 7.2);
}

// Calls the sensing function with hand-made arrays, so each value is known. A base has seven
// coordinates, three for the position and four for the rotation with the scalar last, and six
// velocities. Velocities are turned into the base's own frame: facing +y and moving along +x at 1
// m/s is a movement to the right, which is -1 on the base's y axis.
TEST_F(EngineScene, ARemotePolicySensesTheRobotInItsBaseFrame) {
  loadAndBuild();
  waitForBuild([&] {
    scene->addRobot("walker");
    scene->addRobot("walker");
  });
  // Robot 1's coordinates are 7..13 and its degrees of freedom 6..11 (the stand-in's layout);
  // it observes no joints, so ask for its base alone. Turned a quarter about z, moving along +x.
  world::SimulationObservationState state;
  state.jointQ.assign(14, 0);
  state.jointQd.assign(12, 0);
  const float s = std::sqrt(0.5f);
  std::copy_n(std::array<float, 7>{1, 2, 0.4f, 0, 0, s, s}.begin(), 7, state.jointQ.begin() + 7);
  std::copy_n(std::array<float, 6>{1, 0, 0, 0, 0, 0.5f}.begin(), 6, state.jointQd.begin() + 6);
  const auto sensed = RobotScene::proprio(*scene->engine(), 1, state);
  EXPECT_TRUE(sensed.q.empty());
  EXPECT_THAT(sensed.base_pos, ElementsAre(1, 2, 0.4f));
  ASSERT_EQ(sensed.base_lin_vel.size(), 3u);
  EXPECT_NEAR(sensed.base_lin_vel[0], 0, 1e-6f);
  EXPECT_NEAR(sensed.base_lin_vel[1], -1, 1e-6f) << "+x of the world is the base's right";
  EXPECT_NEAR(sensed.base_ang_vel[2], 0.5f, 1e-6f);
  EXPECT_NEAR(sensed.gravity_body[2], -1, 1e-6f);

  // An all-zero orientation reads as upright and leaves the velocities as they are.
  std::fill_n(state.jointQ.begin() + 10, 4, 0.0f);
  const auto zero = RobotScene::proprio(*scene->engine(), 1, state);
  EXPECT_THAT(zero.base_quat, ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(zero.base_lin_vel, ElementsAre(1, 0, 0));

  // Arrays too short for the base give the resting base.
  state.jointQ.resize(10);
  const auto resting = RobotScene::proprio(*scene->engine(), 1, state);
  EXPECT_THAT(resting.base_pos, ElementsAre(0, 0, 0));
  EXPECT_THAT(resting.base_quat, ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(resting.gravity_body, ElementsAre(0, 0, -1));
}

// Builds the text piece by piece. The engine's own name is cut from the front of the solver, and
// the device is added from the back end: CPU when there is none, GPU for this one. A solver that
// already names its device in brackets gets no second one. Cloths are counted, two here, while the
// sand, which has no positions, does not appear.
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

// Applies a snapshot without an engine and reads the model back. Applying writes the model and
// marks it as changed but builds nothing. References are checked on the way in: with three
// fixtures the valid indices are 0 to 2, so the tray on 2 keeps its place, and those on 3 and -1
// lose theirs but not the tray itself.
TEST_F(EngineScene, ASnapshotIsWrittenIntoTheSceneModelForTheNextRebuild) {
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker"), sceneRobot("Arm")};
  snapshot.objects = {EngineObject{QUuid::createUuid(), "cube", "Cube", "/c.usd", 1, 0, 0,
                                   std::nullopt, std::nullopt}};
  snapshot.fixtures = std::vector<EngineFixture>(3, EngineFixture{});
  snapshot.playgroundProps = {PlaygroundProp{QUuid::createUuid(), "ball"}};
  snapshot.assetStates["fixture:T"] =
      world::EngineSpec::AssetState{{0, 0, 0}, {}, {}, std::nullopt, std::nullopt, std::nullopt};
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

// A selection past the end is moved to the last robot: 5 of two robots becomes 1. With no robots,
// and for a negative value, the answer is 0.
TEST_F(EngineScene, ASnapshotSelectsARobotItHas) {
  const std::vector<std::tuple<int, int, int>> cases{// robots, snapshot's selection, selected
                                                     {2, 5, 1},
                                                     {2, 0, 0},
                                                     {0, 5, 0},
                                                     {0, -1, 0}};
  for (const auto& [robots, selected, expected] : cases) {
    SceneSnapshot snapshot;
    for (int i = 0; i < robots; ++i) snapshot.robots.push_back(sceneRobot("Walker"));
    snapshot.selected = selected;
    ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
    EXPECT_EQ(scene->selectedRobot(), expected) << robots << " robots, selected " << selected;
  }
}

// Selecting by hand treats a bad index differently from a snapshot: it goes to the first robot and
// not to the last. Robot 1 is selected before each case, so a result of 0 shows that the call had
// an effect.
TEST_F(EngineScene, ASelectionOutsideTheRobotsSelectsTheFirst) {
  scene->setRobots({sceneRobot("Walker"), sceneRobot("Arm")});
  for (const auto& [index, selected] : std::vector<std::pair<int, int>>{{1, 1}, {2, 0}, {-1, 0}}) {
    scene->selectRobot(1);
    scene->selectRobot(index);
    EXPECT_EQ(scene->selectedRobot(), selected) << index;
  }
}

// The changed mark says that the model holds something no specification has taken up. It is
// cleared when the specification is written and not when the world is adopted, and this test shows
// why: an edit made while the engine builds sets it again, and clearing it at adoption would lose
// that edit.
TEST_F(EngineScene, AnEditDuringABuildStaysAfterItsAdoption) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  ASSERT_TRUE(scene->sceneChanged());
  engine->holdBuilds(true);
  waitForBuild([&] {
    scene->rebuildEngine(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->callsNamed("load_spec").size() == 2; }, 5000));
    EXPECT_FALSE(scene->sceneChanged()) << "the specification holds the model once written";
    // Replaced again before the build is adopted: the next build must know.
    snapshot.robots.push_back(sceneRobot("Arm"));
    ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
    engine->holdBuilds(false);
  });
  ASSERT_EQ(scene->robots().size(), 2u);
  EXPECT_TRUE(scene->sceneChanged());
}

// A snapshot without lighting says nothing about the light, so the one in use stays; it does not
// mean the default.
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

// The stored environment is written only when a snapshot changes it. To prove that, the key is
// removed behind the scene's back and the same snapshot applied again: a key that stays missing
// means that nothing was written. The key is then put back by hand, so that its removal by the
// empty floor can be seen.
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

// Clients belong to robot indices. Applying the same list leaves them connected; swapping two
// robots would leave a client steering the wrong one, so each client is ended.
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

// Room edits are checked before anything else is written. The second snapshot would also empty the
// robot list, pause the scene and change gravity, and none of that may happen when its wall edit
// is refused; a scene that was half replaced would fit neither snapshot.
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

// Takes a snapshot of a running scene with one standing and one mounted robot. Poses are read from
// the engine and kept by robot id, and the mounted robot is left out because its place follows
// from its host. During a rebuild the engine no longer matches the robot list, so no poses are
// given at all.
TEST_F(EngineScene, ATakenSnapshotHoldsTheSceneAndWhereTheEngineHasItsRobots) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  std::vector<SceneRobot> robots = scene->robots();
  // A robot mounted on another has no pose of its own.
  robots[1].attach = world::EngineSpec::Attach{0, "tool0", {0, 0, 0}, {0, 0, 0}};
  waitForBuild([&] {
    scene->setRobots(robots);
    scene->rebuildEngine(true);
  });
  scene->setWorldGravity(std::array<float, 3>{0, 0, -3});
  runFrames(20);
  const SceneSnapshot snapshot = scene->sceneSnapshot();
  EXPECT_EQ(snapshot.robots, scene->robots());
  EXPECT_EQ(snapshot.gravity, scene->worldGravity());
  EXPECT_EQ(snapshot.lighting, scene->lighting());
  EXPECT_EQ(snapshot.playing, scene->playing());
  ASSERT_EQ(snapshot.robotPoses.size(), 1u);
  const std::vector<float>& pose = snapshot.robotPoses.at(robots[0].id);
  ASSERT_EQ(pose.size(), 3u);
  EXPECT_GT(pose[0], 0.05f) << "the engine's x after the periods run";
  EXPECT_FLOAT_EQ(pose[1], 0);
  EXPECT_FLOAT_EQ(pose[2], 0);

  scene->addRobot("arm");
  EXPECT_TRUE(scene->sceneSnapshot().robotPoses.empty()) << "no poses while a rebuild runs";
}

// Restoring does more than applying: it rebuilds and then moves each robot to its recorded pose
// with a command to the new engine. The pose is changed to (1.5, -2, 90°) beforehand, so it cannot
// be confused with where the robot was, and the arm added in between has to be gone again.
TEST_F(EngineScene, ARestoredSnapshotRebuildsAndPutsItsRobotsBack) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(10);
  SceneSnapshot snapshot = scene->sceneSnapshot();
  const QUuid walker = snapshot.robots[0].id;
  snapshot.robotPoses[walker] = {1.5f, -2, 90};
  waitForBuild([&] { scene->addRobot("arm"); });

  std::optional<std::optional<QString>> result;
  scene->restoreSceneSnapshot(snapshot, [&](std::optional<QString> failure) { result = failure; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(scene->builtRobots(), snapshot.robots);
  EXPECT_FALSE(scene->sceneChanged());
  const std::vector<std::string> moves = engine->commands("set_robot_pose");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_THAT(moves[0], HasSubstr("\"robot\":0,\"x\":1.5,\"y\":-2,\"yaw_deg\":90"));
  const SceneSnapshot after = scene->sceneSnapshot();
  EXPECT_NEAR(after.robotPoses.at(walker)[0], 1.5f, 0.05f);
  EXPECT_NEAR(after.robotPoses.at(walker)[2], 90, 0.01f);
}

TEST_F(EngineScene, ARestoredLayoutAppliesOnceAndLaterBuildsCarryTheEnginesStates) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  const QString id = "robot:" + scene->robots()[0].id.toString(QUuid::WithoutBraces).toUpper();
  const auto placementX = [&] {
    const QJsonObject entry = engine->lastSpec()["robots"].toArray().at(0).toObject();
    // Tells a missing layout state from one whose x is 0; both would read as 0 otherwise, and the
    // last check depends on the difference.
    if (!entry.contains("layout_state")) return std::optional<double>{};
    return std::optional(entry["layout_state"]["placement"].toArray().at(0).toDouble());
  };
  // The engine reports where it built the walker (the stand-in: x = 0).
  ASSERT_TRUE(scene->layoutAssetStates().count(id));
  EXPECT_EQ(scene->layoutAssetStates().at(id).placement.at(0), 0.0);

  SceneSnapshot snapshot = scene->sceneSnapshot();
  snapshot.assetStates = {{id, {{2, 1, 0, 0, 0, 0, 1}, {}, {}, std::nullopt, std::nullopt, 1.5}}};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(placementX(), 2.0) << "the restored layout is built";
  EXPECT_FALSE(scene->stagedLayoutState());
  EXPECT_EQ(scene->layoutAssetStates().at(id).placement.at(0), 0.0);
  EXPECT_EQ(scene->layoutAssetStates().at(id).scale, std::nullopt);
  EXPECT_EQ(SceneAssemblyStore::load(settingsFolder.path())->states, scene->layoutAssetStates());

  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(placementX(), 0.0) << "a later build starts from the engine's layout";
}

// ---- environment changes and the floor they stand on ----

SceneDeformable deformable(SceneDeformable::Kind kind, std::vector<float> position) {
  // Makes a half-metre square towel or sand tray at the given position. The position may have two
  // or three values, and the tests rely on the third being a height.
  SceneDeformable item;
  item.id = QUuid::createUuid();
  item.title = kind == SceneDeformable::Kind::cloth ? "Towel" : "Sand tray";
  item.kind = kind;
  item.material = kind == SceneDeformable::Kind::cloth ? "cotton" : "sand";
  item.size = {0.5F, 0.5F};
  item.position = std::move(position);
  return item;
}

QString layoutKey(const char* kind, const QUuid& id) {
  // Joins the kind's prefix, which includes the colon, and the id in capitals into the key under
  // which a layout state is stored.
  return QString::fromLatin1(kind) + id.toString(QUuid::WithoutBraces).toUpper();
}

// Turns a JSON array into numbers for comparison; a key that is missing gives an empty list, so a
// wrong path in a test fails on the size or the values.
std::vector<double> numbers(const QJsonValue& array) {
  std::vector<double> out;
  for (const QJsonValue value : array.toArray()) out.push_back(value.toDouble());
  return out;
}

// Moves a scene from a floor at 0.1 to one at 0.4. What stands on the floor is raised by the
// difference of 0.3: the walker's root from 0.3 to 0.6, the cube from 0.1 to 0.4, the cloth from
// 0.5 to 0.8. The gripper rides on the walker and is not raised itself, or it would be moved
// twice. Saved velocities are set to zero, so the robot starts at rest.
TEST_F(EngineScene, AnEnvironmentOnAHigherFloorRaisesWhatStandsAndStartsTheRobotsAfresh) {
  engine->groundAt(0.1F);
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker"), mountedOn(0, "Grip")};
  snapshot.objects = {placed("cube")};
  snapshot.deformables = {deformable(SceneDeformable::Kind::cloth, {1, 2, 0.5}),
                          deformable(SceneDeformable::Kind::sand, {0, 1, 0.7})};
  snapshot.playing = true;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  ASSERT_EQ(scene->engine()->robots().size(), 2u);
  ASSERT_TRUE(engine->lastSpec().contains("playground"));
  const QUuid walker = snapshot.robots[0].id;
  EXPECT_EQ(scene->freeStandingFloatingRobots(), std::set<QUuid>{walker})
      << "a robot mounted on another does not stand free";

  // Saved states whose joint coordinates carry no keys: a free root first (x, y, z, rotation).
  const std::vector<double> root{1, 2, 0.3, 0, 0, 0, 1, 0.5};
  // Eight joint coordinates: the first seven are the free base and the last is a joint. Only the
  // third, the height, may differ after the move; the saved velocities of 0.4 are there so that
  // their removal can be seen.
  snapshot = scene->sceneSnapshot();
  snapshot.assetStates = {
      {layoutKey("robot:", walker), {{}, root, {0.4, 0.4}, std::nullopt, std::nullopt, {}}},
      {layoutKey("robot:", snapshot.robots[1].id), {{}, root, {}, std::nullopt, std::nullopt, {}}},
      {layoutKey("object:", snapshot.objects[0].id),
       {{0, 0, 0.1, 0, 0, 0, 1}, {}, {}, std::nullopt, std::nullopt, {}}}};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);

  const QString loft = R"({"spawn": [0, 0], "spawn_height": 0.4})";
  waitForBuild([&] {
    scene->requestEnvironment({std::nullopt, false, false, loft}, "Loft", false);
  });
  const QJsonObject spec = engine->lastSpec();
  EXPECT_EQ(spec["scene"].toObject()["spawn_height"].toDouble(), 0.4);
  EXPECT_FALSE(spec.contains("playground")) << "a scene definition replaces the playground";
  EXPECT_FALSE(spec.contains("reuse_engine_id")) << "the old floor's engine is not reused";
  const QJsonArray robots = spec["robots"].toArray();
  ASSERT_EQ(robots.size(), 2);
  // The floor rose by 0.4 - 0.1.
  const auto raisedRoot = numbers(robots[0]["layout_state"]["joint_q"]);
  ASSERT_EQ(raisedRoot.size(), root.size());
  EXPECT_NEAR(raisedRoot[2], 0.6, 1e-6) << "the free-standing robot's root is raised";
  EXPECT_EQ(numbers(robots[0]["layout_state"]["joint_qd"]), (std::vector<double>{0, 0}));
  EXPECT_EQ(numbers(robots[1]["layout_state"]["joint_q"]), root) << "the mounted one rides along";
  for (const QJsonValue robot : robots) EXPECT_FALSE(robot.toObject().contains("state"));
  EXPECT_NEAR(numbers(spec["objects"][0]["layout_state"]["placement"])[2], 0.4, 1e-6);
  const QJsonArray deformables = spec["deformables"].toArray();
  ASSERT_EQ(deformables.size(), 2);
  EXPECT_NEAR(numbers(deformables[0]["position"])[2], 0.8, 1e-6);
  EXPECT_EQ(numbers(deformables[1]["position"]), (std::vector<double>{0, 1}))
      << "a tray is placed by x and y only";

  // The adopted build leaves the scene model agreeing with what it built.
  EXPECT_NEAR(scene->deformables()[0].position->at(2), 0.8F, 1e-6);
  EXPECT_NEAR(scene->deformables()[1].position->at(2), 1.0F, 1e-6)
      << "the model moves every height it holds";
  EXPECT_EQ(scene->pendingEnvironmentSourceFloorZ(), std::nullopt);
  EXPECT_EQ(scene->projectSceneDefinition(), loft);
}

// Changes the environment when the height difference cannot be used: once because the new scene
// names no height, once because -3e38 - 3e38 does not fit a single-precision number, whose largest
// value is about 3.4e38. Heights then stay as they are. The old engine's joint state is still
// dropped, as it belongs to the old surroundings.
TEST_F(EngineScene, AnEnvironmentWithoutAUsableFloorMovesNothingButKeepsNoEngineState) {
  const struct {
    float ground;
    const char* definition;
  } cases[] = {
      {0.1F, R"({"spawn": [0, 0]})"},
      // A height difference that overflows single precision.
      {3e38F, R"({"spawn": [0, 0], "spawn_height": -3e38})"},
  };
  loadAndBuild();
  for (const auto& c : cases) {
    engine->groundAt(c.ground);
    SceneSnapshot snapshot;
    snapshot.robots = {sceneRobot("Walker")};
    snapshot.deformables = {deformable(SceneDeformable::Kind::cloth, {1, 2, 0.5})};
    snapshot.playing = true;
    ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
    waitForBuild([&] { scene->rebuildEngine(false); });
    const std::vector<double> placement =
        scene->layoutAssetStates().at(layoutKey("robot:", snapshot.robots[0].id)).placement;

    waitForBuild([&] {
      scene->requestEnvironment({std::nullopt, false, false, QString(c.definition)}, "Hall", true);
    });
    const QJsonObject spec = engine->lastSpec();
    EXPECT_FALSE(spec.contains("reuse_engine_id")) << c.definition;
    const QJsonObject robot = spec["robots"][0].toObject();
    EXPECT_FALSE(robot.contains("state")) << "a change of environment keeps no joint state";
    EXPECT_EQ(numbers(robot["layout_state"]["placement"]), placement) << c.definition;
    EXPECT_EQ(numbers(spec["deformables"][0]["position"]), (std::vector<double>{1, 2, 0.5}))
        << c.definition;
    EXPECT_EQ(scene->deformables()[0].position, (std::vector<float>{1, 2, 0.5F})) << c.definition;
    EXPECT_EQ(scene->pendingEnvironmentSourceFloorZ(), std::nullopt);
  }
}

// Goes through the sources of an environment and looks at which key appears in the specification.
// The last row has both a scene item and a definition; the item is not installed, so the build
// would fail if the definition did not come first. The playground's props are sent only together
// with the playground.
TEST_F(EngineScene, TheEnvironmentIsTheDefinitionElseTheInstalledSceneElseThePlayground) {
  loadAndBuild();
  const struct {
    const char* what;
    EnvironmentSelection selection;
    bool playground;
    bool definition;
  } cases[] = {
      {"playground", {std::nullopt, false, false, std::nullopt}, true, false},
      {"empty floor", {std::nullopt, true, false, std::nullopt}, false, false},
      {"tabletop", {std::nullopt, true, true, std::nullopt}, false, false},
      {"definition", {QString("scenes/loft"), false, false, R"({"spawn": [0, 0]})"}, false, true},
  };
  SceneSnapshot snapshot;
  snapshot.playgroundProps = {PlaygroundProp{QUuid::createUuid(), "ball"}};
  for (const auto& c : cases) {
    snapshot.sceneItemID = c.selection.itemID;
    snapshot.emptyFloor = c.selection.emptyFloor;
    snapshot.droidTable = c.selection.droidTable;
    snapshot.projectSceneDefinition = c.selection.definition;
    ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt) << c.what;
    waitForBuild([&] { scene->rebuildEngine(false); });
    const QJsonObject spec = engine->lastSpec();
    EXPECT_EQ(spec.contains("playground"), c.playground) << c.what;
    if (c.playground) {
      EXPECT_EQ(spec["playground_props"].toArray(), QJsonArray{"ball"}) << c.what;
    }
    EXPECT_EQ(spec.contains("scene"), c.definition) << c.what;
  }

  // Takes the definition away, which leaves the missing item in charge. The build is refused, the
  // engine of the last case goes on, and the model remains marked as changed, so the next attempt
  // builds afresh.
  const int64_t kept = scene->engine()->info().engine_id;
  snapshot.projectSceneDefinition.reset();
  snapshot.sceneItemID = "scenes/loft";
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_EQ(scene->engineStatus(),
            "Rirura couldn't build the scene: The selected environment isn't installed. Download "
            "it again in Build.");
  EXPECT_EQ(scene->engine()->info().engine_id, kept) << "the running scene stays";
  EXPECT_TRUE(scene->sceneChanged()) << "the failed assembly leaves the edit for the next build";
}

// Puts three kinds of robot into one specification: one described by its project, one by an
// uploaded file with joint positions, and one from the catalogue. The first is passed on as it was
// written, the second is built from its file and its pose, the third uses its catalogue entry.
// Afterwards a task is started, which describes a complete scene of its own, so the keys for
// robots, playground and the rest are absent.
TEST_F(EngineScene, UploadedAndProjectRobotsDescribeThemselvesAndATaskBuildsAlone) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Crab"), sceneRobot("Uploaded arm"), sceneRobot("Walker")};
  snapshot.robots[0].projectDefinition = R"({"mjcf": "crab.xml", "name": "Crab"})";
  snapshot.robots[1].assetUSD = "/tmp/arm.usd";
  snapshot.robots[1].jointPos = std::map<QString, float>{{"elbow", 0.5F}};
  snapshot.objects = {placed("cube")};
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  const QJsonArray robots = engine->lastSpec()["robots"].toArray();
  ASSERT_EQ(robots.size(), 3) << "no robot is left out";
  EXPECT_EQ(robots[0]["robot"].toObject(), (QJsonObject{{"mjcf", "crab.xml"}, {"name", "Crab"}}));
  EXPECT_EQ(robots[1]["robot"].toObject(),
            (QJsonObject{{"usd", "/tmp/arm.usd"},
                         {"articulated", true},
                         {"joint_pos", QJsonObject{{"elbow", 0.5}}}}));
  EXPECT_EQ(robots[2]["name"], "Walker");
  EXPECT_FALSE(robots[2]["robot"].toObject().contains("usd")) << "a catalogue robot's own entry";

  SceneSnapshot reach;
  reach.robots = {sceneRobot("Walker")};
  reach.playgroundProps = {PlaygroundProp{QUuid::createUuid(), "ball"}};
  reach.manipulationCheckpoint = "/tmp/reach.onnx";
  ASSERT_EQ(scene->applySceneSnapshot(reach), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_EQ(scene->manipulationCheckpoint(), "/tmp/reach.onnx");
  const QJsonObject task = engine->lastSpec();
  EXPECT_EQ(task["manipulation"].toObject(),
            (QJsonObject{{"checkpoint", "/tmp/reach.onnx"}, {"seed", 0}}));
  EXPECT_EQ(task["objects"].toArray(), QJsonArray{});
  for (const char* key : {"robots", "physics_backend", "playground", "fixtures", "deformables"}) {
    EXPECT_FALSE(task.contains(key)) << key;
  }
}

// Starts a task and gives the scene a command and a held joint, then applies a snapshot without
// the task. All three belong to the earlier situation and have to go when the snapshot is applied,
// before any rebuild.
TEST_F(EngineScene, ASnapshotDropsTheDriveCommandsAndATaskItDoesNotRun) {
  EXPECT_THROW(
      {
        try {
          // The inner block compares the message and throws the error on, because EXPECT_THROW
          // checks only the type and has to see the exception itself.
          scene->engineControl(QJsonObject{{"op", "state"}});
        } catch (const RobotError& error) {
          EXPECT_STREQ(error.what(), "Rirura isn't running a scene yet");
          throw;
        }
      },
      RobotError);
  engine->setManipulation(QJsonObject{{"task", "Isaac-Reach-Franka"},
                                      {"robot", "arm"},
                                      {"robot_name", "Arm"},
                                      {"control_hz", 50},
                                      {"episodes", 0},
                                      {"t", 0},
                                      {"command_type", "uniform_pose"}});
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  snapshot.manipulationCheckpoint = "reach";
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  ASSERT_TRUE(scene->manipulation());
  scene->setDrivingCommand({0.5F, 0, 0});
  scene->setManualTargets({{0, {{7, 0.2F}}}});

  snapshot.manipulationCheckpoint.reset();
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  EXPECT_TRUE(scene->robotCommands().empty());
  EXPECT_TRUE(scene->manualTargets().empty());
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{0, 0, 0}));
  EXPECT_FALSE(scene->manipulation()) << "the task's state goes with its checkpoint";
}

// Follows one cube's x through several builds. It is placed at 2, pushed past 2.05 by the physics,
// and a rebuild that keeps state must place it where it was pushed to. Then a move of 1 m is
// staged on the layout; the next build uses that and not the engine's newer pose, once, after
// which the staged mark is cleared.
TEST_F(EngineScene, WhatThePhysicsMovedKeepsItsPlaceAndStagedMovesWinOnce) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  snapshot.objects = {placed("cube")};
  snapshot.objects[0].x = 2;
  snapshot.playing = true;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  const QString cube = "object:" + snapshot.objects[0].id.toString(QUuid::WithoutBraces).toUpper();
  const QString walker = "robot:" + snapshot.robots[0].id.toString(QUuid::WithoutBraces).toUpper();
  const auto builtX = [&] {
    const QJsonObject entry = engine->lastSpec()["objects"].toArray().at(0).toObject();
    return entry["layout_state"]["placement"].toArray().at(0).toDouble();
  };
  ASSERT_EQ(scene->layoutAssetStates().at(cube).placement.at(0), 2.0);
  // The stand-in pushes every body along x while it steps.
  const auto cubeX = [&] { return scene->engine()->bodyPose(1).position[0]; };
  ASSERT_TRUE(runFramesUntil([&] { return cubeX() > 2.05f; }));
  scene->setPlaying(false);
  QTest::qWait(50);  // the last batch ends
  const float pushed = cubeX();
  EXPECT_NEAR(scene->sceneSnapshot().assetStates.at(cube).placement.at(0), pushed, 1e-5)
      << "a snapshot holds where the engine has the cube now";
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_NEAR(builtX(), pushed, 1e-5)
      << "a kept-state rebuild builds the cube where the physics left it";

  const double before = scene->layoutAssetStates().at(cube).placement.at(0);
  // The edit names the cube alone. Its x is added to the layout last reported by the engine, and
  // the walker's state has to remain in the table.
  scene->stageAddedLayout({{cube, world::SceneFurnitureEdit{1, 0, 0, 0, 1}}});
  EXPECT_TRUE(scene->stagedLayoutState());
  EXPECT_NEAR(scene->layoutAssetStates().at(cube).placement.at(0), before + 1, 1e-5);
  EXPECT_TRUE(scene->layoutAssetStates().count(walker))
      << "staging keeps the states it does not name";
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_NEAR(builtX(), before + 1, 1e-5) << "the staged move is built, not the engine's poses";
  EXPECT_FALSE(scene->stagedLayoutState());
}

// Moves a table by 0.5 m and turns it by 90°, and expects the things on it to turn about the table
// and not about themselves. The table goes from (3, 1) to (3.5, 1). The cube was 1 m beside it in
// x and ends 1 m beside it in y, at (3.5, 2). The walker at (3, 2) was 1 m ahead in y and ends at
// (2.5, 1).
TEST_F(EngineScene, AStationTurnsWhatStandsOnItAboutItsFixtureAndStagesTheEnginesPreview) {
  engine->withEditableLayout();
  loadAndBuild();
  SceneSnapshot snapshot;
  EngineFixture table;
  table.id = QUuid::createUuid();
  table.usd = "/table.usd";
  table.x = 3;
  table.y = 1;
  EngineFixture other = table;
  other.id = QUuid::createUuid();
  other.x = 0;
  snapshot.fixtures = {table, other};
  snapshot.objects = {placed("cube"), placed("ball")};
  snapshot.objects[0].x = 4;  // one metre beside the table, on it
  snapshot.objects[0].y = 1;
  snapshot.objects[0].on = 0;
  snapshot.objects[1].x = 4;  // on the other fixture
  snapshot.objects[1].on = 1;
  snapshot.robots = {sceneRobot("Walker")};
  snapshot.robots[0].pose = std::vector<float>{3, 2};
  snapshot.robots[0].on = 0;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  const QString cube = "object:" + snapshot.objects[0].id.toString(QUuid::WithoutBraces).toUpper();
  const double stagedFrom = scene->layoutAssetStates().at(cube).placement.at(0);

  const size_t builds = engine->callsNamed("load_spec").size();
  // A move of nothing is tried first, as a rebuild for it would interrupt the scene without any
  // effect.
  scene->moveFixtures({table.id}, 0, 0, 0);
  EXPECT_EQ(engine->callsNamed("load_spec").size(), builds) << "no move, no rebuild";

  waitForBuild([&] { scene->moveFixtures({table.id}, 0.5f, 0, 90); });
  EXPECT_NEAR(scene->fixtures()[0].x, 3.5f, 1e-6);
  EXPECT_FLOAT_EQ(scene->fixtures()[0].yaw, 90);
  const EngineObject& turned = scene->engineObjects()[0];
  EXPECT_NEAR(turned.x, 3.5f, 1e-5);
  EXPECT_NEAR(turned.y, 2, 1e-5);
  EXPECT_FLOAT_EQ(turned.yaw, 90);
  EXPECT_EQ(scene->engineObjects()[1].x, 4) << "the other station stays";
  ASSERT_EQ(scene->robots()[0].pose->size(), 2u) << "a two-value pose is moved, not turned";
  EXPECT_NEAR((*scene->robots()[0].pose)[0], 2.5f, 1e-5);
  EXPECT_NEAR((*scene->robots()[0].pose)[1], 1, 1e-5);
  // The engine previewed the cube shifted by its part of the turn: (0.5 - 1, 1).
  const QJsonObject built = engine->lastSpec()["objects"].toArray().at(0).toObject();
  EXPECT_NEAR(built["layout_state"]["placement"].toArray().at(0).toDouble(), stagedFrom - 0.5,
              1e-5);
}

// Shows the two ways in which a restore can fail. A refused build answers later, with the sentence
// of a failed add. A snapshot that cannot be applied answers before restoreSceneSnapshot()
// returns, so the result is read without waiting; a caller has to be ready for its callback in
// both situations.
TEST_F(EngineScene, ARestoreWhoseBuildFailsSaysWhy) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  SceneSnapshot snapshot = scene->sceneSnapshot();
  snapshot.robots.push_back(sceneRobot("Arm"));
  engine->refuse("Arm");
  std::optional<std::optional<QString>> result;
  scene->restoreSceneSnapshot(snapshot, [&](std::optional<QString> failure) { result = failure; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
  EXPECT_EQ(*result, "Couldn't add arm: The robot's joints don't fit.");

  snapshot.wallEdits["wall-1"] = world::SceneWallEdit{};
  result.reset();
  scene->restoreSceneSnapshot(snapshot, [&](std::optional<QString> failure) { result = failure; });
  ASSERT_TRUE(result.has_value()) << "a snapshot that cannot be applied answers at once";
  EXPECT_THAT(result->value_or("").toStdString(), HasSubstr("Couldn’t restore the room layout."));
}

// A new engine starts with its own default gravity, so a custom one has to be sent after each
// adoption, addressed to the new engine's id. With no custom value nothing is sent.
TEST_F(EngineScene, ACustomGravityIsSentToEveryNewEngineAndTheDefaultIsNot) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(engine->commands("set_gravity").empty());

  SceneSnapshot moon;
  moon.robots = scene->robots();
  moon.gravity = std::array<float, 3>{0, 0, -1.62F};
  ASSERT_EQ(scene->applySceneSnapshot(moon), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  EXPECT_FALSE(scene->sceneChanged());
  const auto controls = engine->commands("set_gravity");
  ASSERT_EQ(controls.size(), 1u);
  // The recorded call is the word "control", a space and the JSON text; dropping the first eight
  // characters leaves the JSON.
  const QJsonObject sent =
      QJsonDocument::fromJson(QByteArray::fromStdString(controls[0].substr(8))).object();
  EXPECT_EQ(sent["op"].toString(), "set_gravity");
  EXPECT_EQ(sent["gravity"].toArray(), (QJsonArray{0, 0, -1.62}));
  EXPECT_EQ(sent["engine_id"].toInteger(), scene->engine()->info().engine_id);
}

// Setting gravity before there is an engine is allowed and sends nothing. Sending an engine
// command directly in the same situation is an error, so the quiet behaviour belongs to the
// gravity setter and not to the command path.
TEST_F(EngineScene, GravityWithoutAnEngineIsOnlyLogged) {
  scene->setWorldGravity(std::array<float, 3>{0, 0, -1});
  scene->reapplyWorldGravity();
  EXPECT_TRUE(engine->callsNamed("control").empty());
  EXPECT_THROW(scene->engineControl(QJsonObject{{"op", "set_gravity"}}), RobotError);
}

// ---- the scene model's lists ----

std::vector<world::EngineSpec::Conveyor> storedConveyors(const shell::UserDefaults& defaults) {
  // Reads the belts back from the stored defaults in the form in which the scene saves them, a
  // JSON list of belts; a missing key gives an empty list.
  const QJsonArray list =
      QJsonDocument::fromJson(defaults.value("YarvelConveyors").toByteArray()).array();
  std::vector<world::EngineSpec::Conveyor> out;
  for (const QJsonValue& belt : list)
    out.push_back(world::EngineSpec::Conveyor::fromJson(belt.toObject()));
  return out;
}

// After each change the same list is expected in four places: in the scene, carried for the next
// controller, in the assembly file and in the defaults. The file holds the whole record, so
// objects set later appear in it as well, while the props are stored under their own key by name.
TEST_F(EngineScene, EveryRobotListChangeIsCarriedAndSaved) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_TRUE(RobotScene::carriedRobots());
  EXPECT_EQ(*RobotScene::carriedRobots(), scene->robots());
  const auto saved = SceneAssemblyStore::load(settingsFolder.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->robots, scene->robots());
  EXPECT_EQ(defaults.value("YarvelSceneRobots").toList().size(), 1);

  scene->setEngineObjects({placed("crate")});
  EXPECT_EQ(SceneAssemblyStore::load(settingsFolder.path())->objects, scene->engineObjects());
  scene->setPlaygroundProps({{QUuid::createUuid(), "orange ball"}});
  EXPECT_EQ(defaults.value("YarvelPlaygroundProps").toStringList(), QStringList{"orange ball"});
}

// Arms the pending belt and then adds two crates at once. One belt is made, not two, and the
// arming ends. Copies are counted from 0 and after the change, so with three crates the belt is on
// copy 2. When the last crate is exchanged for a new one, the belt goes from the scene and from
// the stored list.
TEST_F(EngineScene, APendingConveyorAdoptsOnlyTheFirstNewItem) {
  loadAndBuild();
  QStringList toasts;
  QObject::connect(scene.get(), &RobotScene::toastRequested,
                   [&](const QString& text) { toasts.append(text); });
  const EngineObject first = placed("crate");
  scene->setEngineObjects({first});
  scene->setPendingConveyor(true);
  const EngineObject second = placed("crate"), third = placed("crate");
  scene->setEngineObjects({first, second, third});
  EXPECT_FALSE(scene->pendingConveyor());
  ASSERT_EQ(scene->conveyors().size(), 1u);
  EXPECT_EQ(scene->conveyors()[0].objectItemID, "crate");
  EXPECT_EQ(scene->conveyors()[0].objectCopy, 2) << "counts the copies after the change";
  EXPECT_EQ(scene->conveyors()[0].turn_deg, 0.0F);
  EXPECT_EQ(storedConveyors(defaults), scene->conveyors());
  EXPECT_THAT(toasts, ElementsAre("CRATE runs as a conveyor belt · tap it in the Scene list to "
                                  "switch it"));

  // The host replaced by a new copy: its belt goes, and the shorter list is stored.
  scene->setEngineObjects({first, second, placed("crate")});
  EXPECT_TRUE(scene->conveyors().empty());
  EXPECT_TRUE(storedConveyors(defaults).empty());

  // Arms it again and adds a robot, which becomes the next host. Arming once more and offering the
  // same robot makes no second belt for it, but the arming is still used up and will not catch a
  // later item.
  scene->setPendingConveyor(true);
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(scene->conveyors().size(), 1u);
  EXPECT_EQ(scene->conveyors()[0].robotName, "Walker");
  scene->setPendingConveyor(true);
  scene->adoptConveyor("Walker", "Walker", std::nullopt, true);
  EXPECT_FALSE(scene->pendingConveyor()) << "disarmed even when the robot has its belt";
  EXPECT_EQ(scene->conveyors().size(), 1u);
}

// Makes the same kinds of change as the tests above in a workspace scene and expects no trace
// outside it: the carried robots are unchanged, no assembly file exists and the keys are missing.
// The belt itself is made as usual, so it is the saving that is left out and not the change.
TEST_F(EngineScene, AnIsaacLabWorkspaceKeepsNothing) {
  // Settings of their own: the fixture's fresh launch has written its empty scene.
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  RobotScene::Config config;
  config.defaults = &defaults;
  config.supportFolder = folder.path();
  config.engineAccess = [this]() -> std::optional<EngineAccess> {
    return EngineAccess{engine, &thread};
  };
  RobotScene workspace(RobotSetup::engine("Walker"), {}, false, /*isaacLabWorkspace=*/true,
                       RobotScene::StartupPolicy::fresh, config);
  workspace.load();
  const auto carried = RobotScene::carriedRobots();
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = "Isaac";
  workspace.setRobots({robot});
  workspace.setPendingConveyor(true);
  workspace.setEngineObjects({placed("crate")});
  workspace.setPlaygroundProps({{QUuid::createUuid(), "orange ball"}});
  EXPECT_EQ(RobotScene::carriedRobots(), carried);
  EXPECT_EQ(SceneAssemblyStore::load(folder.path()), std::nullopt);
  EXPECT_EQ(workspace.conveyors().size(), 1u);
  for (const char* key : {"YarvelSceneRobots", "YarvelConveyors", "YarvelPlaygroundProps",
                          "YarvelPlaygroundPropCopies"}) {
    EXPECT_FALSE(defaults.value(key).isValid()) << key;
  }
}

// ---- telemetry, contact dots and falls ----

// A contact row: point, normal, force, owner.
std::array<float, 8> contactRow(float x, float force, int owner) {
  // The normal points straight up and the point lies on the floor at y = 0, so tests differ in
  // place, force and owner alone. The owner is a body index, stored as a float like the rest of
  // the row.
  return {x, 0, 0, 0, 0, 1, force, static_cast<float>(owner)};
}

// Reads telemetry at three moments: from a new world before any batch, after batches with three
// contact rows, and with a count beyond the table. Rows with a negative force are left out but a
// force of 0 is a valid contact, so three rows give two contacts while the raw count stays 3. A
// reported 1000 is cut to 256, the size of the table.
TEST_F(EngineScene, EachBatchLeavesTheEngineTelemetryInTheFrame) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(scene->telemetryFrame().contacts.empty()) << "no batch yet";
  ASSERT_EQ(scene->telemetryFrame().summary.size(), 1u) << "read from the new world at once";
  EXPECT_FLOAT_EQ(scene->telemetryFrame().summary[0].values[3], 0.4f);
  // The negative force marks a row the engine left unused.
  engine->setContacts({contactRow(0.1f, 30, 0), contactRow(0.2f, -1, 0), contactRow(0.3f, 0, 0)});
  runFrames(10);
  const TelemetryFrame& frame = scene->telemetryFrame();
  EXPECT_GT(frame.t, 0);
  EXPECT_EQ(frame.contactCount, 3);
  ASSERT_EQ(frame.contacts.size(), 2u);
  EXPECT_FLOAT_EQ(frame.contacts[0].position[0], 0.1f);
  EXPECT_FLOAT_EQ(frame.contacts[1].force, 0);
  ASSERT_EQ(frame.summary.size(), 1u);
  EXPECT_EQ(frame.summary[0].values.size(), 16u);
  EXPECT_FLOAT_EQ(frame.summary[0].values[3], 0.4f);
  EXPECT_EQ(frame.jointTorque, std::vector<float>(6, 0.5f));
  ASSERT_EQ(frame.jointQ.size(), 7u);
  EXPECT_GT(frame.jointQ[0], 0) << "the live coordinates, copied";

  // A count past the table's capacity reads as the capacity.
  engine->setContacts({}, 1000);
  runFrames(5);
  EXPECT_EQ(scene->telemetryFrame().contactCount, 256);
}

QList<QByteArray> lines(const QString& path) {
  // Splits the file at line ends. A file that ends with a line end gives one empty element at the
  // back, which the run log test counts on.
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll().split('\n');
}

// Records a robot until it is removed and checks the finished file. Without a robot, no log
// starts. After the removal it takes further frames until the log notices that its robot is gone
// and closes.
TEST_F(EngineScene, ARunLogWritesTheSelectedRobotUntilItLeavesTheScene) {
  config.runsFolder = settingsFolder.filePath("runs");
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  scene->startRunLog();
  EXPECT_FALSE(scene->runLogging()) << "no robot to log";
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->startRunLog();
  ASSERT_TRUE(scene->property("runLogging").toBool());
  EXPECT_EQ(scene->runLog()->coords(), 7);
  EXPECT_EQ(scene->runLog()->dofs(), 6);
  ASSERT_TRUE(runFramesUntil([&] { return scene->runLog()->rows() >= 2; }));
  const int64_t rows = scene->runLog()->rows();

  waitForBuild([&] { scene->removeItems({scene->robots()[0].id}, {}, {}, {}, {}, true); });
  ASSERT_TRUE(runFramesUntil([&] { return !scene->runLogging(); }));
  ASSERT_TRUE(scene->runLogFinished());
  EXPECT_EQ(QFileInfo(*scene->runLogFinished()).path(), settingsFolder.filePath("runs"));
  const QList<QByteArray> written = lines(*scene->runLogFinished());
  // With `rows` data lines, the header and the empty piece after the last line end make rows + 2.
  // The columns follow from the robot: seven coordinates from column 20 to 26, six torques from 27
  // to 32, and the contact count last, in column 33.
  ASSERT_EQ(written.size(), rows + 2) << "the header, the rows and the last line end";
  const QList<QByteArray> header = written[0].split(',');
  EXPECT_EQ(header.mid(0, 4), (QList<QByteArray>{"t", "robot_id", "robot_name", "robot_model"}));
  EXPECT_EQ(header[20], "q0");
  EXPECT_EQ(header.mid(27),
            (QList<QByteArray>{"tau0", "tau1", "tau2", "tau3", "tau4", "tau5", "contact_count"}));
  const QList<QByteArray> row = written[1].split(',');
  ASSERT_EQ(row.size(), header.size());
  EXPECT_EQ(row[2], "Walker");
  EXPECT_EQ(row[27], "0.5") << "the robot's joint torque";
  EXPECT_TRUE(written.back().isEmpty());
}

// Gives the robot a gripper and no policy on the device; the readout then chooses the manipulation
// preset by itself once telemetry has arrived.
TEST_F(EngineScene, TheReadoutShowsTheSelectedRobotsPresetAndTheEnginesTelemetry) {
  using Preset = play::ReadoutModel::Preset;
  engine->setLimbs(/*grips=*/true, /*onDevice=*/false);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("arm"); });
  ASSERT_TRUE(runFramesUntil([&] { return scene->readout()->available(); }));
  EXPECT_EQ(scene->readout()->preset(), Preset::manipulation) << "a robot with a gripper";
  EXPECT_FALSE(scene->readout()->remoteShown());
}

// Four contacts are set: two on robot 0, one on robot 1 and one on the object. With robot 0
// selected the contact lens shows 2, and 3 once the object is grasped. With robot 1 selected it
// shows its own contact and the object's, so 2 again. Leaving the lens hides the dots at once.
TEST_F(EngineScene, ContactDotsShowTheSelectedRobotAndWhatItGrasps) {
  engine->withObject();
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  // Bodies 0 and 1 are the robots, body 2 the object.
  engine->setContacts({contactRow(0.1f, 12.5f * 9.81f, 0), contactRow(0.2f, 5, 1),
                       contactRow(0.3f, 5, 2), contactRow(0.4f, 5, 0)});
  scene->selectRobot(0);
  runFrames(10);
  const ContactDotPool* dots = scene->contactDots();
  ASSERT_NE(dots, nullptr);
  EXPECT_EQ(dots->shown(), 0) << "the follow lens shows no dots";

  scene->setLens(LensMode::contact);
  // No frame is run between choosing the lens and counting, so the change of lens has to bring the
  // dots up to date itself.
  EXPECT_EQ(dots->shown(), 2) << "the lens command syncs the frame at once";
  EXPECT_TRUE(dots->bars()[0]->enabled());
  // The first contact carries 12.5 × 9.81 N, the weight of the whole robot, and gets the bar
  // length of 0.15; bars are scaled by weight, not by a fixed force.
  EXPECT_FLOAT_EQ(dots->bars()[0]->meshScale().y(), 0.15f) << "the robot's whole weight";

  engine->setGrasped(true);
  runFrames(3);
  EXPECT_EQ(dots->shown(), 3) << "the grasped object's contact joins the robot's";

  scene->selectRobot(1);
  runFrames(3);
  EXPECT_EQ(dots->shown(), 2);

  scene->setLens(LensMode::orbit);
  EXPECT_EQ(dots->shown(), 0);
  EXPECT_FALSE(dots->dots()[0]->enabled());
}

// Visits the lenses in an order that returns to orbit in between, so each change from following to
// not following and back is seen and not just the state after the first call.
TEST_F(EngineScene, TheLensCommandFollowsInEveryModeButOrbit) {
  for (const auto& [lens, follows] :
       {std::pair{LensMode::orbit, false}, std::pair{LensMode::contact, true},
        std::pair{LensMode::orbit, false}, std::pair{LensMode::top, true},
        std::pair{LensMode::follow, true}}) {
    scene->setLens(lens);
    EXPECT_EQ(scene->camera().lens, lens);
    EXPECT_EQ(scene->camera().follow(), follows);
  }
}

// A lock names one body and is accepted only if the selected robot owns it in the running world. A
// refused lock leaves the lens as it was; an accepted one switches to the contact lens and starts
// following. Releasing the lock keeps that lens, and a new world drops the target, because body
// numbers mean something else there.
TEST_F(EngineScene, TheLensLocksOnlyOntoABodyOfTheSelectedRobot) {
  scene->lockLens(0);
  EXPECT_EQ(scene->lensTarget(), std::nullopt) << "no engine world, no lock";
  EXPECT_EQ(scene->effectiveLensTarget(), std::nullopt);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->selectRobot(0);
  scene->setLens(LensMode::orbit);
  EXPECT_EQ(scene->effectiveLensTarget(), LensTarget{LensTarget::Kind::head})
      << "a robot without hands or feet";

  scene->lockLens(1);
  EXPECT_EQ(scene->lensTarget(), std::nullopt) << "body 1 is the other robot's";
  EXPECT_EQ(scene->camera().lens, LensMode::orbit);

  scene->lockLens(0);
  EXPECT_EQ(scene->lensTarget(), LensTarget::link(0));
  EXPECT_EQ(scene->effectiveLensTarget(), LensTarget::link(0));
  EXPECT_EQ(scene->camera().lens, LensMode::contact);
  EXPECT_TRUE(scene->camera().follow());

  scene->lockLens(std::nullopt);
  EXPECT_EQ(scene->lensTarget(), std::nullopt);
  EXPECT_EQ(scene->camera().lens, LensMode::contact) << "releasing keeps the lens";

  scene->setLensTarget(LensTarget{LensTarget::Kind::feet});
  scene->selectRobot(1);
  EXPECT_EQ(scene->effectiveLensTarget(), LensTarget{LensTarget::Kind::feet});
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_EQ(scene->lensTarget(), std::nullopt) << "a new engine world starts unlocked";
}

// Replaces the screen-to-ray step with a fixed ray, so the tap position does not matter and the
// test needs no view. The same tap does nothing in the follow lens and locks in the contact lens.
// A tap on the floor keeps the earlier lock instead of releasing it.
TEST_F(EngineScene, ATapInTheContactLensLocksItOnTheTappedBody) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->selectRobot(1);
  // Every tap looks straight down onto the second robot's box (body 1).
  view::CameraGestures gestures(*scene, [](QPointF) -> std::optional<Ray> {
    return Ray{{0, 5, -0.6f}, {0, -1, 0}};
  });
  scene->setLens(LensMode::follow);
  gestures.tap({10, 10});
  EXPECT_EQ(scene->lensTarget(), std::nullopt) << "only the contact lens locks";
  scene->setLens(LensMode::contact);
  gestures.tap({10, 10});
  EXPECT_EQ(scene->lensTarget(), LensTarget::link(1));
  // The lens frames the locked body up close; the view shows world (x, y, z) at (x, z, −y).
  runFrames(2);
  const world::Pose drawn = scene->engine()->renderBodyPose(1);
  EXPECT_NEAR(drawn.position[1], 0.6f, 0.05f);
  // Converts the drawn body into the view's axes: world y = 0.6 becomes z = -0.6. The camera has
  // to aim at that point from 0.35 m away, with the wide 75° field of view.
  const QVector3D seen(drawn.position[0], drawn.position[2], -drawn.position[1]);
  EXPECT_NEAR((scene->camera().camTarget - seen).length(), 0, 1e-4);
  EXPECT_FLOAT_EQ(scene->cameraFieldOfView(), 75);
  EXPECT_NEAR((scene->cameraPosition() - scene->camera().camTarget).length(), 0.35f, 1e-4);

  view::CameraGestures missing(*scene, [](QPointF) -> std::optional<Ray> {
    return Ray{{4, 5, 4}, {0, -1, 0}};
  });
  missing.tap({10, 10});
  EXPECT_EQ(scene->lensTarget(), LensTarget::link(1)) << "the floor carries no body";
}

// Tries the four combinations of gripper and policy. A gripper decides first, so a robot that has
// both shows its hands; a policy alone means feet, and neither means the head. Robot 0 is selected
// again after each build.
TEST_F(EngineScene, TheChosenLensTargetIsTheHandsOfAGripperTheFeetOfAPolicyElseTheHead) {
  struct Case {
    bool grips;
    bool onDevice;
    LensTarget::Kind chosen;
  };
  loadAndBuild();
  for (const Case& c : std::vector<Case>{{true, false, LensTarget::Kind::hands},
                                         {true, true, LensTarget::Kind::hands},
                                         {false, true, LensTarget::Kind::feet},
                                         {false, false, LensTarget::Kind::head}}) {
    engine->setLimbs(c.grips, c.onDevice);
    waitForBuild([&] { scene->addRobot("walker"); });
    scene->selectRobot(0);
    EXPECT_EQ(scene->effectiveLensTarget(), LensTarget{c.chosen})
        << "grips " << c.grips << ", on-device policy " << c.onDevice;
  }
}

// The twelve joint targets of robot `robot` of a walking stand-in build.
std::vector<float> walkerTargets(test::StandInEngine& engine, int robot) {
  // Each robot has a base of 7 coordinates followed by 12 joints, so 19 values. Robot 0's joints
  // begin at 7 and robot 1's at 26; the base values in front are skipped because no target is set
  // for them.
  const std::vector<float> all = engine.jointTargets();
  const int first = robot * (7 + test::StandInEngine::kWalkingJoints) + 7;
  return {all.begin() + first, all.begin() + first + test::StandInEngine::kWalkingJoints};
}

// Builds three robots with different policy choices and looks at what is sent. Without a choice
// the model's active checkpoint is used, with paths inside the library folder; "none" sends no
// policy, and the arm has none to send. Only the robot that was sent one gets a controller.
TEST_F(EngineScene, ACatalogueRobotRunsItsCheckpointAndOneWithoutAPolicyRunsNone) {
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("arm"); });
  std::vector<SceneRobot> robots = scene->robots();
  ASSERT_EQ(robots.size(), 3u);
  robots[1].policyID = QStringLiteral("none");
  waitForBuild([&] {
    scene->setRobots(robots);
    scene->rebuildEngine(true);
  });
  const QJsonArray entries = engine->lastSpec()["robots"].toArray();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0]["robot"]["policy"].toObject(),
            (QJsonObject{{"onnx", QDir(robotLibrary.path()).filePath("walk.onnx")},
                         {"config", QDir(robotLibrary.path()).filePath("walk.yaml")},
                         {"convention", "isaaclab"}}))
      << "no choice: the model's active checkpoint";
  EXPECT_FALSE(entries[1]["robot"].toObject().contains("policy")) << "\"none\" runs nothing";
  EXPECT_FALSE(entries[2]["robot"].toObject().contains("policy")) << "the arm has no checkpoint";
  ASSERT_EQ(scene->enginePolicies().size(), 1u);
  EXPECT_TRUE(scene->enginePolicies().count(0)) << "only the walker with a checkpoint is walked";
}

// Watches a policy act through the joint targets it writes. The targets stay zero before the first
// step; afterwards each joint's target is 0.1 + 0.25 × the last action, so an action of 0 gives
// 0.1 and not 0. The later parts follow that last action through a rebuild, which keeps it, a
// reset, which clears it, and a mount, which ends the controller.
TEST_F(EngineScene, ARobotWithAPolicyModelIsWalkedByItsControllerEveryPeriod) {
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(scene->enginePolicies().size(), 2u);
  EXPECT_TRUE(scene->policyBackend());
  EXPECT_EQ(scene->effectiveLensTarget(), LensTarget{LensTarget::Kind::feet});
  const std::vector<float> still(12, 0.0f);
  EXPECT_EQ(walkerTargets(*engine, 0), still) << "nothing stepped yet";
  // Reads the engine's arrays once the batch in flight has come back.
  const auto settle = [&] {
    // Pauses and waits, so that no batch is writing the arrays while the test reads them from this
    // thread.
    scene->setPlaying(false);
    QTest::qWait(100);
  };

  scene->setDrivingCommand({1, 0, 0});
  const auto& walker = *scene->enginePolicies().at(0);
  const auto& other = *scene->enginePolicies().at(1);
  ASSERT_TRUE(runFramesUntil([&] { return walker.command[0] == 1; }))
      << "the command reaches the policy once the scene has settled for a second";
  EXPECT_TRUE(scene->hasPolicy());
  const QString commandLine =
      QStringLiteral("\ncommand (1.0, 0.0, 0.0) · policy 50 Hz · ") + *scene->policyBackend();
  EXPECT_TRUE(runFramesUntil([&] { return scene->live()->statusText().endsWith(commandLine); }))
      << scene->live()->statusText().toStdString();
  settle();
  const std::vector<float> first = walkerTargets(*engine, 0);
  EXPECT_NE(first, still);
  EXPECT_NE(walkerTargets(*engine, 1), still) << "every walking robot is stepped";
  EXPECT_FLOAT_EQ(walker.obs()[9], 1) << "the selected robot's command is observed";
  EXPECT_EQ(other.command, (std::array<float, 3>{0, 0, 0})) << "a robot given no command stands";
  const std::vector<float> targets = engine->jointTargets();
  EXPECT_EQ(std::vector<float>(targets.begin(), targets.begin() + 7), std::vector<float>(7, 0.0f))
      << "the free base has no target";
  for (int i = 0; i < 12; ++i) {
    EXPECT_FLOAT_EQ(first[i], 0.1f + 0.25f * walker.prev()[i]) << i;
  }
  scene->setPlaying(true);
  runFrames(3);
  settle();
  EXPECT_NE(walkerTargets(*engine, 0), first) << "the targets follow the policy period by period";

  // A rebuild that keeps state hands the last action to the new controller.
  const std::vector<float> acted = walker.prev();
  waitForBuild([&] { scene->rebuildEngine(true); });
  ASSERT_EQ(scene->enginePolicies().count(0), 1u);
  // The last action is part of the policy's input, so a controller that began with zeros would see
  // a jump. It travels in the specification with twelve values, one per joint, and the new
  // controller starts from it.
  EXPECT_EQ(engine->lastSpec()["robots"][0]["state"]["prev_action"].toArray().size(), 12);
  EXPECT_EQ(scene->enginePolicies().at(0)->prev(), acted);

  scene->reset();
  EXPECT_EQ(scene->enginePolicies().at(0)->prev(), still) << "the reset forgets the last action";

  // A robot mounted on another is carried, not walked.
  std::vector<SceneRobot> mounted = scene->robots();
  mounted[1].attach = world::EngineSpec::Attach{0, "hand"};
  scene->setRobots(mounted);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(scene->enginePolicies().size(), 1u);
  EXPECT_EQ(scene->enginePolicies().count(0), 1u);
}

// Gives two robots different commands by changing the selection in between. The driving command is
// the selected robot's entry, so going back to robot 0 shows 1 again, and both policies run with
// their own values at the same time. After an insert at the front the commands are found one index
// higher.
TEST_F(EngineScene, EachWalkingRobotFollowsItsOwnCommandWhileAnotherIsSelected) {
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->selectRobot(0);
  scene->setDrivingCommand({1, 0, 0});
  scene->selectRobot(1);
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{0, 0, 0}));
  scene->setDrivingCommand({0, 0, 0.5f});
  scene->selectRobot(0);
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{1, 0, 0})) << "its own command again";
  const auto& first = *scene->enginePolicies().at(0);
  const auto& second = *scene->enginePolicies().at(1);
  ASSERT_TRUE(runFramesUntil([&] { return first.command[0] == 1; }));
  EXPECT_EQ(second.command, (std::array<float, 3>{0, 0, 0.5f}));

  // A robot inserted before them moves their commands with them.
  SceneRobot arm;
  arm.id = QUuid::createUuid();
  arm.name = "Arm";
  arm.robot = "Arm";
  scene->insertRobot(arm, 0);
  EXPECT_EQ(scene->robotCommands().count(0), 0u);
  EXPECT_EQ(scene->robotCommands().at(1), (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(scene->robotCommands().at(2), (std::array<float, 3>{0, 0, 0.5f}));
}

// Holds one joint of robot 0 by hand. Its policy stops for as long as anything is held, because
// both would write the same targets, while robot 1 walks on. The two bad indices, -1 and 38, the
// number of coordinates, must be ignored; the element at 38 exists in the array and is checked to
// be still 0.
TEST_F(EngineScene, HeldJointsReachEveryPeriodAndPauseOnlyTheirRobotsPolicy) {
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(scene->enginePolicies().size(), 2u);
  const std::vector<float> still(12, 0.0f);
  const int coords = 2 * (7 + test::StandInEngine::kWalkingJoints);
  // Robot 0's first joint is held; -1 and the coordinate count index no joint.
  scene->setManualTargets({{0, {{7, 0.5f}, {-1, 9.0f}, {coords, 9.0f}}}});
  EXPECT_FALSE(scene->isMobile(0)) << "a held robot is not walked";
  EXPECT_TRUE(scene->isMobile(1));
  scene->selectRobot(1);
  EXPECT_TRUE(scene->hasPolicy()) << "the selection brings the selected robot's policy";
  scene->selectRobot(0);
  EXPECT_FALSE(scene->hasPolicy());
  const auto& held = *scene->enginePolicies().at(0);
  const auto& walking = *scene->enginePolicies().at(1);
  ASSERT_TRUE(runFramesUntil([&] { return walking.prev() != still; }));
  scene->setPlaying(false);
  QTest::qWait(100);
  const std::vector<float> targets = engine->jointTargets();
  EXPECT_FLOAT_EQ(targets[7], 0.5f);
  // Elements 8 to 18 are the other eleven joints of robot 0. They stay at 0, since a policy that
  // still ran would have written at least its offset of 0.1.
  EXPECT_EQ(std::vector<float>(targets.begin() + 8, targets.begin() + 19),
            std::vector<float>(11, 0.0f))
      << "the held robot's policy wrote nothing";
  EXPECT_EQ(held.prev(), still);
  EXPECT_FLOAT_EQ(targets[static_cast<size_t>(coords)], 0.0f) << "nothing past the coordinates";
  EXPECT_NE(walkerTargets(*engine, 1), still);

  // Let go, the policy takes the robot back in the next batch.
  scene->setManualTargets({});
  scene->setPlaying(true);
  EXPECT_TRUE(runFramesUntil([&] { return held.prev() != still; }));

  // The same robots keep what is held and their goals; another robot list drops both, also
  // for the engine thread.
  scene->setManualTargets({{1, {{26, 0.2f}}}});
  scene->setGoal(1, SceneGoal{});
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(scene->manualTargets().size(), 1u);
  EXPECT_EQ(scene->goals().size(), 1u);
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(scene->manualTargets().empty());
  EXPECT_TRUE(scene->goals().empty());
  // Held, robot 1's last joint would keep the new build's zero target.
  EXPECT_TRUE(runFramesUntil([&] { return walkerTargets(*engine, 1).back() != 0; }))
      << "the engine thread holds the joints no longer";
}

// Runs one batch directly, without the scene's frame loop, so the time is exact. A remote client
// plays rows at 50 per second and takes the place of the policy for its robot. The controller is
// still in the batch, and its last action staying at zero shows that it was skipped.
TEST_F(EngineScene, ARemoteDriveSetsItsJointsAtTheEndOfEachPeriodInsteadOfThePolicy) {
  engine->setLimbs(false, true);
  scene->setRobots({sceneRobot("Walker")});
  auto built =
      std::make_shared<world::RiruraEngineWorld>(engine, scene->rebuildSpec(scene->robots()).spec);
  auto runner = std::make_shared<policy::OnnxPolicyRunner>(
      YARVEL_TESTDATA_DIR "/onnx/go1_policy.onnx", policy::OnnxPolicyRunner::ExecutionProvider::cpu,
      std::nullopt, std::nullopt);
  auto controller = std::make_shared<world::RiruraPolicyController>(runner, *built, 0);
  // Two joints on the robot's first coordinates and one past the model's (its spare element).
  const int coords = 7 + test::StandInEngine::kWalkingJoints;
  remote_policy::RemotePolicyHooks hooks;
  hooks.jointNames = [] { return std::vector<std::string>{"a", "b", "c"}; };
  hooks.qIndex = [&] { return std::vector<int>{7, 8, coords}; };
  auto drive = std::make_shared<remote_policy::RemoteDrive>();
  drive->configure({}, "joint_targets", hooks);
  // At 50 Hz from time 0 the rows give (50 t, -50 t, 9).
  drive->player().play({{0, 0, 9}, {1, -1, 9}, {2, -2, 9}, {3, -3, 9}, {4, -4, 9}}, 50, 0);
  EngineBatch batch;
  batch.engine = built;
  batch.periods = 2;
  batch.period = 0.02;
  batch.simTime = 0.02;
  batch.policies = {{0, controller}};
  batch.jointDrives = {{0, drive}};
  const EngineBatch::Result result = batch.run();
  EXPECT_EQ(result.periods, 2);
  EXPECT_FALSE(result.failure);
  const std::vector<float> targets = engine->jointTargets();
  // The second period is driven by the row of its end, 0.02 + 2 × 0.02 s.
  EXPECT_NEAR(targets[7], 3, 1e-4);
  EXPECT_NEAR(targets[8], -3, 1e-4);
  EXPECT_EQ(targets[static_cast<size_t>(coords)], 0) << "nothing past the coordinates";
  EXPECT_EQ(controller->prev(), std::vector<float>(12, 0.0f)) << "the policy did not act";
  EXPECT_EQ(targets[9], 0);
}

// Follows a wheel from rest to its command. During the first simulated second it stays at 0; 30
// frames are half of that. Then it gains 0.5 per second, so a batch of four periods, 0.08 s, adds
// at most 0.04, and reaching 1 takes two seconds of simulation.
TEST_F(EngineScene, WheelCommandsSlewTowardsTheCommandOnceTheSceneHasSettled) {
  engine->withWheels();
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(scene->isMobile(0)) << "a wheeled robot drives";
  scene->setDrivingCommand({1, 0, 0});
  const auto wheel = [&] {
    const auto found = scene->wheelCommand().find(0);
    return found == scene->wheelCommand().end() ? 0.0f : found->second[0];
  };
  runFrames(30);
  EXPECT_EQ(wheel(), 0.0f) << "the wheels stand during the first simulated second";
  ASSERT_TRUE(runFramesUntil([&] { return wheel() > 0; }));
  // A batch of at most four 20 ms periods moves the command by 0.5 per second.
  EXPECT_LE(wheel(), 0.04f + 1e-6f);
  scene->setPlaying(false);
  QTest::qWait(100);
  // The wheel 0.2 m to the left of the root, radius 0.1 m, on the robot's last velocity.
  EXPECT_FLOAT_EQ(engine->jointVelocityTargets()[5], wheel() / 0.1f);

  scene->setPlaying(true);
  ASSERT_TRUE(runFramesUntil([&] { return wheel() > 0.999f; }));
  runFrames(10);
  EXPECT_NEAR(wheel(), 1.0f, 1e-6f) << "it stops at the command";

  scene->setPlaying(false);
  QTest::qWait(100);
  // Inserting a robot in front moves the slewed value from index 0 to 1; had it stayed at 0, the
  // new robot would inherit a running wheel. The failure afterwards clears the table, so the
  // wheels do not start at full speed when the scene is resumed.
  scene->insertRobot(sceneRobot("Arm"), 0);
  EXPECT_EQ(scene->wheelCommand().count(0), 0u);
  EXPECT_NEAR(scene->wheelCommand().at(1)[0], 1.0f, 1e-6f) << "it follows its robot's index";
  engine->failSteps();
  scene->setPlaying(true);
  runFrames(5);
  EXPECT_TRUE(scene->wheelCommand().empty()) << "a failed batch stops the wheels";
}

TEST_F(EngineScene, AWheelOutsideTheModelsArraysIsNotDriven) {
  engine->withWheels(true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->setDrivingCommand({1, 1, 0});
  ASSERT_TRUE(runFramesUntil(
      [&] { return scene->wheelCommand().count(0) > 0 && scene->wheelCommand().at(0)[0] > 0; }));
  scene->setPlaying(false);
  QTest::qWait(100);
  EXPECT_EQ(engine->jointVelocityTargets().back(), 0.0f);
  EXPECT_EQ(engine->jointTargets().back(), 0.0f);
}

// The setting is read when the first robot arrives. With a policy the robot is mobile and starts
// with a forward command of 1; without one it is given none, since a command would have nothing to
// carry it out.
TEST_F(EngineScene, AutoWalkSetsOffOnlyARobotItsPolicyWalks) {
  defaults.setValue("YarvelAutoWalk", true);
  for (const bool walks : {false, true}) {
    engine = std::make_shared<test::StandInEngine>();
    if (walks) engine->setLimbs(false, true);
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    EXPECT_FALSE(scene->isMobile(0)) << "no robot yet";
    waitForBuild([&] { scene->addRobot("walker"); });
    EXPECT_EQ(scene->isMobile(0), walks);
    EXPECT_EQ(scene->drivingCommand(),
              walks ? (std::array<float, 3>{1, 0, 0}) : (std::array<float, 3>{0, 0, 0}));
  }
}

// Walkers whose joints "j0" … are named: j0 within ±1.52 rad, j1 unlimited, j2 a slide of
// 0 … 0.2 m, j3 within -0.52 … 0.5 rad. Joint jN of robot 0 is coordinate 7 + N.
class JointJogging : public EngineScene {
 protected:
  // Runs the base fixture's set-up first and changes the engine before the first build, because
  // joint names and limits are read from the world when it is built. Two walkers are added so that
  // the selected robot and another one can be told apart.
  void SetUp() override {
    EngineScene::SetUp();
    engine->setLimbs(false, true);
    engine->nameJoints({{-1.52f, 1.52f}, {}, {0, 0.2f}, {-0.52f, 0.5f}}, {"j2"});
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    waitForBuild([&] { scene->addRobot("walker"); });
    scene->selectRobot(0);
  }
  QUuid robot(int index) { return scene->robots().at(static_cast<size_t>(index)).id; }
  // The jog's error, none when it jogged.
  std::optional<std::string> refusal(const QUuid& id, const QString& joint, float direction) {
    // Turns the thrown error into its text, which keeps a table of cases readable; a jog that goes
    // through has already changed the held targets when this returns.
    try {
      scene->jogJoint(id, joint, direction);
    } catch (const RobotError& error) {
      return error.what();
    }
    return std::nullopt;
  }
};

// A turning joint moves by 5°, 0.0873 rad, and a slide by 5 mm, from where the joint is. The
// target is cut at the limit: from 1.50 a step would reach 1.587 and ends at 1.52. A joint already
// at its limit is refused in that direction but may go back, and one without limits just moves on.
TEST_F(JointJogging, AJogStepsTheJointFiveDegreesOrFiveMillimetresWithinItsLimits) {
  struct Case {
    const char* joint;
    float current;
    float direction;
    std::optional<float> target;  // none: the limit refusal
  };
  const float step = 0.08726645f;
  for (const Case& c : {
           Case{"j0", 1.50f, 1, 1.52f},
           Case{"j0", 1.52f, 1, std::nullopt},
           Case{"j0", 1.52f, -1, 1.52f - step},
           Case{"j1", 5.0f, 1, 5.0f + step},
           Case{"j2", 0.1f, 1, 0.105f},
           Case{"j2", 0.2f, 1, std::nullopt},
           Case{"j3", -0.5f, -1, -0.52f},
       }) {
    const QString joint = QString::fromLatin1(c.joint);
    // The digit in the name gives the coordinate: "j2" is 7 + 2 = 9, the seven in front being the
    // base.
    const int coordinate = 7 + joint.mid(1).toInt();
    SCOPED_TRACE(std::string(c.joint) + " at " + std::to_string(c.current));
    scene->setManualTargets({});
    // Pausing before each case lets playing() show whether the jog resumed the scene, and keeps
    // the coordinate from moving between the moment it is set and the moment it is read.
    scene->setPlaying(false);
    engine->setJointCoordinate(static_cast<size_t>(coordinate), c.current);
    if (!c.target) {
      EXPECT_EQ(refusal(robot(0), joint, c.direction),
                c.joint + std::string(" is at its limit. Try the other direction."));
      EXPECT_TRUE(scene->manualTargets().empty());
      EXPECT_FALSE(scene->playing());
      continue;
    }
    const JointJog jog = scene->jogJoint(robot(0), joint, c.direction);
    EXPECT_NEAR(jog.target, *c.target, 1e-6f);
    EXPECT_EQ(jog.start, c.current);
    EXPECT_EQ(jog.coordinate, coordinate);
    EXPECT_EQ(jog.linear, joint == "j2");
    EXPECT_EQ(jog.robotID, robot(0));
    EXPECT_EQ(jog.engineID, scene->engine()->engineID());
    EXPECT_EQ(scene->manualTargets(), (ManualTargets{{0, {{coordinate, jog.target}}}}));
    EXPECT_TRUE(scene->playing());
    EXPECT_EQ(scene->jogPosition(jog), c.current) << "the joint has not moved yet";
  }
}

// Goes through the conditions for a jog: the robot must exist, be selected, have the joint, and
// the joint must have a readable value; a rebuild must not be under way. They share one sentence,
// while a step that is not finite has its own. A refused jog holds nothing and leaves the scene
// paused.
TEST_F(JointJogging, OnlyAReadableJointOfTheSelectedEngineRobotIsJogged) {
  const std::string unselected = "Select the robot in the main simulation to move its joints.";
  scene->setPlaying(false);
  EXPECT_EQ(refusal(QUuid::createUuid(), "j0", 1), unselected) << "no such robot";
  EXPECT_EQ(refusal(robot(1), "j0", 1), unselected) << "not the selected robot";
  EXPECT_EQ(refusal(robot(0), "elbow", 1), unselected) << "no such joint";
  engine->setJointCoordinate(7, std::nanf(""));
  EXPECT_EQ(refusal(robot(0), "j0", 1), unselected) << "a joint that cannot be read";
  engine->setJointCoordinate(7, 0);
  EXPECT_EQ(refusal(robot(0), "j0", std::numeric_limits<float>::infinity()),
            "The joint step must be a finite number.");
  engine->holdBuilds(true);
  scene->rebuildEngine(true);
  EXPECT_EQ(refusal(robot(0), "j0", 1), unselected) << "while a rebuild runs";
  waitForBuild([&] { engine->holdBuilds(false); });
  EXPECT_TRUE(scene->manualTargets().empty());
  EXPECT_FALSE(scene->playing()) << "nothing changed";

  // A jog is watched while its robot stays selected in the engine it was made in.
  const JointJog jog = scene->jogJoint(robot(0), "j0", 1);
  engine->setJointCoordinate(7, 0.05f);
  EXPECT_EQ(scene->jogPosition(jog), 0.05f);
  scene->selectRobot(1);
  EXPECT_EQ(scene->jogPosition(jog), std::nullopt);
  scene->selectRobot(0);
  EXPECT_EQ(scene->jogPosition(jog), 0.05f);
  scene->setPlaying(false);
  QTest::qWait(100);
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_EQ(scene->jogPosition(jog), std::nullopt) << "another engine";
}

// Sets three joints at once for robot 1; the unknown name and the value that is not a number are
// returned and the good one is still held. Its coordinate is 19 for robot 0, 7 for the base and 1
// for "j1", so 27. Releasing clears the hold and the policy's last action, which no longer
// describes what the joints did.
TEST_F(JointJogging, JointTargetsHoldNamedJointsUntilReleasedToTheResetPolicy) {
  EXPECT_EQ(scene->setJointTargets(1, {{"j1", 0.3f}, {"elbow", 1}, {"j2", std::nanf("")}}),
            (QStringList{"elbow", "j2"}));
  EXPECT_EQ(scene->manualTargets(), (ManualTargets{{1, {{7 + 19 + 1, 0.3f}}}}));
  EXPECT_FALSE(scene->isMobile(1));
  try {
    scene->setJointTargets(2, {{"j1", 0.3f}});
    ADD_FAILURE() << "robot 2 is not in the engine";
  } catch (const RobotError& error) {
    EXPECT_STREQ(error.what(), "no such robot");
  }
  scene->setPlaying(false);
  QTest::qWait(100);
  world::RiruraPolicyController& policy = *scene->enginePolicies().at(1);
  policy.setPrev(std::vector<float>(12, 0.5f));
  scene->releaseJoints(1);
  EXPECT_TRUE(scene->manualTargets().empty());
  EXPECT_TRUE(scene->isMobile(1));
  EXPECT_EQ(policy.prev(), std::vector<float>(12, 0.0f)) << "the policy starts afresh";
}

// A push adds a velocity to a robot's base. Three bad requests are refused with their own reasons,
// and each time the velocities and the paused state are compared to show that nothing happened. A
// good push resumes the scene.
TEST_F(EngineScene, APushShovesAFreeBaseOfTheEngineAndRefusesARobotItDoesNotHave) {
  const auto refusal =
      [&](int robot, std::array<float, 3> velocity = {1, 0, 0}) -> std::optional<std::string> {
    try {
      scene->push(robot, velocity);
    } catch (const RobotError& error) {
      return error.what();
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusal(0), "Rirura isn't running a scene yet");
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->setPlaying(false);
  QTest::qWait(100);
  // Reads the velocities on the engine thread, where they are written, and returns a copy. A
  // paused scene runs no periods, so two readings differ only by what the push wrote.
  const auto velocities = [&] { return thread.sync([&] { return scene->engine()->jointQd(); }); };
  const std::vector<float> still = velocities();

  struct Case {
    int robot;
    std::array<float, 3> velocity;
    std::optional<std::string> refusal;
  };
  const float nan = std::nanf("");
  for (const Case& c : {Case{2, {1, 0, 0}, "no robot 2 in the scene"},
                        Case{-1, {1, 0, 0}, "no robot -1 in the scene"},
                        Case{0, {1, nan, 0}, "A push needs a finite velocity."}}) {
    EXPECT_EQ(refusal(c.robot, c.velocity), c.refusal);
    EXPECT_EQ(velocities(), still) << "nothing written";
    EXPECT_FALSE(scene->playing());
  }

  scene->selectRobot(1);
  EXPECT_TRUE(scene->canPushSelectedRobot());
  scene->push();
  scene->setPlaying(false);
  // Each robot has six base velocities, so index 6 is robot 1's velocity along x. The push without
  // arguments goes to the selected robot and adds 1 there; the comparison covers the whole array,
  // so a change to robot 0 would be seen too.
  std::vector<float> pushed = still;
  pushed[6] += 1;  // robot 1's first base velocity (six per robot)
  EXPECT_EQ(velocities(), pushed);

  engine->holdBuilds(true);
  scene->rebuildEngine(true);
  EXPECT_FALSE(scene->canPushSelectedRobot()) << "while a rebuild runs";
  waitForBuild([&] { engine->holdBuilds(false); });
}

// The view draws from recorded periods, and a paused scene records none. A command that moves a
// robot therefore has to update the drawn state itself, or the robot would stay at its old place
// on the screen until the scene plays.
TEST_F(EngineScene, AnEngineCommandsResultIsDrawnAtOnce) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(5);
  scene->setPlaying(false);
  QTest::qWait(100);
  scene->sync();  // drawn from the recorded periods
  ASSERT_LT(scene->engine()->renderRobotPose(0).position[0], 1);
  scene->engineControl(QJsonObject{{"op", "set_robot_pose"}, {"robot", 0}, {"x", 2.5}, {"y", 0}});
  EXPECT_FLOAT_EQ(scene->engine()->renderRobotPose(0).position[0], 2.5f)
      << "the render state holds the command's result before the next frame";
}

// Asks the same robot before and after it gets a policy. Without one it counts as a prop that
// stands free; an index without a robot is not a prop either way.
TEST_F(EngineScene, AFreeRobotWithoutAPolicyIsAnArticulatedProp) {
  loadAndBuild();
  EXPECT_FALSE(scene->isArticulatedProp(0)) << "no robot yet";
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_TRUE(scene->isArticulatedProp(0));
  EXPECT_FALSE(scene->isArticulatedProp(1));
  engine->standWithPolicy();
  waitForBuild([&] { scene->rebuildEngine(true); });
  EXPECT_FALSE(scene->isArticulatedProp(0)) << "a policy walks it";
}

SceneGoal goal(std::optional<float> x, std::optional<float> y, std::optional<float> yaw,
               float stopDistance = 0.3f, int secondsAgo = 0) {
  // Makes a goal with a start time in the past if wanted, so that the 60 s limit can be reached
  // without waiting. Fields left empty mean that the goal has no position or no heading.
  SceneGoal g;
  g.id = QUuid::createUuid();
  g.x = x;
  g.y = y;
  g.yaw = yaw;
  g.stopDistance = stopDistance;
  g.started = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
  return g;
}

// Wheeled robots drive; robot 0 stands at the origin facing +x.
class GoalSteering : public EngineScene {
 protected:
  // Wheels make the robot drivable without a policy. The scene is paused and left to settle, so
  // the robot stays at the origin while the tests call applyCommand() themselves.
  void SetUp() override {
    EngineScene::SetUp();
    engine->withWheels();
    loadAndBuild();
    waitForBuild([&] { scene->addRobot("walker"); });
    scene->setPlaying(false);
    QTest::qWait(100);
  }
};

TEST_F(GoalSteering, AGoalSteersItsRobotUntilReachedOrTimedOut) {
  using Outcome = SceneGoal::Outcome;
  struct Case {
    const char* name;
    SceneGoal goal;
    std::array<float, 3> command;
    std::optional<Outcome> outcome;
  };
  const float none = std::numeric_limits<float>::quiet_NaN();  // a turn of either sign
  const Case cases[] = {
      {"3 m ahead", goal(3, 0, {}), {0.8f, 0, 0}, {}},
      {"0.5 m ahead", goal(0.5f, 0, {}, 0.1f), {0.45f, 0, 0}, {}},
      {"straight behind", goal(-2, 0, {}), {0, 0, none}, {}},
      {"ahead and to the left", goal(1, 1, {}), {0.5f * 0.8f, 0, 1}, {}},
      {"a heading 0.3 rad left", goal({}, {}, 0.3f), {0, 0, 0.45f}, {}},
      {"a heading 0.1 rad left", goal({}, {}, 0.1f), {0, 0, 0.4f}, {}},
      {"a heading 0.1 rad right", goal({}, {}, -0.1f), {0, 0, -0.4f}, {}},
      {"a heading 2 rad right", goal({}, {}, -2), {0, 0, -1}, {}},
      {"within 0.06 rad", goal({}, {}, 0.05f), {0, 0, 0}, Outcome::reached},
      {"no heading, no position", goal({}, {}, {}), {0, 0, 0}, {}},
      {"at the stop distance, 0.07 rad off", goal(0.2f, 0, 0.07f), {0, 0, 0}, Outcome::reached},
      {"at the stop distance, 0.5 rad off", goal(0.2f, 0, 0.5f), {0, 0, 0.75f}, {}},
      {"at the stop distance without a heading", goal(0.2f, 0, {}), {0, 0, 0}, Outcome::reached},
      {"older than 60 s", goal(3, 0, {}, 0.3f, 61), {0, 0, 0}, Outcome::timedOut},
      {"heading only, older than 60 s", goal({}, {}, {}, 0.3f, 61), {0, 0, 0}, Outcome::timedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A command that fits none of the expected results is set first, so a result of zero shows
    // that steering wrote it and did not just leave an empty entry.
    scene->setCommand({0.1f, 0.2f, 0.3f}, 0, false);
    scene->setGoal(0, c.goal);
    scene->applyCommand();
    const std::array<float, 3> given = scene->robotCommands().at(0);
    for (size_t k = 0; k < 3; ++k) {
      if (std::isnan(c.command[k])) {
        EXPECT_FLOAT_EQ(std::abs(given[k]), 1) << k;
      } else {
        EXPECT_NEAR(given[k], c.command[k], 1e-5f) << k;
      }
    }
    EXPECT_EQ(scene->drivingCommand(), given) << "the selected robot shows it";
    const SceneGoal& steered = scene->goals().at(0);
    EXPECT_EQ(steered.outcome, c.outcome);
    // The time of finishing is set together with an outcome: a goal that is still being steered
    // has neither.
    EXPECT_EQ(steered.finishedSimTime.has_value(), c.outcome.has_value());
  }

  // A finished goal is left alone.
  scene->setCommand({0.1f, 0, 0}, 0, false);
  scene->applyCommand();
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0.1f, 0, 0}));
  // A goal of a robot the engine does not have ends at once, its command left as it is.
  scene->setGoal(3, goal(3, 0, {}));
  scene->setCommand({0.2f, 0, 0}, 3, false);
  scene->applyCommand();
  EXPECT_EQ(scene->goals().at(3).outcome, Outcome::unavailable);
  EXPECT_EQ(scene->robotCommands().at(3), (std::array<float, 3>{0.2f, 0, 0}));
}

// Three things can drive a robot: a goal, a scripted run and a direct command. The joystick
// removes the goal altogether. A goal whose id is a run's token belongs to that run and is not
// steered a second time. A direct command ends the run and keeps its goal with the outcome
// "stopped", so its end can still be shown.
TEST_F(GoalSteering, TheJoystickAndScriptedRunsEndGoalsAndOwnedCommands) {
  scene->setGoal(0, goal(3, 0, {}));
  scene->setJoystickCommand({0.3f, 0, 0});
  EXPECT_TRUE(scene->goals().empty()) << "the joystick takes over";
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{0.3f, 0, 0}));

  // A goal a scripted run drives is not steered; a command ends it as stopped.
  const auto run = driveRun(scene->engine()->engineID(), 0, 10);
  scene->setNativeMotionRun(run);
  const QUuid token = run->entries().front().token;
  SceneGoal driven = goal(3, 0, {});
  driven.id = token;
  scene->setGoal(0, driven);
  scene->applyCommand();
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0.3f, 0, 0}));
  scene->setCommand({0.5f, 0, 0}, 0, false);
  EXPECT_EQ(scene->goals().at(0).outcome, SceneGoal::Outcome::stopped);
  EXPECT_EQ(outcome(*run), "stopped");
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0.5f, 0, 0}));
  scene->cancelGoal(0);
  EXPECT_TRUE(scene->goals().empty());
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0, 0, 0}));

  // Owned commands end by robot, all at once, or not for a robot outside the scene.
  waitForBuild([&] { scene->addRobot("walker"); });
  const QUuid first = scene->robots()[0].id;
  const QUuid second = scene->robots()[1].id;
  struct Case {
    std::optional<int> robot;
    std::set<QUuid> left;
  };
  // Cancels owned commands for all robots, for robot 1 and for an index outside the scene. Two
  // owners are set each time, and the ones left over show the reach of the call: none, the first,
  // and both. Robot 1's run and its command of 0.4 end just when its owner was removed.
  for (const Case& c : {Case{std::nullopt, {}}, Case{1, {first}}, Case{2, {first, second}}}) {
    scene->setCommandOwners({});
    scene->setCommand({0.4f, 0, 0}, 1, false);
    const auto owned = driveRun(scene->engine()->engineID(), 1, 10);
    scene->setNativeMotionRun(owned);
    const QUuid ownedToken = owned->entries().front().token;
    scene->setCommandOwners({{first, QUuid::createUuid()}, {second, ownedToken}});
    scene->cancelOwnedCommands(c.robot);
    std::set<QUuid> left;
    for (const auto& [id, ownerToken] : scene->commandOwners()) left.insert(id);
    EXPECT_EQ(left, c.left);
    const bool stopped = !c.left.count(second);
    EXPECT_EQ(outcome(*owned), stopped ? std::optional<QString>("stopped") : std::nullopt);
    EXPECT_EQ(scene->robotCommands().at(1)[0], stopped ? 0 : 0.4f);
  }
  // A command for an owned robot ends the ownership.
  const auto owned = driveRun(scene->engine()->engineID(), 1, 10);
  scene->setNativeMotionRun(owned);
  scene->setCommandOwners({{second, owned->entries().front().token}});
  scene->setCommand({0.6f, 0, 0}, 1, false);
  EXPECT_TRUE(scene->commandOwners().empty());
  EXPECT_EQ(outcome(*owned), "stopped");
  EXPECT_EQ(scene->robotCommands().at(1), (std::array<float, 3>{0.6f, 0, 0}));
}

// The client plays one row at the scene's time of 0, and its first three numbers become the
// robot's command; the fourth is extra and ignored. In the joint-target mode the same player sets
// no driving command, so the zero written before is still there.
TEST_F(GoalSteering, AVelocityCommandClientDrivesItsRobotFromTheRowAtTheSceneTime) {
  auto drive = scene->remotePolicy(0)->drive();
  drive->configure({}, "velocity_command", {});
  drive->player().play({{0.5f, 0.1f, -0.2f, 9}}, 50, 0);
  scene->applyCommand();
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0.5f, 0.1f, -0.2f}));
  EXPECT_FALSE(scene->playing()) << "it does not resume the scene";
  // A joint-target client sets no command.
  drive->configure({}, "joint_targets", {});
  scene->setCommand({0, 0, 0}, 0, false);
  scene->applyCommand();
  EXPECT_EQ(scene->robotCommands().at(0), (std::array<float, 3>{0, 0, 0}));
}

// Without wheels or a policy nothing could carry the robot to its goal. The goal ends in the first
// steering step as unavailable, and no command entry is made for the robot.
TEST_F(EngineScene, AGoalOfARobotThatCannotDriveEndsAtOnce) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_FALSE(scene->isMobile(0)) << "no wheels, no policy";
  scene->setGoal(0, goal(3, 0, {}));
  scene->applyCommand();
  EXPECT_EQ(scene->goals().at(0).outcome, SceneGoal::Outcome::unavailable);
  EXPECT_EQ(scene->robotCommands().count(0), 0u) << "its command is left as it is";
}

// A reset asked for during a rebuild would be lost if it went to the old engine. It is kept and
// applied to the new world instead. The first part shows this with a whole-scene reset: the
// specification still carries the last action, but the new controller has been cleared after
// adoption. The second part does the same for a single robot.
TEST_F(EngineScene, ResetsAskedForDuringABuildApplyToTheWorldItBuilds) {
  engine->setLimbs(false, true);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_TRUE(runFramesUntil(
      [&] { return scene->enginePolicies().at(0)->prev() != std::vector<float>(12, 0.0f); }));
  scene->setPlaying(false);
  QTest::qWait(100);
  const std::vector<float> acted = scene->enginePolicies().at(0)->prev();

  waitForBuild([&] {
    scene->rebuildEngine(true);
    ASSERT_TRUE(scene->engineRebuilding());
    scene->reset();
    EXPECT_EQ(scene->enginePolicies().at(0)->prev(), acted) << "the running engine is left alone";
  });
  EXPECT_EQ(engine->lastSpec()["robots"][0]["state"]["prev_action"].toArray().size(), 12);
  EXPECT_EQ(scene->enginePolicies().at(0)->prev(), std::vector<float>(12, 0.0f))
      << "the new world starts from its reset";

  const int64_t before = scene->engine()->info().engine_id;
  const auto robotResets = [&] { return engine->commands("reset_robot").size(); };
  const auto controls = robotResets();
  waitForBuild([&] {
    // The rebuild has begun and the old engine is still there to receive commands, which is the
    // mistake this looks for; the count of reset commands must not change yet.
    scene->rebuildEngine(true);
    scene->resetRobot(0);
    EXPECT_EQ(robotResets(), controls) << "queued, not sent to the old engine";
  });
  const std::vector<std::string> calls = engine->callsNamed("control");
  ASSERT_GT(robotResets(), controls);
  EXPECT_THAT(calls.back(), HasSubstr("\"reset_robot\""));
  const int64_t built = scene->engine()->info().engine_id;
  ASSERT_NE(built, before);
  // The command was sent after adoption, and its engine id is the new one and not the id noted
  // before the rebuild.
  EXPECT_THAT(calls.back(), HasSubstr("\"engine_id\":" + std::to_string(built)));
}

// The world itself can be built here, but the policy cannot drive it: one model has 103 inputs and
// 29 outputs where the robot needs 48 and 12, the other file does not exist. Both are found before
// the world is adopted, so the add is rolled back and the running engine stays.
TEST_F(EngineScene, APolicyModelThatCannotDriveTheRobotFailsTheAddAndKeepsTheScene) {
  struct Case {
    std::string model;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{YARVEL_TESTDATA_DIR "/onnx/g1_policy.onnx",
                          "policy I/O (103 -> 29) does not match the robot (48 -> 12)"},
                         {settingsFolder.filePath("missing.onnx").toStdString(),
                          "This policy checkpoint isn't supported for this robot."}}) {
    engine = std::make_shared<test::StandInEngine>();
    scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                         RobotScene::StartupPolicy::fresh, config);
    loadAndBuild();
    world::RiruraEngineWorld* kept = scene->engine();
    engine->walkByModel(c.model);
    waitForBuild([&] { scene->addRobot("walker"); });
    EXPECT_EQ(scene->engine(), kept) << c.model;
    EXPECT_TRUE(scene->robots().empty()) << c.model;
    EXPECT_THAT(scene->lastAddErrorText().toStdString(), HasSubstr(c.reason));
    EXPECT_TRUE(scene->enginePolicies().empty());
  }
}

// Contacts are measured at the newest period, but bodies are drawn a little earlier. A dot drawn
// at the measured place would float ahead of a moving robot, so it is shifted by the difference
// between the body's drawn and newest position, here along x.
TEST_F(EngineScene, AContactIsDrawnWhereItsBodyIsDrawn) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  // Sets the lens directly on the camera and not through the scene's command, so the dots come
  // from the frames that follow.
  scene->camera().lens = LensMode::contact;
  runFrames(20);
  engine->setContacts({contactRow(scene->engine()->latestQ()[0] + 0.1f, 20, 0)});
  runFrames(5);
  // The view draws the body a little behind the newest period; the dot goes with the body.
  const auto latest = scene->engine()->latestQ();
  const auto drawn = scene->engine()->renderQ();
  ASSERT_EQ(scene->contactDots()->shown(), 1);
  ASSERT_GT(latest[0] - drawn[0], 0.001f) << "the check needs the drawn pose behind the physics";
  const float contactX = scene->telemetryFrame().contacts[0].position[0];
  EXPECT_NEAR(scene->contactDots()->dots()[0]->position().x(), contactX - latest[0] + drawn[0],
              1e-5f);
  EXPECT_FLOAT_EQ(scene->contactDots()->dots()[0]->position().y(), 0);
}

// Compares where the camera aims with where the robot is drawn, for three lenses. The top lens
// sits right above the base in each frame, the orbit lens stays where it was, and the follow lens
// begins at the base when chosen and then lags behind it as it moves along x.
TEST_F(EngineScene, TheEngineCameraTrailsJumpsToOrLeavesTheSelectedRobotByLens) {
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  waitForBuild([&] { scene->addRobot("walker"); });
  scene->selectRobot(1);
  const auto seenBase = [&] {
    const world::Pose base = scene->engine()->renderRobotPose(1);
    return QVector3D(base.position[0], scene->camera().camTargetHeight, -base.position[1]);
  };
  scene->setLens(LensMode::top);
  runFrames(5);
  EXPECT_NEAR((scene->camera().camTarget - seenBase()).length(), 0, 1e-6)
      << "the top lens keeps the base under it without smoothing";
  // The top lens looks down at an angle of 1.5 rad and not quite 90°, so the camera's height above
  // its target is the distance times sin(1.5), about 0.997 of it.
  EXPECT_NEAR(scene->cameraPosition().y() - scene->camera().camTarget.y(),
              scene->camera().camDist * std::sin(1.5f), 1e-4);

  scene->setLens(LensMode::orbit);
  const QVector3D kept = scene->camera().camTarget;
  runFrames(5);
  EXPECT_EQ(scene->camera().camTarget, kept) << "the orbit lens stays where it was";
  // If the robot had not moved, a camera that stays and one that follows would look the same; the
  // same goes for the jump checked below.
  ASSERT_GT(seenBase().x(), kept.x() + 0.01f) << "the check needs the robot to have moved on";

  scene->setLens(LensMode::follow);
  EXPECT_NEAR((scene->camera().camTarget - seenBase()).length(), 0, 1e-6)
      << "following again starts at the base";
  const QVector3D started = scene->camera().camTarget;
  ASSERT_TRUE(runFramesUntil([&] { return scene->camera().camTarget.x() > started.x(); }));
  EXPECT_LT(scene->camera().camTarget.x(), seenBase().x()) << "the follow lens trails the base";
  EXPECT_NEAR(scene->camera().camTarget.z(), -0.6f, 1e-4);
}

// Goes through the whole screen model, which owns its scene. The label is empty outside the
// contact lens, names the target that was chosen automatically in it, and adds "(locked)" once the
// user has picked a body.
TEST_F(EngineScene, TheLensLabelNamesWhatTheContactLensFramesAndAUsersLock) {
  view::RobotSceneViewModel screen(RobotSetup::engine("Walker"), {}, {"-YarvelNoIntro"}, config);
  RobotScene& shown = *screen.scene();
  shown.load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.engine() != nullptr; }, 5000));
  // The screen may open with the setup's robot already built. If it did not, one is added here,
  // and the signal is counted on this scene because the fixture's helper watches another one.
  if (shown.robots().empty()) {
    int finished = 0;
    QObject::connect(&shown, &RobotScene::engineBuildFinished, [&] { ++finished; });
    shown.addRobot("walker");
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 5000));
  }
  shown.selectRobot(0);
  EXPECT_EQ(screen.lensTargetLabel(), "");
  shown.setLens(LensMode::contact);
  EXPECT_EQ(screen.lensTargetLabel(), "contact lens · head");
  shown.lockLens(0);
  EXPECT_EQ(screen.lensTargetLabel(), "contact lens · link 0 (locked)");
  shown.setLens(LensMode::orbit);
  EXPECT_EQ(screen.lensTargetLabel(), "") << "only the contact lens is labelled";
}

// During a task that takes a position, a tap becomes a point on the ground and is sent as the
// target. The view's z of -0.5 is the world's y of 0.5, so a ray straight down from there arrives
// at (1, 0.5, 0). A ray that goes up meets no ground and gives a hint instead.
TEST_F(EngineScene, ATapPlacesAPositionTargetOnTheGroundUnderIt) {
  QJsonObject task{{"task", "Isaac-Reach-Franka"},
                   {"robot", "arm"},
                   {"robot_name", "Arm"},
                   {"control_hz", 50},
                   {"episodes", 0},
                   {"t", 0},
                   {"command_type", "uniform_pose"}};
  engine->setManipulation(task);
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  snapshot.manipulationCheckpoint = "reach";
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  ASSERT_TRUE(scene->isManipulation());
  // Straight down from view (1, 2, −0.5): world (1, 0.5, 2) looking along −z.
  view::CameraGestures down(*scene, [](QPointF) -> std::optional<Ray> {
    return Ray{{1, 2, -0.5f}, {0, -1, 0}};
  });
  down.tap({10, 10});
  ASSERT_EQ(engine->commands("set_target").size(), 1u);
  ASSERT_TRUE(scene->manipulation()->target);
  EXPECT_THAT(scene->manipulation()->target->pos,
              ElementsAre(DoubleNear(1, 1e-6), DoubleNear(0.5, 1e-6), 0))
      << "the task keeps the state the command answered with";

  view::CameraGestures up(*scene, [](QPointF) -> std::optional<Ray> {
    return Ray{{1, 2, -0.5f}, {0, 1, 0}};
  });
  up.tap({10, 10});
  EXPECT_EQ(view::ToastCenter::shared().text(), "Tap the table to place the target");
  EXPECT_EQ(engine->commands("set_target").size(), 1u);

  // A task commanded otherwise takes no position target: the tap does nothing.
  task["command_type"] = "joint_pos";
  engine->setManipulation(task);
  waitForBuild([&] { scene->rebuildEngine(false); });
  // Puts a known text into the shared toast first; if it is still there after both taps, neither
  // showed a message, and the unchanged count shows that neither sent a command.
  view::ToastCenter::shared().show("before");
  up.tap({10, 10});
  down.tap({10, 10});
  EXPECT_EQ(view::ToastCenter::shared().text(), "before");
  EXPECT_EQ(engine->commands("set_target").size(), 1u);
}

// Taps on a cube and on a robot. The cube is selected and the selection records the object's
// index, title, bodies and engine. Choosing it again sends no signal. A tap on the robot clears
// the selection and returns false, so the tap can go on to mean something else, for example a lens
// lock.
TEST_F(EngineScene, ATapSelectsTheMovableObjectUnderItAndNothingElse) {
  loadAndBuild();
  SceneSnapshot snapshot;
  snapshot.robots = {sceneRobot("Walker")};
  snapshot.objects = {placed("cube")};
  snapshot.objects[0].x = 2;
  ASSERT_EQ(scene->applySceneSnapshot(snapshot), std::nullopt);
  waitForBuild([&] { scene->rebuildEngine(false); });
  int changes = 0;
  QObject::connect(scene.get(), &RobotScene::selectedObjectChanged, [&] { ++changes; });
  // Straight down onto the cube (body 1) at world (2, 0), and onto the robot (body 0).
  const Ray ontoCube{{2, 5, 0}, {0, -1, 0}};
  const Ray ontoRobot{{0, 5, 0}, {0, -1, 0}};

  scene->setLens(LensMode::contact);
  view::CameraGestures gestures(*scene, [&](QPointF) -> std::optional<Ray> { return ontoCube; });
  gestures.tap({10, 10});
  ASSERT_TRUE(scene->selectedObject());
  EXPECT_EQ(*scene->selectedObject(),
            (SelectedObject{0, "CUBE", 1, {1}, scene->engine()->info().engine_id}))
      << "the scene's own title wins over the engine's";
  EXPECT_EQ(scene->lensTarget(), std::nullopt) << "a tap that selects does nothing else";
  EXPECT_TRUE(scene->selectObject(ontoCube));
  EXPECT_EQ(changes, 1) << "selecting the selected object changes nothing";

  EXPECT_FALSE(scene->selectObject(ontoRobot)) << "a robot's body is not an object";
  EXPECT_FALSE(scene->selectedObject());

  // A fixed object still uses up the tap, which is why the call returns true, but it is not
  // selected; the user is told why instead.
  engine->setObjectsMovable(false);
  QString toast;
  QObject::connect(scene.get(), &RobotScene::toastRequested, [&](const QString& t) { toast = t; });
  EXPECT_TRUE(scene->selectObject(ontoCube));
  EXPECT_FALSE(scene->selectedObject());
  EXPECT_EQ(toast, "That object is fixed in place");

  engine->setObjectsMovable(true);
  ASSERT_TRUE(scene->selectObject(ontoCube));
  scene->removeItems({}, {scene->engineObjects()[0].id}, {}, {}, {}, false);
  EXPECT_FALSE(scene->selectedObject()) << "removing items ends the selection";
}

// Switching the readout on is answered by switching it off again. Two change signals are expected,
// so that a switch on screen which already moved is told to move back.
TEST_F(EngineScene, TheReadoutSwitchAlwaysReadsOffAndStoresOff) {
  loadAndBuild();
  int changes = 0;
  QObject::connect(scene.get(), &RobotScene::showReadoutChanged, [&] { ++changes; });
  scene->setShowReadout(true);
  EXPECT_FALSE(scene->showReadout());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(defaults.value("YarvelReadout"), QVariant(false));
  EXPECT_FALSE(scene->contactDotsVisible());
}

// Runs until the toppled robot counts as fallen and presses the banner's reset. It sends a reset
// for that robot and clears the fall at once, without waiting for a frame to see the robot
// standing.
TEST_F(EngineScene, TheBannerResetPutsBackTheFallenRobotsWithAPolicy) {
  engine->standWithPolicy();
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  runFrames(75);
  engine->topple();
  for (int i = 0; i < 30 && !scene->live()->fallen(); ++i) runFrames(10);
  ASSERT_THAT(scene->live()->fallenRobots(), ElementsAre(0));
  scene->resetFallenRobots();
  EXPECT_THAT(engine->callsNamed("control"), testing::Contains(HasSubstr("\"reset_robot\"")));
  EXPECT_FALSE(scene->live()->fallen());
  EXPECT_TRUE(scene->live()->fallenRobots().empty());
}

// Calls the detector directly with heights and time steps. After one second it learns the standing
// height, and a base below half of that counts as low. The time low is counted from the first low
// reading, whose own step is not included.
TEST(FallDetector, ABaseMustLieLowForMoreThanHalfASecondAfterTheWarmUp) {
  struct Step {
    float height;
    double dt;
    bool fallen;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the second case 0.5 m is learned, so low means below 0.25. After the first reading of 0.2
  // the following steps add 0.2 and 0.29, in all 0.49, which is not yet a fall; 0.02 more make
  // 0.51. In the last case the height counts as 0.05, so 0.03 is not low and 0.02 is.
  const std::vector<Case> cases{
      {"low during the warm-up is no fall", {{0.5f, 0.5, false}, {0.01f, 0.5, false}}},
      {"learns the height after the warm-up, then falls after more than 0.5 s low",
       {{0.5f, 1.01, false},
        {0.2f, 0.3, false},
        {0.2f, 0.2, false},
        {0.2f, 0.29, false},
        {0.2f, 0.02, true}}},
      {"rising to half the height clears the fall at once",
       {{0.5f, 1.01, false}, {0.2f, 0.6, false}, {0.2f, 0.51, true}, {0.25f, 0.01, false}}},
      {"a standing height under 5 cm counts as 5 cm",
       {{0.0f, 1.01, false}, {0.03f, 0.1, false}, {0.02f, 0.1, false}, {0.02f, 0.6, true}}},
  };
  QTemporaryDir folder;
  shell::UserDefaults settings(folder.filePath("settings.ini"));
  RobotScene::Config config;
  config.defaults = &settings;
  config.engineAccess = [] { return std::optional<EngineAccess>(); };
  for (const Case& c : cases) {
    // A scene of its own for each case, because the detector keeps the learned height and the time
    // low between calls. There is no engine, so nothing else feeds it.
    RobotScene scene(RobotSetup::engine("Walker"), {}, false, false,
                     RobotScene::StartupPolicy::fresh, config);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      scene.updateFallDetector(c.steps[i].height, c.steps[i].dt);
      EXPECT_EQ(scene.live()->fallen(), c.steps[i].fallen) << c.name << ", step " << i;
    }
  }
}

// The strength rises in a straight line from 0.3 at 25 m/s² to 1 at 180. Halfway, at 102.5, it is
// 0.65, and harder impacts stay at 1.
TEST(FallDetector, AnImpactsTapGrowsFromAThirdAtTwentyFiveToFullAtOneHundredEighty) {
  const std::vector<std::pair<float, float>> cases{
      {25, 0.3f}, {102.5f, 0.65f}, {180, 1.0f}, {900, 1.0f}};
  for (const auto& [accel, intensity] : cases) {
    EXPECT_NEAR(RobotScene::impactHapticIntensity(accel), intensity, 1e-5f) << accel;
  }
}

// Hits the robot several times and counts taps on a clock moved by hand. The first hit falls into
// the first simulated second and is ignored. Later ones tap if more than 0.12 s have passed since
// the last tap: 0.1 s after it there is none, and at 0.15 s there is one again.
TEST_F(EngineScene, HardImpactsTapAfterTheFirstSecondAtMostOnceInTwelveHundredths) {
  double now = 100;
  config.clock = [&] { return now; };
  scene = std::make_unique<RobotScene>(RobotSetup::engine("Walker"), QStringList{}, true, false,
                                       RobotScene::StartupPolicy::fresh, config);
  loadAndBuild();
  waitForBuild([&] { scene->addRobot("walker"); });
  common::Haptics& haptics = common::Haptics::shared();
  ASSERT_TRUE(haptics.enabled);
  haptics.lastImpact = 0;  // other scenes' taps, on their own clocks
  const int taps = haptics.taps();
  // 5 m/s within a batch of at most four 20 ms periods: at least 62 m/s².
  const auto jolt = [&](double later) {
    now += later;
    engine->jolt(5);
    runFrames(6);
  };
  jolt(1);
  EXPECT_EQ(haptics.taps(), taps) << "nothing taps in the first simulated second";
  runFrames(60);
  jolt(1);
  EXPECT_EQ(haptics.taps(), taps + 1);
  jolt(0.1);
  EXPECT_EQ(haptics.taps(), taps + 1) << "0.1 s after the last tap";
  jolt(0.05);
  EXPECT_EQ(haptics.taps(), taps + 2);
}

// Uses the same line as an impact but not less than 0.6, since a fall is to be felt even when the
// robot sinks down gently. At 118 m/s² the line gives 0.3 + 0.7 × 93 / 155 = 0.72, which is above
// that floor.
TEST(FallDetector, TheTapGrowsWithTheImpactFromAFloor) {
  const std::vector<std::pair<float, float>> cases{
      {0, 0.6f}, {25, 0.6f}, {118, 0.72f}, {180, 1.0f}, {900, 1.0f}};
  for (const auto& [accel, intensity] : cases) {
    EXPECT_NEAR(RobotScene::fallHapticIntensity(accel), intensity, 1e-5f) << accel;
  }
}

const policy::Checkpoint kWalk{"/checkpoints/walk.onnx",
                               "/checkpoints/walk.yaml",
                               "isaaclab",
                               "walk",
                               "Walk",
                               "Go",
                               policy::Checkpoint::Origin::pretrained,
                               true,
                               std::nullopt};

// Builds a library from three catalogued policies and one that belongs to the robot itself, then
// asks what a robot would run for different choices. The list is sorted by robot, with the default
// in front and the robot's own policy at the end. No choice means the active one, "none" means
// none, and an id that belongs to another robot is not used.
TEST(CheckpointLibrary, ARobotRunsItsChoiceElseItsModelsActiveCheckpoint) {
  engine_host::EngineRobotSpec go = test::catalogueRobot("go", "Go");
  go.bundled = "go_folder";
  go.policy = engine_host::EngineRobotSpec::Policy{"own.yaml", "own.onnx"};
  const auto catalogued = [](const char* id, const char* robot, std::optional<bool> isDefault) {
    return engine_host::PolicySpec{id,       id,   robot,        "isaaclab", "p.onnx",
                                   "p.yaml", "me", std::nullopt, isDefault};
  };
  policy::CheckpointLibrary library(
      {go, test::catalogueRobot("arm", "Arm")},
      {catalogued("trot", "go", std::nullopt), catalogued("run", "go", true),
       catalogued("arm-reach", "arm", true)},
      std::filesystem::path("/lib"));
  std::vector<QString> ids;
  for (const policy::Checkpoint& c : library.pretrained()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<QString>{"run", "trot", "go", "arm-reach"}))
      << "by robot: defaults first, its own policy last";
  const auto run = library.active("Go");
  ASSERT_TRUE(run);
  // The policy's file name is joined to the robot's own folder in the library, which the entry
  // names in `bundled`.
  EXPECT_EQ(run->onnx, "/lib/go_folder/p.onnx");
  EXPECT_EQ(run->robot, "Go");
  const auto on = [](std::optional<QString> policyID) {
    SceneRobot robot;
    robot.robot = "go";
    robot.policyID = std::move(policyID);
    return robot;
  };
  const auto own = library.policy(on("go"));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (policy::Checkpoint{"/lib/go_folder/own.onnx", "/lib/go_folder/own.yaml", "auto",
                                      "go", "Go", "Go", policy::Checkpoint::Origin::pretrained,
                                      true, std::nullopt}))
      << "the entry's own policy";
  EXPECT_FALSE(library.active("Walker")) << "a model outside the catalogue";

  struct Case {
    const char* name;
    std::optional<QString> policyID;
    std::optional<QString> expected;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const auto found = library.policy(on(c.policyID));
      EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected) << c.name;
    }
  };
  check({{"no choice", std::nullopt, "run"},
         {"none", "none", std::nullopt},
         {"an id of the model", "trot", "trot"},
         {"its own policy", "go", "go"},
         {"another robot's id", "arm-reach", std::nullopt},
         {"an unknown id", "gone", std::nullopt}});
  // Changes the active checkpoint of the model, which affects robots without a choice and leaves
  // "none" alone. Clearing it, here by the robot's id and not its name, brings the default "run"
  // back.
  library.setActive(library.policy(on("trot")), "Go");
  check({{"the chosen one", std::nullopt, "trot"}, {"none still", "none", std::nullopt}});
  library.setActive(std::nullopt, "go");
  check({{"choice forgotten", std::nullopt, "run"}});
}

// The catalogue entry brings a policy of its own, but what the engine gets is decided by the
// checkpoint. Without one the policy is left out completely and not taken from the entry; with one
// its files are sent and the entry's are not.
TEST(EngineRobotSpec, ARobotRunsTheCheckpointsPolicyAndWithoutOneNoPolicy) {
  engine_host::EngineRobotSpec robot;
  robot.id = "go";
  robot.name = "Go";
  robot.usd = "go.usd";
  robot.policy = engine_host::EngineRobotSpec::Policy{"policy.yaml", "policy.onnx"};
  const auto bare = RobotScene::engineRobotSpec(robot, std::nullopt, std::filesystem::path("/lib"));
  EXPECT_FALSE(bare.policy_yaml);
  EXPECT_FALSE(bare.policy_onnx);
  EXPECT_FALSE(bare.policy);
  EXPECT_TRUE(bare.usd);
  const auto walking = RobotScene::engineRobotSpec(robot, kWalk, std::filesystem::path("/lib"));
  EXPECT_EQ(walking.policy, (world::EngineSpec::Policy{"/checkpoints/walk.onnx",
                                                       "/checkpoints/walk.yaml", "isaaclab"}));
  EXPECT_FALSE(walking.policy_onnx) << "the checkpoint's policy, not the description's";
}

// The same rule for a robot described by a text. Old policy keys are removed and, if there is a
// checkpoint, new ones written. A text that is no JSON object is returned unchanged, because there
// are no keys to replace in it.
TEST(EngineRobotSpec, ARobotSpecificationTextTakesTheCheckpointsPolicyKeys) {
  struct Case {
    const char* name;
    QString text;
    std::optional<policy::Checkpoint> checkpoint;
    QString expected;
  };
  const QString described =
      R"({"usd":"go.usd","policy_onnx":"a.onnx","policy_yaml":"a.yaml","policy":{"onnx":"a.onnx"}})";
  const std::vector<Case> cases{
      {"no checkpoint", described, std::nullopt, R"({"usd":"go.usd"})"},
      {"a checkpoint", R"({"usd":"go.usd"})", kWalk,
       R"({"usd":"go.usd","policy_onnx":"/checkpoints/walk.onnx",)"
       R"("policy_yaml":"/checkpoints/walk.yaml","policy":{"onnx":"/checkpoints/walk.onnx",)"
       R"("config":"/checkpoints/walk.yaml","convention":"isaaclab"}})"},
      {"a list", R"([1, 2])", kWalk, R"([1, 2])"},
      {"not JSON", "usd: go.usd", std::nullopt, "usd: go.usd"},
  };
  for (const Case& c : cases) {
    const QString result = RobotScene::withCheckpoint(c.text, c.checkpoint);
    // Objects are compared as parsed JSON, so the order of keys and the spacing do not matter; the
    // texts that pass through unchanged are compared letter by letter.
    const QJsonDocument expected = QJsonDocument::fromJson(c.expected.toUtf8());
    if (expected.isObject()) {
      EXPECT_EQ(QJsonDocument::fromJson(result.toUtf8()), expected) << c.name;
    } else {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

// The engine offers two deformables and only the one with positions is drawn. Its height is
// followed until the cloth has visibly moved. After a rebuild a new renderer must take over, as
// the old one reads from buffers of the engine that is being replaced.
TEST_F(EngineScene, DeformablesWithPositionsFollowTheEngineAndAreReplacedAtEachBuild) {
  engine->withCloth();
  loadAndBuild();
  const auto drawn = [&] {
    std::vector<DeformableRenderer*> found;
    for (QObject* object : scene->entityObjects()) {
      if (auto* renderer = DeformableRenderer::of(qobject_cast<SceneEntity*>(object)))
        found.push_back(renderer);
    }
    return found;
  };
  ASSERT_EQ(drawn().size(), 1u) << "the tray without positions gets no renderer";
  QPointer<DeformableRenderer> first = drawn()[0];
  EXPECT_EQ(first->entity()->name(), "deformable-0");
  const auto height = [&] { return first->lastBounds() ? first->lastBounds()->second.z() : -1.0f; };
  EXPECT_TRUE(runFramesUntil([&] { return height() > 0.03f; })) << height();
  // The cloth is drawn between two recorded periods, never ahead of the newest one.
  const world::DeformableFrames& frames = scene->engine()->deformableFrames();
  {
    // The engine thread writes the recorded frames, so they are read under their lock. The drawn
    // height may equal the newest one but not exceed it, apart from rounding.
    std::lock_guard hold(frames.lock());
    EXPECT_LE(height(), frames.slotList()[0].newest[2] + 1e-6f);
  }

  waitForBuild([&] { scene->addRobot("walker"); });
  ASSERT_EQ(drawn().size(), 1u);
  EXPECT_NE(drawn()[0], first.data()) << "each engine gets its own renderers";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
}

// A build that reports a playground brings its own ground and obstacles, and the plain floor box
// is then left out, as two grounds would overlap. The next build reports none, and the floor comes
// back while the arena's entities disappear.
TEST_F(EngineScene, APlaygroundReplyIsShownOnTheArenaInsteadOfTheFloorBox) {
  const auto named = [&](const QString& name) {
    int count = 0;
    for (QObject* object : scene->entityObjects()) {
      count += qobject_cast<SceneEntity*>(object)->name() == name ? 1 : 0;
    }
    return count;
  };
  engine->withPlayground(true);
  loadAndBuild();
  EXPECT_EQ(named("yarvel_floor"), 0);
  EXPECT_EQ(named("ground"), 1);
  EXPECT_EQ(named("box"), 1) << "the playground's obstacle";

  engine->withPlayground(false);
  waitForBuild([&] { scene->addRobot("walker"); });
  EXPECT_EQ(named("yarvel_floor"), 1);
  EXPECT_EQ(named("ground"), 0) << "the arena goes with the build that had it";
}

}  // namespace
}  // namespace yarvel::app::scene
