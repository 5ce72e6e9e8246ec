// The engine world against an engine stand-in that owns its state arrays in this process and
// answers with replies that carry their addresses, as the engine's build reply does.
#include "app/world/rirura_engine_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "app/world/mujoco_world.h"
#include "app/world/record_coding.h"

namespace yarvel::app::world {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The address travels through JSON as a 64-bit integer rather than a double, so no low bits are
// rounded off before the world turns it back into a pointer.
qint64 addressOf(const void* p) { return static_cast<qint64>(reinterpret_cast<uintptr_t>(p)); }

// Two robots: a floating walker (bodies 0-1, coordinates 0-8, velocities 0-7) and a wheeled
// base (body 2, coordinates 9-10, velocities 8-9) with one steered wheel; and one object (body 3).
struct FakeEngine : EngineCalls {
  // Seven floats per body: position x, y, z, then the rotation quaternion with w last. The reply
  // carries the addresses of this vector and the five below, so a test may change elements but
  // must not resize a vector after setArrays.
  std::vector<float> bodyQ = std::vector<float>(4 * 7, 0.0f);
  // Six floats per body, so body b starts at 6 * b; bodyQd[13] belongs to body 2, since 13 = 6 * 2
  // + 1.
  std::vector<float> bodyQd = std::vector<float>(4 * 6, 0.0f);
  // Indices 0-2 are the walker's base position, 3-6 its quaternion, 7-8 its two joints, 9 the
  // rover's steering and 10 its drive wheel.
  std::vector<float> jointQ = {0.1f, 0.2f, 0.3f, 0, 0, 0, 1, 0.5f, -0.5f, 0, 0};
  std::vector<float> jointQd = std::vector<float>(10, 0.0f);
  // Differs from jointQ in the joint entries, so a world that returned the measured coordinates as
  // the initial targets would be noticed.
  std::vector<float> targetQ = {0, 0, 0, 0, 0, 0, 0, 0.4f, -0.4f, 0.25f, 0};
  std::vector<float> targetQd = std::vector<float>(10, 0.0f);
  QJsonObject reply;
  // The answer to "control". It may be an object or an array; callJson serializes any other kind
  // as an empty object.
  QJsonValue controlReply = QJsonObject{};
  std::vector<std::pair<std::string, std::string>> calls;
  // Pairs of period count and engine id. A reset is logged in the same list with -1 periods, so
  // back() shows which of the two calls came last.
  std::vector<std::pair<int64_t, int64_t>> steps;
  // Runs inside step() after the call is logged; tests use it to change the state arrays as a
  // physics step would.
  std::function<void()> onStep;
  std::map<int64_t, QByteArray> meshes;
  int meshFetches = 0;

  FakeEngine() {
    // A quaternion of four zeros is no rotation, so w is set to 1 to start every body at the
    // identity.
    for (int b = 0; b < 4; ++b) bodyQ[7 * b + 6] = 1;
    // The ranges are half open: bodies {0, 2} means bodies 0 and 1. A floating base takes seven
    // coordinates but six velocities, so coordinate 7, the first joint, belongs to velocity 6.
    QJsonObject walker{{"name", "walker"},
                       {"floating", true},
                       {"bodies", QJsonArray{0, 2}},
                       {"coords", QJsonArray{0, 9}},
                       {"dofs", QJsonArray{0, 8}},
                       {"q_index", QJsonArray{7, 8}},
                       {"joint_names", QJsonArray{"a", "b"}},
                       {"links", QJsonArray{}}};
    // With no floating base of its own, the rover has one velocity per coordinate, but the
    // walker's extra coordinate before it shifts them by one: coordinate 10 is driven through
    // velocity 9. drive_q and drive_qd therefore differ.
    QJsonObject rover{{"name", "rover"},
                      {"floating", false},
                      {"bodies", QJsonArray{2, 3}},
                      {"coords", QJsonArray{9, 11}},
                      {"dofs", QJsonArray{8, 10}},
                      {"q_index", QJsonArray{9, 10}},
                      {"joint_names", QJsonArray{"steer", "drive"}},
                      {"links", QJsonArray{}},
                      {"wheels", QJsonArray{QJsonObject{{"x", 0},
                                                        {"y", 0.2},
                                                        {"radius", 0.05},
                                                        {"drive_q", 10},
                                                        {"drive_qd", 9},
                                                        {"steer_q", 9}}}}};
    // The counts must agree with the vectors above, because the reply gives only addresses and the
    // reader has no other source for the lengths. Body 3, the crate, lies just past robot_bodies
    // and so belongs to no robot.
    reply = {{"robot_bodies", 3},
             {"robot_coords", 11},
             {"robot_dofs", 10},
             {"robot_actuated", 4},
             {"body_count", 4},
             {"shape_count", 4},
             {"joint_coord_count", 11},
             {"joint_dof_count", 10},
             {"mass", 42.5},
             {"period_dt", 0.02},
             {"solver", "featherstone"},
             {"engine_id", 7},
             {"robots", QJsonArray{walker, rover}},
             {"objects", QJsonArray{QJsonObject{
                             {"usd", "crate.usd"}, {"bodies", QJsonArray{3, 4}}, {"mass", 1.0}}}},
             {"visuals", QJsonArray{}},
             {"timing", QJsonObject{{"build_s", 0.1}, {"capture_s", 0.0}}}};
    // Comes last because the assignment above replaces the whole reply and would drop an "arrays"
    // entry written earlier.
    setArrays();
  }

