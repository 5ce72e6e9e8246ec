// Robot motion plans: every bad plan is refused with its one sentence; good rows resolve.
#include "app/policy/robot_motion_plan.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cmath>

namespace yarvel::app::policy {
namespace {

using Plan = RobotMotionPlan;

// Each robot exists for a case. Rex faces +y, Twin and twin differ only in letter case, Ghost has
// no pose, Drifter has a position but no heading, and Broken can be named but not used. Ids are
// created anew at each call, so compare results by name.
std::vector<Plan::Robot> sceneRobots() {
  const auto robot = [](QString name, std::optional<std::array<float, 2>> position,
                        std::optional<float> heading) {
    Plan::Robot r;
    r.id = QUuid::createUuid();
    r.name = std::move(name);
    r.position = position;
    r.heading = heading;
    return r;
  };
  std::vector<Plan::Robot> robots{
      robot("Rex", std::array<float, 2>{0, 0}, 1.5707964f),
      robot("Bolt", std::array<float, 2>{2, 1}, 0.0f),
      robot("Twin", std::array<float, 2>{5, 5}, 0.0f),
      robot("twin", std::array<float, 2>{6, 6}, 0.0f),
      robot("Ghost", std::nullopt, std::nullopt),
      robot("Broken", std::array<float, 2>{0, 0}, 0.0f),
      robot("Drifter", std::array<float, 2>{1, 1}, std::nullopt),
      robot("Scout", std::array<float, 2>{3, 3}, 0.5f),
      robot("Pilot", std::array<float, 2>{4, 4}, 0.0f),
  };
  // These two lines address robots by position: 5 is Broken and 0 is Rex. Add new robots at the
  // end of the list, or the wrong one becomes unavailable.
  robots[5].unavailable = QStringLiteral("Broken is not in the running engine.");
  robots[0].model = QStringLiteral("go1");
  return robots;
}

// Only indices 0 and 1 exist. Object 1 at (1, 1) and object 0 at (3, 4) are kept apart from the
// other robots' walk targets, so a mixed-up lookup shows.
const Plan::ObjectPositions kObjects{{0, {3, 4}}, {1, {1, 1}}};

// Text that is not valid JSON becomes an empty object here. A typing error in a test plan
// therefore shows up as the sentence about an empty motions list, not as a parse error.
QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

std::vector<Plan::Motion> resolve(const char* text) {
  return Plan::resolve(parse(text), sceneRobots(), kObjects);
}

// Only Plan::Invalid counts as a refusal; another exception type escapes and fails the test. The
// marker for an accepted plan is in brackets, so it cannot be confused with one of the expected
// sentences.
std::string refusal(const char* text) {
  try {
    resolve(text);
  } catch (const Plan::Invalid& invalid) {
    return invalid.what();
  }
  return "(accepted)";
}

struct BadPlan {
  const char* plan;
  const char* message;
};

// Several plans hold more than one mistake, so the table also fixes which check speaks first.
// Group fields come before the motions: zero seconds with an empty list reports the seconds.
// Within a row, an unavailable robot is reported before its drive's lack of seconds, an unknown
// action before a bad number, and forward before left.
TEST(RobotMotionPlan, BadPlansAreRefusedWithTheirSentence) {
  // Some rows sit at numeric limits. A forward of 1e39 is a valid double but exceeds the largest
  // float, about 3.4e38, so it counts as not finite. Degrees of 3e38 fit a float, yet multiplying
  // by pi overflows. Names match after trimming and without regard to case, while the sentence for
  // an unknown name quotes it with its spaces. A row's zero seconds is refused instead of falling
  // back to the group's 2.
  const BadPlan cases[] = {
      {R"({})", "motions must contain at least one robot motion."},
      {R"({"motions": []})", "motions must contain at least one robot motion."},
      {R"({"motions": "Rex"})", "motions must contain at least one robot motion."},
      {R"({"motions": [{"robot": "Rex", "action": "turn", "degrees": 5}, 3]})",
       "motions must contain at least one robot motion."},
      {R"({"seconds": 0, "motions": []})", "seconds must be greater than zero."},
      {R"({"seconds": "2", "motions": []})", "seconds must be a finite number."},
      {R"({"duration_clock": "Wall", "motions": []})",
       "duration_clock must be simulation or wall."},
      {R"({"duration_clock": 1, "motions": []})", "duration_clock must be simulation or wall."},
      {R"({"timeout_sim_seconds": -1, "motions": []})",
       "timeout_sim_seconds must be greater than zero."},
      {R"({"timeout_sim_seconds": true, "motions": []})",
       "timeout_sim_seconds must be a finite number."},
      {R"({"motions": [{"robot": " \n ", "action": "drive"}]})",
       "Use each robot's exact name from get_scene_state."},
      {R"({"motions": [{"robot": 7, "action": "drive"}]})",
       "Use each robot's exact name from get_scene_state."},
      {R"({"motions": [{"action": "drive"}]})",
       "Use each robot's exact name from get_scene_state."},
      {R"({"motions": [{"robot": "TWIN", "action": "drive"}]})",
       "Use a unique exact robot name from get_scene_state: TWIN."},
      {R"({"motions": [{"robot": " Nobody ", "action": "drive"}]})",
       "Use a unique exact robot name from get_scene_state:  Nobody ."},
      {R"({"seconds": 1, "motions": [{"robot": "Rex", "action": "drive"},
                                    {"robot": " rex", "action": "turn", "degrees": 3}]})",
       "Rex occurs more than once; nothing started."},
      {R"({"motions": [{"robot": "broken", "action": "drive"}]})",
       "Broken is not in the running engine."},
      {R"({"motions": [{"robot": "Rex", "action": "Drive"}]})",
       "Choose drive, move, turn or walk_to for Rex."},
      {R"({"motions": [{"robot": "rex", "forward": "fast"}]})",
       "Choose drive, move, turn or walk_to for Rex."},
      {R"({"seconds": 1, "motions": [{"robot": "Rex", "action": "drive", "forward": 1e39}]})",
       "forward must be a finite number."},
      {R"({"seconds": 1, "motions": [{"robot": "Rex", "action": "drive", "forward": true}]})",
       "forward must be a finite number."},
      {R"({"seconds": 1, "motions": [{"robot": "Rex", "action": "drive", "left": [1],
                                      "forward": "x"}]})",
       "forward must be a finite number."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": "two"}]})",
       "object must be a finite number."},
      {R"({"motions": [{"robot": "Rex", "action": "drive", "forward": 0.5}]})",
       "Give positive seconds for Rex's drive, in its row or for the group."},
      {R"({"seconds": 2, "motions": [{"robot": "Rex", "action": "drive", "seconds": 0}]})",
       "Give positive seconds for Rex's drive, in its row or for the group."},
      {R"({"motions": [{"robot": "Ghost", "action": "move", "forward": 1}]})",
       "No current pose for Ghost."},
      {R"({"motions": [{"robot": "Drifter", "action": "turn", "degrees": 10}]})",
       "No current pose for Drifter."},
      {R"({"motions": [{"robot": "Rex", "action": "turn"}]})", "Give degrees for Rex's turn."},
      {R"({"motions": [{"robot": "Rex", "action": "turn", "degrees": 90, "absolute": 1}]})",
       "absolute must be true, false or null."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "x": 1}]})",
       "walk_to needs both x and y."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "x": 1, "y": 2, "object": 0}]})",
       "walk_to needs one target: x/y, object, or target_robot."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to"}]})",
       "walk_to needs one target: x/y, object, or target_robot."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": 1,
                        "target_robot": "Bolt"}]})",
       "walk_to needs one target: x/y, object, or target_robot."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": 2.5}]})",
       "No object at that index."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": -1}]})",
       "No object at that index."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": 7}]})",
       "No object at that index."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "object": 1e19}]})",
       "No object at that index."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "target_robot": "Ghost"}]})",
       "No current pose for Ghost."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "target_robot": " "}]})",
       "Use each robot's exact name from get_scene_state."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "target_robot": "twin"}]})",
       "Use a unique exact robot name from get_scene_state: twin."},
      {R"({"motions": [{"robot": "Rex", "action": "walk_to", "x": 1, "y": 1,
                        "stop_distance": -0.1}]})",
       "Give finite targets and a non-negative stop_distance."},
      {R"({"motions": [{"robot": "Bolt", "action": "move", "forward": 3.4e38, "left": 0},
                       {"robot": "Rex", "action": "turn", "degrees": 3e38}]})",
       "Give finite targets and a non-negative stop_distance."},
  };
  for (const BadPlan& c : cases) {
    // The trace prints the plan with a failure, since many rows expect the same sentence.
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(refusal(c.plan), c.message);
  }
}

