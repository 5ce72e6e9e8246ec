/*
 * Exercises restoring one robot's saved joint state into the q and qd arrays that a whole world
 * shares. Each case hands restore_robot_state a state, a robot record with its coordinate and DOF
 * ranges, and fresh arrays filled with marker values, then checks the returned word and both
 * arrays. Entries outside the robot's ranges must keep their markers, and a null result must leave
 * both arrays as they were. Malformed records throw instead of returning null.
 */
#include "core/robot_state.h"

#include <gtest/gtest.h>

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;

// Model: coordinates 0-1 of a fixed arm, then a floating robot at coordinates 2-10 (7 base + 2
// joints) with DOFs 2-9 (6 base + 2 joints).
Json arm() { return {{"floating", false}, {"ranges", {{"coords", {0, 2}}, {"dofs", {0, 2}}}}}; }
Json rover() { return {{"floating", true}, {"ranges", {{"coords", {2, 11}}, {"dofs", {2, 10}}}}}; }

struct Arrays {
  // No case feeds in 0.5 or 0.25, so an entry that still holds one was not written.
  std::vector<float> q = std::vector<float>(11, 0.5f), qd = std::vector<float>(10, 0.25f);
};

// With "base" the joint coordinates keep their old values, but the joint velocities become 0: old
// speeds must not survive beside a new pose.
TEST(RobotState, FullBaseOrNothing) {
  const struct {
    const char* name;
    Json robot;
    Json state;
    Json result;
    std::vector<float> q, qd;
  } cases[] = {
      {"full, quaternion normalised", rover(),
       {{"joint_q", {1, 2, 3, 0, 0, 0, 2, 0.1, 0.2}}, {"joint_qd", {1, 2, 3, 4, 5, 6, 7, 8}}}, "full",
       {0.5f, 0.5f, 1, 2, 3, 0, 0, 0, 1, 0.1f, 0.2f}, {0.25f, 0.25f, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"base pose and base velocity only", rover(),
       {{"joint_q", {1, 2, 3, 0, 0, 0, 1}}, {"joint_qd", {1, 2, 3, 4, 5, 6}}}, "base",
       {0.5f, 0.5f, 1, 2, 3, 0, 0, 0, 1, 0.5f, 0.5f}, {0.25f, 0.25f, 1, 2, 3, 4, 5, 6, 0, 0}},
      {"no velocities: zero", rover(), {{"joint_q", {1, 2, 3, 0, 0, 0, 1, 0, 0}}}, "full",
       {0.5f, 0.5f, 1, 2, 3, 0, 0, 0, 1, 0, 0}, {0.25f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"zero quaternion stays zero", rover(), {{"joint_q", {1, 2, 3, 0, 0, 0, 0}}}, "base",
       {0.5f, 0.5f, 1, 2, 3, 0, 0, 0, 0, 0.5f, 0.5f}, {0.25f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"five values do not make a pose", rover(), {{"joint_q", {1, 2, 3, 0, 0}}}, nullptr, {}, {}},
      {"fixed base with the wrong count", arm(), {{"joint_q", {1, 2, 3}}}, nullptr, {}, {}},
      {"fixed base exact", arm(), {{"joint_q", {-1, 1}}, {"joint_qd", {3, 4}}}, "full",
       {-1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
       {3, 4, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}},
      {"nothing handed over", arm(), nullptr, nullptr, {}, {}},
      {"empty joint_q", arm(), {{"joint_q", Json::array()}}, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    Arrays a;
    const Arrays before;
    EXPECT_EQ(restore_robot_state(c.state, c.robot, a.q, a.qd), c.result) << c.name;
    EXPECT_EQ(a.q, c.result.is_null() ? before.q : c.q) << c.name;
    EXPECT_EQ(a.qd, c.result.is_null() ? before.qd : c.qd) << c.name;
  }
}

TEST(RobotState, RefusesMalformedRecords) {
  Arrays a;
  EXPECT_THROW(restore_robot_state({{"joint_q", {"x", 1}}}, arm(), a.q, a.qd), std::invalid_argument);
  // The flag has no default: leaving it out throws from the JSON lookup, it does not count as a
  // fixed base.
  EXPECT_THROW(restore_robot_state({{"joint_q", {1, 2}}}, Json{{"ranges", {{"coords", {0, 2}}, {"dofs", {0, 2}}}}}, a.q, a.qd),
               Json::out_of_range)
      << "no floating flag";
  // A range is exactly a begin and an excluded end, so {0, 2} means entries 0 and 1 and three
  // numbers are refused.
  Json bad = arm();
  bad["ranges"]["coords"] = {0, 1, 2};
  EXPECT_THROW(restore_robot_state({{"joint_q", {1, 2}}}, bad, a.q, a.qd), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel::engine::core
