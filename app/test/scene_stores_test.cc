// What the scene keeps across launches: conveyors, the scene assembly and the playground props.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <array>
#include <cmath>
#include <functional>

#include "app/scene/conveyor_store.h"
#include "app/scene/playground_props.h"
#include "app/scene/scene_assembly_store.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

using Conveyor = ConveyorStore::Conveyor;

Conveyor belt(std::optional<QString> robot, std::optional<QString> item = std::nullopt,
              int64_t copy = 0) {
  Conveyor c;
  c.id = QUuid::createUuid();
  c.title = "Belt";
  c.robotName = std::move(robot);
  c.objectItemID = std::move(item);
  c.objectCopy = copy;
  return c;
}

TEST(ConveyorStore, OneBeltPerHostTheLastOneAtItsOwnPlace) {
  const Conveyor first = belt("Arm");
  const Conveyor free = belt(std::nullopt);
  // Bound to a robot and an object: the robot decides its key.
  const Conveyor both = belt("Arm", "crate", 0);
  const Conveyor crate = belt(std::nullopt, "crate", 0);
  const Conveyor secondCrate = belt(std::nullopt, "crate", 1);
  EXPECT_EQ(ConveyorStore::dedupe({first, free, crate, both, secondCrate}),
            (std::vector<Conveyor>{free, crate, both, secondCrate}));
  EXPECT_EQ(ConveyorStore::dedupe({free, free}), (std::vector<Conveyor>{free}));
}

TEST(ConveyorStore, ObjectBeltsFollowTheirHostAndGoWithIt) {
  const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
  const ConveyorStore::ObjectPairs before{{"crate", a}, {"ball", c}, {"crate", b}};
  const ConveyorStore::ObjectPairs after{{"ball", c}, {"crate", b}};
  const Conveyor onA = belt(std::nullopt, "crate", 0);
  const Conveyor onB = belt(std::nullopt, "crate", 1);
  const Conveyor onBall = belt(std::nullopt, "ball", 0);
  const Conveyor pastTheCopies = belt(std::nullopt, "crate", 5);
  const Conveyor onRobot = belt("Arm");
  Conveyor movedB = onB;
  movedB.objectCopy = 0;
  EXPECT_EQ(
      ConveyorStore::remappingObjects({onA, onB, onBall, pastTheCopies, onRobot}, before, after),
      (std::vector<Conveyor>{movedB, onBall, pastTheCopies, onRobot}));
  // A belt on a robot and an object is still re-pointed.
  Conveyor both = belt("Arm", "crate", 1);
  EXPECT_EQ(ConveyorStore::remappingObjects({both}, before, after)[0].objectCopy, 0);
}

TEST(ConveyorStore, AListThatCannotBeWrittenRemovesTheStoredOne) {
  QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  ConveyorStore::save({belt("Arm")}, defaults);
  const QJsonArray stored =
      QJsonDocument::fromJson(defaults.value("YarvelConveyors").toByteArray()).array();
  ASSERT_EQ(stored.size(), 1);
  EXPECT_EQ(stored[0].toObject()["robotName"], "Arm");
  Conveyor broken = belt("Arm");
  broken.speed = NAN;
  ConveyorStore::save({broken}, defaults);
  EXPECT_FALSE(defaults.value("YarvelConveyors").isValid());
}

TEST(ConveyorStore, LoadsTheStoredListAndNothingFromWhatItCannotRead) {
  QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  EXPECT_TRUE(ConveyorStore::load(defaults).empty()) << "nothing stored";
  const std::vector<Conveyor> belts{belt("Arm"), belt(std::nullopt, "crate", 1)};
  ConveyorStore::save(belts, defaults);
  EXPECT_EQ(ConveyorStore::load(shell::UserDefaults(folder.filePath("settings.ini"))), belts);
  for (const QByteArray& stored : {QByteArray("{\"x\": 1}"), QByteArray("[1]"),
                                   QByteArray("[{\"title\": 3}]"), QByteArray("not json")}) {
    defaults.setValue("YarvelConveyors", stored);
    EXPECT_TRUE(ConveyorStore::load(defaults).empty()) << stored.toStdString();
  }
}

SceneAssemblyStore::Saved assembly() {
  SceneAssemblyStore::Saved saved;
  SceneRobot robot;
  robot.id = QUuid::createUuid();
  robot.name = "Arm";
  robot.robot = "arm";
  saved.robots = {robot};
  saved.fixtures = {EngineFixture{QUuid::createUuid(), "table", "/t.usd", "Table", 1, 2, 90}};
  saved.states["robot:X"] = world::EngineSpec::AssetState{
      {0, 0, 0, 0, 0, 0, 1}, {0.1, 0.2}, {0.5, -1.0}, std::nullopt, std::nullopt, 1.5};
  saved.lighting = SceneLighting{SceneLighting::Preset::warm, 10.0F, std::nullopt};
  return saved;
}

