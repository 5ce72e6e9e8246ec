/*
 * Exercises a robot scene from its settings through loading, stepping, picking, props and reset,
 * reading results from the MuJoCo data, the drawn entities and the status line. SceneLibrary
 * supplies a scratch robot library and makes the scenes; FrameLoop adds a loaded robot, and
 * PropLibrary a compiled model with movable props. No real display drives the frames: the link
 * factory hands the scene's tick callback to the fixture, and a test calls it with the length of a
 * frame in seconds. A world exists only after load(), and a test calls start() before it ticks.
 * Load errors do not throw into the tests but end up in the live status text.
 */
#include "app/scene/robot_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>

#include "app/scene/conveyor_store.h"
#include "app/scene/instance_policies.h"
#include "app/scene/playground_props.h"
#include "app/scene/scene_assembly_store.h"
#include "app/shell/app_notifier.h"
#include "app/shell/user_defaults.h"
#include "app/test_runner.h"
#include "fixtures_path.h"
#include "usdz_package.h"

namespace yarvel::app::scene {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A robot library holding the fixture as "hold/scene.xml" and a broken "broken/scene.xml".
class SceneLibrary : public ::testing::Test {
 protected:
  // The folders are made first because QFile::copy does not create them.
  void SetUp() override {
    ASSERT_TRUE(library.isValid());
    QDir(library.path()).mkpath("hold");
    QDir(library.path()).mkpath("broken");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(test::fixture("hold.xml")),
                            library.filePath("hold/scene.xml")));
    // The malformed model gets the regular file name, so the load finds it and fails on its
    // content, not on its absence.
    ASSERT_TRUE(QFile::copy(
        QString::fromStdString(test::testdata("mjcf/malformed/malformed_duplicated.xml")),
        library.filePath("broken/scene.xml")));
  }

  // Without a folder the scene uses the scratch library. The config holds a plain pointer to the
  // settings, so a test that replaces them must first let go of the scenes made on the old ones.
  std::unique_ptr<RobotScene> makeScene(const RobotSetup& setup,
                                        std::optional<QString> folder = std::nullopt,
                                        const QStringList& props = {}) {
    RobotScene::Config config;
    // Reads the member at each call, so the scene sees whatever value the fixture holds at that
    // moment.
    config.clock = [this] { return now; };
    config.libraryFolder = folder.value_or(library.path());
    config.defaults = defaults.get();
    auto scene = std::make_unique<RobotScene>(setup, props, false, false,
                                              RobotScene::StartupPolicy::automatic, config);
    // The fixture keeps the callback of the link made last. With several started scenes in a test,
    // tick() would drive only that one.
    scene->setDisplayLinkFactory([this](DisplayLink::Tick tick) {
      ++linksMade;
      this->tick = std::move(tick);
      return std::make_unique<DisplayLink>();
    });
    return scene;
  }

  // Declared first and so destroyed last: the settings files of several tests lie in this folder.
  QTemporaryDir library;
  // Settings of the scenes made; when unset the standard defaults, which this program keeps in a
  // scratch folder.
  std::unique_ptr<shell::UserDefaults> defaults;
  // No test here moves the time on, so the scene's clock stands still and frame lengths come only
  // from the tick argument.
  double now = 100.0;
  int linksMade = 0;
  DisplayLink::Tick tick;
};

TEST_F(SceneLibrary, ScenesOnTheStandardDefaultsKeepTheirFilesOutOfTheUsersHome) {
  // Scenes made without settings of their own write to these places. If this fails, the other
  // tests may be changing the real settings of whoever runs them.
  const QString scratch = QDir::tempPath();
  EXPECT_TRUE(QSettings().fileName().startsWith(scratch)) << QSettings().fileName().toStdString();
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  EXPECT_TRUE(data.startsWith(scratch)) << "the scene assembly's folder " << data.toStdString();
}

TEST_F(SceneLibrary, AStartingSceneReadsItsSettings) {
  struct Case {
    QVariantMap stored;
    QString backend;
    RobotScene::ParallelDisplay display;
    // Kept apart from the list because an empty list has two meanings: never chosen, or chosen to
    // show no camera.
    bool pipChosen;
    std::vector<RobotCameraKind> pip;
    RobotCameraAim exterior;
    RobotCameraAim exterior2;
  };
  using Display = RobotScene::ParallelDisplay;
  using Aim = RobotCameraAim;
  // In the second case the empty entry and the unknown "periscope" are skipped, leaving wrist and
  // front in their order. In the third "Headless" misses on its capital letter and "sideways" is
  // no known aim, so both fall back to the defaults, while the empty camera text still counts as a
  // choice.
  const Case cases[] = {
      {{}, "auto", Display::visible, false, {}, Aim::left, Aim::right},
      {{{"YarvelPhysicsBackend", "mujoco"},
        {"YarvelParallelDisplay", "headless"},
        {"YarvelPiPCameras", "wrist,,periscope,front"},
        {"YarvelExteriorAim", "overhead"},
        {"YarvelExterior2Aim", "shoulder"}},
       "mujoco",
       Display::headless,
       true,
       {RobotCameraKind::wrist, RobotCameraKind::front},
       Aim::overhead,
       Aim::shoulder},
      {{{"YarvelParallelDisplay", "Headless"},
        {"YarvelPiPCameras", ""},
        {"YarvelExteriorAim", "sideways"}},
       "auto",
       Display::visible,
       true,
       {},
       Aim::left,
       Aim::right},
  };
  for (const Case& c : cases) {
    // One file for each case, named by its index as in "settings-1.ini", so that no value leaks
    // from one case into the next.
    defaults = std::make_unique<shell::UserDefaults>(
        library.filePath("settings-" + QString::number(&c - cases) + ".ini"));
    for (const auto& [key, value] : c.stored.asKeyValueRange()) defaults->setValue(key, value);
    const auto scene = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
    SCOPED_TRACE(&c - cases);
    // Read by property name, so renaming the property breaks this check even if the C++ accessors
    // still work.
    EXPECT_EQ(scene->property("physicsBackend").toString(), c.backend);
    EXPECT_EQ(scene->property("parallelDisplay").value<RobotScene::ParallelDisplay>(), c.display);
    EXPECT_EQ(scene->pipCamerasChosen(), c.pipChosen);
    EXPECT_EQ(scene->pipCameras(), c.pip);
    EXPECT_EQ(scene->exteriorAim(), c.exterior);
    EXPECT_EQ(scene->exterior2Aim(), c.exterior2);
  }
}

