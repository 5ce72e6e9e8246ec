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

}  // namespace
}  // namespace yarvel::app::world
