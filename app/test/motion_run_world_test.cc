// Scripted motion runs carried out in the direct MuJoCo world, one control period at a time,
// as the scene controller drives them: commands, the period's steps, then the new poses.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <filesystem>

#include "app/policy/native_motion_run.h"
#include "app/policy/policy_loader.h"
#include "app/world/locomotion_policy_controller.h"
#include "app/world/mujoco_world.h"
#include "fixtures_path.h"

namespace yarvel::app::policy {
namespace {

using Plan = RobotMotionPlan;
using MotionRun = NativeMotionRun;
using world::MuJoCoWorld;

// Pairs each motion with its robot's index in `robots`. The same index is the key of the poses
// given to the run and of the commands it returns, so the order of `robots` has to match the order
// of the bodies in the world.
std::unique_ptr<MotionRun> makeRun(double dt, std::vector<Plan::Motion> motions,
                                   const std::vector<Plan::Robot>& robots) {
  std::vector<MotionRun::Entry> entries;
  for (auto& motion : motions) {
    const auto index = std::find_if(robots.begin(), robots.end(),
                                    [&](const Plan::Robot& r) { return r.id == motion.robot.id; }) -
                       robots.begin();
    // The index is worked out before this line because the move leaves `motion` without its robot
    // id.
    entries.emplace_back(std::move(motion), QUuid::createUuid(), static_cast<int>(index));
  }
  return std::make_unique<MotionRun>(1, dt, std::move(entries));
}

// Turns the JSON plan into motions for the given robots. Names match without regard to case:
// "rover a" finds Rover A.
std::vector<Plan::Motion> resolve(const char* plan, const std::vector<Plan::Robot>& robots) {
  return Plan::resolve(QJsonDocument::fromJson(plan).object(), robots, {});
}

// Periods of `stepsPerPeriod` MuJoCo steps, each under the commands the run gives for it; the
// run may start from `startPeriod`. Returns the periods stepped.
template <class Poses, class Apply>
int carryOut(MotionRun& run, MuJoCoWorld& world, int stepsPerPeriod, int startPeriod,
             int maxPeriods, Poses poses, Apply apply) {
  const double dt = run.dt();
  int period = 0;
  // The limit ends the loop for a run that never completes; the tests then fail on their check of
  // complete().
  for (; period < maxPeriods && !run.complete(); ++period) {
    const QUuid dispatch = QUuid::createUuid();
    // The id has to be set before commands() is asked with the same one, and each period gets a
    // new id.
    run.setDispatch(dispatch);
    apply(run.commands(poses(), period, dispatch, period >= startPeriod, period * dt));
    for (int k = 0; k < stepsPerPeriod; ++k) world.step();
    // The poses are read again after the steps. They belong to the end of the period, so period 0
    // is observed as number 1 at time dt.
    run.observe(poses(), period + 1, (period + 1) * dt);
  }
  return period;
}

// Two planar rovers whose body velocities follow their commands exactly.
struct Rovers : ::testing::Test {
  MuJoCoWorld world = MuJoCoWorld::fromXML(test::fixture("two_rovers.xml"));
  std::array<BodyCommand, 2> commands{};
  std::vector<Plan::Robot> robots;
  static constexpr int kStepsPerPeriod = 4;  // 20 ms periods of 5 ms steps