TEST(SceneAssemblyStore, KeepsTheAssemblyAtRest) {
  QTemporaryDir support;
  EXPECT_EQ(SceneAssemblyStore::load(support.path()), std::nullopt) << "nothing stored yet";
  const SceneAssemblyStore::Saved saved = assembly();
  SceneAssemblyStore::save(saved, support.path());
  const auto loaded = SceneAssemblyStore::load(support.path());
  ASSERT_TRUE(loaded);
  SceneAssemblyStore::Saved expected = saved;
  expected.states["robot:X"].joint_qd = {0, 0};
  EXPECT_EQ(*loaded, expected);
  EXPECT_TRUE(QFile::exists(support.filePath("SceneAssembly/scene-v1.json")));
}

TEST(SceneAssemblyStore, AnAssemblyBeyondALimitLeavesTheOldFile) {
  QTemporaryDir support;
  SceneAssemblyStore::save(assembly(), support.path());
  SceneAssemblyStore::Saved tooMany = assembly();
  tooMany.fixtures.assign(129, tooMany.fixtures[0]);
  SceneAssemblyStore::save(tooMany, support.path());
  SceneAssemblyStore::Saved tooLong = assembly();
  tooLong.robots[0].projectDefinition = QString(4'000'001, 'x');
  SceneAssemblyStore::save(tooLong, support.path());
  ASSERT_TRUE(SceneAssemblyStore::load(support.path()));
  EXPECT_EQ(SceneAssemblyStore::load(support.path())->fixtures.size(), 1u);

  QFile file(support.filePath("SceneAssembly/scene-v1.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"objects": [], "fixtures": [], "robots": []})");
  file.close();
  EXPECT_EQ(SceneAssemblyStore::load(support.path()), std::nullopt) << "no states: unreadable";
}

// A file under `folder` at `relative`, made with its folders.
QString makeFile(const QTemporaryDir& folder, const QString& relative) {
  const QString path = folder.filePath(relative);
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  return path;
}

TEST(SceneAssemblyStore, FindsAStoredFileAgainInThisContainerOrTheCatalogue) {
  const QTemporaryDir folder;
  const QString here = makeFile(folder, "a.usd");
  const QString home = folder.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
  const QString moved = makeFile(folder, home.mid(folder.path().size() + 1) + "/Documents/a.usd");
  const QString earlier = folder.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
  const QString catalogued = makeFile(folder, "catalogue/a.usd");
  const auto none = [] { return std::optional<QString>(); };
  const auto catalogue = [&] { return std::optional<QString>(catalogued); };
  const struct {
    const char* name;
    QString path;
    std::function<std::optional<QString>()> catalogPath;
    std::optional<QString> found;
  } cases[] = {
      {"where it was", here, catalogue, here},
      {"a relative path", "a.usd", catalogue, std::nullopt},
      {"a folder", folder.path(), none, std::nullopt},
      {"an earlier container", earlier + "/Documents/a.usd", catalogue, moved},
      {"through a name that is no container", folder.filePath("old/Documents/a.usd"), catalogue,
       catalogued},
      {"climbing out of an earlier container", earlier + "/x/../../Documents/a.usd", none,
       std::nullopt},
      {"nowhere", folder.filePath("gone.usd"), none, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SceneAssemblyStore::restoredAssetPath(c.path, c.catalogPath, home), c.found);
  }
}

TEST(SceneAssemblyStore, ADefinitionIsRewrittenOnlyWhenAPathMoved) {
  const QTemporaryDir folder;
  const QString home = folder.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
  const QString moved = makeFile(folder, home.mid(folder.path().size() + 1) + "/b.usd");
  const QString here = makeFile(folder, "a.usd");
  const QString earlier =
      folder.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)) + "/b.usd";
  const QString kept = QString(R"({ "usd": "%1",  "n": 1 })").arg(here);
  EXPECT_EQ(SceneAssemblyStore::restoredDefinition(kept, home), kept) << "the same text";
  EXPECT_EQ(SceneAssemblyStore::restoredDefinition("not json", home), "not json");
  const QString stored =
      QString(R"({"parts": [{"usd": "%1"}, "/gone.usd", 2], "usd": "%2"})").arg(earlier, here);
  const QJsonObject restored =
      QJsonDocument::fromJson(SceneAssemblyStore::restoredDefinition(stored, home).toUtf8())
          .object();
  EXPECT_EQ(restored,
            (QJsonObject{{"parts", QJsonArray{QJsonObject{{"usd", moved}}, "/gone.usd", 2}},
                         {"usd", here}}));
  EXPECT_EQ(SceneAssemblyStore::restoredDefinition('"' + earlier + '"', home), '"' + moved + '"')
      << "a definition that is one text";
}

