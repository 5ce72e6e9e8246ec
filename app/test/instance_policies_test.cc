// Saved scene robots and their policy choices, read back after a restart (a new defaults object
// over the same settings file).
#include "app/scene/instance_policies.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

using shell::UserDefaults;

// Each call draws a new random id, so two robots with the same name and model are still different
// robots. Leaving `policy` out gives no choice at all, which is not the same as the choice "none".
SceneRobot robot(QString name, QString model, std::optional<QString> policy = std::nullopt) {
  SceneRobot r;
  r.id = QUuid::createUuid();
  r.name = std::move(name);
  r.robot = std::move(model);
  r.policyID = std::move(policy);
  return r;
}

// gtest builds a new fixture for each test, so each test has its own folder and starts with no
// settings file.
struct SavedRobots : ::testing::Test {
  QTemporaryDir folder;
  QString file() const { return folder.filePath(QStringLiteral("settings.ini")); }
  // A fresh defaults object over the same file: what the next run of the studio reads.
  std::unique_ptr<UserDefaults> restart() const { return std::make_unique<UserDefaults>(file()); }
};

TEST_F(SavedRobots, RobotsAndChoicesSurviveARestart) {
  SceneRobot first = robot("Go1", "go1", QStringLiteral("walk-a"));
  first.pose = std::vector<float>{0.1f, -2.5f, 0.3333333f};
  SceneRobot second = robot("Go1", "go1", QStringLiteral("walk-b"));
  SceneRobot chosen = robot("Arm", "yarvel_arm", QStringLiteral("none"));
  SceneRobot asset = robot("Prop bot", "usd_bot", QStringLiteral("cp-7"));
  asset.assetUSD = QStringLiteral("/assets/bot.usda");
  SceneRobot attached = robot("Gripper", "gripper", QStringLiteral("cp-9"));
  attached.attach = world::EngineSpec::Attach{0, "hand", {0, 0, 0}, {0, 0, 0}};
  // The defaults object lives only until the end of this statement, so whatever is read back below
  // has to come from the file and not from memory.
  InstancePolicies::save({first, second, chosen, asset, attached}, *restart(), false);

  const auto defaults = restart();
  const auto saved = InstancePolicies::savedRobots(*defaults);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 3u);  // the attached and asset robots are not in the list
  EXPECT_EQ((*saved)[0].name, "Go1");
  EXPECT_EQ((*saved)[0].robot, "go1");
  // The floats are compared exactly. A value like 0.3333333f would show any rounding on the way
  // through the settings file.
  EXPECT_EQ((*saved)[0].pose, (std::vector<float>{0.1f, -2.5f, 0.3333333f}));
  // Ids are not carried over: each loaded robot gets a new one, even where two entries share name
  // and model.
  EXPECT_NE((*saved)[0].id, first.id);
  EXPECT_NE((*saved)[0].id, (*saved)[1].id);
  EXPECT_FALSE((*saved)[1].pose);
  // The list gives back name, model and pose only. Policy choices are stored apart from it and are
  // put back by restore() below.
  for (const SceneRobot& r : *saved) {
    EXPECT_FALSE(r.policyID || r.attach || r.assetUSD || r.itemID || r.on || r.jointPos ||
                 r.projectDefinition || r.autoMounted);
  }

  // Indexes after this block: 0 to 2 are the loaded robots, 3 the asset robot with its own policy,
  // 4 the same without one, 5 the attached gripper without one, 6 a further Go1 that already has a
  // policy.
  auto restored = *saved;
  restored.push_back(asset);
  SceneRobot newAsset = asset;
  newAsset.policyID.reset();
  restored.push_back(newAsset);
  attached.policyID.reset();
  restored.push_back(attached);
  SceneRobot keeps = robot("Go1", "go1", QStringLiteral("own"));
  restored.push_back(keeps);
  restored = InstancePolicies::restore(restored, *defaults);
  // Both robots named Go1 get the first one's choice.
  EXPECT_EQ(restored[0].policyID, "walk-a");
  EXPECT_EQ(restored[1].policyID, "walk-a");
  EXPECT_EQ(restored[2].policyID, "none");
  EXPECT_EQ(restored[3].policyID, "cp-7");
  EXPECT_FALSE(restored[4].policyID);  // made from an asset file: never restored
  // An attached robot is left out of the saved list, but its choice is still stored under its
  // name.
  EXPECT_EQ(restored[5].policyID, "cp-9");
  // A policy already set wins over the stored "walk-a" for the name Go1, and restore() keeps the
  // ids of the robots it is given.
  EXPECT_EQ(restored[6].policyID, "own");
  EXPECT_EQ(restored[6].id, keeps.id);
}