  void SetUp() override {
    // Each rover has three coordinates (x, y, yaw), so B's x is qpos[3].
    world.data()->qpos[3] = 2.0;  // rover B starts 2 m ahead of A
    // pose() takes the height from `xpos`, which is filled in by this call; updateRobots() below
    // already relies on it.
    mj_forward(world.model(), world.data());
    // Runs before each MuJoCo step and overwrites the velocities, so the commands hold throughout
    // a period.
    world.preStep = [this](MuJoCoWorld& w) {
      for (int r = 0; r < 2; ++r) {
        const double yaw = w.data()->qpos[3 * r + 2];
        const auto [vx, vy, wz] = commands[r];
        // Turns the body velocity into the world frame. At a yaw of 90°, driving forward at 0.5
        // m/s becomes 0.5 m/s along world y.
        w.data()->qvel[3 * r] = vx * std::cos(yaw) - vy * std::sin(yaw);
        w.data()->qvel[3 * r + 1] = vx * std::sin(yaw) + vy * std::cos(yaw);
        w.data()->qvel[3 * r + 2] = wz;
      }
    };
    for (const char* name : {"Rover A", "Rover B"}) {
      Plan::Robot robot;
      robot.id = QUuid::createUuid();
      robot.name = QString::fromLatin1(name);
      robots.push_back(robot);
    }
    updateRobots();
  }
  // Body 0 is the world, so rover `r` is body r + 1.
  MotionRun::Pose pose(int r) const {
    const double* q = world.data()->qpos + 3 * r;
    return {{static_cast<float>(q[0]), static_cast<float>(q[1]),
             static_cast<float>(world.data()->xpos[3 * (r + 1) + 2])},
            static_cast<float>(q[2])};
  }
  // Copies the current poses into the robots that plans are resolved against.
  void updateRobots() {
    for (int r = 0; r < 2; ++r) {
      robots[r].position = std::array<float, 2>{pose(r).position[0], pose(r).position[1]};
      robots[r].heading = pose(r).yaw;
    }
  }
  int carryOut(MotionRun& run, int maxPeriods, int startPeriod = 0) {
    // The qualified name is needed: inside the fixture, the member of the same name hides the free
    // function.
    return policy::carryOut(
        run, world, kStepsPerPeriod, startPeriod, maxPeriods,
        [this] {
          return MotionRun::Poses{{0, pose(0)}, {1, pose(1)}};
        },
        [this](const MotionRun::Commands& given) {
          for (int r = 0; r < 2; ++r) {
            // A rover without a command is stopped; otherwise it would go on with the one from the
            // period before.
            const auto it = given.find(r);
            commands[r] = it == given.end() ? BodyCommand{0, 0, 0} : it->second;
          }
        });
  }
};

TEST_F(Rovers, OneArrivesWhileTheOtherFinishesItsDrive) {
  auto run = makeRun(0.02,
                     resolve(R"({"motions": [
      {"robot": "rover a", "action": "walk_to", "x": 1.5, "y": 1.0},
      {"robot": "Rover B", "action": "drive", "forward": 0.5, "seconds": 1}]})",
                             robots),
                     robots);
  // The run may start in period 10, whose end is observed as 11, hence `start_period`. One second
  // is 50 periods of 0.02 s, numbers 11 to 60, hence the driver's `finish_period`.
  const int periods = carryOut(*run, 3000, 10);
  ASSERT_TRUE(run->complete());
  const QJsonObject report = run->report(periods * 0.02);
  EXPECT_EQ(report["status"].toString(), "finished");
  EXPECT_TRUE(report["ok"].toBool());
  EXPECT_EQ(report["start_period"].toInt(), 11);
  const QJsonObject walker = report["results"].toArray()[0].toObject();
  const QJsonObject driver = report["results"].toArray()[1].toObject();
  EXPECT_EQ(walker["outcome"].toString(), "reached");
  EXPECT_LE(walker["distance_left_m"].toDouble(), 0.4);
  EXPECT_GT(walker["distance_left_m"].toDouble(), 0.3);  // it stops at the stop distance
  EXPECT_NEAR(walker["start_distance_m"].toDouble(), std::hypot(1.5, 1.0), 1e-6);
  EXPECT_EQ(driver["outcome"].toString(), "completed");
  EXPECT_EQ(driver["finish_period"].toInt(), 60);
  EXPECT_DOUBLE_EQ(driver["sim_seconds"].toDouble(), 1.0);
  // B started at x = 2 and drove 50 × 0.02 s × 0.5 m/s = 0.5 m.
  EXPECT_NEAR(pose(1).position[0], 2.5, 1e-6);  // 50 periods at 0.5 m/s
  // Once ended, each rover is held still.
  const auto after = run->commands({{0, pose(0)}, {1, pose(1)}}, periods, QUuid(), true, 0);
  EXPECT_EQ(after.at(0), (BodyCommand{0, 0, 0}));
  EXPECT_EQ(after.at(1), (BodyCommand{0, 0, 0}));
}

