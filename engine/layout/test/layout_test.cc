// Layout groups and keys, saved layouts put back into a builder, and the snapshot of a world:
// an arm on the world (base welded, one hinge), a crate on a free joint and a world-fixed shelf.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "layout/layout_groups.h"
#include "layout/layout_restore.h"
#include "layout/layout_snapshot.h"

namespace yarvel::engine::layout {
namespace {

// The quaternion is the identity in x, y, z, w order.
rz::transformf at(float x, float y, float z) { return rz::transformf(rz::vec3f(x, y, z), rz::quatf(0, 0, 0, 1)); }

// The tests address bodies, joints and shapes by number, and the numbers follow from the order of
// the add calls. Inserting one in the middle shifts the indices used in the lists below and in the
// expectations.
struct Fixture {
  Fixture() {
    rirura::ModelBuilder::LinkOptions base;
    base.xform = at(1, 0, 0);
    base.mass = 1;
    b.add_link(base);  // body 0
    rirura::ModelBuilder::FixedOptions weld;
    weld.parent_xform = at(1, 0, 0);
    weld.label = "mount";
    // Parent -1 is the world. The weld adds no coordinates, so the hinge's value is joint_q[0] and
    // joint_qd[0].
    b.add_joint_fixed(-1, 0, weld);  // joint 0
    rirura::ModelBuilder::LinkOptions link = base;
    link.xform = at(1, 0, 0.5f);
    b.add_link(link);  // body 1
    rirura::ModelBuilder::AxisJointOptions hinge;
    // The hinge sits 0.5 above the base, the same height as the link's own pose, so joint frames
    // and body poses agree from the start.
    hinge.parent_xform = at(0, 0, 0.5f);
    hinge.label = "elbow";
    b.add_joint_revolute(0, 1, hinge);  // joint 1
    b.add_articulation({0, 1});
    rirura::ModelBuilder::LinkOptions crate = base;
    crate.xform = at(3, 0, 0.1f);
    // The free joint adds seven coordinates, joint_q[1] to joint_q[7], and six velocities.
    b.add_body(crate);  // body 2 on free joint 2
    // The sizes are half extents, so each box is 0.2 wide; the crate's centre at 0.1 puts its
    // bottom at height 0.
    for (int body : {0, 1, 2}) b.add_shape_box(body, 0.1f, 0.1f, 0.1f);
    rirura::ShapeOptions shelf;
    shelf.xform = at(0, 2, 0.5f);
    // With no body to carry it, the shelf's place is its shape transform; half height 0.5 at z 0.5
    // stands it on the ground.
    b.add_shape_box(-1, 0.5f, 0.2f, 0.5f, shelf);  // shape 3
    // Ranges are half-open: {0, 2} means 0 and 1. The crate below lists its bodies and shapes one
    // by one, but its joints {2, 3} are again a range holding only joint 2.
    robots = Json::array({{{"name", "arm"},
                           {"entry", {{"name", "arm"}}},
                           {"ranges", {{"bodies", {0, 2}}, {"shapes", {0, 2}}, {"joints", {0, 2}}}}}});
    objects = Json::array({{{"prop", "crate"}, {"entry", {{"x", 3}}}, {"bodies", {2}}, {"shapes", {2}},
                            {"joints", {2, 3}}, {"can_scale", true}}});
    fixtures = Json::array({{{"entry", {{"x", 0}, {"y", 2}, {"title", "Shelf"}}}, {"shapes", {3}}, {"can_scale", true}}});
  }
  // The world works on this fixture's builder, not on a copy: the restore tests read their results
  // from `f.b`. The fixture must therefore outlive the world.
  LayoutWorld world() { return {b, robots, objects, fixtures, spawn}; }
  rirura::ModelBuilder b;
  Json robots, objects, fixtures, spawn;
};

TEST(Groups, ObjectsRobotsFixtures) {
  Fixture f;
  // A scanned object yields no group but still takes position 1, so the next object's fallback id
  // is prop:2.
  f.objects.push_back({{"from_scene", true}, {"entry", Json::object()}});
  // No shapes are listed here, so the group has to find shape 2 through body 2. Being on fixture 0
  // is what takes away the shelf's can_scale.
  f.objects.push_back({{"entry", {{"layout_id", 0}, {"on", 0}}}, {"bodies", {2}}});
  // Attached to robot 0, the gripper adds its body to the arm's group, so the total stays at four
  // groups.
  f.robots.push_back({{"name", "gripper"}, {"attached", {{"to", 0}}}, {"entry", Json::object()},
                      {"ranges", {{"bodies", {2, 3}}, {"shapes", {2, 3}}, {"joints", {2, 3}}}}});
  const Json g = groups(f.world());
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0]["id"], "prop:crate");
  EXPECT_EQ(g[0]["title"], "crate");
  EXPECT_EQ(g[0]["joints"], Json({2}));
  EXPECT_EQ(g[1]["id"], "prop:2") << "a zero layout id falls back; scanned objects still count";
  EXPECT_EQ(g[1]["shapes"], Json({2})) << "the shapes of its bodies";
  EXPECT_EQ(g[1]["title"], "Object");
  EXPECT_EQ(g[2]["id"], "robot:arm");
  EXPECT_EQ(g[2]["bodies"], Json({0, 1, 2})) << "the mounted gripper joins the arm's group";
  EXPECT_FALSE(g[2].contains("can_scale"));
  EXPECT_EQ(g[3]["id"], "fixture:0");
  EXPECT_EQ(g[3]["title"], "Shelf");
  EXPECT_EQ(g[3]["can_scale"], false) << "an object stands on it";
  // A robot without ranges is an error, not an empty group.
  f.robots[0].erase("ranges");
  EXPECT_THROW(groups(f.world()), MissingKey);
}