TEST_F(SceneLibrary, ParallelEnvironmentsNeedTheGpuSolverInTheBundle) {
  defaults = std::make_unique<shell::UserDefaults>(library.filePath("settings.ini"));
  defaults->setValue("YarvelParallelEnvironments", 4);
  ASSERT_FALSE(RobotScene::gpuPhysicsAvailable()) << "the test bundle carries no GPU solver";
  // The four stored environments become 0 and not an error, because the solver they need is not
  // available.
  EXPECT_EQ(makeScene(RobotSetup::menagerie("Hold", "hold", "pose"))->parallelEnvironments(), 0);

  const QTemporaryDir resources;
  const QDir folder(resources.path());
  // The files are created empty, so the checks below show that their presence alone decides. The
  // ASSERT leaves only this lambda, not the test.
  const auto make = [&](const QString& file) {
    folder.mkpath(QFileInfo(folder.filePath(file)).path());
    QFile out(folder.filePath(file));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  };
  const std::filesystem::path path = resources.path().toStdString();
  EXPECT_FALSE(RobotScene::gpuPhysicsIn({})) << "no resource folder";
  // The two files are tried one at a time and then together, so a check that looked at only one of
  // them would fail here.
  make("ruzu-metallib/reruz-ore-512.json");
  EXPECT_FALSE(RobotScene::gpuPhysicsIn(path)) << "the shader index without the solver module";
  make("app_packages/yarvel_steel.py");
  EXPECT_TRUE(RobotScene::gpuPhysicsIn(path));
  QFile::remove(folder.filePath("ruzu-metallib/reruz-ore-512.json"));
  EXPECT_FALSE(RobotScene::gpuPhysicsIn(path)) << "the solver module without the shader index";
}

