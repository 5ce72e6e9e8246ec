// Which launch is fresh depends on what earlier scene controllers of the process left behind,
// so these tests have a process of their own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "app/engine_host/engine_host.h"
#include "app/scene/instance_policies.h"
#include "app/scene/playground_props.h"
#include "app/scene/robot_scene.h"
#include "app/scene/scene_assembly_store.h"
#include "app/shell/user_defaults.h"
#include "catalogue_robot.h"
#include "installed_library.h"

namespace yarvel::app::scene {
namespace {

// Runs a case in the death test's own process and ends it once the case has returned, so that
// its scratch folders are removed first.
template <typename Case>
[[noreturn]] void exitAfter(Case run) {
  // std::exit does not unwind the stack, so locals of the case are destroyed only because the case
  // returns first. Exit code 0 is what the death tests below accept.
  run();
  std::exit(0);
}

// Display name and robot name are the same, and the mount and the policy stay unset, so a case
// sets only what it is about.
SceneRobot robot(const QString& name) {
  SceneRobot made;
  made.id = QUuid::createUuid();
  made.name = made.robot = name;
  return made;
}

// What a launch that is not fresh starts its engine scene with, given what is stored. Each case
// runs in a process of its own, where no scene controller has carried robots yet: the robots'
// names, their mounts, the objects' titles and the stored tabletop flag go to the error stream.
struct Stored {
  // Unset means that the key is never written. The text "none" is different: it is stored, and the
  // launch then starts without a robot even when robots are saved.
  std::optional<QString> launchRobot;  // "YarvelRobot"
  std::vector<SceneRobot> saved;       // the saved robots and their policies
  std::optional<SceneAssemblyStore::Saved> assembly;
  bool copies = false;  // a saved playground copy
  bool empty = false;   // the scene asked to start empty
  // The installed items (none without) and the props carried over (a "box" no catalogue holds).
  const test::InstalledLibrary* library = nullptr;
  // The default prop keeps the launch from being fresh and places nothing, so it never shows up in
  // the printed list. A case that passes its own list needs at least one prop too.
  QStringList props{"box"};
};

// Writes the stored state first, then builds and loads one scene on it and prints the outcome. The
// order matters, because the scene takes its start from the settings and the folder given in its
// config. The result goes to the error stream since a death test matches its pattern against that
// stream.
void launch(const Stored& stored) {
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  if (stored.launchRobot) defaults.setValue("YarvelRobot", *stored.launchRobot);
  // The flag starts out true in each case, so "no-table" in the output means that the launch
  // itself cleared it.
  defaults.setValue("YarvelDroidTable", true);
  InstancePolicies::save(stored.saved, defaults, false);
  // The assembly is saved in the folder that the config names as the support folder below; with
  // another folder the scene would not find it.
  if (stored.assembly) SceneAssemblyStore::save(*stored.assembly, folder.path());
  if (stored.copies) {
    PlaygroundProps::saveCopies(
        {{QUuid::createUuid(), "primitive:cube", "Cube", "", 0, 0, 0, std::nullopt,
          world::EngineSpec::Primitive{"cube", "box", {0.05F}, 0.2F, {1, 0, 0}, 0.6F, 0}}},
        defaults, false);
  }
  RobotScene::Config config;
  config.defaults = &defaults;
  config.supportFolder = folder.path();
  // The accessor yields an empty optional, so these launches run without an engine and show only
  // what the scene would start with.
  config.engineAccess = [] { return std::optional<EngineAccess>{}; };
  config.engineRobots =
      std::vector{test::catalogueRobot("walker", "Walker"), test::catalogueRobot("arm", "Arm")};
  // The config takes a plain pointer, so the catalogue has to outlive the scene. Being declared
  // before the scene, it is destroyed after it.
  const auto catalog = stored.library ? stored.library->catalog()
                                      : std::make_unique<catalog::HFCatalog>(folder.path());
  config.catalog = catalog.get();
  // A carried prop makes the launch one that is not fresh.
  RobotScene scene(RobotSetup::engine("Walker"), stored.props, stored.empty, false,
                   RobotScene::StartupPolicy::automatic, config);
  scene.load();
  QStringList seen;
  // Each robot prints as name, "@" and its mount if it has one, then ":" and its policy or "-". A
  // Walker on fixture 1 with the policy "none" gives "Walker@1:none".
  for (const SceneRobot& r : scene.robots()) {
    seen.append(r.name + (r.on ? "@" + QString::number(*r.on) : QString()) + ":" +
                r.policyID.value_or("-"));
  }
  for (const EngineObject& object : scene.engineObjects()) {
    seen.append("+" + object.title + (object.on ? "@" + QString::number(*object.on) : QString()));
  }
  // Read from the settings after the load, so this shows the stored flag and not the scene's own
  // idea of the table, which droidTable() reports further down.
  seen.append(defaults.flag("YarvelDroidTable") ? "table" : "no-table");
  // The brackets let a pattern pin the whole list: one robot or object too many, or another order,
  // breaks the match.
  std::fprintf(stderr, "launch=[%s]\n", qPrintable(seen.join(' ')));
  QStringList fixtures;
  for (const EngineFixture& fixture : scene.fixtures()) fixtures.append(fixture.title);
  std::fprintf(stderr, "fixtures=[%s] droid=%d\n", qPrintable(fixtures.join(' ')),
               scene.droidTable());
}

TEST(SceneLaunch, ALaunchStartsWithTheChosenSavedOrRestoredRobots) {
  // In this style the test program is started anew for each death test and runs the test again up
  // to that statement. Statics such as the carried robots are therefore unset in each case, while
  // the setup below is repeated there with new ids and folders.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The assembly has two fixtures, so a mount of 5 points at none of them. This robot is in none
  // of the expected lists, whereas the Walker on 1 is restored.
  SceneRobot onShelf = robot("Arm");
  onShelf.on = 5;
  SceneAssemblyStore::Saved assembly;
  SceneRobot onTable = robot("Walker");
  onTable.on = 1;
  assembly.robots = {onShelf, onTable};
  assembly.fixtures = {EngineFixture{QUuid::createUuid(), "shelf", "/s.usd", "Shelf", 0, 0, 0},
                       EngineFixture{QUuid::createUuid(), "shelf", "/s.usd", "Shelf", 1, 0, 0}};
  // A saved object whose file has gone is left out.
  const QTemporaryDir assets;
  // Opening for writing creates the file, which is all the saved crate needs to be kept. The
  // "gone" object points into the same folder but at a file that is never made.
  QFile crate(assets.filePath("crate.usd"));
  ASSERT_TRUE(crate.open(QIODevice::WriteOnly));
  assembly.objects = {EngineObject{QUuid::createUuid(), "crate", "Crate", crate.fileName(), 0, 0, 0,
                                   std::nullopt, std::nullopt},
                      EngineObject{QUuid::createUuid(), "gone", "Gone", assets.filePath("gone.usd"),
                                   0, 0, 0, std::nullopt, std::nullopt}};
  SceneRobot arm = robot("Arm");
  arm.policyID = "walk-v2";
  const auto none = std::nullopt;
  // The values are the launch robot, saved robots, assembly, copies and empty flag. A chosen robot
  // wins over saved ones: "walker" with a saved Arm gives only the Walker. Without a choice the
  // saved Arm comes first, then the assembly's mounted Walker. With nothing saved the setup's
  // Walker appears. The cases with an assembly end with the tabletop flag cleared.
  const std::pair<Stored, const char*> cases[] = {
      {{none, {}, none, false, false}, R"(launch=\[Walker:none table\])"},
      {{none, {arm}, none, false, false}, R"(launch=\[Arm:walk-v2 table\])"},
      {{"none", {arm}, assembly, false, false}, R"(launch=\[\+Crate no-table\])"},
      {{"walker", {arm}, assembly, false, false}, R"(launch=\[Walker:none \+Crate no-table\])"},
      {{none, {arm}, assembly, false, false},
       R"(launch=\[Arm:walk-v2 Walker@1:none \+Crate no-table\])"},
      {{none, {}, assembly, false, true}, R"(launch=\[\+Crate no-table\])"},
      {{none, {}, none, true, false}, R"(launch=\[Walker:none \+Cube table\])"},
  };
  // The pattern may match anywhere in the error stream, so other messages printed by the child do
  // not disturb it.
  for (const auto& [stored, expected] : cases) {
    EXPECT_EXIT(exitAfter([&] { launch(stored); }), ::testing::ExitedWithCode(0), expected);
  }
}

TEST(SceneLaunch, InstalledItemsGiveTheTabletopCarriedPropsAndSavedFilesTheirPlaces) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::InstalledLibrary full;
  full.item("rirura", "isaac62_frankarobotics_frankapanda", "Franka Panda")
      .item("simready", "table_metal_stainless_a03", "Metal table")
      .item("simready", "kitchenware_shaker_d01", "Shaker")
      .item("simready", "crate", "Crate");
  // Without the table the arm alone is not enough for the tabletop, and the launch falls back to
  // the setup's Walker.
  test::InstalledLibrary noTable;
  noTable.item("rirura", "isaac62_frankarobotics_frankapanda", "Franka Panda")
      .item("simready", "crate", "Crate");
  // A saved crate whose file has gone is found again through its installed item.
  SceneAssemblyStore::Saved assembly;
  // Neither path exists. The id "simready/crate" names an installed item, so that object survives
  // under its saved title, while "simready/gone" matches nothing and is dropped.
  assembly.objects = {EngineObject{QUuid::createUuid(), "simready/crate", "Saved crate",
                                   "/gone/crate.usd", 0, 0, 0, std::nullopt, std::nullopt},
                      EngineObject{QUuid::createUuid(), "simready/gone", "Gone", "/gone/x.usd", 0,
                                   0, 0, std::nullopt, std::nullopt}};
  const auto none = std::nullopt;
  // Only the first of these is in the catalogue; "box" is passed over without a trace in the
  // output.
  const QStringList crate{"simready/crate", "box"};
  // The patterns span a line break because launch() prints robots and fixtures on two lines. In
  // the first case both the arm and the shaker print "@0", the single fixture. In the second the
  // saved assembly takes precedence over a tabletop that could have been built.
  const std::pair<Stored, const char*> cases[] = {
      // The tabletop's arm on its table with the one of its objects that is installed.
      {{none, {}, none, false, false, &full},
       R"(launch=\[Franka Panda@0:- \+Shaker@0 table\]
fixtures=\[Franka table\] droid=1)"},
      {{none, {}, assembly, false, false, &full},
       R"(launch=\[\+Saved crate no-table\]
fixtures=\[\] droid=0)"},
      {{none, {}, none, false, false, &noTable, crate},
       R"(launch=\[Walker:none \+Crate table\]
fixtures=\[\] droid=0)"},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EXIT(exitAfter([&] { launch(stored); }), ::testing::ExitedWithCode(0), expected);
  }
}

// A benchmark run: its configuration is read once, from the standard defaults of the process.
void benchmarkLaunch(const QString& configuration) {
  // This has to come before the scene is made, since a value set after the first read would have
  // no effect. That single read is also why each configuration needs its own process.
  shell::UserDefaults::standard().setValue("YarvelBenchmark", configuration);
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  // The stored choice differs from what the configurations ask for, so the printed item and floor
  // tell which source won. With "mode=model", which names no scene, "saved-room" and the empty
  // floor come through.
  defaults.setValue("YarvelSceneItem", "saved-room");
  defaults.setValue("YarvelEmptyFloor", true);
  SceneAssemblyStore::Saved assembly;
  assembly.objects = {EngineObject{QUuid::createUuid(), "crate", "Crate", "/c.usd", 0, 0, 0,
                                   std::nullopt, std::nullopt}};
  SceneAssemblyStore::save(assembly, folder.path());
  RobotScene::Config config;
  config.defaults = &defaults;
  config.supportFolder = folder.path();
  config.engineAccess = [] { return std::optional<EngineAccess>{}; };
  config.engineRobots = std::vector{test::catalogueRobot("walker", "Walker")};
  // No props and automatic startup would make the first scene of a process fresh. The expected
  // fresh=0 shows that a benchmark run is exempt.
  RobotScene scene(RobotSetup::engine("Walker"), {}, false, false,
                   RobotScene::StartupPolicy::automatic, config);
  scene.load();
  // Loaded again from disk after the launch: objects=0 with saved=1 means that the saved crate was
  // neither opened nor overwritten.
  const auto saved = SceneAssemblyStore::load(folder.path());
  std::fprintf(stderr, "bench=[item=%s empty=%d fresh=%d robots=%zu objects=%zu saved=%zu]\n",
               qPrintable(scene.sceneItemID().value_or("-")), scene.emptyFloor(),
               scene.freshDesktopLaunch(), scene.robots().size(), scene.engineObjects().size(),
               saved ? saved->objects.size() : 0);
}

TEST(SceneLaunch, ABenchmarkRunOpensItsOwnSceneChoiceAndKeepsTheSavedScene) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, const char*> cases[] = {
      {"scene=kitchen", "item=kitchen empty=0"},
      {"scene=empty,mode=scene", "item=- empty=1"},
      {"scene=playground", "item=- empty=0"},
      {"mode=model", "item=saved-room empty=1"},
  };
  for (const auto& [configuration, choice] : cases) {
    // The pattern joins the case's own part to a common tail, as in "item=kitchen empty=0 fresh=0
    // robots=1 objects=0 saved=1".
    EXPECT_EXIT(exitAfter([&] { benchmarkLaunch(configuration); }), ::testing::ExitedWithCode(0),
                std::string("bench=\\[") + choice + " fresh=0 robots=1 objects=0 saved=1\\]");
  }
}

