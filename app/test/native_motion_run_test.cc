// Scripted motion runs and their reports, driven period by period with poses given by hand.
#include "app/policy/native_motion_run.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <cmath>

namespace yarvel::app::policy {
namespace {

using Plan = RobotMotionPlan;
using Run = NativeMotionRun;
// One control period is 20 ms, so the period counts below follow from it: a 0.5 s drive takes 25
// periods and a 60 s timeout takes 3000.
constexpr double kDt = 0.02;

// Every motion gets its own random robot id, so no two entries of a run share a robot. Fields not
// set here keep the defaults of Plan::Motion, which is where the 60 s timeout in the report test
// comes from.
Plan::Motion motion(Plan::Action action, QString name = QStringLiteral("Rex")) {
  Plan::Motion m;
  m.robot.id = QUuid::createUuid();
  m.robot.name = std::move(name);
  m.action = action;
  return m;
}

// The stop distance decides when the goal counts as reached: with the default 0.4, a robot at
// (0.7, 0.1) walking to (1, 0) is about 0.32 m away and has already arrived.
Plan::Motion walkTo(float x, float y, float stop = 0.4f) {
  Plan::Motion m = motion(Plan::Action::walk_to);
  m.x = x;
  m.y = y;
  m.stop = stop;
  return m;
}

// The yaw is in radians. Distance plays no part in a turn, so stop is zero, and the report leaves
// the distance keys out.
Plan::Motion turnTo(float yaw) {
  Plan::Motion m = motion(Plan::Action::turn);
  m.yaw = yaw;
  m.stop = 0;
  return m;
}

// The command holds forward speed, sideways speed and turn rate, in that order. With the
// simulation clock the drive ends after a number of completed periods; with the wall clock it ends
// by the time passed to observe().
Plan::Motion drive(double seconds, BodyCommand command = {0.5f, 0, 0},
                   Plan::DurationClock clock = Plan::DurationClock::simulation) {
  Plan::Motion m = motion(Plan::Action::drive);
  m.seconds = seconds;
  m.command = command;
  m.durationClock = clock;
  return m;
}

// The height is fixed at 0.3 because these tests vary only the place on the ground and the
// heading, in radians.
Run::Pose pose(float x, float y, float yaw = 0) { return {{x, y, 0.3f}, yaw}; }

// An entry's index is its place in the list, and the same number keys the robot in the pose and
// command maps. Each entry also gets a random token, which release(), command() and contains() use
// instead of the index. The 3 is the engine id that the report repeats.
std::unique_ptr<Run> makeRun(std::vector<Plan::Motion> motions) {
  std::vector<Run::Entry> entries;
  int index = 0;
  for (auto& m : motions) entries.emplace_back(std::move(m), QUuid::createUuid(), index++);
  return std::make_unique<Run>(3, kDt, std::move(entries));
}

// Most tests stay within a single dispatch, so they can share this id; only the release test moves
// on to another one.
const QUuid kDispatch = QUuid::createUuid();

TEST(NativeMotionRun, ArmedUntilItMayStartThenStartsAtThatPeriod) {
  auto run = makeRun({drive(1.0)});
  for (int period = 0; period < 3; ++period) {
    // The fourth argument says whether the run may start. While it is false, the robot is still
    // given an explicit zero command, so it stands instead of being left out of the map.
    const auto commands = run->commands({{0, pose(0, 0)}}, period, kDispatch, false, 10.0);
    EXPECT_EQ(commands.at(0), (BodyCommand{0, 0, 0}));
  }
  EXPECT_FALSE(run->origin());
  // Observing an armed run must not count periods against the drive, however high the completed
  // count already is.
  run->observe({{0, pose(0, 0)}}, 3, 10.0);
  EXPECT_FALSE(run->entries()[0].outcome);
  EXPECT_EQ(run->commands({{0, pose(0, 0)}}, 5, kDispatch, true, 10.1).at(0),
            (BodyCommand{0.5f, 0, 0}));
  // The origin is the period of the call that allowed the start, not the first period the run was
  // asked about.
  EXPECT_EQ(run->origin(), 5);
  EXPECT_TRUE(run->entries()[0].start);
}

// The turn tolerance lies between the two angles used here: 2 degrees off counts as reached,
// 0.1745 rad (10 degrees) does not.
TEST(NativeMotionRun, GoalsAlreadyMetAreReachedInTheStartCall) {
  const float twoDegrees = 2.0f * 3.1415925f / 180.0f;
  auto run = makeRun({walkTo(1.0f, 0.0f), turnTo(twoDegrees), turnTo(0.1745f)});
  const auto commands = run->commands({{0, pose(0.7f, 0.1f)}, {1, pose(0, 0)}, {2, pose(0, 0)}}, 0,
                                      kDispatch, true, 1.0);
  const auto entries = run->entries();
  EXPECT_EQ(entries[0].outcome, "reached");
  // The finish period equals the start period, so a goal met at the start takes no simulated time.
  EXPECT_EQ(entries[0].finishPeriod, 0);
  EXPECT_EQ(commands.at(0), (BodyCommand{0, 0, 0}));
  EXPECT_EQ(entries[1].outcome, "reached");
  EXPECT_FALSE(entries[2].outcome);
  // 1.5 × 0.1745 is 0.26, raised to the least turn rate.
  EXPECT_EQ(commands.at(2), (BodyCommand{0, 0, 0.4f}));
}

TEST(NativeMotionRun, SteeringTowardsAPoint) {
  struct Case {
    Run::Pose pose;
    float vx;
    float wzMin, wzMax;
  };
  // Expected speed falls with distance, from 0.8 at 5 m to 0.45 at 0.5 m, and is zero when the
  // goal is not ahead. At yaw π/2 the goal lies to the right, so the turn must be negative.
  const Case cases[] = {
      {pose(0, 0), 0.8f, 0, 0},                     // facing the goal 5 m away
      {pose(4.5f, 0), 0.45f, 0, 0},                 // 0.5 m away
      {pose(0, 0, 3.1415925f), 0.0f, -1.0f, 1.0f},  // facing away: turns at the full rate
      {pose(0, 0, 1.5707964f), 0.0f, -1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    // Each case needs a new run, so that its pose is the one seen in the start call.
    auto run = makeRun({walkTo(5.0f, 0.0f)});
    const BodyCommand command = run->commands({{0, c.pose}}, 0, kDispatch, true, 0).at(0);
    EXPECT_NEAR(command[0], c.vx, 1e-6f);
    EXPECT_EQ(command[1], 0.0f);
    // Facing exactly away, rounding decides the turning direction, so the range allows −1 to 1.
    // This check on the size rules out everything in between, leaving only a full-rate turn either
    // way. For the rows with zero bounds it asks nothing more.
    EXPECT_GE(std::abs(command[2]) + 1e-6f, c.wzMin == 0 ? 0.0f : 1.0f);
    EXPECT_LE(command[2], c.wzMax + 1e-6f);
    EXPECT_GE(command[2], c.wzMin - 1e-6f);
  }
  // Arrived but facing the wrong way: turns in place towards the target yaw.
  Plan::Motion move = walkTo(1.0f, 0.0f, 0.12f);
  // Unlike walk_to, a move also has a final yaw. The position is already met, and the yaw error of
  // 1.0 rad times 1.5 would give 1.5, which is held to the full rate of 1.0.
  move.action = Plan::Action::move;
  move.yaw = 1.0f;
  auto run = makeRun({move});
  EXPECT_EQ(run->commands({{0, pose(1.0f, 0.0f, 0.0f)}}, 0, kDispatch, true, 0).at(0),
            (BodyCommand{0, 0, 1.0f}));
}

TEST(NativeMotionRun, DrivesLastTheirPeriodsAndGoalsTimeOut) {
  auto run = makeRun({drive(0.5), drive(0.001)});
  run->commands({{0, pose(0, 0)}, {1, pose(0, 0)}}, 0, kDispatch, true, 0);
  for (int completed = 1; completed <= 25; ++completed) {
    // The commands for period 0 were already given by the start call above. From then on,
    // commands() for period n − 1 comes before observe() with n completed periods.
    if (completed > 1) {
      run->commands({{0, pose(0, 0)}, {1, pose(0, 0)}}, completed - 1, kDispatch, true, 0);
    }
    run->observe({{0, pose(0, 0)}, {1, pose(0, 0)}}, completed, 0);
    const auto entries = run->entries();
    EXPECT_EQ(entries[1].outcome.has_value(), true) << completed;  // one period at least
    EXPECT_EQ(entries[0].outcome.has_value(), completed == 25) << completed;
  }
  EXPECT_EQ(run->entries()[0].outcome, "completed");
  EXPECT_EQ(run->entries()[0].finishPeriod, 25);

  // The pose never changes, so the goal 100 m away cannot be reached and only the timeout can end
  // the walk, after 60 / 0.02 = 3000 periods.
  Plan::Motion far = walkTo(100.0f, 0.0f);
  far.timeoutSimSeconds = 60;
  auto goal = makeRun({far});
  for (int completed = 1; completed <= 3000; ++completed) {
    goal->commands({{0, pose(0, 0)}}, completed - 1, kDispatch, true, 0);
    goal->observe({{0, pose(0, 0)}}, completed, 0);
    if (completed < 3000) {
      // ASSERT leaves the test at the first early outcome, instead of repeating the failure for up
      // to 2999 periods.
      ASSERT_FALSE(goal->entries()[0].outcome) << completed;
    }
  }
  EXPECT_EQ(goal->entries()[0].outcome, "timed_out");
  EXPECT_EQ(goal->entries()[0].finishPeriod, 3000);
}

TEST(NativeMotionRun, WallClockDrivesEndByTheClock) {
  auto run = makeRun({drive(1.0, {0.5f, 0, 0}, Plan::DurationClock::wall)});
  run->commands({{0, pose(0, 0)}}, 0, kDispatch, true, 100.0);
  // A thousand periods are 20 simulated seconds, far more than the requested one, yet only 0.9 s
  // have passed on the wall clock since the start at 100.0. The drive must still be running.
  run->observe({{0, pose(0, 0)}}, 1000, 100.9);
  EXPECT_FALSE(run->complete());
  run->observe({{0, pose(0, 0)}}, 1001, 101.0);
  EXPECT_EQ(run->entries()[0].outcome, "completed");
}

TEST(NativeMotionRun, LostOrBrokenPosesEndOnlyTheirRobot) {
  auto run = makeRun({walkTo(5, 0), walkTo(5, 0), walkTo(5, 0), drive(5.0)});
  const Run::Poses all{{0, pose(0, 0)}, {1, pose(0, 0)}, {2, pose(0, 0)}, {3, pose(0, 0)}};
  // Robot 0 is absent from the poses and robot 2 has a NaN coordinate. The two faults get
  // different outcomes, and neither may hold up the start of the others.
  run->commands({{1, pose(0, 0)}, {2, pose(NAN, 0)}, {3, pose(0, 0)}}, 0, kDispatch, true, 0);
  EXPECT_EQ(run->entries()[0].outcome, "unavailable");
  EXPECT_EQ(run->entries()[2].outcome, "invalid_state");
  // Robot 1 started normally and disappears only now, so observe() has to notice a missing pose as
  // well as commands() does.
  run->observe({{0, pose(0, 0)}, {3, pose(0, 0)}}, 1, 0);
  EXPECT_EQ(run->entries()[1].outcome, "unavailable");
  // All poses are back and valid, but an outcome is final: the robots that ended get zero commands
  // while the drive carries on.
  const auto commands = run->commands(all, 1, kDispatch, true, 0);
  EXPECT_EQ(commands.at(0), (BodyCommand{0, 0, 0}));
  EXPECT_EQ(commands.at(1), (BodyCommand{0, 0, 0}));
  EXPECT_EQ(commands.at(3), (BodyCommand{0.5f, 0, 0}));
  EXPECT_FALSE(run->entries()[3].outcome);
}

TEST(NativeMotionRun, ReleaseHandsTheRobotBackAfterItsDispatch) {
  auto run = makeRun({drive(5.0), walkTo(1, 0)});
  const QUuid driving = run->entries()[0].token;
  const QUuid walking = run->entries()[1].token;
  run->setDispatch(kDispatch);
  // The walker starts 0.1 m from its goal, inside the 0.4 m stop distance, so it is reached at
  // once. The end of this test needs such an entry.
  run->commands({{0, pose(0, 0)}, {1, pose(0.9f, 0)}}, 0, kDispatch, true, 0);
  EXPECT_EQ(run->command(driving), (BodyCommand{0.5f, 0, 0}));
  EXPECT_TRUE(run->contains(driving));
  run->release(driving, "stopped", {0.1f, 0, 0}, 2.0);
  run->release(driving, "paused", {0.9f, 0, 0}, 3.0);  // a second release changes nothing
  // Looked up by token, the entry is gone at once, while commands() below still carries its last
  // command under the same dispatch.
  EXPECT_FALSE(run->command(driving));
  EXPECT_FALSE(run->contains(driving));
  EXPECT_EQ(run->commands({{0, pose(0, 0)}, {1, pose(0.9f, 0)}}, 1, kDispatch, true, 0).at(0),
            (BodyCommand{0.1f, 0, 0}));
  const QUuid next = QUuid::createUuid();
  run->setDispatch(next);
  // The robot must be missing from the map, not present with a zero command, since a zero would
  // still be an order to whoever controls it next.
  EXPECT_FALSE(run->commands({{0, pose(0, 0)}, {1, pose(0.9f, 0)}}, 2, next, true, 0).count(0));
  const auto entry = run->entries()[0];
  EXPECT_EQ(entry.outcome, "stopped");
  // No period was observed after the start, so the finish stays at period 0, although commands()
  // has since been asked for periods 1 and 2. The wall time is that of the first release.
  EXPECT_EQ(entry.finishPeriod, 0);
  EXPECT_EQ(entry.finishWall, 2.0);

  // A goal that already ended keeps its outcome when released.
  ASSERT_EQ(run->entries()[1].outcome, "reached");
  run->release(walking, "stopped", {0, 0, 0}, 4.0);
  EXPECT_EQ(run->entries()[1].outcome, "reached");
  EXPECT_EQ(run->entries()[1].finishPeriod, 0);
  EXPECT_TRUE(run->entries()[1].released);
  // A token that belongs to no entry is ignored.
  run->release(QUuid::createUuid(), "stopped", {0, 0, 0}, 4.0);
  EXPECT_TRUE(run->complete());
}

TEST(NativeMotionRun, InterruptEndsWhatIsInProgress) {
  auto early = makeRun({drive(1.0)});
  early->interrupt("stopped", 5.0);
  EXPECT_EQ(early->entries()[0].outcome, "stopped");
  // There was no period to end at, so the finish period stays empty instead of becoming zero.
  EXPECT_FALSE(early->entries()[0].finishPeriod);
  // A run whose entries all ended before it started never starts.
  early->commands({{0, pose(0, 0)}}, 0, kDispatch, true, 6.0);
  EXPECT_FALSE(early->origin());

  auto run = makeRun({walkTo(0, 0), walkTo(5, 0)});
  run->commands({{0, pose(0, 0)}, {1, pose(0, 0)}}, 7, kDispatch, true, 1.0);
  run->observe({{0, pose(0, 0)}, {1, pose(0, 0)}}, 8, 1.1);
  run->interrupt("unavailable", 1.2);
  EXPECT_EQ(run->entries()[0].outcome, "reached");
  EXPECT_EQ(run->entries()[1].outcome, "unavailable");
  // The interrupt carries no period of its own. The entry ends at the last observed count, 8, not
  // at the start period 7.
  EXPECT_EQ(run->entries()[1].finishPeriod, 8);
}

// ---- the report ----

TEST(MotionRunReport, AnArmedRunHasNoTiming) {
  auto run = makeRun({walkTo(1, 2)});
  const QJsonObject report = run->report(3.0);
  EXPECT_EQ(report["run_id"].toString(), run->id());
  // A UUID written without braces has 32 hexadecimal digits and four hyphens, 36 characters.
  EXPECT_EQ(report["run_id"].toString().size(), 36);
  EXPECT_EQ(report["status"].toString(), "armed");
  // The run as a whole is ok as long as nothing has failed, whereas a single result has a null ok
  // until its outcome is known.
  EXPECT_TRUE(report["ok"].toBool());
  EXPECT_EQ(report["engine_id"].toInt(), 3);
  EXPECT_EQ(report["timing_source"].toString(), "engine_body_pose_per_control_period");
  EXPECT_EQ(report["simulation_clock"].toString(), "completed_engine_control_periods");
  EXPECT_EQ(report["physics_period_seconds"].toDouble(), kDt);
  EXPECT_EQ(report["timing_resolution_seconds"].toDouble(), kDt);
  EXPECT_FALSE(report.contains("start_period") || report.contains("wall_seconds"));
  const QJsonObject result = report["results"].toArray()[0].toObject();
  EXPECT_EQ(result["outcome"].toString(), "armed");
  EXPECT_TRUE(result["ok"].isNull());
  EXPECT_EQ(result["robot"].toString(), "Rex");
  EXPECT_EQ(result["action"].toString(), "walk_to");
  EXPECT_EQ(result["command_source"].toString(), "latest_native_control_period");
  // Comparing the id with its own upper-case form checks the letter case without knowing the
  // random value.
  EXPECT_EQ(result["robot_id"].toString(), result["robot_id"].toString().toUpper());
  // Values that are not known or do not apply are left out, not written as null. The model and
  // policy are missing because motion() sets neither, and requested_seconds belongs to drives.
  for (const char* key :
       {"start_period", "sim_seconds", "seconds", "wall_seconds", "start_position", "position",
        "outcome_source", "robot_model", "policy_id", "fallen", "requested_seconds"}) {
    EXPECT_FALSE(result.contains(key)) << key;
  }
  // The distance is stored as a float and widened to double, so the exact comparison needs 0.4f;
  // the double 0.4 is a different number.
  EXPECT_EQ(result["stop_distance"].toDouble(), 0.4f);
  EXPECT_EQ(result["timeout_sim_seconds"].toDouble(), 60.0);
  EXPECT_EQ(result["timeout_clock"].toString(), "simulation");
}

TEST(MotionRunReport, RunningAndFinishedRunsWithTheirTiming) {
  Plan::Motion named = walkTo(0.5f, 0.0f);
  named.robot.model = QStringLiteral("go1");
  named.robot.policyID = QStringLiteral("walk");
  auto run = makeRun({named, walkTo(4.0f, 0.0f), turnTo(1.0f)});
  const Run::Poses poses{{0, pose(0.4f, 0)}, {1, pose(0, 0)}, {2, pose(0, 0)}};
  run->commands(poses, 100, kDispatch, true, 50.0);
  run->observe(poses, 101, 50.5);
  QJsonObject report = run->report(51.0);
  EXPECT_EQ(report["status"].toString(), "running");
  EXPECT_TRUE(report["ok"].toBool());
  // The reported start period counts from one: the run started with period 100, which is the
  // 101st. The simulated start time uses the completed count, 100 × 0.02 = 2.0 s. Finish periods
  // are completed counts too, so an entry reached at the start shows 100.
  EXPECT_EQ(report["start_period"].toInt(), 101);
  EXPECT_DOUBLE_EQ(report["started_sim_seconds"].toDouble(), 2.0);
  EXPECT_DOUBLE_EQ(report["wall_seconds"].toDouble(), 1.0);
  QJsonObject first = report["results"].toArray()[0].toObject();
  EXPECT_EQ(first["outcome"].toString(), "reached");
  EXPECT_TRUE(first["ok"].toBool());
  EXPECT_EQ(first["outcome_source"].toString(), "engine_control_period_boundary");
  EXPECT_EQ(first["robot_model"].toString(), "go1");
  EXPECT_EQ(first["policy_id"].toString(), "walk");
  EXPECT_EQ(first["finish_period"].toInt(), 100);
  EXPECT_DOUBLE_EQ(first["sim_seconds"].toDouble(), 0.0);
  EXPECT_NEAR(first["start_distance_m"].toDouble(), 0.1, 1e-6);
  const QJsonObject second = report["results"].toArray()[1].toObject();
  EXPECT_EQ(second["outcome"].toString(), "running");
  EXPECT_TRUE(second["ok"].isNull());
  EXPECT_DOUBLE_EQ(second["sim_seconds"].toDouble(), kDt);
  EXPECT_DOUBLE_EQ(second["seconds"].toDouble(), 1.0);
  EXPECT_EQ(second["wall_seconds"], second["seconds"]);
  EXPECT_EQ(second["command"].toArray().size(), 3);
  EXPECT_NEAR(second["command"].toArray()[0].toDouble(), 0.8, 1e-6);
  const QJsonObject turn = report["results"].toArray()[2].toObject();
  for (const char* key : {"stop_distance", "start_distance_m", "distance_left_m"}) {
    EXPECT_FALSE(turn.contains(key)) << key;
  }
  // This is the observed heading, still 0, not the target of 1 rad.
  EXPECT_EQ(turn["yaw_deg"].toDouble(), 0.0);

  // Period 150: the walk times out and the turn falls; the run finishes not ok.
  run->release(run->entries()[2].token, "fallen", {0, 0, 0}, 52.0);
  // Poses stay the same and 50 periods are only 1 s of simulated time, so neither the goal nor the
  // 60 s timeout can end the walk. It is still open when the interrupt comes.
  for (std::int64_t p = 102; p <= 150; ++p) run->observe(poses, p, 53.0);
  EXPECT_FALSE(run->complete());
  run->interrupt("timed_out", 53.5);
  report = run->report(60.0);
  EXPECT_EQ(report["status"].toString(), "finished");
  EXPECT_FALSE(report["ok"].toBool());
  EXPECT_DOUBLE_EQ(report["wall_seconds"].toDouble(), 3.5);
  // The wall time stops at the last finish, 53.5 − 50.0 = 3.5 s, so asking later must not make it
  // grow.
  EXPECT_EQ(run->report(90.0)["wall_seconds"], report["wall_seconds"]);
  const QJsonObject walked = report["results"].toArray()[1].toObject();
  EXPECT_EQ(walked["finish_period"].toInt(), 150);
  EXPECT_DOUBLE_EQ(walked["sim_seconds"].toDouble(), 1.0);
  // The source follows the outcome's word, also when a caller gave it.
  EXPECT_EQ(walked["outcome_source"].toString(), "engine_control_period_boundary");
  const QJsonObject fallen = report["results"].toArray()[2].toObject();
  EXPECT_TRUE(fallen["fallen"].toBool());
  EXPECT_EQ(fallen["outcome_source"].toString(), "external_interrupt_at_last_observed_period");
  EXPECT_FALSE(walked.contains("fallen"));
  EXPECT_FALSE(report["results"].toArray()[0].toObject().contains("fallen"));
}

TEST(MotionRunReport, DrivesReportTheirDuration) {
  auto run = makeRun({drive(0.5), drive(0.5, {0, 0, 0}, Plan::DurationClock::wall)});
  // The requested duration is part of the plan, so it is reported before the run has started.
  QJsonObject sim = run->report(0)["results"].toArray()[0].toObject();
  EXPECT_EQ(sim["requested_seconds"].toDouble(), 0.5);
  EXPECT_EQ(sim["duration_clock"].toString(), "simulation");
  EXPECT_NEAR(sim["effective_duration_sim_seconds"].toDouble(), 0.5, 1e-12);
  EXPECT_FALSE(sim.contains("timeout_sim_seconds") || sim.contains("stop_distance"));
  const QJsonObject wall = run->report(0)["results"].toArray()[1].toObject();
  EXPECT_EQ(wall["duration_clock"].toString(), "wall");
  EXPECT_FALSE(wall.contains("effective_duration_sim_seconds"));

  auto finished = makeRun({drive(0.5), walkTo(9, 9)});
  const Run::Poses poses{{0, pose(0, 0)}, {1, pose(0, 0)}};
  finished->commands(poses, 0, kDispatch, true, 10.0);
  finished->release(finished->entries()[1].token, "stopped", {0, 0, 0}, 10.2);
  // The drive outlasts the released walk and ends at period 25, when the clock shows 10.0 + 25 ×
  // 0.1 = 12.5. That gives the run 2.5 s of wall time, whatever time report() is given.
  for (int p = 1; p <= 25; ++p) finished->observe(poses, p, 10.0 + p * 0.1);
  const QJsonObject report = finished->report(99.0);
  EXPECT_EQ(report["status"].toString(), "finished");
  EXPECT_FALSE(report["ok"].toBool());  // "stopped" is neither completed nor reached
  EXPECT_NEAR(report["wall_seconds"].toDouble(), 2.5, 1e-9);
  const QJsonObject stopped = report["results"].toArray()[1].toObject();
  EXPECT_EQ(stopped["outcome_source"].toString(), "external_interrupt_at_last_observed_period");
}

TEST(MotionRunReport, AnUnavailableRobotNamesTheInterruptAsItsSource) {
  auto run = makeRun({walkTo(1, 1)});
  // With no poses at all, the start call itself ends the entry as unavailable.
  run->commands({}, 4, kDispatch, true, 0);
  const QJsonObject result = run->report(1)["results"].toArray()[0].toObject();
  EXPECT_EQ(result["outcome"].toString(), "unavailable");
  EXPECT_FALSE(result["ok"].toBool());
  EXPECT_EQ(result["outcome_source"].toString(), "external_interrupt_at_last_observed_period");
  EXPECT_FALSE(result.contains("start_period"));  // it never had a start pose
}

}  // namespace
}  // namespace yarvel::app::policy