TEST_F(SceneLibrary, OnlyAFreshLaunchForgetsTheSavedScene) {
  struct Case {
    const char* name;
    RobotScene::StartupPolicy startup;
    QStringList props;
    bool workspace;
    // Nearly all expectations below derive from this one flag; the workspace adds its own
    // exceptions.
    bool forgets;
  };
  const Case cases[] = {
      {"fresh", RobotScene::StartupPolicy::fresh, {}, false, true},
      {"carried props", RobotScene::StartupPolicy::automatic, {"box"}, false, false},
      {"Isaac Lab workspace", RobotScene::StartupPolicy::fresh, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new folder, since a launch that forgets changes both the settings and the
    // assembly file.
    const QTemporaryDir folder;
    shell::UserDefaults settings(folder.filePath("settings.ini"));
    // Each stored value is the opposite of what forgetting leaves behind, so an untouched setting
    // cannot pass for a cleared one.
    settings.setValue("YarvelSceneItem", "kitchen");
    settings.setValue("YarvelEmptyFloor", false);
    settings.setValue("YarvelDroidTable", true);
    SceneRobot robot;
    robot.id = QUuid::createUuid();
    robot.name = robot.robot = "Arm";
    InstancePolicies::save({robot}, settings, false);
    const world::EngineSpec::Primitive shape{"cube", "box", {0.05F}, 0.2F, {1, 0, 0}, 0.6F, 0};
    PlaygroundProps::saveCopies(
        {{QUuid::createUuid(), "primitive:cube", "Cube", "", 0, 0, 0, std::nullopt, shape}},
        settings, false);
    // These named props are a separate list from the copies above: forgetting empties the copies
    // but leaves this list alone.
    PlaygroundProps::save({{QUuid::createUuid(), "metal ball"}}, settings, false);
    world::EngineSpec::Conveyor belt;
    belt.id = QUuid::createUuid();
    belt.robotName = "Arm";
    ConveyorStore::save({belt}, settings);
    SceneAssemblyStore::Saved assembly;
    assembly.robots = {robot};
    SceneAssemblyStore::save(assembly, folder.path());

    RobotScene::Config config;
    config.libraryFolder = library.path();
    config.defaults = &settings;
    config.supportFolder = folder.path();
    // The scene is never loaded, so everything checked below is done by its constructor.
    const RobotScene scene(RobotSetup::menagerie("Hold", "hold", "pose"), c.props, false,
                           c.workspace, c.startup, config);
    EXPECT_EQ(scene.freshDesktopLaunch(), c.forgets);
    // The scene was not asked to start empty; a fresh launch turns this on by itself.
    EXPECT_EQ(scene.startEmpty(), c.forgets);
    // A workspace also shows an empty floor without an item or conveyors, but only in the scene:
    // the stored settings checked further down stay as they were.
    const bool emptyFloor = c.forgets || c.workspace;
    EXPECT_EQ(scene.emptyFloor(), emptyFloor);
    EXPECT_EQ(scene.sceneItemID(), emptyFloor ? std::nullopt : std::optional<QString>("kitchen"));
    EXPECT_EQ(scene.conveyors().size(), emptyFloor ? 0u : 1u);
    // A fresh launch still carries the saved prop, and only the workspace starts without it.
    EXPECT_EQ(scene.playgroundProps().size(), c.workspace ? 0u : 1u);

    EXPECT_EQ(settings.text("YarvelSceneItem").has_value(), !c.forgets);
    EXPECT_EQ(settings.flag("YarvelEmptyFloor"), c.forgets);
    EXPECT_EQ(settings.flag("YarvelDroidTable"), !c.forgets);
    EXPECT_EQ(settings.flag("YarvelSceneChosen"), c.forgets);
    // No stored list and a stored empty list both count as forgotten.
    EXPECT_EQ(InstancePolicies::savedRobots(settings).value_or(std::vector<SceneRobot>{}).empty(),
              c.forgets);
    EXPECT_EQ(PlaygroundProps::savedCopies(settings).size(), c.forgets ? 0u : 1u);
    EXPECT_EQ(ConveyorStore::load(settings).size(), c.forgets ? 0u : 1u);
    const auto saved = SceneAssemblyStore::load(folder.path());
    // Forgetting leaves an assembly that can still be read but holds no robots; it does not remove
    // the file.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->robots.size(), c.forgets ? 0u : 1u);
    EXPECT_EQ(PlaygroundProps::saved(settings).size(), 1u) << "the props are kept";

    // The scene's edit store behaves alike in all three cases. What differs is whether a value
    // also reaches the settings file, which it does not in a workspace.
    const QString edits = "YarvelFurnitureEdits.scene.kitchen";
    scene.sceneEditDefaults().set(QStringList{"sofa"}, edits);
    EXPECT_EQ(scene.sceneEditDefaults().stringArray(edits), QStringList{"sofa"});
    EXPECT_EQ(scene.sceneEditDefaults().data(edits), std::nullopt) << "not bytes";
    EXPECT_EQ(settings.value(edits).isValid(), !c.workspace) << "a workspace keeps them in memory";
    // Setting an invalid variant removes the entry, so the next read finds nothing instead of an
    // empty list.
    scene.sceneEditDefaults().set(QVariant(), edits);
    EXPECT_EQ(scene.sceneEditDefaults().stringArray(edits), std::nullopt);
  }
}

TEST_F(SceneLibrary, MenagerieSetupLoadsTheDirectWorldAtItsKeyframe) {
  auto scene = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
  scene->load();
  ASSERT_NE(scene->world(), nullptr);
  EXPECT_FALSE(scene->wantsEngine());
  // This is the angle of the keyframe "pose", so the load applied that keyframe and did not leave
  // the model's default position.
  EXPECT_DOUBLE_EQ(scene->world()->data()->qpos[0], 0.5);
  // One target for each of the fixture's three hinges.
  EXPECT_EQ(scene->world()->holdTargets.size(), 3u);
  EXPECT_EQ(scene->geomEntities().size(), 6u);
  EXPECT_EQ(scene->live()->statusText(), "Hold · MuJoCo · auto: robot model ships for MuJoCo");
  // The first frame is drawn at once: entities stand at their geoms.
  const auto [geom, entity] = scene->geomEntities()[1];
  // The pair holds the geom's index in the model, which need not be its place in the list.
  // Positions lie in one flat array with three numbers a geom, so geom 2 has its x at element 6.
  EXPECT_FLOAT_EQ(entity->position().x(),
                  static_cast<float>(scene->world()->data()->geom_xpos[3 * geom]));
}

TEST_F(SceneLibrary, AModelFileOpensWithoutTheRobotLibrary) {
  const QString file = QString::fromStdString(test::fixture("hold.xml"));
  const RobotSetup setup = RobotSetup::initial(file);
  // The path is made absolute, so the setup does not depend on a later working directory. The
  // title is the file name without its ending.
  EXPECT_EQ(setup.modelFile, QFileInfo(file).absoluteFilePath());
  EXPECT_EQ(setup.title, "hold");
  EXPECT_TRUE(setup.name.isEmpty()) << "a file is not a library robot";
  // The library folder does not exist, so a load that looked there would fail.
  auto scene = makeScene(setup, "/nonexistent/library");
  scene->load();
  ASSERT_NE(scene->world(), nullptr) << scene->live()->statusText().toStdString();
  EXPECT_EQ(scene->geomEntities().size(), 6u);
}

TEST_F(SceneLibrary, OnlyALibraryRobotAsksForTheRobotLibrary) {
  auto engine = makeScene(RobotSetup::engine("Go2"), "/nonexistent/library");
  engine->load();
  // Reaching the waiting state shows that the absent library was not even asked for.
  EXPECT_EQ(engine->live()->statusText(), "Starting Rirura…");
  // A library name that looks like a file is still a folder of the library.
  auto named = makeScene(RobotSetup::menagerie(
      "Hold", QFileInfo(QString::fromStdString(test::fixture("hold.xml"))).absoluteFilePath(),
      "pose"));
  named->load();
  EXPECT_EQ(named->world(), nullptr);
  EXPECT_THAT(named->live()->statusText().toStdString(), StartsWith("Load failed: "));
}

// Sets the test-runner variable for one scope.
class UnderTestRunner {
 public:
  UnderTestRunner() { qputenv(kTestRunnerVariable, "1"); }
  // Unsets the variable even when an ASSERT leaves the test early; otherwise later tests in this
  // process would run paused. It does not restore an earlier value, which is why the test first
  // checks that there was none.
  ~UnderTestRunner() { qunsetenv(kTestRunnerVariable); }
};

TEST_F(SceneLibrary, UnderTheTestRunnerNoLaunchIsFreshAndTheEngineSceneIsPaused) {
  ASSERT_FALSE(underTestRunner());
  UnderTestRunner runner;
  ASSERT_TRUE(underTestRunner());
  // The same setup outside the test runner asks for the engine and waits for it, as
  // EngineSetupWaitsForTheEngineHost shows.
  auto engine = makeScene(RobotSetup::engine("Go2"));
  EXPECT_FALSE(engine->freshDesktopLaunch());
  engine->load();
  EXPECT_FALSE(engine->wantsEngine());
  EXPECT_EQ(engine->live()->statusText(), "Playground paused while tests run");
  auto direct = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
  direct->load();
  EXPECT_NE(direct->world(), nullptr) << "the direct worlds still load";
}

TEST_F(SceneLibrary, LoadFailuresEndInTheStatusLine) {
  struct Case {
    RobotSetup setup;
    std::optional<QString> folder;
    const char* status;
  };
  // Three ways to fail: no library at all, a model that MuJoCo rejects, and a robot without a
  // folder. Only the first has a fixed text, so the others are checked by their beginning.
  const Case cases[] = {
      {RobotSetup::menagerie("Hold", "hold", "pose"), "/nonexistent/library",
       "Load failed: RobotLibrary not in bundle"},
      {RobotSetup::menagerie("Broken", "broken", "home"), std::nullopt, "Load failed: "},
      {RobotSetup::menagerie("Missing", "missing", "home"), std::nullopt, "Load failed: "},
  };
  for (const auto& c : cases) {
    auto scene = makeScene(c.setup, c.folder);
    scene->load();
    EXPECT_EQ(scene->world(), nullptr);
    EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith(c.status));
    // "Load failed: " is 13 characters long, so a text above 20 has at least eight characters of
    // actual explanation after it.
    EXPECT_GT(scene->live()->statusText().size(), 20) << "MuJoCo's message is shown";
  }
}