TEST(Groups, SavedStateAndScale) {
  // An empty state counts as saved, but one holding nothing except a scale does not. Next to a
  // scale, a single joint velocity or a placement is enough, even if the other lists are empty. A
  // state that is not an object never counts.
  const struct {
    Json state;
    bool saved;
  } cases[] = {
      {Json::object(), true},
      {{{"scale", 2}}, false},
      {{{"scale", 2}, {"placement", Json::array()}, {"joint_q", Json::array()}, {"joint_qd", {0.1}}}, true},
      {{{"scale", 2}, {"placement", {0, 0, 0, 0, 0, 0, 1}}}, true},
      {Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_saved_placement({{"layout_state", c.state}}), c.saved) << c.state.dump();
  EXPECT_EQ(asset_scale({{"layout_state", {{"scale", 2}}}}), 2.0);
  EXPECT_EQ(asset_scale({{"layout_state", Json::array()}}), 1.0);
  // Null, a number above the limit and a boolean are all refused with the same message; none falls
  // back to 1.
  for (const Json& bad : {Json(), Json(5), Json(true)}) {
    try {
      asset_scale({{"layout_state", {{"scale", bad}}}});
      ADD_FAILURE() << bad.dump();
    } catch (const LayoutError& e) {
      EXPECT_STREQ(e.what(), "Asset scale must be between 0.25 and 4");
    }
  }
}

TEST(Groups, KeysIndicesOrigins) {
  Fixture f;
  const Json g = groups(f.world());
  // Index 0 belongs to the hinge, so the crate's seven coordinates start at 1.
  EXPECT_EQ(_indices(f.b, {2}), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << "the last joint runs to the end";
  EXPECT_EQ(_indices(f.b, {2}, true).size(), 6u);
  EXPECT_TRUE(_indices(f.b, {0}).empty()) << "a weld has no coordinates";
  const auto keys = _keys(f.world(), g[1]);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "arm|elbow|" + std::to_string(int(rirura::JointType::REVOLUTE)) + "|0");
  EXPECT_EQ(_keys(f.world(), g[0]).front().rfind("prop:crate|", 0), 0u) << "objects own their joints";
  f.fixtures[0]["entry"]["yaw_deg"] = 90;
  // The shelf's entry gives no z, so the height expected below comes from the spawn.
  f.spawn = {{"z", 0.5}};
  // The groups are built afresh because `g` was taken before the yaw was set. A yaw of 90 gives a
  // quaternion z of sin 45, the square root of 0.5.
  const Pose o = _origin(f.world(), groups(f.world())[2]);
  EXPECT_EQ(o[1], 2);
  EXPECT_EQ(o[2], 0.5);
  EXPECT_NEAR(o[5], std::sqrt(0.5), 1e-12);
  // One pose per body, all alike, so the result does not depend on which body the group starts
  // from.
  const std::vector<Pose> poses(3, Pose{9, 9, 9, 0, 0, 0, 1});
  EXPECT_EQ(_origin(f.world(), g[0], &poses)[0], 9) << "given poses, not the builder's";
}

TEST(Restore, MovesSavedGroupsRigidly) {
  Fixture f;
  // The sine and cosine of 45 degrees: z = w = s is a quarter turn about z.
  const double s = std::sqrt(0.5);
  // The arm turned a quarter about z at (2, 1); the shelf moved to (0, 3); the crate's free
  // joint placed by its saved coordinates.
  f.robots[0]["entry"]["layout_state"] = {{"placement", {2, 1, 0, 0, 0, s, s}}, {"joint_q", {0.3}}, {"joint_qd", {0.0}}};
  f.fixtures[0]["entry"]["layout_state"] = {{"placement", {0, 3, 0, 0, 0, 0, 1}}};
  f.objects[0]["entry"]["layout_state"] = {{"placement", {5, 0, 0.1, 0, 0, 0, 1}},
                                           {"joint_q", {5, 0, 0.1, 0, 0, 0, 1}},
                                           {"joint_qd", {0, 0, 0, 0, 0, 0}}};
  LayoutWorld w = f.world();
  restore(w);
  // The placement lands on the weld that ties the arm to the world. The elbow's parent transform
  // is relative to the base and must not move with it.
  EXPECT_NEAR(f.b.joint_X_p[0].p[0], 2, 1e-6);
  EXPECT_NEAR(f.b.joint_X_p[0].q[2], s, 1e-6);
  EXPECT_NEAR(f.b.joint_X_p[1].p[2], 0.5, 1e-6) << "internal joints stay";
  // The link stood straight above the base, on the turning axis, so the quarter turn leaves it
  // above the new base at x = 2.
  EXPECT_NEAR(f.b.body_q[1].p[0], 2, 1e-6);
  EXPECT_NEAR(f.b.body_q[1].p[2], 0.5, 1e-6);
  EXPECT_FLOAT_EQ(f.b.joint_q[0], 0.3f);
  EXPECT_NEAR(f.b.shape_transform[3].p[1], 3, 1e-6);
  // The placement's z is 0 but the shape stays at 0.5: the shelf is shifted by the change of its
  // origin, from y 2 to 3, and not set onto the placement.
  EXPECT_NEAR(f.b.shape_transform[3].p[2], 0.5, 1e-6);
  EXPECT_FLOAT_EQ(f.b.joint_q[1], 5.0f) << "the crate's free joint takes its coordinates";
}

TEST(Restore, MatchesSavedValuesByKey) {
  Fixture f;
  // The key is taken from the unchanged world, as a real save would have done.
  const std::string elbow = _keys(f.world(), groups(f.world())[1])[0];
  // Two values are saved for an arm with one coordinate. Matching by position would give the elbow
  // 0.7; its key stands second, so it must get 0.2.
  f.robots[0]["entry"]["layout_state"] = {{"placement", {1, 0, 0, 0, 0, 0, 1}},
                                          {"joint_q", {0.7, 0.2}},
                                          {"joint_qd", Json::array()},
                                          {"joint_keys", {"gone|joint|1|0", elbow}},
                                          {"velocity_keys", Json::array()}};
  LayoutWorld w = f.world();
  restore(w);
  EXPECT_FLOAT_EQ(f.b.joint_q[0], 0.2f);
  EXPECT_FLOAT_EQ(f.b.joint_qd[0], 0.0f) << "a velocity without a saved key keeps its value";
}

TEST(Restore, RefusesStatesThatNoLongerFit) {
  const std::string mismatch = "The saved asset placement no longer matches its joints";
  const std::string orientation = "The saved asset orientation is invalid";
  // The refused states are, in order: no placement, six numbers instead of seven, a NaN, one
  // coordinate too many, a nested list, and a quaternion of length 1.02. A length of 1.005 is
  // still accepted, and so is a state with only a scale and an empty placement. An empty message
  // means restore must not throw.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"joint_q", {0.1}}, {"joint_qd", {0}}}, mismatch},
      {{{"placement", {1, 0, 0, 0, 0, 1}}, {"joint_q", {0.1}}, {"joint_qd", {0}}}, mismatch},
      {{{"placement", {1, 0, std::nan(""), 0, 0, 0, 1}}, {"joint_q", {0.1}}, {"joint_qd", {0}}}, mismatch},
      {{{"placement", {1, 0, 0, 0, 0, 0, 1}}, {"joint_q", {0.1, 0.2}}, {"joint_qd", {0}}}, mismatch},
      {{{"placement", {1, 0, 0, 0, 0, 0, 1}}, {"joint_q", {{0.1}}}, {"joint_qd", {0}}}, mismatch},
      {{{"placement", {1, 0, 0, 0, 0, 0, 1.02}}, {"joint_q", {0.1}}, {"joint_qd", {0}}}, orientation},
      {{{"placement", {1, 0, 0, 0, 0, 0, 1.005}}, {"joint_q", {0.1}}, {"joint_qd", {0}}}, ""},
      {{{"scale", 2}, {"placement", Json::array()}}, ""},
  };
  for (const auto& [state, error] : cases) {
    // Each case gets its own builder, since a restore that succeeds changes it.
    Fixture f;
    f.robots[0]["entry"]["layout_state"] = state;
    LayoutWorld w = f.world();
    if (error.empty()) {
      EXPECT_NO_THROW(restore(w)) << state.dump();
      continue;
    }
    try {
      restore(w);
      ADD_FAILURE() << state.dump();
    } catch (const LayoutError& e) {
      EXPECT_EQ(e.what(), error) << state.dump();
    }
  }
}