  // Writes the address table anew from the current vectors. Entries in extra are applied last and
  // win over the real addresses, which lets a test replace one of them with 0.
  void setArrays(QJsonObject extra = {}) {
    QJsonObject arrays{{"body_q", addressOf(bodyQ.data())},
                       {"body_qd", addressOf(bodyQd.data())},
                       {"joint_q", addressOf(jointQ.data())},
                       {"joint_qd", addressOf(jointQd.data())},
                       {"joint_target_q", addressOf(targetQ.data())},
                       {"joint_target_qd", addressOf(targetQd.data())}};
    for (auto it = extra.begin(); it != extra.end(); ++it) arrays[it.key()] = it.value();
    reply["arrays"] = arrays;
  }

  std::string callJson(const std::string& function, const std::string& argument) override {
    // Logged before answering, so even a load that the world then rejects leaves its trace in
    // calls.
    calls.emplace_back(function, argument);
    if (function == "load_spec") return QJsonDocument(reply).toJson().toStdString();
    if (function == "control") {
      // QJsonDocument takes an object or an array at the top level, through separate constructors,
      // hence the two branches.
      return controlReply.isArray() ? QJsonDocument(controlReply.toArray()).toJson().toStdString()
                                    : QJsonDocument(controlReply.toObject()).toJson().toStdString();
    }
    // Other functions, "release" among them, are only logged and answered with a JSON null.
    return "null";
  }
  void step(int64_t periods, int64_t engine) override {
    steps.emplace_back(periods, engine);
    if (onStep) onStep();
  }
  void reset(int64_t engine) override { steps.emplace_back(-1, engine); }
  QByteArray meshData(int64_t index, int64_t) override {
    ++meshFetches;
    return meshes.at(index);
  }
};

// Shared ownership lets the test go on changing the arrays and reading the logs while the world
// holds the same engine.
std::shared_ptr<FakeEngine> engine() { return std::make_shared<FakeEngine>(); }

// Returns the message of the LoadError that make throws, or an empty string if it throws nothing.
// An exception of another type passes through and fails the test.
std::string loadError(const std::function<void()>& make) {
  try {
    make();
  } catch (const MuJoCoWorld::LoadError& error) {
    return error.what();
  }
  return "";
}

TEST(RiruraEngineWorld, CreationKeepsTheReplyAndTheInitialTargets) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0].first, "load_spec");
  EXPECT_EQ(world.info().engine_id, 7);
  EXPECT_EQ(world.initialTargets(), fake->targetQ);
  // Element 7 is the x position of body 1. It is changed after construction, so a world that had
  // copied the poses would still answer 0.
  fake->bodyQ[7] = 3;
  EXPECT_FLOAT_EQ(world.bodyPose(1).position[0], 3);  // read live
  // The valid bodies are 0 to 3. One past the end and a negative index both give a default pose,
  // while scanBodyPose reports the same case as an empty optional.
  EXPECT_EQ(world.bodyPose(4), Pose{});
  EXPECT_EQ(world.bodyPose(-1), Pose{});
  EXPECT_FALSE(world.scanBodyPose(4).has_value());
  EXPECT_THAT(world.basePosition().position, ElementsAre(0.1f, 0.2f, 0.3f));
}