TEST(PlaygroundProps, NamesInOrderAndOnlyThePrimitiveCopies) {
  QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  PlaygroundProps::save({{QUuid::createUuid(), "metal ball"},
                         {QUuid::createUuid(), "metal ball"},
                         {QUuid::createUuid(), "wooden cube"}},
                        defaults, /*benchmarkRun=*/true);
  EXPECT_EQ(defaults.value("YarvelPlaygroundProps").toStringList(),
            (QStringList{"metal ball", "metal ball", "wooden cube"}))
      << "a benchmark keeps only the studio's own defaults unwritten";

  EngineObject cube{QUuid::createUuid(),
                    "primitive:cube",
                    "Cube",
                    "",
                    0.5F,
                    -1,
                    30,
                    2,
                    world::EngineSpec::Primitive{"cube", "box", {0.05F}, 0.2F, {1, 0, 0}, 0.6F, 0}};
  EngineObject crate{QUuid::createUuid(), "crate",     "Crate", "/c.usd", 0, 0, 0,
                     std::nullopt,        std::nullopt};
  PlaygroundProps::saveCopies({cube, crate, cube}, defaults, false);
  const QJsonArray copies =
      QJsonDocument::fromJson(defaults.value("YarvelPlaygroundPropCopies").toByteArray()).array();
  ASSERT_EQ(copies.size(), 2);
  EXPECT_EQ(copies[0].toObject(), (QJsonObject{{"title", "Cube"},
                                               {"x", 0.5},
                                               {"y", -1},
                                               {"yaw", 30},
                                               {"primitive", cube.primitive->toJson()}}));
}

TEST(PlaygroundProps, ReadsBackTheNamesItCanHoldWithNewIds) {
  QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  const auto names = [&] {
    QStringList out;
    for (const PlaygroundProp& prop : PlaygroundProps::saved(defaults)) out.append(prop.name);
    return out;
  };
  EXPECT_EQ(names(), PlaygroundProps::names()) << "nothing stored: every prop";
  const std::pair<QVariant, QStringList> cases[] = {
      {QStringList{"metal ball", "anvil", "metal ball"}, {"metal ball", "metal ball"}},
      {QStringList{}, {}},
      {QStringList{"orange ball"}, {"orange ball"}},
      {QVariantMap{{"metal ball", 1}}, PlaygroundProps::names()},
  };
  for (const auto& [stored, expected] : cases) {
    defaults.setValue("YarvelPlaygroundProps", stored);
    EXPECT_EQ(names(), expected) << stored.toString().toStdString();
  }
  PlaygroundProps::save({{QUuid::createUuid(), "wooden cube"}}, defaults, false);
  const auto first = PlaygroundProps::saved(defaults);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].id, PlaygroundProps::saved(defaults)[0].id);
}

TEST(PlaygroundProps, SavedCopiesComeBackAsPrimitiveObjectsWithoutAnAsset) {
  QTemporaryDir folder;
  shell::UserDefaults defaults(folder.filePath("settings.ini"));
  EXPECT_TRUE(PlaygroundProps::savedCopies(defaults).empty());
  const world::EngineSpec::Primitive shape{"cube", "box", {0.05F}, 0.2F, {1, 0, 0}, 0.6F, 0};
  const EngineObject cube{
      QUuid::createUuid(), "primitive:cube", "Cube", "", 0.5F, -1, 30, 2, shape};
  const EngineObject crate{QUuid::createUuid(), "crate", "Crate", "/c.usd", 0, 0, 0, 0,
                           std::nullopt};
  PlaygroundProps::saveCopies({cube, crate, cube}, defaults, false);
  const std::vector<EngineObject> copies = PlaygroundProps::savedCopies(defaults);
  ASSERT_EQ(copies.size(), 2u);
  for (const EngineObject& copy : copies) {
    EXPECT_NE(copy.id, cube.id);
    EXPECT_EQ(copy.itemID, "primitive:cube");
    EXPECT_EQ(copy.title, "Cube");
    EXPECT_TRUE(copy.usd.isEmpty());
    EXPECT_EQ(copy.on, std::nullopt) << "the fixture index is not kept";
    EXPECT_EQ(copy.primitive, shape);
    EXPECT_EQ((std::array{copy.x, copy.y, copy.yaw}), (std::array{0.5F, -1.0F, 30.0F}));
  }
  defaults.setValue("YarvelPlaygroundPropCopies", QByteArray("[{\"title\": \"Cube\"}]"));
  EXPECT_TRUE(PlaygroundProps::savedCopies(defaults).empty());
}

}  // namespace
}  // namespace yarvel::app::scene