// The engine host of this program fails to start: its folder holds no interpreter.
void failedStart() {
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  RobotScene::Config config;
  config.defaults = &defaults;
  config.supportFolder = folder.path();
  // The folder is never created, so the direct scene has a load error of its own that must not be
  // replaced by the host's error.
  config.libraryFolder = folder.filePath("no-library");
  RobotScene engine(RobotSetup::engine("Walker"), {}, false, false,
                    RobotScene::StartupPolicy::fresh, config);
  RobotScene direct(RobotSetup::menagerie("Hold", "hold", "pose"), {"box"}, false, false,
                    RobotScene::StartupPolicy::automatic, config);
  // Both scenes are loaded before the host starts, so they are already waiting when its failure
  // arrives.
  engine.load();
  direct.load();
  engine_host::EngineHost::start();
  QElapsedTimer waited;
  waited.start();
  // The failure arrives while events are handled, so the loop has to run them and not just sleep.
  // It gives up after 20 seconds; the line is then printed without the failure text and the
  // pattern does not match.
  while (!engine_host::EngineHost::startupError() && waited.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // The bars separate the fields. The pattern uses "[^|]+" for the variable part of a message, so
  // a match cannot run on into the next field.
  std::fprintf(stderr, "engine=%s|live=%s|error=%d|direct=%s|directEngine=%s\n",
               qPrintable(engine.engineStatusText()), qPrintable(engine.live()->statusText()),
               engine.lastBuildError() == engine_host::EngineHost::startupError(),
               qPrintable(direct.live()->statusText()), qPrintable(direct.engineStatusText()));
}

TEST(SceneLaunch, AnEngineHostThatFailsToStartIsReportedWhereTheEngineIsWanted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The direct scene keeps its load error in the live status and reports the host's failure only
  // through its engine status.
  EXPECT_EXIT(exitAfter(failedStart), ::testing::ExitedWithCode(0),
              "engine=Rirura failed to start: [^|]+\\|live=Rirura failed to start: [^|]+\\|"
              "error=1\\|direct=Load failed: RobotLibrary not in bundle\\|"
              "directEngine=Rirura failed to start: ");
}

TEST(SceneLaunch, OnlyTheFirstSceneWithoutPropsIsFreshUntilAScenesRobotsAreCarried) {
  const QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  RobotScene::Config config;
  config.defaults = &defaults;
  config.supportFolder = folder.path();
  config.engineAccess = [] { return std::optional<EngineAccess>{}; };
  config.engineRobots = std::vector{test::catalogueRobot("walker", "Walker")};
  // A scene made here and not kept is destroyed at the end of its statement, and it is never
  // loaded. Making a scene does not carry its robots; loading it does.
  const auto make = [&](QStringList props, bool workspace, RobotScene::StartupPolicy startup) {
    return std::make_unique<RobotScene>(RobotSetup::engine("Walker"), std::move(props), false,
                                        workspace, startup, config);
  };
  const auto automatic = RobotScene::StartupPolicy::automatic;
  // Holds only while nothing in this process has loaded a scene. The other tests load theirs
  // inside death test children, which leaves this process untouched.
  ASSERT_FALSE(RobotScene::carriedRobots());
  EXPECT_FALSE(make({"box"}, false, automatic)->freshDesktopLaunch()) << "carried props";
  // The workspace outweighs even an explicit request for a fresh start.
  EXPECT_FALSE(make({}, true, RobotScene::StartupPolicy::fresh)->freshDesktopLaunch())
      << "an Isaac Lab workspace";

  auto first = make({}, false, automatic);
  // The two scenes made above did not use up the fresh launch.
  EXPECT_TRUE(first->freshDesktopLaunch());
  first->load();
  ASSERT_TRUE(RobotScene::carriedRobots());
  EXPECT_EQ(RobotScene::carriedRobots(), first->robots());
  EXPECT_FALSE(make({}, false, automatic)->freshDesktopLaunch()) << "robots were carried";
  // An explicit request is still honoured after robots were carried; only the automatic choice
  // looks at them.
  EXPECT_TRUE(make({}, false, RobotScene::StartupPolicy::fresh)->freshDesktopLaunch());
}

}  // namespace
}  // namespace yarvel::app::scene