TEST(RiruraEngineWorld, MissingStateArraysAndNonFiniteStartsAreRefused) {
  {
    auto fake = engine();
    // The scene has 11 coordinates, so a null address for their targets cannot be accepted; with a
    // count of zero it could, as the last block shows.
    fake->setArrays({{"joint_target_q", 0}});
    EXPECT_EQ(loadError([&] { RiruraEngineWorld(fake, EngineSpec{}); }),
              "Rirura engine: null nonempty array");
    EXPECT_EQ(fake->calls.size(), 1u);  // the engine is not released
  }
  {
    auto fake = engine();
    // One NaN in body 2's velocity is enough, although every position is finite.
    fake->bodyQd[13] = kNaN;
    EXPECT_EQ(loadError([&] { RiruraEngineWorld(fake, EngineSpec{}); }),
              "Rirura produced non-finite initial state; the previous scene was preserved.");
    // Here the reply was accepted before its state was checked, so the engine it names has to be
    // given back: the second call is "release" with the id as text.
    ASSERT_EQ(fake->calls.size(), 2u);
    EXPECT_EQ(fake->calls[1], (std::pair<std::string, std::string>{"release", "7"}));
  }
  {
    // An empty scene needs no arrays at all.
    auto fake = engine();
    fake->reply["body_count"] = 0;
    fake->reply["joint_coord_count"] = 0;
    fake->reply["joint_dof_count"] = 0;
    fake->reply["robots"] = QJsonArray{};
    fake->reply["arrays"] = QJsonObject{};
    RiruraEngineWorld world(fake, EngineSpec{});
    EXPECT_EQ(world.bodyPose(0), Pose{});
    EXPECT_TRUE(world.initialTargets().empty());
  }
}

TEST(RiruraEngineWorld, StepsThroughTheFastCallAndStopsOnNonFinitePhysics) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  EXPECT_TRUE(world.step(3));
  EXPECT_EQ(fake->steps.back(), (std::pair<int64_t, int64_t>{3, 7}));
  EXPECT_EQ(world.periodsStepped(), 3);
  // Makes the walker's second joint infinite during the step, so the world can find it only by
  // checking the state after the engine returns.
  fake->onStep = [&] { fake->jointQ[8] = std::numeric_limits<float>::infinity(); };
  const std::string nonFinite =
      "Physics became non-finite. Simulation paused; restore the previous scene or reset it.";
  EXPECT_EQ(loadError([&] { world.step(1); }), nonFinite);
  // The failing period is not counted: the counter keeps the 3 from the successful call.
  EXPECT_EQ(world.periodsStepped(), 3);
  // Removing the hook does not repair the state; jointQ[8] is still infinite, so the next step
  // must be refused as well.
  fake->onStep = nullptr;
  const size_t calls = fake->steps.size();
  EXPECT_EQ(loadError([&] { world.step(1); }), nonFinite);
  EXPECT_EQ(fake->steps.size(), calls);  // not sent to the engine
  world.reset();                         // reset stays possible
  EXPECT_EQ(fake->steps.back(), (std::pair<int64_t, int64_t>{-1, 7}));
  // A reset reaches the engine but does not set the period counter back.
  EXPECT_EQ(world.periodsStepped(), 3);
}

TEST(RiruraEngineWorld, ObservationsCopyTheLiveStateUnderNumberedIdentifiers) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  world.step(3);
  const SimulationObservationState first = world.captureObservationState();
  // Changed between the two captures: the first must keep 0.1 and the second must show 9, which
  // proves that a capture owns its values.
  fake->jointQ[0] = 9;
  const SimulationObservationState second = world.captureObservationState();
  EXPECT_TRUE(first.id.endsWith(":1"));
  EXPECT_TRUE(second.id.endsWith(":2"));
  // Dropping the last two characters removes ":1" and ":2"; what remains must be the same for
  // captures of one world.
  EXPECT_EQ(first.id.chopped(2), second.id.chopped(2));
  EXPECT_EQ(first.period, 3);
  // Time is periods times period_dt: 3 * 0.02 = 0.06.
  EXPECT_DOUBLE_EQ(first.time, 0.06);
  EXPECT_FLOAT_EQ(first.jointQ[0], 0.1f);
  EXPECT_FLOAT_EQ(second.jointQ[0], 9);
  EXPECT_EQ(first.bodyQ.size(), 28u);
  EXPECT_EQ(first.jointQd.size(), 10u);
}