// Forward is held within 1, sideways within 0.5 and turn within 1, so 3, -2 and 0.25 become 1,
// -0.5 and 0.25. A drive row ignores fields of other actions: left 9 and x 4 change nothing, and
// no target is set.
TEST(RobotMotionPlan, DriveRowsClampTheirCommandAndTakeTheGroupsSeconds) {
  const auto motions = resolve(R"({"seconds": 2, "timeout_sim_seconds": 30, "motions": [
      {"robot": "Rex", "action": "drive", "forward": 3, "sideways": -2, "turn": 0.25,
       "left": 9, "x": 4},
      {"robot": "Bolt", "action": "drive", "seconds": 0.5, "turn": -7}]})");
  // Stops the test before the rows are indexed if the count is wrong.
  ASSERT_EQ(motions.size(), 2u);
  EXPECT_EQ(motions[0].robot.name, "Rex");
  EXPECT_EQ(motions[0].robot.model, "go1");
  EXPECT_EQ(motions[0].command, (BodyCommand{1.0f, -0.5f, 0.25f}));
  EXPECT_EQ(motions[0].seconds, 2.0);
  EXPECT_EQ(motions[0].stop, 0.12f);
  EXPECT_FALSE(motions[0].x || motions[0].y || motions[0].yaw);
  EXPECT_EQ(motions[0].timeoutSimSeconds, 30.0);
  EXPECT_EQ(motions[1].command, (BodyCommand{0.0f, 0.0f, -1.0f}));
  // The row's own 0.5 takes precedence over the group's 2 seconds.
  EXPECT_EQ(motions[1].seconds, 0.5);
  // A null clock means the same as leaving it out and selects simulation time. The quotes are part
  // of the two string cases, because each value is pasted into the JSON text as it stands.
  for (const auto& [clock, expected] : std::vector<std::pair<const char*, Plan::DurationClock>>{
           {"null", Plan::DurationClock::simulation},
           {"\"simulation\"", Plan::DurationClock::simulation},
           {"\"wall\"", Plan::DurationClock::wall}}) {
    const std::string text = std::string(R"({"seconds": 1, "duration_clock": )") + clock +
                             R"(, "motions": [{"robot": "Rex", "action": "drive"}]})";
    const auto motion = resolve(text.c_str());
    EXPECT_EQ(motion[0].durationClock, expected) << clock;
    // Without timeout_sim_seconds each motion gets 60 simulated seconds, on either clock.
    EXPECT_EQ(motion[0].timeoutSimSeconds, 60.0);
  }
}

