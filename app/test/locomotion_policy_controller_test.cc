// The walking-policy controller of the direct MuJoCo world, on the Go1 quadruped.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/policy/policy_loader.h"
#include "app/world/locomotion_policy_controller.h"
#include "app/world/mujoco_world.h"

namespace yarvel::app::world {
namespace {

namespace fs = std::filesystem;
const fs::path kTestdata(YARVEL_TESTDATA_DIR);

// A policy that answers with a fixed action, or fails, and counts its calls.
struct ScriptedPolicy : policy::PolicyInference {
  // For 12 joints the 48 observations are four groups of 3 (linear velocity, angular velocity,
  // gravity direction, command) and three of 12 (joint offsets, joint velocities, last action).
  // The sizes are plain fields so that a test can make them disagree with init.json before it
  // builds a controller.
  std::int64_t obs = 48, actions = 12;
  std::vector<float> answer = std::vector<float>(12, 0.5f);
  bool fail = false;
  int calls = 0;
  std::int64_t obsSize() const override { return obs; }
  std::int64_t actionSize() const override { return actions; }
  std::string backendName() const override { return "scripted"; }
  // The call is counted before the failure is thrown, so failed calls show up in `calls` too.
  void act(std::span<const float>, std::span<float> into) override {
    ++calls;
    if (fail) throw std::runtime_error("scripted failure");
    std::copy(answer.begin(), answer.end(), into.begin());
  }
};

// `init_qpos` has 19 numbers: 3 for position, 4 for the quaternion (w first) and 12 joint angles.
// A decimation of 4 at 0.005 s asks the policy every 0.02 s. The key "unknown" must be ignored,
// not refused.
const char kInit[] = R"({"timestep": 0.005, "decimation": 4, "action_scale": 0.5,
  "default_joint_pos": [0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8],
  "init_qpos": [0, 0, 0.27, 1, 0, 0, 0, 0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8],
  "unknown": true})";

struct Go1 : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    folder = fs::temp_directory_path() / ("go1_controller_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    // The Go1 on its floor with one loose box after it (without the keyframe, which would
    // have to list the box too).
    std::ifstream in(kTestdata / "mjcf/go1/go1.xml");
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 11 is the length of "</keyframe>", so the closing tag goes as well.
    xml.erase(xml.find("<keyframe>"), xml.find("</keyframe>") + 11 - xml.find("<keyframe>"));
    std::ofstream(folder / "go1.xml") << xml;
    // The timestep of 0.004 differs from the 0.005 in init.json on purpose of the tests: only then
    // does it show that reset() sets it. The robot is included first, so it takes qpos 0 to 18 and
    // qvel 0 to 17, and the box follows.
    std::ofstream(folder / "scene.xml") << R"(<mujoco><include file="go1.xml"/><option timestep="0.004"/>
      <worldbody><geom name="floor" size="0 0 0.01" type="plane" contype="1" conaffinity="0"/>
      <body name="box" pos="1 0 0.3"><freejoint/><geom type="box" size="0.05 0.05 0.05"/></body>
      </worldbody></mujoco>)";
    write_init(kInit);
  }
  void TearDown() override { fs::remove_all(folder); }
  void write_init(const std::string& text) { std::ofstream(folder / "init.json") << text; }
  MuJoCoWorld world() { return MuJoCoWorld::fromXML((folder / "scene.xml").string()); }
};