// Copies the builder's initial values, so the snapshot sees the world before any simulation step.
LayoutState state_of(const rirura::ModelBuilder& b) {
  return {b.body_q, b.joint_q, b.joint_qd};
}

TEST(Snapshot, RecordsAndLayoutStates) {
  Fixture f;
  f.fixtures.push_back({{"entry", Json::object()}, {"shapes", Json::array()}});
  // An unrelated key, to show that publishing replaces only its own two entries.
  Json info = {{"other", 1}};
  const Json out = snapshot(f.world(), state_of(f.b), info);
  EXPECT_EQ(info["other"], 1);
  EXPECT_EQ(info["editable_assets"], out["editable_assets"]);
  const Json& records = out["editable_assets"];
  ASSERT_EQ(records.size(), 3u) << "a group without shapes is left out";
  const Json& crate = records[0];
  std::vector<std::string> keys;
  for (const auto& item : crate.items()) keys.push_back(item.key());
  // The order matters too: the group's own fields come first, then the added ones in the order
  // they were set. The joints and the entry are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "scope", "index", "title", "bodies", "shapes", "can_scale", "prim",
                                            "position", "original_position", "yaw_deg", "original_yaw_deg", "bounds",
                                            "edit", "asset_loaded", "physics_ready", "scale_pivot", "size"}));
  EXPECT_NEAR(crate["scale_pivot"][2].get<double>(), 0.0, 1e-6) << "the bottom of the crate";
  EXPECT_NEAR(crate["size"][0].get<double>(), 0.2, 1e-6);
  EXPECT_FALSE(records[1].contains("scale_pivot")) << "robots cannot be scaled";
  const Json& arm = out["layout_states"]["robot:arm"];
  EXPECT_EQ(arm["joint_q"].size(), 1u);
  EXPECT_EQ(arm["joint_keys"].size(), 1u);
  EXPECT_FALSE(arm.contains("scale"));

  // A fixture keeps its previous record's pose; yaw 270 comes back as -90.
  info["editable_assets"][2]["position"] = {0.5, 2, 0};
  // This works because the first call published its records into `info`. The shelf has no bodies,
  // so the edited record, not its entry, decides its pose.
  info["editable_assets"][2]["yaw_deg"] = 270;
  const Json again = snapshot(f.world(), state_of(f.b), info, false, true);
  EXPECT_NEAR(again["editable_assets"][2]["yaw_deg"].get<double>(), -90, 1e-9);
  EXPECT_EQ(again["editable_assets"][2]["position"][0], 0.5);
  EXPECT_EQ(info["editable_assets"][2]["yaw_deg"], 270) << "not published";

  // Without bounds no group can be dropped for lack of a box, and all three remain.
  const Json bare = snapshot(f.world(), state_of(f.b), info, false, false);
  ASSERT_EQ(bare["editable_assets"].size(), 3u);
  EXPECT_FALSE(bare["editable_assets"][0].contains("position")) << "only the group's own fields";
}

}  // namespace
}  // namespace yarvel::engine::layout
