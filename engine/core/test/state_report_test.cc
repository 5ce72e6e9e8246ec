/*
 * Checks the two JSON descriptions of a world: state_report, the robots' and objects' current
 * state, and robot_info, the fixed facts about one robot. Both combine the robot records with a
 * model builder; the report also reads joint arrays, body poses and contact guards. World builds
 * one scene with awkward values, such as nearly locked joints, repeated names and poses close to
 * the rounding step. The records refer to bodies, joints, coordinates and DOFs by number, so they
 * hold only for the order in which World adds them.
 */
#include "core/state_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace yarvel::engine::core {
namespace {

rz::transformf pose(double x, double y, double z, double yaw_deg) {
  // Half the yaw in radians, as a quaternion needs: 90 degrees gives pi / 4 and a quaternion of
  // about (0, 0, 0.707, 0.707).
  const double h = yaw_deg * std::numbers::pi / 360.0;
  return rz::transformf(rz::vec3f(float(x), float(y), float(z)),
                        rz::quatf(0.0f, 0.0f, float(std::sin(h)), float(std::cos(h))));
}

// A floating rover (bodies 0-2: free base, a shoulder and a locked slide), a fixed arm (bodies
// 3-4) with a gripper, and three objects: one without bodies, a small ball (body 5) and a scene
// crate drawn only (body 6).
struct World {
  rirura::ModelBuilder b;
  Json robots, objects;
  std::vector<float> q, qd, targets;
  std::vector<rz::transformf> body_q;
  std::vector<ContactGuard> guards;

  World() {
    rirura::ModelBuilder::LinkOptions link;
    // The free joint takes coordinates 0-6 and DOFs 0-5. From here on a joint's coordinate number
    // is one more than its DOF number, which is why q_index and qd_index differ in the records.
    const int base = b.add_body();  // joint 0: free
    const int upper = b.add_link(), slider = b.add_link();
    rirura::ModelBuilder::AxisJointOptions shoulder;
    shoulder.limit_lower = -1.0f;
    shoulder.limit_upper = 1.0f;
    b.add_joint_revolute(base, upper, shoulder);  // joint 1: q 7, qd 6
    rirura::ModelBuilder::PrismaticOptions slide;
    slide.limit_lower = 0.0f;
    // A span of 0.000005 counts as locked, while the wrist's 0.00002 below does not; the two
    // values sit on either side of the threshold.
    slide.limit_upper = 0.000005f;
    b.add_joint_prismatic(upper, slider, slide);  // joint 2: q 8, qd 7
    const int arm_base = b.add_link(), arm_link = b.add_link();
    b.add_joint_fixed(-1, arm_base);  // joint 3
    rirura::ModelBuilder::AxisJointOptions wrist;
    wrist.limit_lower = 0.0f;
    wrist.limit_upper = 0.00002f;
    b.add_joint_revolute(arm_base, arm_link, wrist);  // joint 4: q 9, qd 8
    link.mass = 0.25f;
    const int ball = b.add_link(link);
    link.mass = 1.0f;
    const int crate = b.add_link(link);
    b.add_shape_sphere(ball, 0.00006f);
    rirura::ShapeOptions drawn;
    drawn.cfg = rirura::ShapeConfig{};
    drawn.cfg->has_shape_collision = false;
    b.add_shape_box(crate, 0.1f, 0.1f, 0.1f, drawn);

    // The rover lists its slide twice, in the indices and in the names, to show where repeats are
    // merged and where they are kept. Ranges exclude their end, and "passive" holds a DOF number
    // of the whole model: 8 is the arm's first DOF, so it means "wrist".
    robots = {{{"name", "rover"},
               {"floating", true},
               {"q_index", {7, 8, 8}},
               {"qd_index", {6, 7, 7}},
               {"attached", nullptr},
               {"ranges",
                {{"bodies", {0, 3}}, {"coords", {0, 9}}, {"dofs", {0, 8}}, {"joints", {0, 3}}, {"dof_names", {"shoulder", "slide", "slide"}}}}},
              {{"name", "arm"},
               {"floating", false},
               {"q_index", {9}},
               {"qd_index", {8}},
               {"attached", {{"to", 0}, {"link", "body2"}}},
               {"ranges",
                {{"bodies", {3, 5}},
                 {"coords", {9, 10}},
                 {"dofs", {8, 9}},
                 {"joints", {3, 5}},
                 {"dof_names", {"wrist"}},
                 {"passive", {8}},
                 {"gripper", {{"name", "G"}, {"force_n", 70.0}}},
                 {"hand", {{"name", "H"}}}}}}};
    // The object without bodies comes first so that the reported index can be told apart from the
    // position in the report: the ball is entry 0 there but keeps index 1.
    objects = {{{"usd", "/assets/empty.usd"}, {"bodies", Json::array()}},
               {{"usd", "/assets/props/ball.usda"}, {"bodies", {5}}, {"prop", "ball"}, {"yaw0", -170.0 * std::numbers::pi / 180.0}},
               {{"usd", "/scenes/room.usd"},
                {"bodies", {6}},
                {"from_scene", true},
                {"title", "Crate"},
                {"prim", "/World/Crate"},
                {"mass", 1.234567}}};
    q.assign(10, 0.0f);
    qd.assign(9, 0.0f);
    targets.assign(10, 0.0f);
    q[7] = 0.12345f;
    targets[7] = 0.5f;
    // The middle value is below the report's rounding step and comes out as zero.
    qd[0] = 0.3f, qd[1] = -0.0004f, qd[2] = 2.0f;
    // This is the wrist's speed, on the arm's first DOF. A report that read a base velocity from a
    // fixed robot's DOFs would show the 5 here.
    qd[8] = 5.0f;
    body_q = {pose(1.0, 2.0, 0.5, 90.0), pose(0, 0, 0, 0), pose(0, 0, 0, 0), pose(3, 0, 0, 45.0),
              pose(0, 0, 0, 0), pose(0.0001, 0.0001, 0.0001, 170.0), pose(-1, -1, 0, 0)};
  }