// A move is given in the robot's own frame and turned by its heading. Bolt at (2, 1) faces +x, so
// one metre back and half a metre left ends at (1, 1.5). Turns work in degrees on the way in and
// radians on the way out.
TEST(RobotMotionPlan, MoveAndTurnTargetsFollowTheCurrentPose) {
  const auto motions = resolve(R"({"motions": [
      {"robot": "Rex", "action": "move", "forward": 1},
      {"robot": "Bolt", "action": "move", "forward": -1, "left": 0.5},
      {"robot": "Scout", "action": "turn", "degrees": 90, "absolute": true}]})");
  // Rex faces +y, so one metre forward from the origin ends at (0, 1). The comparison allows a
  // small error because the cosine of the rounded quarter turn is not exactly zero.
  EXPECT_NEAR(*motions[0].x, 0.0f, 1e-6f);
  EXPECT_NEAR(*motions[0].y, 1.0f, 1e-6f);
  // A move keeps the heading the robot had when the plan was resolved.
  EXPECT_EQ(*motions[0].yaw, 1.5707964f);
  EXPECT_EQ(motions[0].stop, 0.12f);
  EXPECT_FALSE(motions[0].seconds);
  EXPECT_EQ(*motions[1].x, 1.0f);
  EXPECT_EQ(*motions[1].y, 1.5f);
  // Scout's heading of 0.5 plays no part in an absolute turn. The expected value repeats the float
  // arithmetic in the same order, since the comparison is exact.
  EXPECT_EQ(*motions[2].yaw, 90.0f * 3.1415925f / 180.0f);
  EXPECT_EQ(motions[2].stop, 0.0f);
  EXPECT_FALSE(motions[2].x || motions[2].y);

  // A null or false absolute adds the current heading: Rex goes from 90 degrees by -45 to 45,
  // given in radians. Bolt starts at 0, so its result is the 30 degrees alone.
  const auto relative = resolve(R"({"motions": [
      {"robot": "Rex", "action": "turn", "degrees": -45, "absolute": null},
      {"robot": "Bolt", "action": "turn", "degrees": 30, "absolute": false}]})");
  EXPECT_EQ(*relative[0].yaw, -45.0f * 3.1415925f / 180.0f + 1.5707964f);
  EXPECT_EQ(*relative[1].yaw, 30.0f * 3.1415925f / 180.0f);
}