TEST(RiruraEngineWorld, CommandsCarryTheEngineAndEmptyTheImpactWatchWhenTheyMayMoveBodies) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  fake->controlReply = QJsonObject{{"ok", true}};
  // The caller's engine_id of 99 must not reach the engine. The world overwrites it with its own
  // id, 7, so a command cannot address another engine by mistake.
  const QJsonValue reply = world.control({{"op", "state"}, {"engine_id", 99}});
  EXPECT_TRUE(reply.toObject().value("ok").toBool());
  EXPECT_EQ(coding::parseObject(QByteArray::fromStdString(fake->calls.back().second))
                .value("engine_id")
                .toInteger(),
            7);

  // An impact is reported only against a previous sample; commands that may move bodies drop it.
  struct Case {
    QString op;
    bool keeps;
  };
  for (const Case& c : {Case{"set_object_pose", false}, Case{"state", true},
                        Case{"furniture_overlap_update", true}, Case{"pick_update", true}}) {
    // Each round starts from rest. After the first round the drop from 2 back to 0 is itself a
    // jump, so takeImpact is called once to discard it before the command under test.
    fake->bodyQd[0] = 0;
    world.takeSnapshot();
    world.takeImpact();
    world.control({{"op", c.op}});
    // A jump of 2 against the stored 0. If the command emptied the watch, this snapshot is a first
    // sample again and reports nothing.
    fake->bodyQd[0] = 2;
    world.takeSnapshot();
    EXPECT_EQ(world.takeImpact().has_value(), c.keeps) << c.op.toStdString();
  }
}

TEST(RiruraEngineWorld, PolicyContactBodiesAreAbsentUnlessTheReplyListsThem) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  // The repeated 3 and the unsorted order show that the list is turned into a set.
  fake->controlReply = QJsonObject{{"bodies", QJsonArray{3, 1, 3}}};
  EXPECT_EQ(world.policyContactBodies(), (std::set<int64_t>{1, 3}));
  // A "bodies" value that is not a list, and below a reply that is not an object, both give an
  // empty optional. That differs from an empty set, which would mean that no body is in contact.
  fake->controlReply = QJsonObject{{"bodies", "none"}};
  EXPECT_FALSE(world.policyContactBodies().has_value());
  fake->controlReply = QJsonArray{1, 2};
  EXPECT_FALSE(world.policyContactBodies().has_value());
}

TEST(RiruraEngineWorld, PolicyConfigurationByRobot) {
  auto fake = engine();
  // Qt's JSON containers are values, so robots and walker are copies. The edited walker has to be
  // stored back into the array and the array into the reply, or the engine would answer without
  // the policy.
  QJsonArray robots = fake->reply["robots"].toArray();
  QJsonObject walker = robots[0].toObject();
  walker["policy"] = QJsonObject{
      {"num_dofs", 2},       {"action_scale", 0.5}, {"default_joint_pos", QJsonArray{0.1, 0.2}},
      {"onnx", "walk.onnx"}, {"base_q", 0},         {"fixed_base", false}};
  robots[0] = walker;
  fake->reply["robots"] = robots;
  RiruraEngineWorld world(fake, EngineSpec{});
  const auto policy = world.policyConfig(0);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->num_dofs, 2);
  EXPECT_EQ(policy->base_q, 0);
  EXPECT_EQ(policy->fixed_base, false);
  EXPECT_FALSE(world.policyConfig(1).has_value());

  // A reply with no robot list may carry one policy at its top level. It then counts as robot 0's,
  // and robot 1 still has none.
  auto bare = engine();
  bare->reply["robots"] = QJsonArray{};
  bare->reply["policy"] = walker["policy"];
  RiruraEngineWorld single(bare, EngineSpec{});
  EXPECT_TRUE(single.policyConfig(0).has_value());
  EXPECT_FALSE(single.policyConfig(1).has_value());
}

