// The scene half of an engine build on small scenes: where robots spawn and stand, how objects,
// fixtures and the playground enter the builder, the render tables, the support ground, the
// finalised model and the start configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/engine.h"
#include "core/quaternion.h"
#include "playground/playground.h"
#include "rirura/sim/articulation.h"
#include "scene/shape_bounds.h"
#include "scene/solver_settings.h"
#include "scene_fixture/workshop.h"

namespace yarvel::engine::core {
namespace {

using scene::fixture::data;
using scene::fixture::mjcf;

constexpr double kPi = std::numbers::pi;

// Keys in extra are laid over the defaults, so a caller can add a pose or replace the name or the
// whole robot description.
Json dog(Json extra = Json::object()) {
  Json entry = {{"name", "dog"}, {"robot", {{"mjcf", mjcf("go1/go1.xml")}}}};
  for (const auto& [k, v] : extra.items()) entry[k] = v;
  return entry;
}

Json spec_of(const Json& robots, const char* solver = "mujoco") {
  return Json{{"solver", solver}, {"robots", robots}};
}

// (x, y, heading) of a floating robot's base in the builder.
std::array<double, 3> base_of(const Engine& e, int robot) {
  const rirura::ModelBuilder& b = *e.builder;
  // The first joint in the robot's range is taken to be its free joint. That joint's coordinates
  // are three for position followed by four for the quaternion, hence the offsets 3 to 6 for the
  // heading.
  const int j0 = e.robots[robot]["ranges"]["joints"][0].get<int>();
  const size_t q0 = size_t(b.joint_q_start[size_t(j0)]);
  return {b.joint_q[q0], b.joint_q[q0 + 1],
          _qyaw({b.joint_q[q0 + 3], b.joint_q[q0 + 4], b.joint_q[q0 + 5], b.joint_q[q0 + 6]})};
}

// The remainder wraps the difference into -pi to pi, so headings on either side of the seam
// compare as close: 3.1 and -3.1 differ by 6.2, which becomes about -0.083.
double angle_diff(double a, double b) { return std::remainder(a - b, 2 * kPi); }

// The lowest collider of robot `r` at the model's initial coordinates.
double lowest_collider(const Engine& e, int r) {
  rirura::State state = e.model->state();
  // The initial coordinates are joint values. Forward kinematics has to turn them into body poses
  // before collider boxes can be placed in the world.
  rirura::eval_fk(*e.model, e.model->joint_q, e.model->joint_qd, state);
  std::vector<scene::Pose> bq;
  for (const auto& x : state.body_q.numpy()) bq.push_back(scene::pose_of(x));
  const Json& shapes = e.robots[r]["ranges"]["shapes"];
  std::vector<int> colliders;
  // Shapes with a negative body index are fixed to the world, such as a floor in the robot's
  // description, and are left out. Shapes without the collision flag do not count either.
  for (int s = shapes[0].get<int>(); s < shapes[1].get<int>(); ++s)
    if (e.builder->shape_body[size_t(s)] >= 0 &&
        (e.builder->shape_flags[size_t(s)] & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES)))
      colliders.push_back(s);
  // A robot without matching colliders returns this start value, which fails the height
  // comparisons instead of passing by accident.
  double low = 1e9;
  for (const auto& [s, box] : scene::_builder_aabbs(*e.builder, colliders, bq)) low = std::min(low, box.first[2]);
  return low;
}

// Returns -1 when no shape has the label. A duplicate records a test failure but the scan goes on,
// so the last match is returned.
int shape_labelled(const rirura::ModelBuilder& b, const std::string& label) {
  int found = -1;
  for (int s = 0; s < b.shape_count(); ++s)
    if (b.shape_label[size_t(s)] == label) {
      EXPECT_EQ(found, -1) << "two shapes labelled " << label;
      found = s;
    }
  return found;
}

// A lone dog, to compare placed robots with where the description puts it.
const std::array<double, 3>& described_base() {
  // The engine is built once and its base pose kept for later tests. The explicit zero pose keeps
  // default line-up offsets out of the reference.
  static const std::array<double, 3> base = [] {
    Json one = spec_of(Json::array({dog({{"pose", Json::array({0.0, 0.0, 0.0})}})}));
    Engine e(one);
    return base_of(e, 0);
  }();
  return base;
}

TEST(SpawnPlacement, RobotsWithoutPosesLineUpAlongMinusY) {
  Engine e(spec_of(Json::array({dog(), dog(), dog()})));
  const auto ref = described_base();
  for (int k = 0; k < 3; ++k) {
    // The slots are 1.2 apart: 0, -1.2 and -2.4. For k = 0 the product is negative zero, which
    // still compares equal to 0.0.
    EXPECT_EQ(e.robots[k]["spawn_pose"], Json::array({0.0, -1.2 * k, 0.0}));
    EXPECT_EQ(e.robots[k]["spawn_surface"], 0.0);
    const auto base = base_of(e, k);
    EXPECT_NEAR(base[0], ref[0], 1e-5);
    EXPECT_NEAR(base[1], ref[1] - 1.2 * k, 1e-5);
    EXPECT_NEAR(angle_diff(base[2], ref[2]), 0.0, 1e-5);
  }
  EXPECT_TRUE(e.scene.is_null());
  EXPECT_TRUE(e.scene_spawn.is_null());
}

TEST(SpawnPlacement, PoseTurnsFromOwnHeadingAndCountsInTheLineUp) {
  // The pose is in metres and degrees, and its 90 degrees are added to the heading the description
  // already has. The second dog still takes slot 1 at -1.2, because the first one counts even
  // though it has its own pose.
  Engine e(spec_of(Json::array({dog({{"pose", Json::array({1, 1, 90})}}), dog()})));
  const auto ref = described_base();
  const auto first = base_of(e, 0), second = base_of(e, 1);
  EXPECT_NEAR(first[0], ref[0] + 1.0, 1e-5);
  EXPECT_NEAR(first[1], ref[1] + 1.0, 1e-5);
  EXPECT_NEAR(angle_diff(first[2], ref[2] + kPi / 2), 0.0, 1e-5);
  EXPECT_EQ(e.robots[0]["spawn_pose"], Json::array({1.0, 1.0, 90.0}));
  EXPECT_NEAR(second[1], ref[1] - 1.2, 1e-5);
}

TEST(SpawnPlacement, RoomSpawnFrameSetsPositionAndAbsoluteHeading) {
  Json spec = spec_of(Json::array({dog({{"pose", Json::array({1, 0, 0})}}), dog()}));
  // The frame sits at (2, 3) turned a quarter turn, which maps (x, y) to (-y, x). The first dog's
  // (1, 0) becomes (0, 1) and lands at (2, 4).
  spec["scene"] = {{"usd", data("room.usda")}, {"spawn", Json::array({2, 3, kPi / 2})}, {"spawn_height", 0.1}};
  Engine e(spec);
  EXPECT_EQ(e.scene_spawn, (Json{{"x", 2.0}, {"y", 3.0}, {"z", 0.1}, {"yaw", kPi / 2}, {"source", "spec"}}));
  const auto ref = described_base();
  const auto first = base_of(e, 0), second = base_of(e, 1);
  EXPECT_NEAR(first[0], ref[0] + 2.0, 1e-5);
  EXPECT_NEAR(first[1], ref[1] + 4.0, 1e-5);
  // Unlike the test without a room, the described heading is not added here: the robot faces the
  // frame's own yaw.
  EXPECT_NEAR(angle_diff(first[2], kPi / 2), 0.0, 1e-5);
  // The second free-standing robot's default pose (0, -1.2), turned with the frame.
  EXPECT_NEAR(second[0], ref[0] + 2.0 + 1.2, 1e-5);
  EXPECT_NEAR(second[1], ref[1] + 3.0, 1e-5);
  // Without a fixture under the robot, the spawn height serves as the surface it stands on.
  EXPECT_EQ(e.robots[0]["spawn_surface"], 0.1);
}

TEST(RoomSpawn, AuthoredOrGivenSpawnPoint) {
  struct Case {
    Json room;
    Json spawn;
  };
  // An empty spawn list counts as not given and falls back to the point authored in the room. A
  // two-number spawn gets yaw 0, and the spawn height becomes z.
  const Case cases[] = {
      {{{"usd", data("room.usda")}},
       {{"x", 1.0}, {"y", 2.0}, {"z", 0.0}, {"yaw", kPi / 2}, {"source", "authored"}}},
      {{{"usd", data("room.usda")}, {"spawn", Json::array()}},
       {{"x", 1.0}, {"y", 2.0}, {"z", 0.0}, {"yaw", kPi / 2}, {"source", "authored"}}},
      {{{"usd", data("room.usda")}, {"spawn", Json::array({1.0, 2.0})}},
       {{"x", 1.0}, {"y", 2.0}, {"z", 0.0}, {"yaw", 0.0}, {"source", "spec"}}},
      {{{"usd", data("room.usda")}, {"spawn", Json::array({1, 2, 1.57})}, {"spawn_height", 0.4}},
       {{"x", 1.0}, {"y", 2.0}, {"z", 0.4}, {"yaw", 1.57}, {"source", "spec"}}},
  };
  for (const Case& c : cases) {
    Json spec = spec_of(Json::array({dog()}));
    spec["scene"] = c.room;
    Engine e(spec);
    // Pins the number of keys, so an extra field in the spawn record would be noticed.
    ASSERT_EQ(e.scene_spawn.size(), 5u);
    for (const char* key : {"x", "y", "z", "yaw"})
      EXPECT_NEAR(e.scene_spawn[key].get<double>(), c.spawn[key].get<double>(), 1e-6) << c.room.dump() << key;
    EXPECT_EQ(e.scene_spawn["source"], c.spawn["source"]) << c.room.dump();
  }
}

TEST(SceneBuild, BadPlacementsStopTheBuild) {
  struct Case {
    Json change;
    std::string message;
  };
  const Json table = Json::array({{{"usd", data("table.usda")}, {"x", 2.0}}});
  // Each change replaces whole top-level keys of a valid one-dog specification. The string "nan"
  // gets past number parsing and is refused for not being finite, and fixture indices are refused
  // both below zero and past the end.
  const Case cases[] = {
      {{{"scene", {{"usd", data("room.usda")}, {"spawn", Json::array({1.0, 2.0})}, {"spawn_height", "nan"}}}},
       "Scene spawn height must be finite"},
      {{{"fixtures", table}, {"robots", Json::array({dog({{"on", 2}})})}},
       "'on': fixture 2 is not in the scene (1 fixtures)"},
      {{{"fixtures", table}, {"robots", Json::array({dog({{"on", -1}})})}},
       "'on': fixture -1 is not in the scene (1 fixtures)"},
      {{{"objects", Json::array({{{"usd", data("mug.usda")}, {"on", 0}}})}},
       "'on': fixture 0 is not in the scene (0 fixtures)"},
      {{{"scene", {{"usd", data("room.usda")}}}, {"reuse_engine_id", "previous"}},
       "invalid literal for int() with base 10: 'previous'"},
  };
  for (const Case& c : cases) {
    Json spec = spec_of(Json::array({dog()}));
    for (const auto& [k, v] : c.change.items()) spec[k] = v;
    try {
      Engine e(spec);
      ADD_FAILURE() << "built " << c.change.dump();
    } catch (const std::exception& ex) {
      // Matches a substring, so the build may put context around the message.
      EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << ex.what();
    }
  }
}

TEST(SpawnPlacement, FloatingRobotsSettleOnTheirSurface) {
  // The third robot's description brings its own floor, which does not count as the robot's.
  const Json with_floor = {{"name", "dog"}, {"robot", {{"mjcf", mjcf("go1/scene.xml")}}}, {"pose", Json::array({-2.0, 0.0})}};
  // The second dog names fixture 0 and is placed at x = 2, where the table stands, so the first
  // and second dogs test the ground and a raised surface in one build.
  Json spec = spec_of(Json::array({dog(), dog({{"on", 0}, {"pose", Json::array({2.0, 0.0})}}), with_floor}));
  spec["fixtures"] = Json::array({{{"usd", data("table.usda")}, {"x", 2.0}}});
  Engine e(spec);
  // The expected surface is read from the fixture's record instead of being written down, so the
  // test holds if the table asset changes height.
  const double top = e.fixtures[0]["top"].get<double>();
  EXPECT_EQ(e.robots[1]["spawn_surface"], top);
  // Settling is measured from the lowest collider, not from the base: each robot must hover by the
  // clearance above its own surface.
  EXPECT_NEAR(lowest_collider(e, 0), SPAWN_CLEARANCE, 2e-4);
  EXPECT_NEAR(lowest_collider(e, 1), top + SPAWN_CLEARANCE, 2e-4);
  EXPECT_NEAR(lowest_collider(e, 2), SPAWN_CLEARANCE, 2e-4);
  // The spawn configuration is the settled one.
  const auto q = e.model->joint_q.numpy();
  // The sizes must agree before the loop indexes both arrays.
  ASSERT_EQ(e.spawn_q.size(), q.size());
  for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(e.spawn_q[i], q[i]);
  // Placements that do not touch must yield both maps present and empty, not missing.
  EXPECT_EQ(e.start_overlaps, (Json{{"props", Json::object()}, {"robots", Json::object()}}));
}

TEST(SpawnPlacement, DescriptionFloorStaysOnTheGroundAndTheRobotStands) {
  for (const char* solver : {"mujoco", "featherstone"}) {
    Engine e(spec_of(Json::array({{{"name", "dog"}, {"robot", {{"mjcf", mjcf("go1/scene.xml")}}}}}), solver));
    const int floor = shape_labelled(*e.builder, "floor");
    ASSERT_GE(floor, 0);
    // Settling moves the robot vertically. If the description's floor moved along with it, the
    // robot would start at the wrong height relative to the ground.
    EXPECT_EQ(e.builder->shape_transform[size_t(floor)].p[2], 0.0f);
    // Coordinate 2 is the base's z, since the only robot's free joint comes first.
    const double start = e.spawn_q[2];
    e.step(10);
    const double z = e.state()["robots"][0]["position"][2].get<double>();
    // The two bounds catch opposite failures: a robot thrown upward by a floor it overlaps, and
    // one that sinks or collapses during the ten periods.
    EXPECT_LT(z, start + 0.02) << solver;
    EXPECT_GT(z, 0.1) << solver;
  }
}

TEST(SavedRobotState, RestoredIntoTheModelButNotIntoTheSpawnPose) {
  const Engine plain(spec_of(Json::array({dog()})));
  const std::vector<float> spawn = plain.spawn_q;
  Json saved = Json::array();
  for (float v : spawn) saved.push_back(double(v));
  // The last coordinate is a joint angle and not part of the base pose, so changing it leaves the
  // robot's placement alone.
  const size_t knee = spawn.size() - 1;
  saved[knee] = double(spawn[knee]) + 0.3;
  const Engine restored(spec_of(Json::array({dog({{"state", {{"joint_q", saved}}}})})));
  // The comparison is exact: the spawn configuration must come from the description and not pick
  // up the saved 0.3 offset, while the model's coordinates must.
  EXPECT_EQ(restored.spawn_q, spawn);
  EXPECT_NEAR(restored.model->joint_q.numpy()[knee], spawn[knee] + 0.3, 1e-6);
}

TEST(Objects, FixturesBeltsAndRecords) {
  Json spec = spec_of(Json::array({dog()}));
  spec["fixtures"] = Json::array({{{"usd", data("table.usda")}, {"x", 2.0}}});
  spec["objects"] = Json::array({
      {{"usd", data("mug.usda")}, {"x", 2.0}, {"on", 0}},
      {{"usd", data("crate.usda")}, {"x", -1.0}, {"fixed", false}},
      {{"usd", data("crate.usda")}, {"x", -1.0}, {"y", 1.5}, {"yaw_deg", 30}},
      {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}}}, {"x", 0.5}, {"y", 2.0}},
  });
  // The conveyor list names object 1, robot 0 and no object at all. Object 1 is the crate that
  // asks for "fixed" to be false, so the belt rule has to override an explicit value.
  spec["conveyors"] = Json::array({{{"object", 1}}, {{"robot", 0}}, {{"object", nullptr}}});
  // A copy taken before the build shows that the override lands in the engine's record and not in
  // the caller's specification.
  const Json before = spec;
  Engine e(spec);
  EXPECT_EQ(spec, before);
  ASSERT_EQ(e.objects.size(), 4u);
  const rirura::ModelBuilder& b = *e.builder;

  // On the fixture: the mug's body stands above the table top, not on the floor.
  const Json& mug = e.objects[0];
  EXPECT_FALSE(mug["entry"].contains("z0"));
  const double top = e.fixtures[0]["top"].get<double>();
  // The millimetre of slack covers a body origin that lies at the very bottom of the mug.
  EXPECT_GT(b.body_q[size_t(mug["bodies"][0].get<int>())].p[2], top - 1e-3);
  EXPECT_EQ(mug["joints"][1].get<int>() - mug["joints"][0].get<int>(), 1);  // its free joint

  // Named by a conveyor: fixed and a belt surface, the specification untouched.
  const Json& belt = e.objects[1];
  EXPECT_EQ(belt["belt"], true);
  EXPECT_EQ(belt["entry"]["fixed"], true);
  // An object's "joints" is a half-open pair, while its "bodies" is a list of indices. The joint
  // range may be empty, in which case there is nothing to check here.
  for (int j = belt["joints"][0].get<int>(); j < belt["joints"][1].get<int>(); ++j)
    EXPECT_NE(b.joint_type[size_t(j)], int32_t(rirura::JointType::FREE));
  std::set<int> bodies(belt["bodies"].begin(), belt["bodies"].end());
  int belt_shapes = 0;
  for (int s = 0; s < b.shape_count(); ++s) {
    if (!bodies.count(b.shape_body[size_t(s)])) continue;
    ++belt_shapes;
    EXPECT_FLOAT_EQ(b.shape_material_mu[size_t(s)], 0.02f);
    // The contact priority of 100 accompanies the low friction. In MuJoCo the geom with the higher
    // priority decides the contact's friction, so a grippy object cannot cancel the belt's 0.02.
    const auto priority = scene::attr_value(b, "mujoco:geom_priority", s);
    ASSERT_TRUE(priority.has_value());
    EXPECT_EQ(priority->numbers.at(0), 100);
  }
  // Without this count the loop could pass by finding no belt shapes at all.
  EXPECT_GT(belt_shapes, 0);
  // The same crate asset without a conveyor naming it stays an ordinary object, so the belt mark
  // belongs to the entry and not to the asset.
  EXPECT_FALSE(e.objects[2].contains("belt"));
  // Degrees in the entry become radians in the record: 30 gives about 0.5236.
  EXPECT_NEAR(e.objects[2]["yaw0"].get<double>(), 30 * kPi / 180, 1e-5);
  EXPECT_EQ(e.objects[3]["yaw0"], 0.0);

  // Fixtures follow every object in the builder.
  for (const Json& s : e.fixtures[0]["shapes"])
    for (const Json& o : e.objects)
      for (const Json& os : o.value("shapes", Json::array())) EXPECT_GT(s.get<int>(), os.get<int>());
}