TEST_F(Go1, ObservationByHandForAKnownState) {
  auto policy = std::make_shared<ScriptedPolicy>();
  LocomotionPolicyController controller(policy, folder / "init.json");
  MuJoCoWorld w = world();
  // The reset brings the joints to the initial pose and clears the last action; the state is then
  // changed by hand on top of it.
  controller.reset(w);
  mjData* d = w.data();
  // Yawed by 90°, moving and turning, one joint bent.
  const double half = M_PI / 4;
  // A turn of 90° about z is the quaternion (cos 45°, 0, 0, sin 45°), stored from qpos[3] on.
  d->qpos[3] = std::cos(half);
  d->qpos[6] = std::sin(half);
  d->qpos[7 + 1] = 1.0;
  // For a free joint MuJoCo holds the linear velocity (0.1, 0.2, 0.3) in the world frame but the
  // angular velocity (0.4, 0.5, 0.6) in the body frame. The expected values below depend on this
  // difference.
  for (int i = 0; i < 6; ++i) d->qvel[i] = 0.1 * (i + 1);
  d->qvel[6 + 2] = -0.7;
  // Body positions are derived from qpos; without this call they would still belong to the reset
  // pose.
  mj_forward(w.model(), d);
  controller.command = {0.4f, -0.2f, 0.1f};
  controller.computeObservation(w);
  const auto& o = controller.obs();
  ASSERT_EQ(o.size(), 48u);
  // R = yaw 90°: base x is world y. ω_w = R ω_b; u = v + ω_w × (xipos − xpos); obs = Rᵀ u.
  const double* c = d->xipos + 3;
  // Offset 3 selects body 1, as body 0 is the world. The linear velocity is expected at the body's
  // centre of mass, not at its frame origin, hence the lever arm `r`.
  const double* x = d->xpos + 3;
  const double r[3] = {c[0] - x[0], c[1] - x[1], c[2] - x[2]};
  const double wb[3] = {0.4, 0.5, 0.6};
  // The yaw of 90° takes (x, y, z) to (−y, x, z), so ω_w is (−0.5, 0.4, 0.6).
  const double ww[3] = {-wb[1], wb[0], wb[2]};
  const double u[3] = {0.1 + ww[1] * r[2] - ww[2] * r[1], 0.2 + ww[2] * r[0] - ww[0] * r[2],
                       0.3 + ww[0] * r[1] - ww[1] * r[0]};
  EXPECT_NEAR(o[0], u[1], 1e-6);
  EXPECT_NEAR(o[1], -u[0], 1e-6);
  EXPECT_NEAR(o[2], u[2], 1e-6);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(o[3 + i], static_cast<float>(wb[i]));
  // Gravity seen from the base: yaw alone does not tilt it, so it stays (0, 0, −1).
  EXPECT_NEAR(o[6], 0.0f, 1e-7);
  EXPECT_NEAR(o[7], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(o[8], -1.0f);
  EXPECT_FLOAT_EQ(o[9], 0.4f);
  EXPECT_FLOAT_EQ(o[10], -0.2f);
  EXPECT_FLOAT_EQ(o[11], 0.1f);
  // Joint angles enter as offsets from the default pose, here 1.0 − 0.9 = 0.1 for joint 1.
  EXPECT_FLOAT_EQ(o[12 + 1], static_cast<float>(1.0 - 0.9));
  EXPECT_FLOAT_EQ(o[12 + 12 + 2], -0.7f);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(o[36 + i], 0.0f);  // no action since the reset
}

TEST_F(Go1, DecimationControlsAndFailures) {
  auto policy = std::make_shared<ScriptedPolicy>();
  auto controller = std::make_shared<LocomotionPolicyController>(policy, folder / "init.json");
  MuJoCoWorld w = world();
  controller->reset(w);
  EXPECT_DOUBLE_EQ(w.model()->opt.timestep, 0.005);
  w.preStep = LocomotionPolicyController::hook(controller);
  for (int k = 0; k < 9; ++k) w.step();
  EXPECT_EQ(policy->calls, 3);  // steps 0, 4 and 8
  // The joint target is default + scale × action: for joint 1 it is 0.9 + 0.5 × 0.5 = 1.15.
  for (int i = 0; i < 12; ++i) {
    EXPECT_DOUBLE_EQ(w.data()->ctrl[i],
                     controller->config().default_joint_pos[static_cast<std::size_t>(i)] +
                         static_cast<double>(0.5f * 0.5f));
  }
  // The action is remembered as the policy gave it, before scaling.
  EXPECT_EQ(controller->prevAction(), policy->answer);
  // A failing policy leaves the controls, the last action and the timing; the counter goes on.
  policy->fail = true;
  // A copy is needed, since `ctrl` points into the world's live data.
  const std::vector<double> ctrl(w.data()->ctrl, w.data()->ctrl + 12);
  const double micros = controller->lastPolicyMicros();
  // The counter runs from 9 to 12 here, and only 12 is a multiple of 4, so the policy is asked
  // just once more.
  for (int k = 0; k < 4; ++k) w.step();
  EXPECT_EQ(policy->calls, 4);
  EXPECT_EQ(std::vector<double>(w.data()->ctrl, w.data()->ctrl + 12), ctrl);
  EXPECT_EQ(controller->prevAction(), policy->answer);
  EXPECT_EQ(controller->lastPolicyMicros(), micros);
  EXPECT_EQ(controller->counter(), 13);
  // A dropped controller makes the hook do nothing.
  controller.reset();
  w.step();
  EXPECT_EQ(policy->calls, 4);
}

TEST_F(Go1, ResetRobotLeavesTheRestOfTheScene) {
  auto policy = std::make_shared<ScriptedPolicy>();
  LocomotionPolicyController controller(policy, folder / "init.json");
  MuJoCoWorld w = world();
  controller.reset(w);
  // No hook is set, so these steps only move the time and the box away from their starting values.
  for (int k = 0; k < 50; ++k) w.step();
  mjData* d = w.data();
  const double time = d->time;
  // The box's free joint has 7 coordinates, qpos 19 to 25.
  const std::vector<double> box(d->qpos + 19, d->qpos + 26);
  d->qpos[0] = 0.5;
  controller.resetRobot(w);
  EXPECT_EQ(d->time, time);
  EXPECT_EQ(std::vector<double>(d->qpos + 19, d->qpos + 26), box);
  EXPECT_EQ(d->qpos[0], 0.0);
  // 6 base velocities and 12 joint velocities; those of the box begin at 18 and are not checked
  // for zero.
  for (int i = 0; i < 18; ++i) EXPECT_EQ(d->qvel[i], 0.0);
  EXPECT_EQ(controller.counter(), 0);
  for (float a : controller.prevAction()) EXPECT_EQ(a, 0.0f);
}

TEST_F(Go1, InitJsonThatDoesNotFitIsRefused) {
  auto policy = std::make_shared<ScriptedPolicy>();
  // Builds a new controller on each call, from the policy's sizes and the file as they are at that
  // moment, so each case changes one thing and calls it again.
  auto error_of = [&] {
    try {
      LocomotionPolicyController controller(policy, folder / "init.json");
    } catch (const PolicyControllerError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  policy->obs = 47;
  EXPECT_EQ(error_of(),
            "init.json: the policy maps 47 observations to 12 actions, but 12 joints need 48 "
            "observations and 12 actions");
  // The sizes have to fit again, or the cases below could report the size mismatch instead of
  // their own error.
  policy->obs = 48;
  write_init(R"({"timestep": 0.005, "decimation": 4, "action_scale": 0.5,
    "default_joint_pos": [0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8, 0, 0.9, -1.8]})");
  EXPECT_EQ(error_of(), "init.json: init_qpos: required key missing");
  // Other keys are missing here as well, but the wrong type of `timestep` is what gets reported.
  write_init(R"({"timestep": "fast"})");
  EXPECT_EQ(error_of(), "init.json: timestep: expected a number");
  write_init("not json");
  EXPECT_NE(error_of().find("init.json "), std::string::npos);
}

TEST(Go1Walker, TheShippedQuadrupedWalksUnderItsPolicy) {
  // The folders as the build leaves them in the bundle: model.mjb and init.json in the model
  // folder, walk.onnx in the robot folder.
  const fs::path library = fs::path(YARVEL_BUNDLE_DIR) / "RobotLibrary";
  std::shared_ptr<policy::PolicyInference> runner = policy::PolicyLoader::load(
      "walk", library / "go1_rirura", policy::PolicyLoader::Backend::onnx);
  auto controller =
      std::make_shared<LocomotionPolicyController>(runner, library / "go1_scene" / "init.json");
  MuJoCoWorld w = MuJoCoWorld::fromMJB((library / "go1_scene" / "model.mjb").string());
  controller->reset(w);
  w.preStep = LocomotionPolicyController::hook(controller);
  // The pointer leads into the live state, so `yaw` and `upright` read the current pose on each
  // call.
  const double* q = w.data()->qpos;
  const auto yaw = [&] {
    return std::atan2(2 * (q[3] * q[6] + q[4] * q[5]), 1 - 2 * (q[5] * q[5] + q[6] * q[6]));
  };
  // Upright: the gravity direction of the last observation points down the base's z axis.
  const auto upright = [&] { return q[2] > 0.2 && controller->obs()[8] < -0.9f; };
  // The step counts in this test take 4 ms a step: 250 for one second, 750 for three, 500 for two.
  for (int k = 0; k < 250; ++k) w.step();  // a second standing still
  EXPECT_TRUE(upright());
  EXPECT_LT(std::hypot(q[0], q[1]), 0.1);
  EXPECT_LT(std::abs(yaw()), 0.1) << "standing, the robot keeps its heading";
  controller->command = {1.0f, 0.0f, 0.0f};
  for (int k = 0; k < 750; ++k) w.step();  // three seconds walking forward at 1 m/s
  EXPECT_TRUE(upright());
  // The command asks for 3 m; the bound leaves room for getting under way and for imperfect
  // tracking.
  EXPECT_GT(q[0], 2.0);
  EXPECT_LT(std::abs(q[1]), 0.5);
  EXPECT_GT(controller->lastPolicyMicros(), 0.0);
  controller->command = {0.0f, 0.0f, 1.0f};
  // Taken after the walk, whose drift must not count as turning. About 2 rad are asked for, and
  // `yaw` wraps at π, so the plain difference below holds only while the heading starts near zero.
  const double before = yaw();
  for (int k = 0; k < 500; ++k) w.step();  // two seconds turning left at 1 rad/s
  EXPECT_TRUE(upright());
  EXPECT_GT(yaw() - before, 1.2);
}

}  // namespace
}  // namespace yarvel::app::world
