// The engine's reply as the studio reads it: required and optional keys, refusals of ill-typed
// or non-finite values, the records nested in it and their derived values.
#include "app/world/engine_info.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace yarvel::app::world {
namespace {

// The smallest reply the engine can send: every required key and nothing else.
QJsonObject minimalReply() {
  // The counts differ from one another where it matters, so a value read from the wrong key shows
  // up: 13 bodies, 19 coordinates and 18 degrees of freedom return as ranges in the robot list
  // test.
  return QJsonObject{{"robot_bodies", 13},
                     {"robot_coords", 19},
                     {"robot_dofs", 18},
                     {"robot_actuated", 12},
                     {"body_count", 15},
                     {"shape_count", 40},
                     {"joint_coord_count", 21},
                     {"joint_dof_count", 20},
                     {"mass", 15.2},
                     {"period_dt", 0.02},
                     {"solver", "Rirura MuJoCo"},
                     {"engine_id", 4},
                     {"objects", QJsonArray{}},
                     {"arrays", QJsonObject{}},
                     {"visuals", QJsonArray{}},
                     {"timing", QJsonObject{{"build_s", 0.5}, {"capture_s", 0.1}}}};
}

// Leaves qd_index out, which a robot may lack, but has q_index, whose null value is refused in the
// failure cases.
QJsonObject robotEntry() {
  return QJsonObject{{"name", "go2"},
                     {"floating", true},
                     {"bodies", QJsonArray{0, 13}},
                     {"coords", QJsonArray{0, 19}},
                     {"dofs", QJsonArray{0, 18}},
                     {"q_index", QJsonArray{7, 8}},
                     {"joint_names", QJsonArray{"hip"}},
                     {"links", QJsonArray{"base"}}};
}

// Takes the object by value, so the caller's copy stays as it was. An existing key is replaced,
// and nested records can be altered the same way.
QJsonObject with(QJsonObject reply, const QString& key, const QJsonValue& value) {
  reply.insert(key, value);
  return reply;
}

EngineInfo decoded(const QJsonObject& reply) { return EngineInfo::fromJson(reply); }

// An absent optional has to stay distinguishable from an empty one; robotList depends on that for
// robots.
TEST(EngineReply, OnlyTheRequiredKeysDecodeWithEverythingElseAbsent) {
  const EngineInfo info = decoded(minimalReply());
  EXPECT_EQ(info.engine_id, 4);
  EXPECT_EQ(info.solver, "Rirura MuJoCo");
  EXPECT_DOUBLE_EQ(info.mass, 15.2);
  EXPECT_FALSE(info.robots);
  EXPECT_FALSE(info.policy);
  EXPECT_FALSE(info.telemetry);
  EXPECT_FALSE(info.arrays.body_q);
  EXPECT_FALSE(info.arrays.joint_target_qd);
  EXPECT_FALSE(info.scene);
  EXPECT_FALSE(info.physics_backend);
}

// A null under an optional key reads the same as no key, while the next test shows that a null
// under a required key is an error.
TEST(EngineReply, UnknownKeysAndNullOptionalsDoNotDisturbDecoding) {
  QJsonObject reply = with(minimalReply(), "visuals_version", 7);
  reply.insert("telemetry", QJsonValue::Null);
  reply.insert("robots", QJsonValue::Null);
  const EngineInfo info = decoded(reply);
  EXPECT_FALSE(info.telemetry);
  EXPECT_FALSE(info.robots);
}

TEST(EngineReply, ARequiredKeyMissingNullOrIllTypedFailsTheWholeReply) {
  struct Case {
    const char* key;
    QJsonValue value;  // undefined: remove the key
  };
  // Being optional does not excuse a bad value: ground_z, conveyors or deformables may be missing,
  // but once present they must decode. 1e39 is a valid double but exceeds the float range of about
  // 3.4e38. The nested records each lack one required key, such as capture_s in timing, mass in
  // the object and name in physics_backend.
  const Case cases[] = {
      {"mass", QJsonValue::Null},
      {"objects", QJsonValue::Undefined},
      {"arrays", QJsonValue::Undefined},
      {"timing", QJsonObject{{"build_s", 1}}},
      {"engine_id", 4.5},
      {"engine_id", "4"},
      {"solver", 3},
      {"visuals", QJsonObject{}},
      {"ground_z", 1e39},
      {"objects", QJsonArray{QJsonObject{{"usd", "/o"}, {"bodies", QJsonArray{3}}}}},
      {"conveyors", QJsonArray{QJsonObject{{"id", "not-a-uuid"}}}},
      {"robots", QJsonArray{with(robotEntry(), "q_index", QJsonValue::Null)}},
      {"physics_backend", QJsonObject{{"device", "cpu"}}},
      {"deformables", QJsonArray{QJsonObject{{"index", 0}}}},
  };
  for (const Case& c : cases) {
    // A JSON document holds an array or an object, so a bare value is wrapped in an array to be
    // printed.
    SCOPED_TRACE(std::string(c.key) + " = " +
                 QJsonDocument(QJsonArray{c.value}).toJson().toStdString());
    QJsonObject reply = minimalReply();
    if (c.value.isUndefined()) {
      reply.remove(c.key);
    } else {
      reply.insert(c.key, c.value);
    }
    EXPECT_THROW(decoded(reply), DecodingError);
  }
}

TEST(EngineReply, NonFiniteLiteralsInTheTextAreRefused) {
  // Works on text because a JSON object in Qt cannot carry these literals: a non-finite number is
  // written as null. The unchanged text is decoded first, so the failures below come from the
  // literal alone.
  QByteArray text = QJsonDocument(minimalReply()).toJson(QJsonDocument::Compact);
  EXPECT_NO_THROW(EngineInfo::decode(text));
  for (const char* literal : {"NaN", "Infinity", "-Infinity"}) {
    QByteArray bad = text;
    // 15.2 is the mass and occurs nowhere else in the text.
    bad.replace("15.2", literal);
    EXPECT_THROW(EngineInfo::decode(bad), DecodingError) << literal;
  }
  // Well-formed JSON is still refused when its top level is not an object.
  EXPECT_THROW(EngineInfo::decode("[1,2]"), DecodingError);
}

// JSON has a single number type, so the value decides and not its spelling: 4.0 is a whole number
// and passes as an integer, unlike the 4.5 refused above.
TEST(EngineReply, WholeRealsDecodeAsIntegersAndIntegersAsReals) {
  QJsonObject reply = minimalReply();
  reply.insert("engine_id", 4.0);
  reply.insert("mass", 15);
  const EngineInfo info = decoded(reply);
  EXPECT_EQ(info.engine_id, 4);
  EXPECT_EQ(info.mass, 15.0);
}

TEST(EngineReply, TheRobotListFallsBackToOneRobotOnlyWithoutARobotsKey) {
  // An empty list means a scene without robots and must not bring back the fallback robot.
  EXPECT_TRUE(decoded(with(minimalReply(), "robots", QJsonArray{})).robotList().empty());

  // Without a robots key, one robot is put together from the top level of the reply. Its ranges
  // start at 0 and end at the counts, so robot_bodies 13 becomes {0, 13}, and the top-level policy
  // and robot_state become its own.
  QJsonObject reply =
      with(minimalReply(), "policy",
           QJsonObject{
               {"num_dofs", 12}, {"action_scale", 0.25}, {"default_joint_pos", QJsonArray{0.1}}});
  reply.insert("robot_state", QJsonObject{{"restored", "full"}});
  const auto robots = decoded(reply).robotList();
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].name, "robot");
  EXPECT_TRUE(robots[0].floating);
  EXPECT_EQ(robots[0].bodies, (std::vector<int64_t>{0, 13}));
  EXPECT_EQ(robots[0].coords, (std::vector<int64_t>{0, 19}));
  EXPECT_EQ(robots[0].dofs, (std::vector<int64_t>{0, 18}));
  // The top level has no joint index list to take over, so a reader of the fallback robot has to
  // cope with an empty one.
  EXPECT_TRUE(robots[0].q_index.empty());
  EXPECT_EQ(robots[0].policy->num_dofs, 12);
  EXPECT_EQ(robots[0].robot_state->restored, "full");
  EXPECT_FALSE(robots[0].qd_index);

  // Once a list is given, its entries are used as they are, under their own names.
  const auto listed = decoded(with(minimalReply(), "robots", QJsonArray{robotEntry()})).robotList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "go2");
  EXPECT_FALSE(listed[0].qd_index);
}