TEST(RiruraEngineWorld, SnapshotsFeedTheRenderHistoryAndTheRobotPoses) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  // The history gets x = 0 at period 1 and x = 0.2 at period 2. Rendering at 1.5 is halfway
  // between them, so 0.1 is expected, while latestQ stays at the newest sample.
  fake->bodyQ[0] = 0.0f;
  world.step(1);
  world.recordPeriod();
  fake->bodyQ[0] = 0.2f;
  world.step(1);
  world.takeSnapshot();
  world.prepareRender(1.5);
  EXPECT_NEAR(world.renderQ()[0], 0.1f, 1e-6);
  EXPECT_FLOAT_EQ(world.latestQ()[0], 0.2f);
  EXPECT_NEAR(world.renderRobotPose(0).position[0], 0.1f, 1e-6);
  EXPECT_NEAR(world.renderRobotPose(7).position[0], 0.1f, 1e-6);  // not a robot: body 0
  // The base snapshot is the first seven joint coordinates, position and quaternion, not the pose
  // of body 0, whose x is 0.2 here.
  EXPECT_THAT(world.snapBase(), ElementsAre(0.1f, 0.2f, 0.3f, 0, 0, 0, 1));
  EXPECT_EQ(world.snapJointQ(), fake->jointQ);

  // A NaN in the live state records nothing.
  fake->bodyQ[0] = kNaN;
  world.recordPeriod();
  world.takeSnapshot();
  world.prepareRender(std::nullopt);
  EXPECT_FLOAT_EQ(world.latestQ()[0], 0.2f);
}

TEST(RiruraEngineWorld, DeformablesAreRecordedEveryPeriodAndCapturedWithTheState) {
  auto fake = engine();
  std::vector<float> cloth{1, 2, 3};
  fake->reply["deformables"] = QJsonArray{QJsonObject{{"index", 0},
                                                      {"kind", "cloth"},
                                                      {"vertex_count", 1},
                                                      {"positions_addr", addressOf(cloth.data())}}};
  RiruraEngineWorld world(fake, EngineSpec{});
  // Bound once before any step and read after several, so the later expectations also need this
  // object to be updated in place.
  const DeformableFrames& frames = world.deformableFrames();
  world.step(1);
  world.recordPeriod();
  // The new values have the same count, so the vector keeps its storage and the address in the
  // reply stays valid.
  cloth = {4, 5, 6};
  world.step(1);
  world.takeSnapshot();
  // Unlike the body poses, the vertices are not blended here: prev and newest keep the recorded
  // values, and the display time is stored beside them.
  world.prepareRender(1.25);
  EXPECT_EQ(frames.prevPeriod(), 1);
  EXPECT_EQ(frames.newestPeriod(), 2);
  EXPECT_THAT(frames.slotList()[0].prev, ElementsAre(1, 2, 3));
  EXPECT_THAT(frames.slotList()[0].newest, ElementsAre(4, 5, 6));
  EXPECT_EQ(frames.display(), 1.25);
  // Changed after the snapshot. The capture must return 7 from the live array and not the 4 in the
  // newest recorded frame.
  cloth[0] = 7;
  EXPECT_THAT(world.captureObservationState().deformablePositions,
              ElementsAre(ElementsAre(7, 5, 6)));

  // A period whose state is not finite records nothing, the deformables included.
  fake->bodyQ[0] = kNaN;
  world.recordPeriod();
  // Two frames were recorded, at periods 1 and 2; the call with the NaN must not add a third.
  EXPECT_EQ(frames.version(), 2);
}

TEST(RiruraEngineWorld, TheStrongestImpactIsKeptUntilTaken) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  world.takeSnapshot();  // the first sample only stores velocities
  EXPECT_FALSE(world.takeImpact().has_value());
  fake->bodyQd[0] = 3;      // robot 0's first body
  fake->bodyQd[6 * 2] = 3;  // robot 1's first body: a tie keeps the earlier body
  world.takeSnapshot();
  // Body 0 now jumps by only 2, from 3 to 5, so the earlier and larger change of 3 remains the
  // result.
  fake->bodyQd[0] = 5;  // a jump of 2 after the stored 3
  world.takeSnapshot();
  const auto impact = world.takeImpact();
  ASSERT_TRUE(impact.has_value());
  EXPECT_FLOAT_EQ(impact->dv, 3);
  EXPECT_EQ(impact->body, 0);
  // Taking the impact clears it, so each one is reported once.
  EXPECT_FALSE(world.takeImpact().has_value());
  world.pushBase(0, {1, 0, 0});  // a push starts the watch over
  // Without the restart this would be a jump of 4 from the stored 5. After the push the snapshot
  // only stores velocities.
  fake->bodyQd[0] = 9;
  world.takeSnapshot();
  EXPECT_FALSE(world.takeImpact().has_value());
}