TEST(RenderTables, RecordsHandTheirRenderDataToTheEngine) {
  Json spec = spec_of(Json::array({dog()}));
  spec["scene"] = {{"usd", data("room.usda")}};
  spec["fixtures"] = Json::array({{{"usd", data("table.usda")}, {"x", 2.0}}});
  spec["objects"] = Json::array({
      {{"usd", data("mug.usda")}, {"x", 1.0}},
      {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}, {"color", {1, 0, 0}}}}, {"x", 0.5}},
  });
  Engine e(spec);
  // The render data is moved, not copied: once the engine's tables hold it, the records must no
  // longer carry these keys.
  for (const Json* list : {&e.objects, &e.fixtures})
    for (const Json& r : *list) {
      EXPECT_FALSE(r.contains("render_meshes")) << r.dump();
      EXPECT_FALSE(r.contains("texture_maps")) << r.dump();
    }
  for (const char* key : {"render_meshes", "texture_maps", "objects"}) EXPECT_FALSE(e.scene.contains(key)) << key;
  EXPECT_FALSE(e._render_meshes.empty());
  for (const auto& [shape, parts] : e._render_meshes) {
    // Robot shapes occupy the lowest indices, so a smaller key would mean that a scene mesh was
    // attached to a robot's shape.
    EXPECT_GE(shape, e._robot_shapes);
    EXPECT_FALSE(parts.empty());
  }
  // The end of the first robot's half-open range equals the count, because it is the only robot
  // and its shapes start the builder.
  EXPECT_EQ(e._robot_shapes, e.robots[0]["ranges"]["shapes"][1].get<int>());
  const Json& box = e.objects[1];
  ASSERT_TRUE(box.contains("material"));
  // The material is stored per shape, so each shape of the coloured box must look up the same
  // value as the record.
  for (const Json& s : box["shapes"]) EXPECT_EQ(e._material_shapes.at(s.get<int>()), box["material"]);
  // The room's shapes and the fixture's make the static scene shapes.
  ASSERT_TRUE(e._scene_shapes.has_value());
  for (const Json& s : e.fixtures[0]["shapes"]) EXPECT_TRUE(e._scene_shapes->count(s.get<int>()));
  for (const Json& s : e.scene["shapes"]) EXPECT_TRUE(e._scene_shapes->count(s.get<int>()));
}