TEST(EngineReply, ObjectSummaryReadsRowsInPlaceWithinTheirBounds) {
  // Two rows of eight columns; columns 6 and 7 are never read.
  const float rows[] = {1, 2, 3, 0.04F, 0.5F,  0.7F, 99, 99,  //
                        4, 5, 6, 0.0F,  0.51F, 1.5F, 99, 99};
  // The engine passes buffers as integer addresses, and read goes straight to that memory. The
  // array therefore has to stay alive through every read below.
  const auto address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(rows));
  // The arguments are address, columns per row, row count and row index. Row 1 starts at float 1 *
  // 8, so its position begins with 4. Columns 0 to 2 are the position, 3 the lift, 4 the grasp and
  // 5 the speed.
  const auto first = ObjectSummary::read(address, 8, 2, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_FLOAT_EQ(first->lifted, 0.04F);
  EXPECT_FALSE(first->inGrasp);  // exactly 0.5 is not a grasp
  EXPECT_FLOAT_EQ(first->speed, 0.7F);
  const auto second = ObjectSummary::read(address, 8, 2, 1);
  EXPECT_TRUE(second->inGrasp);
  EXPECT_EQ(second->position[0], 4);

  // Each refusal prevents a read outside the buffer. Index 2 is one past the last of two rows, a
  // row of 5 columns has no column 5 for the speed, and address 0 means there is no buffer.
  EXPECT_FALSE(ObjectSummary::read(address, 8, 2, -1));
  EXPECT_FALSE(ObjectSummary::read(address, 8, 2, 2));
  EXPECT_FALSE(ObjectSummary::read(address, 5, 2, 0));
  EXPECT_FALSE(ObjectSummary::read(0, 8, 2, 0));
}