// ---- telemetry ----

struct TelemetryRows {
  std::vector<float> contacts;
  int32_t count = 0;
  std::vector<float> torques = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

// Takes the addresses at the time of the call, so contacts must be filled beforehand; growing the
// vector later would move it away from the recorded address. The record lists one robot although
// the scene has two, and 12 torques although it has 10 velocities, which the tests below rely on.
QJsonObject telemetryRecord(TelemetryRows& rows, qint64 contactMax) {
  QJsonObject links{{"feet", QJsonArray{1}}, {"hands", QJsonArray{}}, {"head", 0}, {"base", 0}};
  return {{"contacts_addr", addressOf(rows.contacts.data())},
          {"contact_count_addr", addressOf(&rows.count)},
          {"contact_max", contactMax},
          {"contact_width", 8},
          {"joint_torque_addr", addressOf(rows.torques.data())},
          {"joint_torque_count", 12},
          {"robot_summary_addr", 0},
          {"robot_summary_width", 16},
          {"object_summary_addr", 0},
          {"object_summary_width", 8},
          {"objects", 0},
          {"robots", QJsonArray{QJsonObject{
                         {"links", links},
                         {"gripper_joints", QJsonArray{4, 5}},
                         {"joint_limits", QJsonArray{QJsonArray{-3.1, 3.1}, QJsonArray{-1e9, 1e9},
                                                     QJsonArray{1, 1}, QJsonArray{0.5}}},
                         {"mass", 12.0}}}}};
}

TEST(RiruraEngineWorld, ContactsAreReadInPlaceUpToTheCountAndTheCapacity) {
  TelemetryRows rows;
  // Each row has eight floats: the position first, the force at index 6 and the owner at index 7.
  // Row i has x = i and owner i % 4, so a result can be traced to its row; row 1 alone has a
  // negative force.
  for (int i = 0; i < 300; ++i) {
    rows.contacts.insert(rows.contacts.end(),
                         {float(i), 0, 0, 0, 0, 1, i == 1 ? -1.0f : 2.0f, float(i % 4)});
  }
  auto fake = engine();
  fake->reply["telemetry"] = telemetryRecord(rows, 256);
  RiruraEngineWorld world(fake, EngineSpec{});
  struct Case {
    int32_t count;
    int64_t max;
    size_t read;
  };
  // The row limit is the smallest of count, capacity and the caller's maximum, and it is applied
  // before negative forces are dropped. A count of 300 is cut to 256 and loses row 1, giving 255;
  // a maximum of 10 gives 9, not 10; a count of -1 reads nothing.
  for (const Case& c :
       {Case{300, 1000, 255}, Case{-1, 1000, 0}, Case{300, 10, 9}, Case{3, 10, 2}}) {
    rows.count = c.count;
    EXPECT_EQ(world.contacts(c.max).size(), c.read) << c.count << " " << c.max;
  }
  // The count is read through its address on each call, so a new value takes effect without
  // rebuilding the world.
  rows.count = 3;
  const std::vector<Contact> contacts = world.contacts(10);
  EXPECT_FLOAT_EQ(contacts[1].position[0], 2);  // row 1 has a negative force
  EXPECT_EQ(contacts[1].owner, 2);
  EXPECT_EQ(world.jointTorque().size(), 10u);  // no more than the degrees of freedom
}

TEST(RiruraEngineWorld, PerRobotTelemetry) {
  TelemetryRows rows;
  auto fake = engine();
  fake->reply["telemetry"] = telemetryRecord(rows, 256);
  RiruraEngineWorld world(fake, EngineSpec{});
  const auto limits = world.jointLimits(0);
  // The list keeps one entry per recorded joint, so indices still match when a limit is unusable.
  // Huge bounds, equal bounds and a pair with only one number each become an empty optional.
  ASSERT_EQ(limits.size(), 4u);
  EXPECT_EQ(limits[0], std::optional(std::pair(-3.1f, 3.1f)));
  EXPECT_FALSE(limits[1] || limits[2] || limits[3]);
  EXPECT_EQ(world.gripperJoints(0), (std::vector<int64_t>{4, 5}));
  EXPECT_DOUBLE_EQ(world.robotMass(0), 12.0);
  EXPECT_DOUBLE_EQ(world.robotMass(1), 42.5);  // beyond the telemetry list: the total
  EXPECT_EQ(world.links(0)->feet, (std::vector<int64_t>{1}));
  // Links have no scene-wide value to fall back on, unlike the mass, so a robot beyond the list
  // has none.
  EXPECT_FALSE(world.links(1).has_value());

  // With no telemetry in the reply the same queries still answer: lists are empty and the mass is
  // the scene's total.
  auto without = engine();
  RiruraEngineWorld bare(without, EngineSpec{});
  EXPECT_TRUE(bare.contacts(10).empty());
  EXPECT_TRUE(bare.jointLimits(0).empty());
  EXPECT_DOUBLE_EQ(bare.robotMass(0), 42.5);
}

TEST(RiruraEngineWorld, ATelemetryRecordMissingAKeyFailsTheReply) {
  TelemetryRows rows;
  auto fake = engine();
  QJsonObject record = telemetryRecord(rows, 256);
  // A partial record is not treated like an absent one. The width is needed to step from row to
  // row, so construction throws a DecodingError instead of the LoadError used for bad state.
  record.remove("contact_width");
  fake->reply["telemetry"] = record;
  EXPECT_THROW(RiruraEngineWorld(fake, EngineSpec{}), DecodingError);
}

TEST(RobotSummary, ReadsOneRow) {
  std::vector<float> row(16, 0.0f);
  row[9] = 3;
  row[10] = 4;
  // Just above the limit; exactly 0.5, tried below, does not count as fallen. The two foot counts
  // are stored as floats and come back as integers.
  row[12] = 0.6f;
  RobotSummary s = RobotSummary::fromRow(row.data());
  EXPECT_EQ(s.n_feet_in_contact, 3);
  EXPECT_EQ(s.n_feet, 4);
  EXPECT_TRUE(s.fallen);
  row[12] = 0.5f;
  EXPECT_FALSE(RobotSummary::fromRow(row.data()).fallen);
}

// ---- robots ----

TEST(RiruraEngineWorld, WheelsSteerWithinAQuarterTurnAndRollBackwards) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  // A steered wheel at (0, 0.2) turning on the spot: it points ahead and rolls backwards.
  world.driveWheels(1, {0, 0, 1});
  // Turning at 1 rad/s moves the point (0, 0.2) at (-0.2, 0), straight backwards. Steering there
  // would take half a turn, so the wheel stays at 0 and its speed is negated: -0.2 / 0.05 = -4
  // rad/s.
  EXPECT_NEAR(fake->targetQ[9], 0, 1e-6);
  EXPECT_NEAR(fake->targetQd[9], -0.2f / 0.05f, 1e-5);
  // Below 1 mm/s the steering keeps its angle.
  fake->targetQ[9] = 0.7f;
  world.driveWheels(1, {0.0005f, 0, 0});
  EXPECT_FLOAT_EQ(fake->targetQ[9], 0.7f);
  // The drive still gets the full speed, 0.0005 / 0.05 = 0.01 rad/s, not reduced by the cosine of
  // the kept angle 0.7.
  EXPECT_NEAR(fake->targetQd[9], 0.0005f / 0.05f, 1e-6);
  // A robot without wheels changes nothing.
  const std::vector<float> before = fake->targetQd;
  world.driveWheels(0, {1, 1, 1});
  EXPECT_EQ(fake->targetQd, before);
}