TEST(SupportGround, OnePlaneBelowTheLowestFloor) {
  for (const char* solver : {"mujoco", "featherstone"})
    for (bool room : {false, true}) {
      Json spec = spec_of(Json::array({dog()}), solver);
      if (room) spec["scene"] = {{"usd", data("room.usda")}};
      Engine e(spec);
      const rirura::ModelBuilder& b = *e.builder;
      const int plane = shape_labelled(b, "yarvel.support_ground");
      ASSERT_GE(plane, 0);
      double expected = 0.0;
      if (room) {
        // Starts high and takes the minimum over the room's floor shapes, whose boxes are keyed by
        // shape index written as a string.
        expected = 1e9;
        for (const Json& f : e.scene["floors"])
          expected = std::min(expected, e.scene["boxes"][std::to_string(f.get<int>())][0][2].get<double>());
        // The plane lies 2 mm under the lowest floor, so a floor at 0 gives -0.002. Without a room
        // it stays exactly at 0.
        expected -= 0.002;
      }
      EXPECT_NEAR(b.shape_transform[size_t(plane)].p[2], expected, 1e-6) << solver << room;
      const auto priority = scene::attr_value(b, "mujoco:geom_priority", plane);
      if (std::string(solver) == "mujoco") {
        ASSERT_TRUE(priority.has_value());
        EXPECT_EQ(priority->numbers.at(0), 1);
      } else {
        // Featherstone builds may lack the attribute or hold another value; what they must not
        // have is the priority of 1 given for MuJoCo.
        EXPECT_FALSE(priority.has_value() && priority->numbers.at(0) == 1);
      }
    }
}