TEST(ReplyRecords, HeightScanGridRunsXFastestOverBothAxes) {
  info::HeightScan square;
  // A single size counts for both axes. 1.0 / 0.5 gives two intervals and so three points per
  // axis, 9 in all, centred on zero from -0.5 to 0.5.
  square.size = {1.0F};
  square.resolution = 0.5F;
  const auto points = square.grid();
  ASSERT_EQ(points.size(), 9u);
  EXPECT_EQ(points[0], (std::pair<float, float>{-0.5F, -0.5F}));
  EXPECT_EQ(points[1], (std::pair<float, float>{0.0F, -0.5F}));
  EXPECT_EQ(points[8], (std::pair<float, float>{0.5F, 0.5F}));

  info::HeightScan wide;
  wide.size = {1.6F, 1.0F};
  wide.resolution = 0.1F;
  const auto grid = wide.grid();
  // 1.6 / 0.1 gives 17 points along x and 1.0 / 0.1 gives 11 along y, so 17 * 11 = 187. Neither
  // 0.1 nor 1.6 is exact in float, and a count cut short by rounding would miss this total.
  ASSERT_EQ(grid.size(), 187u);
  // Index 16 is the last point of the first row. Index 17 goes back to x = -0.8 and moves y on by
  // one step.
  EXPECT_FLOAT_EQ(grid[16].first, 0.8F);
  EXPECT_FLOAT_EQ(grid[16].second, -0.5F);
  EXPECT_FLOAT_EQ(grid[17].first, -0.8F);
  EXPECT_FLOAT_EQ(grid[17].second, -0.4F);

  info::HeightScan degenerate;
  // A spacing of 0 would divide by zero, so the grid comes back empty instead.
  degenerate.resolution = 0;
  degenerate.size = {1.0F};
  EXPECT_TRUE(degenerate.grid().empty());
}

TEST(ReplyRecords, HeightScanRayHeightDefaultsToTwentyMetres) {
  const QJsonObject scan{{"size", QJsonArray{1.6, 1.0}},
                         {"resolution", 0.1},
                         {"offset", 0.5},
                         {"clip", 1},
                         {"body", 0},
                         {"rays", 187}};
  // A missing ray_z and a null one both take the default, while a given value is kept even when it
  // is small.
  EXPECT_EQ(info::HeightScan::fromJson(scan, "scan").ray_z, 20.0F);
  EXPECT_EQ(info::HeightScan::fromJson(with(scan, "ray_z", 0.5), "scan").ray_z, 0.5F);
  EXPECT_EQ(info::HeightScan::fromJson(with(scan, "ray_z", QJsonValue::Null), "scan").ray_z, 20.0F);
}

TEST(ReplyRecords, ObservationLayoutsCompareOverEveryMember) {
  const QJsonObject obs{
      {"layout", "rirura_locomotion"}, {"size", 48}, {"command_max", QJsonArray{1, 1, 2}}};
  const auto a = info::ObsInfo::fromJson(obs, "obs");
  EXPECT_EQ(a, info::ObsInfo::fromJson(obs, "obs"));
  // The one number that differs sits inside a list, so the comparison has to look into the lists
  // and not just at the plain members.
  EXPECT_NE(a, info::ObsInfo::fromJson(with(obs, "command_max", QJsonArray{1, 1, 3}), "obs"));
}

