#include "app/world/scene_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/scene/prop_scene_file.h"
#include "app/world/record_coding.h"

namespace yarvel::app::world {
namespace {

using ::testing::HasSubstr;

QJsonObject minimal() {
  return {{"robot", "go2"},        {"solver", "featherstone"},
          {"substeps", 4},         {"frame_dt", 0.02},
          {"body_count", 2},       {"joint_coord_count", 19},
          {"joint_dof_count", 18}, {"params", QJsonObject{}},
          {"output", "body_q"},    {"robot_nodes", QJsonArray{}}};
}

SceneFile decode(const QJsonObject& object) {
  return SceneFile::decode(QJsonDocument(object).toJson());
}

TEST(SceneFile, AMinimalFileHasNoneOfTheOptionalParts) {
  const SceneFile scene = decode(minimal());
  EXPECT_EQ(scene.graphFile(), "frame.rzg");
  EXPECT_DOUBLE_EQ(scene.stepSeconds(), 0.02);
  EXPECT_TRUE(scene.params.empty());
  EXPECT_FALSE(scene.policy.has_value());
  EXPECT_FALSE(scene.assets.has_value());
  EXPECT_FALSE(scene.instances.has_value());
  EXPECT_FALSE(scene.robot_coords.has_value());
}

TEST(SceneFile, ReadsEveryPart) {
  QJsonObject file = minimal();
  file["period_dt"] = 0.005;
  file["graph"] = "walk.rzg";
  file["robot_coords"] = QJsonValue::Null;  // null counts as absent
  file["params"] = QJsonObject{{"joint_q", QJsonObject{{"bytes", 76}, {"file", "joint_q.bin"}}}};
  file["robot_nodes"] = QJsonArray{QJsonObject{
      {"node", "trunk"}, {"body", 1}, {"p", QJsonArray{0, 0, 0.1}}, {"q", QJsonArray{0, 0, 0, 1}}}};
  file["policy"] = QJsonObject{{"num_dofs", 2},
                               {"action_scale", 0.25},
                               {"default_joint_pos", QJsonArray{0.1, -0.2}},
                               {"qd_index", QJsonArray{6, 7}},
                               {"obs", QJsonObject{{"layout", "isaac"}}},
                               {"base_q", 3}};
  const SceneFile scene = decode(file);
  EXPECT_EQ(scene.graphFile(), "walk.rzg");
  EXPECT_DOUBLE_EQ(scene.stepSeconds(), 0.005);
  EXPECT_FALSE(scene.robot_coords.has_value());
  EXPECT_EQ(scene.params.at("joint_q").bytes, 76);
  EXPECT_EQ(scene.params.at("joint_q").file, "joint_q.bin");
  ASSERT_EQ(scene.robot_nodes.size(), 1u);
  EXPECT_EQ(scene.robot_nodes[0].node, "trunk");
  EXPECT_FLOAT_EQ(scene.robot_nodes[0].p[2], 0.1f);
  ASSERT_TRUE(scene.policy.has_value());
  EXPECT_FLOAT_EQ(scene.policy->action_scale, 0.25f);
  EXPECT_FALSE(scene.policy->q_index.has_value());
  EXPECT_EQ(scene.policy->qd_index, (std::vector<int64_t>{6, 7}));
  // What only an engine world fills is never read from the file.
  EXPECT_FALSE(scene.policy->base_q.has_value());
  EXPECT_FALSE(scene.policy->fixed_base.has_value());
}

TEST(SceneFile, AMissingOrMistypedValueFailsTheWholeFile) {
  const QJsonObject instance{{"asset", "crate"}, {"q_start", 8},  {"q_count", 7},
                             {"qd_start", 7},    {"qd_count", 6}, {"park_q", QJsonArray{0, 0, 0}}};
  const std::vector<std::pair<QJsonObject, std::string>> cases = {
      {[] {
         auto f = minimal();
         f.remove("output");
         return f;
       }(),
       "rirura_scene.json.output: expected a text, but it is missing"},
      {[] {
         auto f = minimal();
         f["substeps"] = 4.5;
         return f;
       }(),
       "rirura_scene.json.substeps: expected a whole number"},
      {[] {
         auto f = minimal();
         f["frame_dt"] = "0.02";
         return f;
       }(),
       "rirura_scene.json.frame_dt: expected "},
      {[&] {
         auto f = minimal();
         f["instances"] = QJsonArray{instance};
         return f;
       }(),
       "rirura_scene.json.instances[0].parts: expected "},
      {[] {
         auto f = minimal();
         f["params"] = QJsonObject{{"joint_q", QJsonObject{{"bytes", 4}}}};
         return f;
       }(),
       "rirura_scene.json.params.joint_q.file: expected a text, but it is missing"},
      // Asset files are read from the robot library: a name may not lead out of it.
      {[] {
         auto f = minimal();
         f["assets"] = QJsonArray{QJsonObject{{"asset", "crate"},
                                              {"name", "Crate"},
                                              {"usdz", "../../home/user/.ssh/id_rsa"},
                                              {"thumbnail", "props/crate.png"}}};
         return f;
       }(),
       "rirura_scene.json.assets[0].usdz: \"../../home/user/.ssh/id_rsa\" is not a file inside "
       "the robot library"},
      {[] {
         auto f = minimal();
         f["assets"] = QJsonArray{QJsonObject{{"asset", "crate"},
                                              {"name", "Crate"},
                                              {"usdz", "props/crate.usdz"},
                                              {"thumbnail", "/etc/passwd"}}};
         return f;
       }(),
       "rirura_scene.json.assets[0].thumbnail: \"/etc/passwd\" is not a file inside the robot "
       "library"},
  };
  for (const auto& [file, message] : cases) {
    try {
      decode(file);
      ADD_FAILURE() << "decoded: " << message;
    } catch (const DecodingError& error) {
      EXPECT_THAT(error.what(), HasSubstr(message));
    }
  }
  EXPECT_THROW(SceneFile::decode("{not json"), DecodingError);
}

TEST(PropSceneFile, AnAssetFileOutsideTheRobotLibraryIsRefused) {
  const auto file = [](const char* usdz) {
    return QJsonDocument(
               QJsonObject{{"assets", QJsonArray{QJsonObject{{"asset", "crate"},
                                                             {"name", "Crate"},
                                                             {"usdz", usdz},
                                                             {"thumbnail", "props/crate.png"},
                                                             {"parts", 1}}}},
                           {"instances", QJsonArray{}}})
        .toJson();
  };
  EXPECT_EQ(scene::PropSceneFile::decode(file("props/crate.usda")).assets[0].usdz,
            "props/crate.usda");
  try {
    scene::PropSceneFile::decode(file("props/../../crate.usda"));
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(),
                 "scene.json.assets[0].usdz: \"props/../../crate.usda\" is not a file inside the "
                 "robot library");
  }
}

}  // namespace
}  // namespace yarvel::app::world