TEST(Playground, PlatformLiftsRobotsAndPrimitivesAndAddsProps) {
  // The platform is around the origin, so the first dog stands on it while the second, at x = 3,
  // is beyond its edge. The two boxes are split the same way.
  Json spec = spec_of(Json::array({dog(), dog({{"pose", Json::array({3.0, 0.0})}})}));
  spec["playground"] = true;
  spec["objects"] = Json::array({
      {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}}}, {"x", 0.2}, {"y", 0.1}},
      {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}}}, {"x", 3.0}, {"y", 0.0}},
  });
  Engine e(spec);
  ASSERT_TRUE(e.playground);
  const double height = playground::PLATFORM["height"].get<double>();
  EXPECT_EQ(e.robots[0]["spawn_surface"], height);
  EXPECT_EQ(e.robots[1]["spawn_surface"], 0.0);
  const auto body_z = [&](int k) {
    return double(e.builder->body_q[size_t(e.objects[k]["bodies"][0].get<int>())].p[2]);
  };
  // Both boxes have the same size, so their own half height cancels and the difference is the
  // platform height alone.
  EXPECT_NEAR(body_z(0) - body_z(1), height, 1e-5);

  // The props follow the specification's objects, with their shapes in the prop set.
  ASSERT_FALSE(e.playground_props.empty());
  // Two objects come from the specification. The props start at index 2, in the order of the prop
  // list, which the loop below depends on.
  ASSERT_EQ(e.objects.size(), 2 + e.playground_props.size());
  std::set<int> prop_shapes;
  for (size_t k = 0; k < e.playground_props.size(); ++k) {
    const Json& prop = e.objects[2 + k];
    EXPECT_EQ(prop["prop"], e.playground_props[k]);
    for (const Json& s : prop["shapes"]) prop_shapes.insert(s.get<int>());
  }
  EXPECT_EQ(e._playground_shapes, prop_shapes);
  EXPECT_FALSE(e._playground_parts.is_null());
}