TEST_F(Rovers, AGoalTooFarTimesOutAndATurnArrives) {
  auto run = makeRun(0.02,
                     resolve(R"({"timeout_sim_seconds": 1, "motions": [
      {"robot": "Rover A", "action": "walk_to", "x": 10, "y": 0}]})",
                             robots),
                     robots);
  carryOut(*run, 3000);
  ASSERT_TRUE(run->complete());
  EXPECT_EQ(run->entries()[0].outcome, "timed_out");
  // The timeout of 1 s is 50 periods of 0.02 s.
  EXPECT_EQ(run->entries()[0].finishPeriod, 50);
  EXPECT_GT(pose(0).position[0], 0.7f);  // it was on its way at 0.8 m/s
  // At 0.8 m/s the rover covers at most 0.8 m in that second, far short of the goal at 10 m.
  EXPECT_LT(pose(0).position[0], 0.81f);
  EXPECT_FALSE(run->report(1.0)["ok"].toBool());

  // The second run goes on in the same world. B had no motion in the first one, so its pose in
  // `robots` is still right for resolving the turn.
  auto turn = makeRun(0.02,
                      resolve(R"({"motions": [
      {"robot": "Rover B", "action": "turn", "degrees": 90}]})",
                              robots),
                      robots);
  carryOut(*turn, 3000);
  ASSERT_TRUE(turn->complete());
  EXPECT_EQ(turn->entries()[0].outcome, "reached");
  // 90° is 1.5707964 rad; the turn may end up to 0.06 rad, about 3.4°, away from it.
  EXPECT_LT(std::abs(pose(1).yaw - 1.5707964f), 0.06f);
  // The first run still holds the last pose it observed for A. The match is exact because a rover
  // without a command has its velocities set to zero before each step.
  EXPECT_EQ(pose(0).position[0], run->entries()[0].latest->position[0]);  // A stayed
}

TEST(Go1MotionRun, TheWalkingQuadrupedDrivesUnderItsPolicy) {
  namespace fs = std::filesystem;
  const fs::path library = fs::path(YARVEL_BUNDLE_DIR) / "RobotLibrary";
  auto controller = std::make_shared<world::LocomotionPolicyController>(
      PolicyLoader::load("walk", library / "go1_rirura", PolicyLoader::Backend::onnx),
      library / "go1_scene" / "init.json");
  MuJoCoWorld w = MuJoCoWorld::fromMJB((library / "go1_scene" / "model.mjb").string());
  controller->reset(w);
  // The hook asks the policy every `decimation` steps, counted from the reset above. The loop
  // below steps exactly that many per period, so each new command is used by the policy at the
  // start of its own period.
  w.preStep = world::LocomotionPolicyController::hook(controller);
  const auto pose = [&] {
    const double* q = w.data()->qpos;
    const double yaw =
        std::atan2(2 * (q[3] * q[6] + q[4] * q[5]), 1 - 2 * (q[5] * q[5] + q[6] * q[6]));
    return MotionRun::Pose{
        {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])},
        static_cast<float>(yaw)};
  };
  Plan::Robot go1;
  go1.id = QUuid::createUuid();
  go1.name = QStringLiteral("Go1");
  go1.position = std::array<float, 2>{0, 0};
  go1.heading = 0;
  const std::vector<Plan::Robot> robots{go1};
  auto run = makeRun(0.02,
                     resolve(R"({"motions": [
      {"robot": "Go1", "action": "drive", "forward": 1, "seconds": 2}]})",
                             robots),
                     robots);
  // The run may start once the scene has stood for a second, as the scene controller lets it.
  const int periods = carryOut(
      *run, w, static_cast<int>(controller->config().decimation), 50, 750,
      [&] {
        // Go1 is entry 0 of `robots`. The commands are read back below with at(0), which throws if
        // the run gives none, so one is needed in the waiting periods too.
        return MotionRun::Poses{{0, pose()}};
      },
      [&](const MotionRun::Commands& given) { controller->command = given.at(0); });
  ASSERT_TRUE(run->complete()) << QJsonDocument(run->report(0)).toJson().toStdString();
  EXPECT_EQ(run->entries()[0].outcome, "completed");
  EXPECT_EQ(periods, 150);            // a second standing, then 100 periods of driving
  EXPECT_GT(w.data()->qpos[2], 0.2);  // still standing
  const QJsonObject result = run->report(0)["results"].toArray()[0].toObject();
  EXPECT_DOUBLE_EQ(result["sim_seconds"].toDouble(), 2.0);
  const QJsonArray from = result["start_position"].toArray();
  const QJsonArray to = result["position"].toArray();
  // The distance is measured from where the drive began, since the robot may shift a little while
  // it stands. The command amounts to 2 m; the low bound only asks that it really walked.
  EXPECT_GT(
      std::hypot(to[0].toDouble() - from[0].toDouble(), to[1].toDouble() - from[1].toDouble()),
      0.5);
}

}  // namespace
}  // namespace yarvel::app::policy