TEST(ReplyRecords, DeformablesFillTheirDefaults) {
  // An index and a kind are enough; index alone is among the failure cases above. The address
  // defaults to 0, which stands for no buffer, so it must be checked before positions are read
  // through it.
  const auto cloth = info::Deformable::fromJson(QJsonObject{{"index", 0}, {"kind", "cloth"}}, "d");
  EXPECT_EQ(cloth.material, "cloth");
  EXPECT_EQ(cloth.color, (std::vector<float>{0.8F, 0.78F, 0.74F}));
  EXPECT_EQ(cloth.vertex_count, 0);
  EXPECT_EQ(cloth.particle_count, 0);
  EXPECT_EQ(cloth.positions_addr, 0);
  EXPECT_TRUE(cloth.indices.empty());
  EXPECT_EQ(cloth.radius, 0.0F);
}

TEST(ReplyRecords, SceneRecordsKeepOptionalMembersAbsent) {
  const QJsonObject reply = [] {
    QJsonObject r = minimalReply();
    r.insert("objects",
             QJsonArray{QJsonObject{{"usd", "/o"}, {"bodies", QJsonArray{13}}, {"mass", 1}}});
    // The first conveyor has no id and decodes with the id absent. A malformed id is different and
    // fails the whole reply.
    r.insert("conveyors", QJsonArray{QJsonObject{},
                                     QJsonObject{{"id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}}});
    r.insert("physics_backend", QJsonObject{{"name", "cpu"}});
    r.insert("scene",
             QJsonObject{{"floor_bounds", QJsonArray{QJsonArray{-1, -2}, QJsonArray{1, 2}}},
                         {"shell_surfaces", QJsonObject{{"floor", QJsonArray{3, 4}}}},
                         {"wall_edits", QJsonObject{{"w1", QJsonObject{{"dx", 0.1},
                                                                       {"dy", 0},
                                                                       {"length_delta", 0},
                                                                       {"height_delta", 0}}}}}});
    return r;
  }();
  const EngineInfo info = decoded(reply);
  EXPECT_FALSE(info.objects[0].position);
  EXPECT_FALSE(info.conveyors->at(0).id);
  // QUuid prints lower case letters, so the text is raised to upper case before comparing.
  EXPECT_EQ(info.conveyors->at(1).id->toString(QUuid::WithoutBraces).toUpper(),
            "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(info.physics_backend->name, "cpu");
  EXPECT_FALSE(info.physics_backend->device);
  EXPECT_FALSE(info.physics_backend->stats_addr);
  // The bounds are a pair of corners, with the lower one first and the upper one at index 1.
  EXPECT_EQ(info.scene->floor_bounds->at(1), (std::vector<float>{1, 2}));
  EXPECT_EQ(info.scene->shell_surfaces->at("floor"), (std::vector<int64_t>{3, 4}));
  EXPECT_DOUBLE_EQ(info.scene->wall_edits->at("w1").dx, 0.1);
}

// A complete record with one shape, no status and no flags, which reads as "Ready". Keys in extra
// replace these defaults, so each case states just what sets it apart.
info::EditableFurniture furniture(QJsonObject extra) {
  QJsonObject json{
      {"id", "chair"},
      {"title", "Chair"},
      {"prim", "/World/chair"},
      {"shapes", QJsonArray{5}},
      {"bodies", QJsonArray{2}},
      {"position", QJsonArray{0, 0, 0}},
      {"yaw_deg", 0},
      {"original_position", QJsonArray{0, 0, 0}},
      {"original_yaw_deg", 0},
      {"bounds", QJsonObject{{"min", QJsonArray{0, 0, 0}}, {"max", QJsonArray{1, 1, 1}}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) json.insert(it.key(), it.value());
  return info::EditableFurniture::fromJson(json, "furniture");
}

TEST(EditableLayout, PlacementStatusPrefersAKnownStatusOverTheFlags) {
  struct Case {
    QJsonObject extra;
    const char* expected;
  };
  // A known status decides alone: "pending" waits even with both flags true. "Downloading" is not
  // a known status, so the flags decide. Without asset_loaded, having shapes counts as loaded,
  // hence "Waiting for asset" for an empty list unless the flag says true. After that,
  // physics_ready false asks for another placement.
  const Case cases[] = {
      {{{"status", "pending"}, {"asset_loaded", true}, {"physics_ready", true}},
       "Waiting for asset"},
      {{{"status", "assembling"}}, "Preparing"},
      {{{"status", "quarantined"}}, "Adjust placement"},
      {{{"status", "not_requested"}}, "Asset not requested"},
      {{}, "Ready"},
      {{{"asset_loaded", true}, {"physics_ready", false}}, "Adjust placement"},
      {{{"status", "Downloading"}, {"asset_loaded", false}}, "Waiting for asset"},
      {{{"status", "Downloading"}}, "Ready"},
      {{{"shapes", QJsonArray{}}}, "Waiting for asset"},
      {{{"shapes", QJsonArray{}}, {"asset_loaded", true}}, "Ready"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(furniture(c.extra).placementStatus(), c.expected)
        << QJsonDocument(c.extra).toJson(QJsonDocument::Compact).toStdString();
  }
}

TEST(EditableLayout, EditsWriteTheirCommandForm) {
  const auto edit = SceneFurnitureEdit::fromJson(
      QJsonObject{{"dx", 1}, {"dy", 0}, {"dz", 0}, {"yaw_deg", 90}}, "edit");
  // The input has no scale. It reads as 1, which leaves the size alone, and is written out with
  // the other members.
  EXPECT_EQ(edit.scale, 1.0);
  EXPECT_EQ(edit.arguments(),
            (QJsonObject{{"dx", 1}, {"dy", 0}, {"dz", 0}, {"yaw_deg", 90}, {"scale", 1}}));

  SceneWallEdit wall{0.5, 0, 0, 0.2, std::nullopt, false};
  // A JSON object keeps its keys sorted, so the list is alphabetical. An unset mode and a false
  // removed are left out, and appear once they are given a value below.
  EXPECT_EQ(wall.arguments().keys(), (QStringList{"dx", "dy", "height_delta", "length_delta"}));
  wall.mode = "module";
  wall.removed = true;
  EXPECT_EQ(wall.arguments()["removed"], true);
  EXPECT_EQ(wall.arguments()["mode"], "module");
}

// The same record is read in three ways. Decoding it directly throws on a bad record, a command
// reply turns the failure into an absent value, and a whole engine reply fails with it.
TEST(ManipulationRecords, RequiredKeysAloneDecodeAndBadRecordsReadAsAbsent) {
  const QJsonObject minimal{{"task", "reach"},  {"robot", "ur5"}, {"robot_name", "UR5"},
                            {"control_hz", 50}, {"episodes", 3},  {"t", 1.5}};
  const auto info = ManipulationInfo::fromJson(minimal);
  EXPECT_EQ(info.task, "reach");
  EXPECT_FALSE(info.metrics);
  EXPECT_FALSE(info.target);

  // An empty metrics object is still present, with its own members absent. Callers have to test
  // both levels.
  const auto metrics = ManipulationInfo::fromJson(with(minimal, "metrics", QJsonObject{}));
  ASSERT_TRUE(metrics.metrics);
  EXPECT_FALSE(metrics.metrics->goals_reached);

  const auto ranges = ManipulationInfo::fromJson(
      with(minimal, "ranges", QJsonObject{{"pos_x", QJsonArray{-0.2, 0.2}}}));
  ASSERT_EQ(ranges.ranges->size(), 1u);
  EXPECT_EQ(ranges.ranges->at("pos_x"), (std::vector<double>{-0.2, 0.2}));

  // A placed record needs its clamped key, so this otherwise valid input fails in one nested
  // place.
  const QJsonObject placedWithoutClamped =
      with(minimal, "placed", QJsonObject{{"requested", QJsonArray{1}}});
  EXPECT_THROW(ManipulationInfo::fromJson(placedWithoutClamped), DecodingError);
  EXPECT_FALSE(
      ManipulationInfo::fromCommandReply(QJsonObject{{"manipulation", placedWithoutClamped}}));
  // A reply that is not an object, and one without a manipulation key, also read as absent. A
  // caller cannot tell these apart from a malformed record.
  EXPECT_FALSE(ManipulationInfo::fromCommandReply(QJsonArray{}));
  EXPECT_FALSE(ManipulationInfo::fromCommandReply(QJsonObject{{"ok", true}}));
  EXPECT_TRUE(ManipulationInfo::fromCommandReply(QJsonObject{{"manipulation", minimal}}));
  EXPECT_THROW(decoded(with(minimalReply(), "manipulation", placedWithoutClamped)), DecodingError);
}

}  // namespace
}  // namespace yarvel::app::world