  Json report() const { return state_report(robots, objects, b, {q, qd, targets, body_q}, guards); }
};

TEST(StateReport, Robots) {
  World w;
  // The first guard has no stop recorded, the second has one at 150 N and the third one at 999 N.
  // The report shows 150, so the first guard with a record wins, not the last or the strongest.
  w.guards = {ContactGuard{1, 1, {4}, 100.0, nullptr, std::nullopt},
              ContactGuard{1, 1, {4}, 100.0, {{"force_n", 150.0}, {"limit_n", 100.0}}, std::nullopt},
              ContactGuard{1, 1, {4}, 100.0, {{"force_n", 999.0}, {"limit_n", 100.0}}, std::nullopt}};
  const Json report = w.report();
  const Json& rover = report["robots"][0];
  EXPECT_EQ(rover["position"], (Json{1.0, 2.0, 0.5}));
  // A robot's position and yaw are those of the first body in its range: body 0 here, body 3 with
  // 45 degrees for the arm.
  EXPECT_EQ(rover["yaw_deg"], 90.0);
  EXPECT_EQ(rover["velocity"], (Json{0.3, -0.0, 2.0}));
  EXPECT_EQ(rover["joints"], (Json{{"shoulder", 0.123}, {"slide", 0.0}}));
  EXPECT_EQ(rover["targets"]["shoulder"], 0.5);
  // The report names the slide once although two of the rover's DOFs carry that name; robot_info
  // keeps both.
  EXPECT_EQ(rover["prismatic"], (Json{"slide"}));
  EXPECT_EQ(rover["joint_limits"]["shoulder"], (Json{{"lower", -1.0}, {"upper", 1.0}, {"unit", "rad"}, {"locked", false}}));
  EXPECT_EQ(rover["joint_limits"]["slide"]["unit"], "m");
  EXPECT_EQ(rover["joint_limits"]["slide"]["locked"], true);
  EXPECT_FALSE(rover.contains("protective_stop"));
  EXPECT_FALSE(rover.contains("gripper"));

  const Json& arm = report["robots"][1];
  EXPECT_EQ(arm["velocity"], (Json{0.0, 0.0, 0.0})) << "a fixed base reports no velocity";
  EXPECT_EQ(arm["yaw_deg"], 45.0);
  EXPECT_EQ(arm["attached"], w.robots[1]["attached"]);
  EXPECT_EQ(arm["joint_limits"]["wrist"]["locked"], false) << "0.00002 apart is not locked";
  EXPECT_EQ(arm["protective_stop"],
            (Json{{"force_n", 150.0},
                  {"limit_n", 100.0},
                  {"note", "the arm pushed its gripper into something with more than the limit and stopped where "
                           "it is; a new joint target moves it again"}}));
  EXPECT_EQ(arm["gripper"], (Json{{"name", "G"},
                                  {"force_n", 70.0},
                                  {"passive_joints", {"wrist"}},
                                  {"note", "passive joints follow the actuated joint through the linkage (no "
                                           "motor; targets on them do nothing)"}}));
  EXPECT_EQ(arm["hand"], (Json{{"name", "H"}}));
  EXPECT_EQ(w.robots[1]["ranges"]["gripper"], (Json{{"name", "G"}, {"force_n", 70.0}})) << "the robot's own record";
  EXPECT_EQ(w.report(), report) << "nothing accumulates between calls";
}

TEST(StateReport, Objects) {
  World w;
  const Json objects = w.report()["objects"];
  ASSERT_EQ(objects.size(), 2u) << "an object without bodies is left out";
  const Json& ball = objects[0];
  EXPECT_EQ(ball["index"], 1);
  EXPECT_EQ(ball["usd"], "ball.usda");
  EXPECT_EQ(ball["prop"], "ball");
  EXPECT_EQ(ball["mass_kg"], 0.25);
  EXPECT_EQ(ball["yaw_deg"], 170.0);
  // The ball started at -170 degrees and is now at 170. The plain difference of 340 is brought
  // into the half turn either way, 340 - 360 = -20.
  EXPECT_EQ(ball["turned_deg"], -20.0) << "340 degrees the short way round";
  // The centre is at 0.0001 and the radius is 0.00006, so the bounds run from 0.00004 to 0.00016
  // and round to 0.0 and 0.0002. The size, 0.00012, rounds to 0.0001; subtracting the rounded
  // bounds would give 0.0002.
  EXPECT_EQ(ball["collision_bounds_m"],
            (Json{{"frame", "world"}, {"min", {0.0, 0.0, 0.0}}, {"max", {0.0002, 0.0002, 0.0002}},
                  {"size", {0.0001, 0.0001, 0.0001}}}))
      << "the size is taken before rounding";
  EXPECT_FALSE(ball.contains("from_scene"));

  const Json& crate = objects[1];
  EXPECT_EQ(crate["index"], 2);
  EXPECT_EQ(crate["turned_deg"], 0.0) << "no yaw0: no turn";
  EXPECT_FALSE(crate.contains("collision_bounds_m")) << "no collision shapes";
  std::vector<std::string> keys;
  for (const auto& [k, v] : crate.items()) keys.push_back(k);
  // The record lists from_scene before title, so the order checked here is the report's own.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"title", "from_scene", "prim", "mass"}));
  // This mass comes from the object's record, rounded to four decimals; mass_kg is the builder's
  // mass for the body.
  EXPECT_EQ(crate["mass"], 1.2346);
}

TEST(StateReport, EmptyWorld) {
  rirura::ModelBuilder b;
  EXPECT_EQ(state_report(Json::array(), Json::array(), b, {}, {}), (Json{{"robots", Json::array()}, {"objects", Json::array()}}));
}

TEST(RobotInfo, RecordKeysNotesAndSavedState) {
  World w;
  Json rover = w.robots[0];
  rover["requested_policy"] = true;
  rover["policy_off"] = "no walking policy for this body";
  rover["policy"] = nullptr;
  // The saved state also holds joint_q, but only prev_action is passed on. What was restored comes
  // from the second argument, not from this entry.
  rover["entry"] = {{"state", {{"joint_q", {1}}, {"prev_action", {0.5}}}}};
  const Json info = robot_info(rover, "full", w.b, Json::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "floating", "bodies", "coords", "dofs", "actuated", "q_index",
                                            "qd_index", "joint_names", "links", "wheels", "articulated", "prismatic",
                                            "reference_frames", "gripper", "hand", "grasp_bodies", "passive_joints",
                                            "policy", "attached", "note", "robot_state"}));
  // Counts the entries of q_index, so the doubled slide counts twice.
  EXPECT_EQ(info["actuated"], 3);
  EXPECT_EQ(info["links"], (Json{"body_0", "body_1", "body_2"}));
  EXPECT_EQ(info["prismatic"], (Json{"slide", "slide"})) << "degree-of-freedom order, repeats kept";
  EXPECT_EQ(info["gripper"], nullptr);
  EXPECT_EQ(info["grasp_bodies"], Json::array());
  EXPECT_EQ(info["wheels"], Json::array());
  EXPECT_EQ(info["articulated"], false);
  // A policy that was requested but is null gets this fixed note, even though policy_off has a
  // text of its own. That text is used only once the request is gone, as the next case shows.
  EXPECT_EQ(info["note"], "attached robots have a fixed base: their walking policy is off");
  EXPECT_EQ(info["robot_state"], (Json{{"restored", "full"}, {"prev_action", {0.5}}}));

  rover["requested_policy"] = false;
  EXPECT_EQ(robot_info(rover, nullptr, w.b, Json::array())["note"], "walking policy off: no walking policy for this body");
  EXPECT_EQ(robot_info(rover, nullptr, w.b, Json::array())["robot_state"], (Json{{"restored", nullptr}, {"prev_action", nullptr}}));
  // With neither a request nor a reason left there is nothing to explain, and the note is null.
  rover["policy_off"] = nullptr;
  rover["entry"] = Json::object();
  EXPECT_EQ(robot_info(rover, "base", w.b, Json::array())["note"], nullptr);
  EXPECT_EQ(robot_info(rover, "base", w.b, Json::array())["robot_state"]["prev_action"], nullptr);
  rover["ranges"].erase("joints");
  EXPECT_EQ(prismatic_names(rover, w.b), std::vector<std::string>{}) << "no joint range, no prismatic names";

  Json arm = w.robots[1];
  arm["requested_policy"] = false;
  arm["policy"] = nullptr;
  arm["entry"] = Json::object();
  EXPECT_EQ(robot_info(arm, nullptr, w.b, Json::array())["passive_joints"], (Json{"wrist"}));
  // As with the restored state, a range must have exactly two numbers; a third is refused, not
  // ignored.
  arm["ranges"]["bodies"] = {3, 5, 7};
  EXPECT_THROW(robot_info(arm, nullptr, w.b, Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel::engine::core