TEST_F(SceneLibrary, EngineSetupWaitsForTheEngineHost) {
  auto scene = makeScene(RobotSetup::engine("Go2"));
  // No engine host is started here, so the scene stays in its waiting state: it wants the engine
  // and has no direct world.
  scene->load();
  EXPECT_TRUE(scene->wantsEngine());
  EXPECT_EQ(scene->world(), nullptr);
  EXPECT_EQ(scene->live()->statusText(), "Starting Rirura…");
}

class FrameLoop : public SceneLibrary {
 protected:
  // The base fixture comes first because the scene needs its library. The scene is loaded but not
  // started, which leaves a test free to alter the model or pause it before the first tick.
  void SetUp() override {
    SceneLibrary::SetUp();
    scene = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
    scene->load();
    ASSERT_NE(scene->world(), nullptr);
  }
  // Simulated seconds, 0 after the load. They advance by whole time steps only, unlike the frame
  // time passed to tick().
  double simTime() const { return scene->world()->data()->time; }
  std::unique_ptr<RobotScene> scene;
};

TEST_F(FrameLoop, StartMakesOneDisplayLinkAndStopRemovesIt) {
  scene->start();
  // The second start must not make another link, or each frame would be stepped twice.
  scene->start();
  EXPECT_EQ(linksMade, 1);
  EXPECT_TRUE(scene->frameLoopRunning());
  EXPECT_TRUE(scene->desktopPhysicsClock().running());
  scene->stop();
  EXPECT_FALSE(scene->frameLoopRunning());
  EXPECT_FALSE(scene->desktopPhysicsClock().running());
}

TEST_F(FrameLoop, AStartBeforeTheViewGaveItsLinkRunsOnceItDoes) {
  // Built directly and not through makeScene(), which would hand over a link factory right away.
  auto early = std::make_unique<RobotScene>(RobotSetup::defaultScene(), QStringList{}, false, false,
                                            RobotScene::StartupPolicy::automatic);
  early->start();
  EXPECT_FALSE(early->frameLoopRunning());
  // The earlier start is remembered and takes effect as soon as a factory is there.
  early->setDisplayLinkFactory([](DisplayLink::Tick) { return std::make_unique<DisplayLink>(); });
  EXPECT_TRUE(early->frameLoopRunning());
  early->stop();
  // The stop also cancels the remembered start, so a second factory does not bring the loop back.
  early->setDisplayLinkFactory([](DisplayLink::Tick) { return std::make_unique<DisplayLink>(); });
  EXPECT_FALSE(early->frameLoopRunning()) << "a stopped scene stays stopped";
}

TEST_F(FrameLoop, StartWhilePausedRunsTheLinkButNotTheDesktopClock) {
  // The link follows start() and stop(), while the desktop clock also needs the scene to be
  // playing. A paused scene can thus go on receiving frames.
  scene->setPlaying(false);
  scene->start();
  EXPECT_TRUE(scene->frameLoopRunning());
  EXPECT_FALSE(scene->desktopPhysicsClock().running());
}

TEST_F(FrameLoop, CreditStepsWholeTimeStepsAndKeepsTheRest) {
  scene->start();
  tick(1.0 / 60);  // 16.7 ms on a 5 ms step: three steps, 1.7 ms left
  // Three steps of 0.005 s make 0.015 s. The remaining 0.0017 s stay in the accumulator and count
  // toward the next frame, so simulated time does not drift behind.
  EXPECT_NEAR(simTime(), 0.015, 1e-9);
  EXPECT_NEAR(scene->accumulator(), 1.0 / 60 - 0.015, 1e-9);
  EXPECT_EQ(scene->lastFrameWork().steps, 3);
}

TEST_F(FrameLoop, AStallCreditsAtMostFiftyMilliseconds) {
  scene->start();
  tick(1.0);
  // 0.05 s are ten steps of 5 ms, but rounding may leave the last one in the accumulator. The sum
  // below holds either way, so the step count is only bounded.
  EXPECT_LE(scene->lastFrameWork().steps, 10);
  EXPECT_NEAR(simTime() + scene->accumulator(), 0.05, 1e-9);
}

TEST_F(FrameLoop, AtMostOneHundredStepsAFrame) {
  // At this step the 0.05 s credit would be 500 steps. The limit stops at 100, and the unspent
  // 0.04 s stay in the accumulator and are not dropped.
  scene->world()->model()->opt.timestep = 1e-4;
  scene->start();
  tick(0.05);
  EXPECT_EQ(scene->lastFrameWork().steps, RobotScene::kMaxStepsPerFrame);
  EXPECT_NEAR(scene->accumulator(), 0.05 - 100 * 1e-4, 1e-9);
}

TEST_F(FrameLoop, PausedOrShutDownTicksStepNothing) {
  scene->start();
  scene->setPlaying(false);
  // While playing, 0.02 s would be four steps, so a time of exactly 0 shows that the pause was
  // respected.
  tick(0.02);
  EXPECT_EQ(simTime(), 0.0);
  scene->setPlaying(true);
  // The shared notifier reaches the scene here. Shutdown pauses it and, unlike an ordinary pause,
  // also makes a later start() refuse to run the loop.
  emit shell::AppNotifier::shared().pythonEngineWillShutdown();
  EXPECT_FALSE(scene->playing());
  tick(0.02);
  EXPECT_EQ(simTime(), 0.0);
  scene->start();
  EXPECT_FALSE(scene->frameLoopRunning());
}

TEST_F(FrameLoop, AFatalStepErrorPausesWithMuJoCosMessage) {
  scene->start();
  // Leaves MuJoCo's own stack all but full, so the first allocation in the next step overflows and
  // raises a fatal error.
  scene->world()->data()->pstack = scene->world()->data()->nstack - 1;
  tick(0.02);
  EXPECT_FALSE(scene->playing());
  EXPECT_EQ(scene->live()->statusText(), "MuJoCo stopped: Stack overflow");
  // The frame's credit is discarded along with the failed step, so no old time is waiting if the
  // scene plays again.
  EXPECT_EQ(scene->accumulator(), 0.0);
}

