// The engine specification as the engine receives it: which keys appear, raw documents spliced
// in, float32 text, refusal of non-finite numbers, and the records that read back.
#include "app/world/engine_spec.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <limits>

namespace yarvel::app::world {
namespace {

using Spec = EngineSpec;

// Specs are filled in by hand, written with engineJSON and mostly parsed again before comparing,
// so key order does not matter unless the bytes themselves are the subject. Single records are
// checked through their own toJson and fromJson, and primitives also through the more lenient
// fromEngine. Bad input shows up in different ways: DecodingError for unreadable text or records,
// EncodingError for non-finite numbers in a spec, CatalogError for those in a control command, and
// an empty optional from fromEngine.
QJsonObject written(const Spec& spec) {
  return QJsonDocument::fromJson(Spec::engineJSON(spec)).object();
}

Spec::RobotEntry entry(const QString& name) {
  Spec::RobotEntry robot;
  robot.name = name;
  return robot;
}

TEST(EngineSpecWriter, AnEmptySpecIsOnlyItsObjectList) {
  // The object list is written even when empty, unlike the optional fields, which leave no key.
  EXPECT_EQ(Spec::engineJSON(Spec{}), QByteArray(R"({"objects":[]})"));
}

TEST(EngineSpecWriter, AbsentFieldsLeaveNoKeyAndTheTextIsCompact) {
  Spec spec;
  spec.solver = "mujoco";
  spec.reuse_engine_id = 3;
  // An optional that holds an empty list is not the same as an absent one: it must come out as
  // "robots":[].
  spec.robots = std::vector<Spec::RobotEntry>{};
  const QByteArray text = Spec::engineJSON(spec);
  EXPECT_FALSE(text.contains(' '));
  const QJsonObject json = written(spec);
  // QJsonObject returns its keys sorted, so the expected list is alphabetical and says nothing
  // about the order in the text.
  EXPECT_EQ(json.keys(), (QStringList{"objects", "reuse_engine_id", "robots", "solver"}));
  EXPECT_EQ(json["robots"].toArray().size(), 0);
  EXPECT_FALSE(text.contains("null"));
}

TEST(EngineSpecWriter, RawRobotTextWinsOverTheTypedRecord) {
  Spec spec;
  spec.robot = Spec::Robot{};
  spec.robot->mjcf = "/r/robot.xml";
  spec.robot_raw = R"({"usd":"/r/robot.usda"})";
  // The result has usd and no mjcf: the raw text replaces the typed record and is not merged with
  // it.
  EXPECT_EQ(written(spec)["robot"].toObject(), (QJsonObject{{"usd", "/r/robot.usda"}}));

  Spec rawOnly;
  // Raw text needs no typed record beside it, and it still goes under "robot", not under its own
  // field name.
  rawOnly.robot_raw = R"({"usd":"/r/other.usda"})";
  const QJsonObject json = written(rawOnly);
  EXPECT_EQ(json["robot"].toObject()["usd"].toString(), "/r/other.usda");
  EXPECT_FALSE(json.contains("robot_raw"));
}

TEST(EngineSpecWriter, EachRobotEntryKeepsItsTypedRobotUnlessItHasRawText) {
  Spec spec;
  Spec::RobotEntry first = entry("arm");
  first.robot = Spec::Robot{};
  first.robot->usd = "/a.usda";
  Spec::RobotEntry second = entry("dog");
  second.robot = Spec::Robot{};
  second.robot->mjcf = "/typed.xml";
  second.robot_raw = R"({"usd":"/raw.usda","policy":{"onnx":"p"}})";
  // The choice between typed and raw is made per entry, so one list can mix both kinds.
  spec.robots = std::vector{first, second};
  const QJsonArray robots = written(spec)["robots"].toArray();
  ASSERT_EQ(robots.size(), 2);
  EXPECT_EQ(robots[0].toObject(),
            (QJsonObject{{"name", "arm"}, {"robot", QJsonObject{{"usd", "/a.usda"}}}}));
  EXPECT_EQ(robots[1].toObject()["robot"].toObject(),
            (QJsonObject{{"usd", "/raw.usda"}, {"policy", QJsonObject{{"onnx", "p"}}}}));
  EXPECT_FALSE(robots[1].toObject().contains("robot_raw"));
}

TEST(EngineSpecWriter, SceneRawIsSplicedAsAValue) {
  Spec spec;
  // An array is a valid document too, and its numbers, strings and nested objects must keep their
  // JSON types.
  spec.scene_raw = R"([1,"two",{"three":3}])";
  EXPECT_EQ(written(spec)["scene"].toArray(), (QJsonArray{1, "two", QJsonObject{{"three", 3}}}));
}

TEST(EngineSpecWriter, RawTextThatIsNotAJsonDocumentFailsTheWholeCall) {
  // The empty string is a set value, so it has to fail and not pass as absent. 42 and "text" are
  // valid JSON values, but they are neither an object nor an array and are refused as well.
  for (const char* raw : {"not json", "", "42", R"("text")"}) {
    SCOPED_TRACE(raw);
    Spec scene;
    scene.scene_raw = raw;
    EXPECT_THROW(Spec::engineJSON(scene), DecodingError);
    Spec robot;
    robot.robots = std::vector{entry("r")};
    // One bad entry in the robot list is enough to fail the call.
    robot.robots->front().robot_raw = raw;
    EXPECT_THROW(Spec::engineJSON(robot), DecodingError);
  }
}

TEST(EngineSpecWriter, NonFiniteRealsAnywhereAreRefused) {
  // JSON has no text for these values and Qt writes them as null, so without a refusal a bad
  // number would reach the engine as a missing one.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Spec object;
  // The NaN is the y position of a plain object.
  object.objects.push_back(Spec::Object{"/o.usda", 0, nan, 0, {}, {}, {}, {}, {}, {}});
  Spec deepInEntry;
  Spec::RobotEntry robot = entry("r");
  // Here the infinity is the second element of a joint list, inside a state inside a robot entry,
  // so the check has to go down through records and lists.
  robot.state = Spec::RobotState{{0.1F, inf}, {0}, std::nullopt};
  deepInEntry.robots = std::vector{robot};
  Spec assetScale;
  // The scale is a double, so the refusal must cover that type as well as the float fields.
  Spec::Fixture fixture{
      "/f.usda", 0,  0,
      0,         {}, Spec::AssetState{{}, {}, {}, {}, {}, std::numeric_limits<double>::infinity()},
      {}};
  assetScale.fixtures = std::vector{fixture};
  for (const Spec* spec : {&object, &deepInEntry, &assetScale}) {
    EXPECT_THROW(Spec::engineJSON(*spec), EncodingError);
  }
}

TEST(EngineSpecWriter, Float32FieldsAreWrittenInTheirShortestForm) {
  Spec spec;
  spec.objects.push_back(Spec::Object{"/o.usda", 0.3F, 1.0F, -12.5F, {}, {}, {}, {}, {}, {}});
  // 0.3F widened to double is 0.30000001192092896, while 0.3 is the shortest text that reads back
  // as the same float. Whole numbers carry no decimal point.
  const QByteArray text = Spec::engineJSON(spec);
  EXPECT_TRUE(text.contains(R"("x":0.3)")) << text.toStdString();
  EXPECT_TRUE(text.contains(R"("y":1)")) << text.toStdString();
  EXPECT_TRUE(text.contains(R"("yaw_deg":-12.5)")) << text.toStdString();
  // The float nearest to the double 0.3 is 0.3F, so the short text loses nothing once the reader
  // narrows it.
  EXPECT_EQ(static_cast<float>(written(spec)["objects"][0]["x"].toDouble()), 0.3F);
}

TEST(EngineSpecWriter, AnObjectWithoutOptionalsWritesItsFourKeys) {
  const QJsonObject object = Spec::Object{"/o.usda", 1, 2, 90, {}, {}, {}, {}, {}, {}}.toJson();
  EXPECT_EQ(object.keys(), (QStringList{"usd", "x", "y", "yaw_deg"}));
}

TEST(EngineSpecWriter, PrimitiveSizeIsABareNumberOnlyForOneValue) {
  struct Case {
    std::vector<float> size;
    QJsonValue expected;
  };
  // One value becomes a bare number, three become an array, and an empty list stays an empty array
  // instead of turning into 0 or null.
  const Case cases[] = {
      {{0.05F}, 0.05},
      {{0.1F, 0.2F, 0.3F}, QJsonArray{0.1, 0.2, 0.3}},
      {{}, QJsonArray{}},
  };
  for (const Case& c : cases) {
    const QJsonObject json =
        Spec::Primitive{"ball", "sphere", c.size, 1, {1, 0, 0}, 0.6F, 0}.toJson();
    // The expected values are doubles such as 0.05, so toJson must already have shortened the
    // float; plain widening of 0.05F would give a different double.
    EXPECT_EQ(json["size"], c.expected);
    EXPECT_EQ(json.keys(),
              (QStringList{"color", "mass", "metal", "name", "rough", "shape", "size"}));
  }
}

TEST(EngineSpecWriter, ConveyorIdIsUpperCaseAndOptionalAnglesAreLeftOut) {
  Spec::Conveyor conveyor;
  conveyor.id = QUuid::fromString(QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  conveyor.title = "";
  const QJsonObject json = conveyor.toJson();
  // QUuid's own text is lower case with braces by default, so the writer has to convert it.
  EXPECT_EQ(json["id"].toString(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(json["objectCopy"].toInt(), 0);
  EXPECT_FALSE(json.contains("dir_deg"));
  EXPECT_FALSE(json.contains("turn_deg"));
  // Reading accepts the upper-case id, and the missing angles come back as absent, so the round
  // trip ends in an equal record.
  EXPECT_EQ(Spec::Conveyor::fromJson(json), conveyor);
}

TEST(EngineSpecWriter, DeformablesWriteTheKeysOfTheirKindWithDefaults) {
  Spec::Deformable cloth{"cloth", "silk", {1, 1}, {}, {}, {}, {}, {}, {}, {}, {}};
  // An absent position is written as null here, whereas resolution, yaw_deg and pin get the
  // defaults 24, 0 and "none".
  EXPECT_EQ(cloth.toJson(), (QJsonObject{{"kind", "cloth"},
                                         {"material", "silk"},
                                         {"size", QJsonArray{1, 1}},
                                         {"position", QJsonValue::Null},
                                         {"resolution", 24},
                                         {"yaw_deg", 0},
                                         {"pin", "none"}}));
  Spec::Deformable sand{"sand", "sand", {0.5F}, {}, {}, std::vector<float>{1, 2, 0},
                        {},     {},     {},     {}, {}};
  // Sand has no resolution, yaw_deg or pin; it gets depth, 0.15 by default, and "on", which is
  // null when absent.
  EXPECT_EQ(sand.toJson(), (QJsonObject{{"kind", "sand"},
                                        {"material", "sand"},
                                        {"size", QJsonArray{0.5}},
                                        {"position", QJsonArray{1, 2, 0}},
                                        {"depth", 0.15},
                                        {"on", QJsonValue::Null}}));
}

TEST(EngineSpecWriter, RobotPolicyAndStateWriteExactlyTheirKeys) {
  Spec::Robot robot;
  robot.usd = "/r.usda";
  EXPECT_EQ(robot.toJson(), (QJsonObject{{"usd", "/r.usda"}}));
  // A default policy still writes its three keys, in contrast to a robot, which drops the paths it
  // does not have.
  EXPECT_EQ(Spec::Policy{}.toJson().keys(), (QStringList{"config", "convention", "onnx"}));
  EXPECT_EQ((Spec::RobotState{{1}, {2}, std::nullopt}.toJson().keys()),
            (QStringList{"joint_q", "joint_qd"}));
}

TEST(EngineSpecRecords, AttachAndAssetStateReadBackWhatTheyWrite) {
  const Spec::Attach attach{1, "Wrist", {0, 0, 0.1F}, {0, 90, 0}};
  EXPECT_EQ(Spec::Attach::fromJson(attach.toJson()), attach);
  // A fresh record starts with three zeros as its offset, so callers can set just the target and
  // link.
  EXPECT_EQ(Spec::Attach{}.offset, (std::vector<float>{0, 0, 0}));
  // Those defaults do not help when reading: an object with an empty offset and no fourth field
  // throws.
  EXPECT_THROW(
      Spec::Attach::fromJson(QJsonObject{{"to", 1}, {"link", "x"}, {"offset", QJsonArray{}}}),
      DecodingError);

  const Spec::AssetState state{{1, 2},       {0.5}, {0}, std::vector<QString>{"door"},
                               std::nullopt, 1.25};
  EXPECT_EQ(Spec::AssetState::fromJson(state.toJson()), state);
  // A null scale reads as absent, just like a missing key, and empty lists are accepted for the
  // three required fields.
  EXPECT_EQ(Spec::AssetState::fromJson(QJsonObject{{"placement", QJsonArray{}},
                                                   {"joint_q", QJsonArray{}},
                                                   {"joint_qd", QJsonArray{}},
                                                   {"scale", QJsonValue::Null}})
                .scale,
            std::nullopt);
}

TEST(EngineSpecRecords, SavedPrimitivesReadWithDefaultsAndEitherSizeForm) {
  // The object has no rough or metal, so these read as 0.6 and 0, and the bare size 0.05 becomes a
  // list of one.
  const auto read = Spec::Primitive::fromJson(QJsonObject{{"name", "ball"},
                                                          {"shape", "sphere"},
                                                          {"mass", 2},
                                                          {"color", QJsonArray{1, 0, 0}},
                                                          {"size", 0.05}});
  EXPECT_EQ(read.size, (std::vector<float>{0.05F}));
  EXPECT_EQ(read.rough, 0.6F);
  EXPECT_EQ(read.metal, 0.0F);
  const Spec::Primitive box{"crate", "box", {0.1F, 0.2F, 0.3F}, 3, {0.5F, 0.5F, 0.5F}, 0.2F, 0.8F};
  EXPECT_EQ(Spec::Primitive::fromJson(box.toJson()), box);
  // Color and size are missing here. Reading a saved primitive throws, while fromEngine fills in
  // defaults for the same gaps.
  EXPECT_THROW(Spec::Primitive::fromJson(QJsonObject{{"name", "b"}, {"shape", "box"}, {"mass", 1}}),
               DecodingError);
}

TEST(EngineSpecRecords, PrimitivesTheEngineReportsNeverFail) {
  const QJsonObject minimal{{"name", "p"}, {"shape", "box"}, {"mass", 2}};
  // The missing size becomes {0.1} and the missing color a grey of 0.7; name, shape and mass have
  // no default.
  const auto primitive = Spec::Primitive::fromEngine(minimal);
  ASSERT_TRUE(primitive);
  EXPECT_EQ(*primitive, (Spec::Primitive{"p", "box", {0.1F}, 2, {0.7F, 0.7F, 0.7F}, 0.6F, 0}));

  QJsonObject textMass = minimal;
  // A number in text form is not converted; a mass of the wrong type gives no primitive at all.
  textMass["mass"] = "2";
  EXPECT_FALSE(Spec::Primitive::fromEngine(textMass));
  QJsonObject noShape = minimal;
  noShape.remove("shape");
  EXPECT_FALSE(Spec::Primitive::fromEngine(noShape));

  QJsonObject badSize = minimal;
  // One bad element discards the whole list: the result is the default {0.1}, not the readable
  // {0.2}.
  badSize["size"] = QJsonArray{0.2, "x"};
  EXPECT_EQ(Spec::Primitive::fromEngine(badSize)->size, (std::vector<float>{0.1F}));
  QJsonObject emptySize = minimal;
  // An empty list is well formed, so it is kept as it is and does not fall back to the default.
  emptySize["size"] = QJsonArray{};
  EXPECT_TRUE(Spec::Primitive::fromEngine(emptySize)->size.empty());
}

TEST(ControlCommands, NonFiniteNumbersAreRefusedWithTheUsersSentence) {
  const double nan = std::nan("");
  // The bad number sits at the top level, in an array within an array, and in a nested object, so
  // the check must recurse through both container kinds.
  const QJsonObject commands[] = {
      {{"op", "set_pose"}, {"x", nan}},
      {{"op", "push"},
       {"force", QJsonArray{1, QJsonArray{std::numeric_limits<double>::infinity()}}}},
      {{"op", "nest"}, {"a", QJsonObject{{"b", nan}}}},
  };
  for (const QJsonObject& command : commands) {
    try {
      Spec::controlJSON(command);
      // Without this line a command that was accepted would pass the loop unnoticed, because the
      // expectation sits in the catch block.
      ADD_FAILURE() << "accepted a non-finite number";
    } catch (const CatalogError& error) {
      EXPECT_STREQ(
          error.what(),
          "Rirura received an invalid position or number. Reset the simulation and try again.");
    }
  }
  // Mixed nesting of numbers and strings passes through unchanged, so the check does not reject
  // valid commands.
  const QJsonObject nested{{"op", "path"}, {"points", QJsonArray{QJsonArray{1, 2.5}, "label"}}};
  EXPECT_EQ(QJsonDocument::fromJson(Spec::controlJSON(nested)).object(), nested);
}

}  // namespace
}  // namespace yarvel::app::world
