// The scene model's records and the scene snapshot: their JSON forms and equality.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTimeZone>
#include <cmath>
#include <unordered_set>

#include "app/scene/droid_tabletop.h"
#include "app/scene/policy_camera_key.h"
#include "app/scene/scene_goal.h"
#include "app/scene/scene_snapshot.h"

namespace yarvel::app::scene {
namespace {

using ::testing::HasSubstr;

SceneRobot fullRobot() {
  SceneRobot robot;
  robot.id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  robot.name = "Arm 2";
  robot.robot = "arm";
  robot.pose = std::vector<float>{0.5F, -1.25F, 90};
  robot.attach = world::EngineSpec::Attach{0, "tool0", {0, 0, 0.1F}, {0, 90, 0}};
  robot.assetUSD = "/tmp/arm.usd";
  robot.itemID = "lib-7";
  robot.autoMounted = true;
  robot.policyID = "none";
  robot.on = 1;
  robot.jointPos = std::map<QString, float>{{"elbow", 0.3F}, {"wrist", -1.1F}};
  robot.projectDefinition = "<robot/>";
  return robot;
}

EngineObject primitiveObject() {
  EngineObject object{QUuid::createUuid(), "cube", "Cube", "", 0.25F, -0.5F, 45, 2, std::nullopt};
  object.primitive = world::EngineSpec::Primitive{"cube", "box", {0.05F}, 0.2F, {1, 0, 0}, 0.6F, 0};
  return object;
}

TEST(SceneRecords, ARobotCrossesWithEveryFieldUnderItsOwnName) {
  const SceneRobot robot = fullRobot();
  const QJsonObject json = robot.toJson();
  EXPECT_EQ(json.keys(),
            (QStringList{"assetUSD", "attach", "autoMounted", "id", "itemID", "jointPos", "name",
                         "on", "policyID", "pose", "projectDefinition", "robot"}));
  EXPECT_EQ(json["id"].toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(json["attach"].toObject()["link"].toString(), "tool0");
  EXPECT_EQ(SceneRobot::fromJson(json), robot);
}

TEST(SceneRecords, ARobotNeedsItsRequiredKeysAndNothingElse) {
  QJsonObject minimal{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                      {"name", "Walker"},
                      {"robot", "walker"},
                      {"autoMounted", false},
                      {"colour", "ignored"}};
  const SceneRobot robot = SceneRobot::fromJson(minimal);
  EXPECT_FALSE(robot.pose || robot.attach || robot.on || robot.jointPos);
  EXPECT_EQ(robot.toJson().keys(), (QStringList{"autoMounted", "id", "name", "robot"}));

  for (const char* key : {"id", "name", "robot", "autoMounted"}) {
    QJsonObject missing = minimal;
    missing.remove(key);
    try {
      SceneRobot::fromJson(missing);
      ADD_FAILURE() << key << " was not required";
    } catch (const world::DecodingError& error) {
      EXPECT_THAT(error.what(), HasSubstr(key));
    }
  }
}

TEST(SceneRecords, ObjectsFixturesAndPropsReadBackWhatTheyWrite) {
  const EngineObject object = primitiveObject();
  EXPECT_EQ(EngineObject::fromJson(object.toJson()), object);
  EXPECT_EQ(object.toJson()["primitive"].toObject()["shape"].toString(), "box");
  EngineObject onFloor = object;
  onFloor.on.reset();
  EXPECT_NE(onFloor, object) << "objects differing only in `on` differ";
  EXPECT_FALSE(onFloor.toJson().contains("on"));

  const EngineFixture table{QUuid::createUuid(), "table", "/a/table.usd", "Table", 1, 2, 180};
  EXPECT_EQ(EngineFixture::fromJson(table.toJson()), table);
  const PlaygroundProp prop{QUuid::createUuid(), "ball"};
  EXPECT_EQ(PlaygroundProp::fromJson(prop.toJson()), prop);
}

TEST(SceneRecords, ANaNFieldMakesRecordsUnequal) {
  EngineFixture table{QUuid::createUuid(), "table", "", "Table", NAN, 0, 0};
  EXPECT_NE(table, table);
}

TEST(SceneRecords, GoalOutcomesReadOnlyTheirOwnTexts) {
  const std::vector<std::pair<QString, std::optional<SceneGoal::Outcome>>> cases{
      {"reached", SceneGoal::Outcome::reached},
      {"fallen", SceneGoal::Outcome::fallen},
      {"timed_out", SceneGoal::Outcome::timedOut},
      {"timedOut", std::nullopt},
      {"Reached", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, outcome] : cases) {
    EXPECT_EQ(SceneGoal::outcomeFromText(text), outcome) << text.toStdString();
  }
  EXPECT_EQ(SceneGoal::text(SceneGoal::Outcome::timedOut), "timed_out");
}

TEST(SceneRecords, TheTabletopHomePoseHoldsTheArmAndOpensTheFingers) {
  const auto& home = DroidTabletop::home();
  EXPECT_EQ(home.size(), 9u);
  EXPECT_FLOAT_EQ(home.at("panda_joint2"), static_cast<float>(-M_PI / 5));
  EXPECT_FLOAT_EQ(home.at("panda_joint4"), static_cast<float>(-4 * M_PI / 5));
  EXPECT_FLOAT_EQ(home.at("panda_joint6"), static_cast<float>(3 * M_PI / 5));
  EXPECT_FLOAT_EQ(home.at("panda_finger_joint2"), 0.04F);
}

TEST(SceneRecords, PolicyCameraKeysDifferInAnyField) {
  QObject sceneA, sceneB;
  const PolicyCameraKey key{QUuid::createUuid(), &sceneA, RobotCameraKind::wrist, 224, 224};
  std::vector<PolicyCameraKey> others(5, key);
  others[0].robot = QUuid::createUuid();
  others[1].scene = &sceneB;
  others[2].kind = RobotCameraKind::front;
  others[3].width = 160;
  others[4].height = 120;
  std::unordered_set<PolicyCameraKey> cache{key};
  for (const PolicyCameraKey& other : others) {
    EXPECT_NE(other, key);
    EXPECT_FALSE(cache.count(other));
  }
  EXPECT_TRUE(cache.count(PolicyCameraKey(key)));
}

TEST(SceneRecords, CameraKindsReadOnlyTheirOwnTexts) {
  const std::vector<std::pair<QString, std::optional<RobotCameraKind>>> cases{
      {"front", RobotCameraKind::front},
      {"exterior", RobotCameraKind::exterior},
      {"exterior2", RobotCameraKind::exterior2},
      {"wrist", RobotCameraKind::wrist},
      {"Wrist", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(robotCameraKind(text), kind) << text.toStdString();
    if (kind) {
      EXPECT_EQ(rawValue(*kind), text);
    }
  }
}

SceneSnapshot fullSnapshot() {
  SceneSnapshot snapshot;
  snapshot.assetStates["robot:A"] = world::EngineSpec::AssetState{
      {1, 2, 0, 0, 0, 0, 1}, {0.5}, {0}, std::nullopt, std::nullopt, 1.5};
  snapshot.robots = {fullRobot()};
  snapshot.objects = {primitiveObject()};
  snapshot.fixtures = {{QUuid::createUuid(), "table", "/t.usd", "Table", 1, 0, 0}};
  SceneDeformable towel;
  towel.id = QUuid::createUuid();
  towel.title = "Towel";
  towel.material = "cotton";
  towel.size = {0.5F, 0.5F};
  towel.position = std::vector<float>{0, 0, 0.8F};
  SceneDeformable sand = towel;
  sand.kind = SceneDeformable::Kind::sand;
  sand.on = 0;
  sand.position.reset();
  snapshot.deformables = {towel, sand};
  world::EngineSpec::Conveyor belt;
  belt.id = QUuid::createUuid();
  belt.length = 2;
  belt.title = "Belt";
  snapshot.conveyors = {belt};
  snapshot.playgroundProps = {{QUuid::createUuid(), "ball"}};
  snapshot.sceneItemID = "kitchen";
  snapshot.projectSceneDefinition = "{}";
  snapshot.emptyFloor = true;
  snapshot.manipulationCheckpoint = "cp-1";
  snapshot.selected = 1;
  snapshot.robotPoses[snapshot.robots[0].id] = {1, 2, 3, 0, 0, 0, 1};
  snapshot.objectPositions[snapshot.objects[0].id] = {0.5F, 0, 0.1F};
  snapshot.furnitureScanID = "scan-1";
  snapshot.furnitureEdits["sofa"] = world::SceneFurnitureEdit{0.1, 0, 0, 30, 1.2};
  snapshot.wallEdits["w1"] = world::SceneWallEdit{0.1, 0, -0.5, 0, "module", false};
  snapshot.playing = true;
  snapshot.timeScale = 0.5;
  snapshot.gravity = std::array<float, 3>{0, 0, -1.62F};
  snapshot.lighting = SceneLighting{SceneLighting::Preset::hard_side, 30.0F, std::nullopt};
  snapshot.taken = QDateTime(QDate(2026, 12, 19), QTime(20, 14, 3, 250), QTimeZone::utc());
  return snapshot;
}

TEST(SceneSnapshots, AFullSnapshotReadsBackAsItWasWritten) {
  const SceneSnapshot snapshot = fullSnapshot();
  const QJsonObject json = snapshot.toJson();
  EXPECT_EQ(json.size(), 23);
  EXPECT_EQ(json["lighting"].toObject()["preset"].toString(), "hard_side");
  EXPECT_TRUE(json["wallEdits"].toObject()["w1"].toObject().contains("removed"));
  // Seconds since the first of January 2001.
  EXPECT_DOUBLE_EQ(json["taken"].toDouble(), 819404043.25);
  const SceneSnapshot back = SceneSnapshot::fromJson(json);
  EXPECT_EQ(back.toJson(), json);
  EXPECT_EQ(back.taken, snapshot.taken);
  EXPECT_EQ(back.robots, snapshot.robots);
  EXPECT_EQ(back.deformables, snapshot.deformables);
  EXPECT_EQ(back.robotPoses, snapshot.robotPoses);
  EXPECT_EQ(back.wallEdits, snapshot.wallEdits);
  EXPECT_EQ(back.gravity, snapshot.gravity);
  EXPECT_EQ(back.lighting, snapshot.lighting);
}

TEST(SceneSnapshots, AbsentOptionsWriteNoKeyAndReadBackAbsent) {
  SceneSnapshot snapshot;
  const QJsonObject json = snapshot.toJson();
  for (const char* key : {"gravity", "lighting", "sceneItemID", "projectSceneDefinition",
                          "manipulationCheckpoint", "furnitureScanID"}) {
    EXPECT_FALSE(json.contains(key)) << key;
  }
  const SceneSnapshot back = SceneSnapshot::fromJson(json);
  EXPECT_FALSE(back.gravity || back.lighting || back.sceneItemID);
  EXPECT_EQ(back.toJson(), json);
}

TEST(SceneSnapshots, EveryRequiredKeyIsRequired) {
  const QJsonObject json = fullSnapshot().toJson();
  for (const char* key :
       {"assetStates", "robots", "objects", "fixtures", "deformables", "conveyors",
        "playgroundProps", "emptyFloor", "droidTable", "selected", "robotPoses", "objectPositions",
        "furnitureEdits", "wallEdits", "playing", "timeScale", "taken"}) {
    QJsonObject missing = json;
    missing.remove(key);
    try {
      SceneSnapshot::fromJson(missing);
      ADD_FAILURE() << key << " was not required";
    } catch (const world::DecodingError& error) {
      EXPECT_THAT(error.what(), HasSubstr(key));
    }
  }
}

TEST(SceneSnapshots, MalformedPartsFailTheWholeSnapshot) {
  const QJsonObject good = fullSnapshot().toJson();
  const std::vector<std::pair<const char*, QJsonValue>> cases{
      {"gravity", QJsonArray{0, -9.81}},
      {"robotPoses", QJsonObject{{"not-a-uuid", QJsonArray{0}}}},
      {"lighting", QJsonObject{{"preset", "moonlit"}}},
      {"deformables", QJsonArray{QJsonObject{}}},
  };
  for (const auto& [key, value] : cases) {
    QJsonObject json = good;
    json[key] = value;
    EXPECT_THROW(SceneSnapshot::fromJson(json), world::DecodingError) << key;
  }
}

}  // namespace
}  // namespace yarvel::app::scene