TEST_F(FrameLoop, EachFrameMovesTheEntitiesWithTheirGeoms) {
  scene->start();
  // A third of a second, enough for the arm to move away from the poses that were drawn at load.
  for (int i = 0; i < 20; ++i) tick(1.0 / 60);
  for (const auto& [geom, entity] : scene->geomEntities()) {
    const auto pose = scene->world()->geomPose(geom);
    EXPECT_FLOAT_EQ(entity->position().z(), pose.position[2]);
    // The pose keeps its rotation as x, y, z, w, so element 3 is the scalar part.
    EXPECT_FLOAT_EQ(entity->rotation().scalar(), pose.rotation[3]);
  }
}

TEST_F(FrameLoop, StatusLineEveryThirtyFrames) {
  scene->start();
  // Up to the 29th frame the text from the load, with its "auto:" reason, stays. The 30th replaces
  // it, at 30/60 = 0.5 s.
  for (int i = 0; i < 29; ++i) tick(1.0 / 60);
  EXPECT_THAT(scene->live()->statusText().toStdString(), HasSubstr("auto:"));
  tick(1.0 / 60);
  EXPECT_THAT(
      scene->live()->statusText().toStdString(),
      ::testing::MatchesRegex("Hold · MuJoCo · t=0\\.5s · [0-9]+ µs/step \\([0-9]+x realtime\\)"));
}

TEST_F(FrameLoop, AFixedBaseModelDoesNotMoveTheCamera) {
  // Taken before the first frame, since a camera that followed the robot would change it from then
  // on.
  const QVector3D target = scene->camera().camTarget;
  scene->start();
  for (int i = 0; i < 10; ++i) tick(1.0 / 60);
  EXPECT_EQ(scene->camera().camTarget, target);
}

TEST_F(FrameLoop, PickingFindsTheNearestEntityAlongARay) {
  // The view shows world (x, y, z) at (x, z, −y); the block stands at world (1, 0, 1).
  const Ray down{{1.0f, 5.0f, 0.0f}, {0, -1, 0}};
  const SceneEntity* hit = scene->entityAt(down);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->name(), "block");
  EXPECT_EQ(scene->body(hit), 2);
  // The same origin turned upward meets nothing and must give null, not the nearest entity behind
  // it.
  const Ray sky{{1.0f, 5.0f, 0.0f}, {0, 1, 0}};
  EXPECT_EQ(scene->entityAt(sky), nullptr);
}