// A bare point is approached to 0.4, while an object or a robot is approached to 0.8. An explicit
// stop_distance replaces either default. Drifter's row shows that walking to a point needs no
// heading, unlike move and turn.
TEST(RobotMotionPlan, WalkToTargetsAndTheirStopDistances) {
  const auto motions = resolve(R"({"motions": [
      {"robot": "  rEX\n", "action": "walk_to", "target_robot": "bolt"},
      {"robot": "Bolt", "action": "walk_to", "x": -1, "y": 2.5},
      {"robot": "Scout", "action": "walk_to", "object": 0},
      {"robot": "Pilot", "action": "walk_to", "object": 1, "stop_distance": 0},
      {"robot": "Drifter", "action": "walk_to", "x": 3, "y": 3, "target_robot": ""}]})");
  ASSERT_EQ(motions.size(), 5u);
  EXPECT_EQ(motions[0].robot.name, "Rex");
  EXPECT_EQ(*motions[0].x, 2.0f);
  EXPECT_EQ(*motions[0].y, 1.0f);
  EXPECT_EQ(motions[0].stop, 0.8f);
  EXPECT_EQ(motions[1].stop, 0.4f);
  EXPECT_EQ(*motions[1].x, -1.0f);
  EXPECT_EQ(*motions[2].x, 3.0f);
  EXPECT_EQ(*motions[2].y, 4.0f);
  EXPECT_EQ(motions[2].stop, 0.8f);
  // The explicit 0 is kept as a real distance and is not mistaken for an absent one, which would
  // give 0.8 for an object.
  EXPECT_EQ(motions[3].stop, 0.0f);
  // An empty target_robot names no target but still asks for the wider stop distance.
  EXPECT_EQ(*motions[4].x, 3.0f);
  EXPECT_EQ(motions[4].stop, 0.8f);
  // A walk_to row leaves the final heading open and needs no duration.
  for (const auto& motion : motions) EXPECT_FALSE(motion.yaw || motion.seconds);
}

}  // namespace
}  // namespace yarvel::app::policy