TEST(RiruraEngineWorld, AWheelOfNoRadiusDrivesAsOneCentimetre) {
  auto fake = engine();
  QJsonArray robots = fake->reply["robots"].toArray();
  QJsonObject rover = robots[1].toObject();
  // No steer_q here: a wheel without steering is valid. The zero radius would otherwise divide by
  // zero; with 0.01 m in its place, 0.1 m/s becomes 10 rad/s.
  rover["wheels"] =
      QJsonArray{QJsonObject{{"x", 0}, {"y", 0}, {"radius", 0}, {"drive_q", 10}, {"drive_qd", 9}}};
  robots[1] = rover;
  fake->reply["robots"] = robots;
  RiruraEngineWorld world(fake, EngineSpec{});
  world.driveWheels(1, {0.1f, 0, 0});
  EXPECT_NEAR(fake->targetQd[9], 10, 1e-5);
}

TEST(RiruraEngineWorld, PushesOnlyMoveFloatingBases) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  world.pushBase(0, {1, 2, 3});
  EXPECT_THAT(std::vector<float>(fake->jointQd.begin(), fake->jointQd.begin() + 3),
              ElementsAre(1, 2, 3));
  world.pushBase(1, {1, 2, 3});  // not floating
  // Velocity 8 is the rover's first; a push applied without the floating check would show up there
  // as 1.
  EXPECT_EQ(fake->jointQd[8], 0);
}