TEST_F(SceneLibrary, CompiledModelSceneWalksByItsPolicy) {
  // The bundle's library, where the build put the Go1's model.mjb and walk.onnx.
  const QString bundle = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
  auto scene = makeScene(
      RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", QStringLiteral("walk")), bundle);
  scene->load();
  ASSERT_NE(scene->world(), nullptr) << scene->live()->statusText().toStdString();
  ASSERT_NE(scene->policy(), nullptr);
  EXPECT_THAT(scene->policyBackend()->toStdString(), StartsWith("ONNX Runtime "));
  // With steps of 0.004 s and the 50 Hz policy named in the status line, the policy decides once
  // in five steps.
  EXPECT_DOUBLE_EQ(scene->world()->model()->opt.timestep, 0.004);
  // The Go1's model has collision geoms only: they show the robot, beside the floor.
  EXPECT_EQ(static_cast<int>(scene->geomEntities().size()), scene->world()->model()->ngeom);
  scene->start();
  // The command is set before the first tick but held back, which the two rounds of sixty frames
  // show: about one second each, the first ending in standing and the second in walking.
  scene->setDrivingCommand({1.0f, 0.0f, 0.0f});
  for (int frame = 0; frame < 60; ++frame) tick(1.0 / 60.0);
  // Below one second of scene time the policy is told to stand.
  EXPECT_EQ(scene->policy()->command, (std::array<float, 3>{0, 0, 0}));
  // The policy was already being run while told to stand; only its command was zero.
  EXPECT_GT(scene->policy()->counter(), 0);
  for (int frame = 0; frame < 60; ++frame) tick(1.0 / 60.0);
  EXPECT_EQ(scene->policy()->command, (std::array<float, 3>{1, 0, 0}));
  EXPECT_TRUE(scene->hasPolicy());
  EXPECT_TRUE(scene->live()->statusText().endsWith(
      QStringLiteral("\ncommand (1.0, 0.0, 0.0) · policy 50 Hz · ") + *scene->policyBackend()))
      << scene->live()->statusText().toStdString();
  // Moves the base away by hand, so the reset has something to undo even if the robot hardly
  // walked.
  scene->world()->data()->qpos[0] = 3.0;
  scene->resetRobot();
  EXPECT_EQ(scene->world()->data()->qpos[0], 0.0);
  // The policy's counter goes back along with the pose, so the policy starts over together with
  // the robot.
  EXPECT_EQ(scene->policy()->counter(), 0);
}

TEST_F(SceneLibrary, ThePushButtonShovesOnlyAFreeBaseOfTheDirectWorld) {
  auto hinged = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
  hinged->load();
  ASSERT_NE(hinged->world(), nullptr);
  // Paused first, because a successful push also sets the scene playing; that makes the refused
  // push visible in playing() too.
  hinged->setPlaying(false);
  // A copy of the velocities, since the data pointer would show the values after the push.
  const std::vector<double> still(hinged->world()->data()->qvel,
                                  hinged->world()->data()->qvel + hinged->world()->model()->nv);
  hinged->push();
  EXPECT_EQ(std::vector<double>(hinged->world()->data()->qvel,
                                hinged->world()->data()->qvel + hinged->world()->model()->nv),
            still);
  EXPECT_FALSE(hinged->playing()) << "three hinges, no free base";

  auto go1 = makeScene(RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", std::nullopt),
                       QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary"));
  go1->load();
  ASSERT_NE(go1->world(), nullptr);
  go1->setPlaying(false);
  const double vx = go1->world()->data()->qvel[0];
  go1->push();
  // The shove adds 0.8 to the base's forward velocity along the world's x and does not replace
  // what was there.
  EXPECT_DOUBLE_EQ(go1->world()->data()->qvel[0], vx + 0.8);
  EXPECT_TRUE(go1->playing());
}

TEST_F(SceneLibrary, AnInitJsonThatDoesNotFitStopsThePolicyNotTheScene) {
  QDir(library.path()).mkpath("go1");
  // Model and policy are the real ones, so only the init.json written below can cause the failure.
  ASSERT_TRUE(QFile::copy(QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary/go1_scene/model.mjb"),
                          library.filePath("go1/model.mjb")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary/go1_rirura/walk.onnx"),
                          library.filePath("go1/walk.onnx")));
  QFile init(library.filePath("go1/init.json"));
  ASSERT_TRUE(init.open(QIODevice::WriteOnly));
  init.write(R"({"timestep": 0.004})");
  // Closing flushes the text to disk before the scene reads it.
  init.close();
  auto scene = makeScene(RobotSetup::riruraPolicy("Go1", "go1", "go1", QStringLiteral("walk")));
  scene->load();
  // The world stays usable, because with a policy the file is the policy's configuration and not
  // part of loading the model.
  EXPECT_NE(scene->world(), nullptr);
  EXPECT_EQ(scene->policy(), nullptr);
  EXPECT_FALSE(scene->hasPolicy());
  EXPECT_EQ(scene->live()->statusText().toStdString(),
            "Policy stopped: init.json: decimation: required key missing");
  // Without a policy the same broken file is the hold pose's, and the load fails.
  auto hold = makeScene(RobotSetup::riruraPolicy("Go1", "go1", "go1", std::nullopt));
  hold->load();
  EXPECT_EQ(hold->live()->statusText().toStdString(),
            "Load failed: init.json: decimation: required key missing");
}

// A compiled model folder "props" with a free robot and three parked props (two crates and a
// barrel), its hold pose facing +y at (1, 2), and its prop scene; the crate's visual binds
// "part_0" to its body and leaves "part_7" (no such part) alone.
class PropLibrary : public SceneLibrary {
 protected:
  void SetUp() override {
    SceneLibrary::SetUp();
    QDir(library.path()).mkpath("props");
    const QString xml = library.filePath("props/model.xml");
    // The world is body 0, so the robot is 1, the crates are 2 and 3, and the barrel is 4. Each
    // free joint takes seven positions and six velocities: positions start at 0, 7, 14 and 21,
    // velocities at 0, 6, 12 and 18. The JSON below repeats these numbers, so adding or reordering
    // bodies means changing it too.
    write(xml, R"(<mujoco><worldbody>
        <body name="robot" pos="0 0 0.3"><freejoint/><geom type="box" size="0.2 0.1 0.05"/></body>
        <body name="crate" pos="5 5 0.25"><freejoint/><geom type="box" size="0.1 0.1 0.1"/></body>
        <body name="crate2" pos="6 6 0.25"><freejoint/><geom type="box" size="0.1 0.1 0.1"/></body>
        <body name="barrel" pos="7 7 0.25"><freejoint/><geom type="box" size="0.1 0.1 0.1"/></body>
        </worldbody></mujoco>)");
    char error[500] = "";
    mjModel* model = mj_loadXML(xml.toUtf8().constData(), nullptr, error, sizeof error);
    ASSERT_NE(model, nullptr) << error;
    // The scene opens the compiled model and not the XML, so the text is compiled and saved here.
    mj_saveModel(model, library.filePath("props/model.mjb").toUtf8().constData(), nullptr, 0);
    mj_deleteModel(model);
    // Cosine and sine of half the 90 degree turn: the quaternion (c, 0, 0, s) makes the robot face
    // +y.
    const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
    // Seven numbers for each of the four free bodies, in the order of the model: position, then
    // quaternion with its scalar first.
    write(library.filePath("props/init.json"),
          QStringLiteral(R"({"timestep": 0.002, "decimation": 1, "action_scale": 1,
              "default_joint_pos": [], "init_qpos": [1, 2, 0.3, %1, 0, 0, %2,
              5, 5, 0.25, 1, 0, 0, 0,  6, 6, 0.25, 1, 0, 0, 0,  7, 7, 0.25, 1, 0, 0, 0]})")
              .arg(c)
              .arg(s));
    // The crate has two instances and the barrel one, which limits how many of each can be placed.
    // The files named for the barrel are never written, and the tests rely on that.
    write(library.filePath("props/scene.json"), R"({
        "assets": [{"asset": "crate", "name": "Crate", "usdz": "props/crate.usda",
                    "thumbnail": "props/crate.png", "parts": 1},
                   {"asset": "barrel", "name": "Barrel", "usdz": "props/none.usda",
                    "thumbnail": "props/none.png", "parts": 1}],
        "instances": [
          {"asset": "crate", "bodies": [2], "root": 2, "qposadr": 7, "dofstart": 6, "dofcount": 6},
          {"asset": "crate", "bodies": [3], "root": 3, "qposadr": 14, "dofstart": 12, "dofcount": 6},
          {"asset": "barrel", "bodies": [4], "root": 4, "qposadr": 21, "dofstart": 18, "dofcount": 6}]})");
    write(library.filePath("props/crate.usda"), R"(#usda 1.0
def Xform "crate"
{
    def Xform "part_0"
    {
        def Mesh "box"
        {
            point3f[] points = [(0, 0, 0), (0.2, 0, 0), (0, 0.2, 0)]
            int[] faceVertexCounts = [3]
            int[] faceVertexIndices = [0, 1, 2]
            color3f[] primvars:displayColor = [(0, 1, 0)]
        }
    }
    def Xform "part_7"
    {
        def Mesh "stray"
        {
            point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
            int[] faceVertexCounts = [3]
            int[] faceVertexIndices = [0, 1, 2]
        }
    }
}
)");
    // Only the crate gets a thumbnail file; the image just has to be readable.
    QImage(4, 4, QImage::Format_RGB32).save(library.filePath("props/crate.png"));
  }
  static void write(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
  }
  // Collects the drawn entities of that name in scene order, one for each placed copy. Objects of
  // other types give null in the cast and are skipped.
  std::vector<SceneEntity*> parts(RobotScene& scene, const QString& name) {
    std::vector<SceneEntity*> found;
    for (QObject* object : scene.entityObjects()) {
      auto* entity = qobject_cast<SceneEntity*>(object);
      if (entity && entity->name() == name) found.push_back(entity);
    }
    return found;
  }
};