TEST(Playground, SavedPropStatesAndTheRoomRule) {
  Json spec = spec_of(Json::array({dog()}));
  spec["playground"] = true;
  // A first build supplies real prop names, so the test does not depend on which props the
  // playground offers.
  Engine probe(spec);
  ASSERT_GE(probe.playground_props.size(), 2u);
  const std::string first = probe.playground_props[0], second = probe.playground_props[1];
  // The names are given in reverse of the default order, so keeping the requested order can be
  // told apart from falling back to the default.
  spec["playground_props"] = Json::array({second, first});
  spec["playground_layout"] = {{first, {{"scale", 1.0}}}, {second, Json::object()}};
  Engine e(spec);
  EXPECT_EQ(e.playground_props, Json::array({second, first}));
  const size_t n = e.objects.size();
  // The props are the last objects. The one before last is "second", whose empty layout must leave
  // no state behind; the last is "first", whose layout is carried over.
  EXPECT_FALSE(e.objects[n - 2]["entry"].contains("layout_state"));
  EXPECT_EQ(e.objects[n - 1]["entry"]["layout_state"], spec["playground_layout"][first]);

  // The specification still asks for a playground, but a room takes precedence and its props and
  // shapes must be absent too.
  spec["scene"] = {{"usd", data("room.usda")}};
  Engine in_room(spec);
  EXPECT_FALSE(in_room.playground);
  EXPECT_TRUE(in_room.playground_props.empty());
  EXPECT_TRUE(in_room._playground_shapes.empty());
}