TEST_F(SavedRobots, NothingSavedOrAnEmptyScene) {
  // With nothing stored the result is empty, while a scene without listable robots is stored as a
  // present, empty list. Callers can so tell a first run from an emptied scene.
  EXPECT_FALSE(InstancePolicies::savedRobots(*restart()));
  SceneRobot attached = robot("Gripper", "gripper");
  attached.attach = world::EngineSpec::Attach{};
  InstancePolicies::save({attached}, *restart(), false);
  const auto saved = InstancePolicies::savedRobots(*restart());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
  // A later save replaces the earlier robots and choices completely.
  InstancePolicies::save({robot("A", "a", QStringLiteral("p"))}, *restart(), false);
  InstancePolicies::save({robot("B", "b")}, *restart(), false);
  EXPECT_EQ(InstancePolicies::savedRobots(*restart())->size(), 1u);
  EXPECT_FALSE(InstancePolicies::restore({robot("A", "a")}, *restart())[0].policyID);
}

TEST_F(SavedRobots, StoredValuesOfTheWrongShapeAreNotErrors) {
  // `count` is the number of entries that should load; no count means the whole value is turned
  // down.
  struct Case {
    QVariant robots;
    std::optional<std::size_t> count;
  };
  const QVariantMap good{{"name", "A"}, {"robot", "a"}};
  // An element that is no map (the 3) discards the whole list. A map without a model, or with a
  // number as its name, drops only itself, leaving 1 of 3. A malformed pose costs just the pose,
  // and the robot still loads.
  const std::vector<Case> cases{
      {QStringLiteral("robots"), std::nullopt},
      {QVariantList{good, 3}, std::nullopt},
      {QVariantList{good, QVariantMap{{"name", "B"}}, QVariantMap{{"name", 1}, {"robot", "b"}}}, 1},
      {QVariantList{QVariantMap{{"name", "A"}, {"robot", "a"}, {"pose", QVariantList{1, "x"}}}}, 1},
      {QVariantList{QVariantMap{{"name", "A"}, {"robot", "a"}, {"pose", 2.0}}}, 1},
  };
  for (const Case& c : cases) {
    auto defaults = restart();
    defaults->setValue(QStringLiteral("YarvelSceneRobots"), c.robots);
    const auto saved = InstancePolicies::savedRobots(*restart());
    ASSERT_EQ(saved.has_value(), c.count.has_value());
    if (!saved) continue;
    EXPECT_EQ(saved->size(), *c.count);
    EXPECT_FALSE(saved->front().pose);
  }
  // One value that is no string spoils the whole map: A gets nothing although its own entry "p" is
  // well formed.
  restart()->setValue(QStringLiteral("YarvelInstancePolicies"), QVariantMap{{"A", "p"}, {"B", 3}});
  EXPECT_FALSE(InstancePolicies::restore({robot("A", "a")}, *restart())[0].policyID);
  restart()->setValue(QStringLiteral("YarvelInstancePolicies"), QStringLiteral("p"));
  EXPECT_FALSE(InstancePolicies::restore({robot("A", "a")}, *restart())[0].policyID);
}

TEST_F(SavedRobots, ABenchmarkRunLeavesOnlyTheStandardDefaultsAlone) {
  // With the last argument true, a save to any defaults object other than the standard one still
  // goes through.
  InstancePolicies::save({robot("A", "a", QStringLiteral("p"))}, *restart(), true);
  EXPECT_EQ(InstancePolicies::savedRobots(*restart())->size(), 1u);
  UserDefaults& standard = UserDefaults::standard();
  // The standard object is shared by the process and may already hold robots, so the test compares
  // with the earlier value instead of expecting none.
  const QVariant before = standard.value(QStringLiteral("YarvelSceneRobots"));
  InstancePolicies::save({robot("Bench", "bench")}, standard, true);
  EXPECT_EQ(standard.value(QStringLiteral("YarvelSceneRobots")), before);
}

}  // namespace
}  // namespace yarvel::app::scene