TEST_F(PropLibrary, PropsGoInFrontOfTheRobotOneInstanceAtATimeWithTheirVisual) {
  auto scene = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  scene->load();
  ASSERT_NE(scene->world(), nullptr) << scene->live()->statusText().toStdString();
  ASSERT_EQ(scene->assets().size(), 2u);
  EXPECT_EQ(scene->assets()[0].name, "Crate");
  // The number of instances in the model, while "placed" counts how many are in use.
  EXPECT_EQ(scene->assets()[0].total, 2);
  EXPECT_TRUE(scene->assets()[0].thumbnail);
  EXPECT_FALSE(scene->assets()[1].thumbnail) << "its thumbnail file is missing";

  // The base stands at (1, 2) facing +y: the n-th copy goes 1.5 m ahead, 0, 0.9 then -0.9 m to
  // its left, at its initial height, turned by the base's yaw plus 0.4 rad a copy.
  const mjtNum* qpos = scene->world()->data()->qpos;
  struct Case {
    int qposadr;
    double x, y, yaw;
  };
  // The robot faces +y, so its left is -x: the second copy stands at x = 1 - 0.9 = 0.1.
  for (const Case& c : {Case{7, 1, 3.5, M_PI / 2}, Case{14, 1 - 0.9, 3.5, M_PI / 2 + 0.4}}) {
    // For the first crate this is velocity 6 and for the second 13; both lie among the six
    // velocities of the crate about to be placed.
    scene->world()->data()->qvel[c.qposadr - 1] = 3;  // a moving prop comes to rest
    scene->addProp("crate");
    EXPECT_NEAR(qpos[c.qposadr], c.x, 1e-9);
    EXPECT_NEAR(qpos[c.qposadr + 1], c.y, 1e-9);
    EXPECT_NEAR(qpos[c.qposadr + 2], 0.25, 1e-9);
    // A turn about the vertical axis has only a scalar part and a z part, each taken from half the
    // angle.
    EXPECT_NEAR(qpos[c.qposadr + 3], std::cos(c.yaw / 2), 1e-9);
    EXPECT_NEAR(qpos[c.qposadr + 6], std::sin(c.yaw / 2), 1e-9);
    EXPECT_EQ(scene->world()->data()->qvel[c.qposadr - 1], 0);
  }
  EXPECT_EQ(scene->assets()[0].placed, 2);
  // One bound part a copy, each riding on its own body.
  const auto boxes = parts(*scene, "part_0");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(parts(*scene, "part_7").empty());
  EXPECT_LT(boxes[0]->position().distanceToPoint({1, 3.5, 0.25}), 1e-5f);
  EXPECT_EQ(boxes[0]->baseColor(), QColor(0, 255, 0));
  EXPECT_EQ(boxes[0]->sharedMesh(), boxes[1]->sharedMesh()) << "the copies draw one mesh";

  // No free instance left, and an unknown asset: nothing changes.
  scene->addProp("crate");
  scene->addProp("lamp");
  EXPECT_EQ(scene->assets()[0].placed, 2);
  EXPECT_EQ(parts(*scene, "part_0").size(), 2u);

  // A visual that cannot be loaded: the barrel is still placed and counted, and the status
  // line says why it is not drawn.
  scene->addProp("barrel");
  // The offset is counted for each asset by itself: this is the first barrel, so it goes straight
  // ahead to x = 1 although a crate was placed there.
  EXPECT_NEAR(qpos[21], 1, 1e-9);
  EXPECT_EQ(scene->assets()[1].placed, 1);
  EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith("Could not load Barrel: "));
}

TEST_F(PropLibrary, CarriedPropsOnARobotThatAlsoRunsNativelySayTheWorldWasSwitched) {
  struct Case {
    QString robot;
    QStringList props;
    std::string status;
  };
  // The cases share the same files and differ only in the robot's name and the props, so the text
  // depends on those two alone. "Go2" with a prop reports a switch, and without one it reads like
  // the others.
  const std::vector<Case> cases{
      {"Go2",
       {"crate"},
       "Go2 · Rirura · MuJoCo solver · auto: switched from Rirura · Featherstone to support "
       "objects"},
      {"Go2", {}, "Go2 · Rirura · MuJoCo solver · auto: Rirura-imported model, supports objects"},
      {"Rover",
       {"crate"},
       "Rover · Rirura · MuJoCo solver · auto: Rirura-imported model, supports objects"},
  };
  for (const Case& c : cases) {
    auto scene =
        makeScene(RobotSetup::riruraPolicy(c.robot, "props", "props", std::nullopt), {}, c.props);
    scene->load();
    ASSERT_NE(scene->world(), nullptr) << scene->live()->statusText().toStdString();
    // Carried props are placed by the load itself, with no call to addProp() in the test.
    EXPECT_EQ(scene->assets()[0].placed, static_cast<int>(c.props.size()));
    EXPECT_EQ(scene->live()->statusText().toStdString(), c.status);
  }
}

TEST_F(PropLibrary, ARobotVisualRidesOnTheBodiesItsNodesNumberAndOnlyPlanesAreDrawn) {
  const std::string shell = R"(
        def Mesh "shell"
        {
            point3f[] points = [(0, 0, 0), (0.4, 0, 0), (0, 0.2, 0)]
            int[] faceVertexCounts = [3]
            int[] faceVertexIndices = [0, 1, 2]
            color3f[] primvars:displayColor = [(1, 0, 1)]
        })";
  // body_1 is the robot's base; body_5 is past the model's five bodies, body_x names no number.
  const std::string layer = "#usda 1.0\ndef Xform \"robot\"\n{\n" +
                            std::string("    def Xform \"body_1\"\n    {") + shell +
                            "\n    }\n    def Xform \"body_5\"\n    {" + shell +
                            "\n    }\n    def Xform \"body_x\"\n    {" + shell + "\n    }\n}\n";
  // The body number comes from the node name. With five bodies the valid numbers end at 4, so
  // "body_5" is the first one out of range.
  test::writeUsdz(library.filePath("props/visual.usdz").toStdString(), "visual.usda", layer);
  auto scene = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  scene->load();
  ASSERT_NE(scene->world(), nullptr) << scene->live()->statusText().toStdString();
  // Only plane geoms are still drawn once a robot visual exists, and this model has none, so the
  // list is empty.
  EXPECT_TRUE(scene->geomEntities().empty()) << "the model's boxes give way to the visual";
  const auto base = parts(*scene, "body_1");
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(scene->body(base[0]), 1);
  // The initial position of the robot from init.json, so the part follows body 1 and does not sit
  // at the origin.
  EXPECT_LT(base[0]->position().distanceToPoint({1, 2, 0.3f}), 1e-5f);
  EXPECT_EQ(base[0]->baseColor(), QColor(255, 0, 255));
  EXPECT_TRUE(parts(*scene, "body_5").empty());
  EXPECT_TRUE(parts(*scene, "body_x").empty());

  // Replaces the whole package with plain text. A broken robot visual fails the load, unlike a
  // prop's visual, where the prop is still placed and only the status line tells.
  write(library.filePath("props/visual.usdz"), "not a package");
  auto broken = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  broken->load();
  EXPECT_THAT(broken->live()->statusText().toStdString(), StartsWith("Load failed: "));
}