TEST(JointLimits, MuJoCoLimitStepFollowsGraspPhysics) {
  const Json gripper = {{"name", "gripper"}, {"robot", {{"mjcf", std::string(YARVEL_TESTDATA_DIR) + "/authored/yarvel_gripper.xml"}, {"articulated", true}}}};
  for (const Json& robot : {dog(), gripper}) {
    Engine e(spec_of(Json::array({robot})));
    // The default covers robots whose ranges have no "fingers" key, which then count as having
    // none.
    const bool fingers = !e.robots[0]["ranges"].value("fingers", Json::array()).empty();
    EXPECT_EQ(fingers, robot["name"] == "gripper");
    int limited = 0;
    for (const auto& [j, d] : scene::_limited_dofs(*e.builder)) {
      const auto solref = scene::attr_value(*e.builder, "mujoco:solreflimit", d);
      ASSERT_TRUE(solref.has_value());
      // The limit's time constant is a fixed number of solver steps, so it has to shrink or grow
      // with the step. A robot with fingers selects the grasp step, and keeping the other constant
      // would break the ratio.
      EXPECT_NEAR(solref->numbers.at(0), scene::LIMIT_TC_STEPS * (fingers ? GRASP_MJ_DT : MJ_DT), 1e-12);
      ++limited;
    }
    // Makes sure that limited joints were actually found and compared.
    EXPECT_GT(limited, 0);
  }
}

