// A remote policy's drive moves the direct MuJoCo world's robot through its hold targets.
#include <gtest/gtest.h>

#include <QObject>
#include <cmath>

#include "app/world/remote_policy_drive.h"
#include "fixtures_path.h"

namespace yarvel::app::world {
namespace {

TEST(RemotePolicyDrive, HooksReadTheWorldAndTheDriveSetsHoldTargets) {
  MuJoCoWorld world = MuJoCoWorld::fromXML(test::fixture("hold.xml"));
  QObject owner;
  const auto hooks = mujocoRemotePolicyHooks(&owner, [&] { return &world; }, "hold");
  EXPECT_EQ(hooks.jointNames(), (std::vector<std::string>{"ja", "jb", "jc"}));
  EXPECT_EQ(hooks.robot()->control_hz, 200);
  remote_policy::RemoteDrive drive;
  drive.configure({"JB"}, "joint_targets", hooks);
  drive.player().play({{0.0f}, {0.4f}}, 10, world.data()->time);
  world.preStep = [&drive](MuJoCoWorld& w) { applyRemoteDrive(w, drive); };
  for (int i = 0; i < 400; ++i) world.step();  // 2 s: the chunk has ended, its last row holds
  const int servo = mj_name2id(world.model(), mjOBJ_ACTUATOR, "servo");
  EXPECT_FLOAT_EQ(static_cast<float>(world.holdTargets[servo]), 0.4f);
  const int jb = mj_name2id(world.model(), mjOBJ_JOINT, "jb");
  EXPECT_GT(world.data()->qpos[world.model()->jnt_qposadr[jb]], 0.1);  // the servo follows
  EXPECT_NEAR(hooks.simTime(), 2.0, 1e-6);
}

TEST(RemotePolicyDrive, AVelocityServoIsSteeredToTheTargetNotSpunAtIt) {
  MuJoCoWorld world = MuJoCoWorld::fromXML(test::fixture("velocity_servo.xml"));
  QObject owner;
  const auto hooks = mujocoRemotePolicyHooks(&owner, [&] { return &world; }, "servos");
  remote_policy::RemoteDrive drive;
  drive.configure({"spin", "lift"}, "joint_targets", hooks);
  drive.player().play({{0.3f, 0.5f}}, 10, world.data()->time);
  world.preStep = [&drive](MuJoCoWorld& w) { applyRemoteDrive(w, drive); };
  for (int i = 0; i < 2000; ++i) world.step();  // 4 s
  const mjModel* m = world.model();
  auto q = [&](const char* name) {
    return world.data()->qpos[m->jnt_qposadr[mj_name2id(m, mjOBJ_JOINT, name)]];
  };
  EXPECT_NEAR(q("spin"), 0.3, 0.02) << "held at the target, not turning at 0.3 rad/s";
  EXPECT_NEAR(q("lift"), 0.5, 0.05);
}

TEST(RemotePolicyCamera, JPEGOfTheRequestedSizeCutAroundTheCentre) {
  QImage view(400, 100, QImage::Format_RGB32);
  view.fill(Qt::black);
  for (int y = 0; y < 100; ++y) {
    for (int x = 150; x < 250; ++x) view.setPixel(x, y, qRgb(250, 250, 250));
  }
  const auto jpeg = cameraJPEG(view, 64, 64);
  ASSERT_TRUE(jpeg);
  const QImage image = QImage::fromData(*jpeg, "JPG");
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_GT(qGray(image.pixel(32, 32)), 200) << "the centre of the view fills the picture";
  EXPECT_GT(qGray(image.pixel(2, 32)), 200);
  EXPECT_FALSE(cameraJPEG(QImage(), 64, 64));
  EXPECT_FALSE(cameraJPEG(view, 0, 64));
}

}  // namespace
}  // namespace yarvel::app::world
