/*
 * Checks how the robot phase of an engine build turns a JSON specification into builder contents,
 * per-robot records and shared build state. A small two-link description is written to the
 * temporary directory, each test wraps it in a specification, and constructing a Phase runs
 * build_robots on a fresh engine. The tests then compare three places that must agree: the
 * engine's robot records, the gain and index lists in the build state, and the joint and shape
 * arrays of the model builder. Bad specifications surface as exceptions out of the Phase
 * constructor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/build_phases.h"
#include "core/build_state.h"
#include "core/engine.h"
#include "core/errors.h"
#include "scene/errors.h"

namespace yarvel::engine::core {
namespace {

// Two hinged links.
std::string two_link_mjcf() {
  // The static initialiser writes the file once per process. The stream is a temporary, so it is
  // flushed and closed at the end of its statement, before the path is handed out.
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "build_robots_two_link.xml";
    std::ofstream(p) << R"(<mujoco><worldbody><body name="link1" pos="0 0 0.3">
  <joint name="j1" type="hinge" axis="0 1 0" range="-1 1"/>
  <geom type="capsule" size="0.03 0.1" mass="1"/>
  <body name="link2" pos="0 0 0.25"><joint name="j2" type="hinge" axis="0 1 0" range="-1 1"/>
    <geom type="box" size="0.03 0.03 0.1" mass="0.5"/></body></body></worldbody></mujoco>)";
    return p.string();
  }();
  return path;
}

Json robot() { return Json{{"mjcf", two_link_mjcf()}}; }

// The robot phase of `spec` on a fresh engine.
struct Phase {
  Engine engine{Json::object()};
  BuildState state;
  explicit Phase(Json spec) {
    state.spec = std::move(spec);
    // An exception from here leaves the constructor, which is what the failure cases at the end
    // rely on.
    build_robots(engine, state);
  }
  rirura::ModelBuilder& b() { return *state.b; }
};

TEST(BuildRobots, RecordsNameEveryRobotInEntryOrder) {
  Phase p(Json{{"solver", "mujoco"},
               {"robots", {{{"robot", robot()}}, {{"name", "arm"}, {"robot", robot()}}, {{"robot", robot()}}}}});
  ASSERT_EQ(p.engine.robots.size(), 3u);
  // Unnamed robots are numbered by their one-based place in the list. The named "arm" still uses
  // up place 2, so the third robot is robot3 and not robot2.
  EXPECT_EQ(p.engine.robots[0]["name"], "robot1");
  EXPECT_EQ(p.engine.robots[1]["name"], "arm");
  EXPECT_EQ(p.engine.robots[2]["name"], "robot3");
  // Collected as a vector, not a set, so the comparison pins the order of the record's keys as
  // well as their presence.
  std::vector<std::string> keys;
  for (auto it = p.engine.robots[0].begin(); it != p.engine.robots[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "policy", "floating", "q_index", "qd_index", "kp", "ranges",
                                            "usd", "entry", "attached", "requested_policy", "policy_off"}));
  // Each robot brings two hinges, so the third one's velocity indices start at 2 * 2 = 4.
  EXPECT_EQ(p.engine.robots[2]["qd_index"], Json({4, 5}));
  EXPECT_EQ(p.state.kp_all.size(), 6u);
  EXPECT_EQ(p.state.qd_list, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(p.state.nd, 6);
  EXPECT_EQ(p.state.robot_bodies, p.b().body_count());
}

TEST(BuildRobots, SingleRobotFormAndEmptyRobotList) {
  EXPECT_EQ(Phase(Json{{"robot", robot()}}).engine.robots[0]["name"], "robot");
  // When both forms are present, an empty list wins over the single robot: nothing is built and
  // the leftover "robot" value ends up null.
  Phase none(Json{{"robot", robot()}, {"robots", Json::array()}});
  EXPECT_TRUE(none.engine.robots.empty());
  EXPECT_TRUE(none.state.spec["robot"].is_null());
  EXPECT_FALSE(none.engine.floating);
  EXPECT_TRUE(none.engine.policy.is_null());
}

TEST(BuildRobots, MuJoCoHoldsJointsOnPositionTargets) {
  Phase p(Json{{"solver", "mujoco"}, {"robot", robot()}});
  for (const Json& d : p.engine.robots[0]["qd_index"]) {
    const size_t i = d.get<size_t>();
    EXPECT_EQ(p.b().joint_target_mode[i], int32_t(rirura::JointTargetMode::POSITION));
    EXPECT_FLOAT_EQ(p.b().joint_target_ke[i], p.engine.robots[0]["kp"][0].get<float>());
    EXPECT_GT(p.b().joint_target_ke[i], 0.0f);
  }
}

TEST(BuildRobots, ConveyorRobotIsPassiveAndSlippery) {
  // The string "1" and the number 1 select the same robot, null selects none, and 7 is kept in the
  // belt set although there are only two robots.
  Phase p(Json{{"solver", "mujoco"},
               {"robots", {{{"robot", robot()}}, {{"robot", robot()}}}},
               {"conveyors", {{{"robot", "1"}}, {{"robot", 1}}, {{"robot", nullptr}}, {{"robot", 7}}}}});
  EXPECT_EQ(p.engine.robots[1]["kp"], Json({0.0, 0.0}));
  EXPECT_GT(p.engine.robots[0]["kp"][0].get<double>(), 0.0);
  // The flat gain lists run over both robots: entries 0 and 1 belong to the first, 2 and 3 to the
  // conveyor robot.
  EXPECT_EQ(p.state.kp_all[2], 0.0);
  EXPECT_EQ(p.state.kd_all[3], 0.0);
  EXPECT_GT(p.state.kp_all[0], 0.0);
  for (int d : {2, 3}) EXPECT_EQ(p.b().joint_target_ke[size_t(d)], 0.0f);
  // The body range is half open: first body included, second number excluded.
  const Json bodies = p.engine.robots[1]["ranges"]["bodies"];
  for (int s = 0; s < p.b().shape_count(); ++s) {
    const int body = p.b().shape_body[size_t(s)];
    const bool belt = bodies[0].get<int>() <= body && body < bodies[1].get<int>();
    // Comparing against the flag checks both directions: belt shapes must have 0.02, and shapes of
    // the other robot must not.
    EXPECT_EQ(p.b().shape_material_mu[size_t(s)] == 0.02f, belt) << "shape " << s;
  }
  EXPECT_EQ(p.state.belt_robots, (std::set<int>{1, 7}));
  EXPECT_EQ(p.engine.robots[1]["entry"]["robot"]["floating"], false);
}

TEST(BuildRobots, FeatherstoneCapsRobotFrictionStiffness) {
  Phase fs(Json{{"solver", "featherstone"}, {"robot", robot()}});
  // The cap is a ceiling of 300 over the robot's shapes. The MuJoCo build below shows that the
  // same robot exceeds it when uncapped.
  for (int s = 0; s < fs.state.robot_shapes; ++s) EXPECT_LE(fs.b().shape_material_kf[size_t(s)], 300.0f);
  Phase mj(Json{{"solver", "mujoco"}, {"robot", robot()}});
  EXPECT_GT(mj.b().shape_material_kf[0], 300.0f);
  EXPECT_TRUE(mj.state.drive_kd.empty());
  EXPECT_FALSE(fs.state.drive_kd.empty());
}

TEST(BuildRobots, GpuRequestsFallBackToTheCpu) {
  // A null backend leaves the key out of the specification; a non-empty line is the fallback
  // notice expected on stderr.
  const struct {
    Json backend;
    Json record;
    std::string line;
  } cases[] = {
      {nullptr, Json{{"name", "cpu"}}, ""},
      {" CPU ", Json{{"name", "cpu"}}, ""},
      {"steel",
       Json{{"name", "cpu"}, {"requested", "steel"}, {"fallback", "this build has no Vizoz-on-Metal backend"}},
       "[dirud-udezi] fallback: this build has no Vizoz-on-Metal backend -> CPU mujoco\n"},
  };
  for (const auto& c : cases) {
    Json spec{{"solver", "mujoco"}, {"robot", robot()}};
    if (!c.backend.is_null()) spec["physics_backend"] = c.backend;
    testing::internal::CaptureStderr();
    Phase p(spec);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.engine.backend, c.record);
    // Text printed ahead of the marker is cut off, and output without the marker counts as an
    // empty line, so unrelated messages do not affect the comparison.
    EXPECT_EQ(err.find("[dirud-udezi]") == std::string::npos ? "" : err.substr(err.find("[dirud-udezi]")), c.line);
    EXPECT_EQ(p.state.build_solver, "mujoco");
  }
}

TEST(BuildRobots, RefusesWithWordedFailures) {
  Json many = Json::array();
  // 65 entries is one more than the limit, and their empty descriptions must not be what gets
  // reported.
  for (int i = 0; i < 65; ++i) many.push_back({{"robot", Json::object()}});
  // Messages are compared whole. An entry without a robot description reports just the name of the
  // absent key, "robot".
  const struct {
    Json spec;
    std::string message;
  } cases[] = {
      {Json{{"robots", many}}, "at most 64 robots in one scene"},
      {Json{{"robots", {{{"name", "x"}}}}}, "robot"},
      {Json{{"robot", "arm.xml"}}, "a robot description must be a mapping"},
      {Json{{"robot", robot()}, {"conveyors", {{{"robot", "first"}}}}},
       "invalid literal for int() with base 10: 'first'"},
      {Json{{"robot", {{"imported", "folder"}}}}, "imported robots cannot be expanded in this engine build"},
  };
  for (const auto& c : cases) {
    try {
      Phase p(c.spec);
      ADD_FAILURE() << c.spec.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace yarvel::engine::core