TEST(RiruraEngineWorld, RobotStateOwnersAndPoses) {
  auto fake = engine();
  RiruraEngineWorld world(fake, EngineSpec{});
  const auto state = world.robotState(1, std::vector<float>{0.5f});
  ASSERT_TRUE(state.has_value());
  // The state is cut from the shared arrays by the robot's ranges: coordinates 9-10 and velocities
  // 8-9 for the rover.
  EXPECT_EQ(state->joint_q, (std::vector<float>{0, 0}));
  EXPECT_EQ(state->joint_qd.size(), 2u);
  EXPECT_EQ(state->prev_action, (std::vector<float>{0.5f}));
  EXPECT_FALSE(world.robotState(2, std::nullopt).has_value());

  EXPECT_EQ(world.robotOwning(1), 0);
  EXPECT_EQ(world.robotOwning(2), 1);
  EXPECT_FALSE(world.robotOwning(3).has_value());  // the object's body

  // A rotation of 0.6 about z has sin(0.3) as z and cos(0.3) as w. They go to elements 5 and 6 of
  // body 2, which is the rover's first body.
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  fake->bodyQ[7 * 2 + 5] = s;
  fake->bodyQ[7 * 2 + 6] = c;
  // The repeated robot 1 gives one entry, and robot 5, which does not exist, is left out without
  // an error.
  const auto poses = world.physicsRobotPoses({1, 5, 1});
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_NEAR(poses.at(1).yaw, 0.6f, 1e-6);
}

TEST(RiruraEngineWorld, ReferenceFramesOfTheRobotBeforeItsMounts) {
  auto frame = [](const char* name, QJsonArray orientation = {0, 0, 0, 1}) {
    return QJsonObject{{"name", name},
                       {"body", 1},
                       {"position", QJsonArray{0, 0, 0.1}},
                       {"orientation", orientation},
                       {"source", "usd"}};
  };
  auto fake = engine();
  QJsonArray robots = fake->reply["robots"].toArray();
  QJsonObject walker = robots[0].toObject();
  // Three kinds of name: one that is unique in the robot, one that occurs twice, and one whose
  // quaternion of zeros is no rotation.
  walker["reference_frames"] =
      QJsonArray{frame("tool"), frame("twice"), frame("twice"), frame("zero", {0, 0, 0, 0})};
  robots[0] = walker;
  QJsonObject rover = robots[1].toObject();
  // Mounts the rover on robot 0, so the walker's lookup also covers the rover's frames. Both have
  // a "tool", and that does not make the name ambiguous, whereas two frames called "twice" in one
  // robot do.
  rover["attached"] = QJsonObject{{"to", 0}, {"link", "base"}};
  rover["reference_frames"] = QJsonArray{frame("tool"), frame("camera")};
  robots[1] = rover;
  fake->reply["robots"] = robots;
  RiruraEngineWorld world(fake, EngineSpec{});
  ASSERT_TRUE(world.referenceFrame("tool", 0).has_value());
  EXPECT_EQ(world.referenceFrame("camera", 0)->name, "camera");  // from the mounted robot
  EXPECT_FALSE(world.referenceFrame("twice", 0).has_value());
  EXPECT_FALSE(world.referenceFrame("zero", 0).has_value());
  EXPECT_FALSE(world.referenceFrame("tool", 3).has_value());
}

}  // namespace
}  // namespace yarvel::app::world