TEST_F(PropLibrary, ThePropsSettingPlacesItsPropsAtLoad) {
  defaults = std::make_unique<shell::UserDefaults>(library.filePath("settings.ini"));
  // The empty entry between the commas is skipped and does not fail the load.
  defaults->setValue(QStringLiteral("YarvelProps"), QStringLiteral("crate,,barrel"));
  auto scene = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  scene->load();
  ASSERT_EQ(scene->assets().size(), 2u);
  EXPECT_EQ(scene->assets()[0].placed, 1);
  EXPECT_EQ(scene->assets()[1].placed, 1);
}

TEST_F(PropLibrary, AnUnreadablePropSceneFailsTheLoadAndAMissingOneOffersNoProps) {
  // The file is valid JSON but lacks its list of instances. The error names the file and the key,
  // so the reader can tell what to look for.
  write(library.filePath("props/scene.json"), R"({"assets": []})");
  auto broken = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  broken->load();
  EXPECT_THAT(broken->live()->statusText().toStdString(),
              StartsWith("Load failed: scene.json.instances: "));
  EXPECT_TRUE(broken->assets().empty());
  // Without the file the robot simply has no props to offer, so only a file that is there but
  // wrong counts as an error.
  QFile::remove(library.filePath("props/scene.json"));
  auto bare = makeScene(RobotSetup::riruraPolicy("Rover", "props", "props", std::nullopt));
  bare->load();
  EXPECT_NE(bare->world(), nullptr);
  EXPECT_TRUE(bare->assets().empty());
}

TEST_F(SceneLibrary, ResetRestoresTheKeyframeTheHoldPoseOrTheWalkingRobot) {
  auto menagerie = makeScene(RobotSetup::menagerie("Hold", "hold", "pose"));
  menagerie->load();
  ASSERT_NE(menagerie->world(), nullptr);
  // Each of the three setups is first moved off its starting pose, since a reset that did nothing
  // would otherwise pass.
  menagerie->world()->data()->qpos[0] = -3.0;
  menagerie->reset();
  EXPECT_DOUBLE_EQ(menagerie->world()->data()->qpos[0], 0.5);

  const QString bundle = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
  // Picked by its place in the library list, so reordering that list changes the robot under test.
  // It has to be one that holds a pose, which the check for no policy confirms.
  auto hold = makeScene(RobotSetup::library()[4], bundle);
  hold->load();
  ASSERT_NE(hold->world(), nullptr) << hold->live()->statusText().toStdString();
  EXPECT_EQ(hold->policy(), nullptr);
  hold->world()->data()->qpos[0] = 2.0;
  hold->world()->data()->qpos[9] = 0.1;
  hold->reset();
  EXPECT_EQ(hold->world()->data()->qpos[0], 0.0);
  // The base takes the first seven positions, so element 9 is the third joint and belongs to hold
  // target 2. Both have to return to -1.8, or the controller would pull the joint away from the
  // restored pose.
  EXPECT_DOUBLE_EQ(hold->world()->data()->qpos[9], -1.8);
  EXPECT_DOUBLE_EQ(hold->world()->holdTargets[2], -1.8);

  auto walking = makeScene(
      RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", QStringLiteral("walk")), bundle);
  walking->load();
  ASSERT_NE(walking->policy(), nullptr);
  walking->world()->data()->qpos[1] = 4.0;
  // For a walking robot the general reset also restarts the policy, just as resetRobot() does.
  walking->reset();
  EXPECT_EQ(walking->world()->data()->qpos[1], 0.0);
  EXPECT_EQ(walking->policy()->counter(), 0);
}

TEST_F(SceneLibrary, AutoWalkSendsTheWalkingRobotForward) {
  const QString bundle = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
  const RobotSetup go1 =
      RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", QStringLiteral("walk"));
  // YES, true and 1 switch the setting on; NO and 0 are read as off and not as a text that merely
  // exists.
  const std::pair<QStringList, bool> cases[] = {
      {{}, false},
      {{"-YarvelAutoWalk", "YES"}, true},
      {{"-YarvelAutoWalk", "true"}, true},
      {{"-YarvelAutoWalk", "1"}, true},
      {{"-YarvelAutoWalk", "NO"}, false},
      {{"-YarvelAutoWalk", "0"}, false},
  };
  for (const auto& [launch, walks] : cases) {
    SCOPED_TRACE(launch.join(' ').toStdString());
    // The first entry stands where a command line has the program's name; the option and its value
    // follow it.
    defaults = std::make_unique<shell::UserDefaults>(library.filePath("settings.ini"),
                                                     QStringList{"Yarvel"} + launch);
    auto scene = makeScene(go1, bundle);
    scene->load();
    ASSERT_NE(scene->policy(), nullptr);
    // The driving command is already set after the load, before the frame loop has run.
    EXPECT_EQ(scene->drivingCommand(),
              walks ? (std::array<float, 3>{1, 0, 0}) : (std::array<float, 3>{0, 0, 0}));
  }
  // The setting is read from the settings file too.
  defaults = std::make_unique<shell::UserDefaults>(library.filePath("settings.ini"));
  defaults->setValue(QStringLiteral("YarvelAutoWalk"), true);
  // A second settings object on the same file sees the value, so it was not just kept inside the
  // first one.
  EXPECT_TRUE(shell::UserDefaults(library.filePath("settings.ini")).flag("YarvelAutoWalk"));
  auto scene = makeScene(go1, bundle);
  scene->load();
  EXPECT_EQ(scene->drivingCommand(), (std::array<float, 3>{1, 0, 0}));
}

}  // namespace
}  // namespace yarvel::app::scene