TEST(FinalisedModel, WorkshopBuildsOnEitherSolver) {
  for (const char* solver : {"mujoco", "featherstone"}) {
    Engine e(scene::fixture::workshop(solver));
    EXPECT_EQ(e.solver_name, solver);
    EXPECT_EQ(e.objects.size(), 5u);
    EXPECT_EQ(e.fixtures.size(), 1u);
    EXPECT_EQ(e.conveyors.size(), 1u);
    ASSERT_TRUE(e.model);
    EXPECT_EQ(e.model->shape_count, e.builder->shape_count());
    // The spawn configuration must hold one value for each builder coordinate, objects included,
    // or restoring it would shift later entries.
    EXPECT_EQ(e.spawn_q.size(), e.builder->joint_q.size());
  }
}

TEST(FinalisedModel, GravityAndCountsFollowTheBuilder) {
  Engine e(spec_of(Json::array({dog()}), "featherstone"));
  const rz::vec3f g = e.builder->gravity();
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_EQ(g[1], 0.0f);
  EXPECT_FLOAT_EQ(g[2], -9.81f);
  ASSERT_TRUE(e.model);
  EXPECT_EQ(e.model->joint_coord_count, int(e.builder->joint_q.size()));
  EXPECT_EQ(e.model->body_count, e.builder->body_count());
  // The dog is the only thing with joints here, so the robots' share of the coordinates equals the
  // whole builder.
  EXPECT_EQ(e.robot_coords, int(e.builder->joint_q.size()));
  // Height scans begin right after the robot shapes, which keeps a robot from measuring its own
  // body as terrain.
  EXPECT_EQ(e._height_scan_shape_start, e._robot_shapes);
}

}  // namespace
}  // namespace yarvel::engine::core
