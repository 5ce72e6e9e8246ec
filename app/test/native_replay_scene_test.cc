// The scene controller on a recorded scene: the native-replay world, its floor and its frame loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>

#include "app/scene/robot_scene.h"
#include "recorded_scene_folder.h"

namespace yarvel::app::scene {
namespace {

using ::testing::StartsWith;

class NativeReplayScene : public ::testing::Test {
 protected:
  std::unique_ptr<RobotScene> makeScene() {
    const QDir folder(QString::fromStdString(recorded.folder().string()));
    RobotScene::Config config;
    config.libraryFolder = QFileInfo(folder.absolutePath()).absolutePath();
    auto scene = std::make_unique<RobotScene>(
        RobotSetup::riruraNative("Hopper", folder.dirName(), "hopper", std::nullopt), QStringList{},
        false, false, RobotScene::StartupPolicy::automatic, config);
    scene->load();
    return scene;
  }
  world::test::SceneFolder recorded;
};

TEST_F(NativeReplayScene, LoadsTheRecordedSceneOnItsFloor) {
  auto scene = makeScene();
  ASSERT_NE(scene->rirura(), nullptr);
  EXPECT_EQ(scene->world(), nullptr);
  const QList<QObject*> entities = scene->entityObjects();
  ASSERT_EQ(entities.size(), 1);
  const auto* floor = static_cast<SceneEntity*>(entities[0]);
  EXPECT_EQ(floor->name(), "yarvel_floor");
  EXPECT_FLOAT_EQ(floor->position().z(), -0.001f);
  EXPECT_EQ(floor->texture() != nullptr, true);
  EXPECT_THAT(scene->live()->statusText().toStdString(), StartsWith("Hopper · "));
}

TEST_F(NativeReplayScene, StepsOnePeriodAtATimeFromTheTimeCredit) {
  auto scene = makeScene();
  int steps = 0;
  int most = 0;
  for (int frame = 0; frame < 60; ++frame) {
    scene->tick(1.0 / 60);
    steps += scene->lastFrameWork().steps;
    most = std::max(most, scene->lastFrameWork().steps);
  }
  EXPECT_EQ(most, 1);  // 60 Hz frames over 50 Hz periods: never two in one frame
  EXPECT_GE(steps, 49);
  EXPECT_LE(steps, 50);
  EXPECT_THAT(scene->live()->statusText().toStdString(),
              StartsWith("Hopper · Rirura · Featherstone on device · "));
  EXPECT_THAT(scene->live()->statusText().toStdString(), ::testing::HasSubstr(" ms per 20 ms ("));

  // The replay is the one the world steps: the state matches eager stepping period for period.
  world::test::State eager;
  for (int i = 0; i < steps; ++i) eager.step();
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::floats(eager.q));
}

TEST_F(NativeReplayScene, AStallCreditsAtMostFiftyMilliseconds) {
  auto scene = makeScene();
  scene->tick(1.0);
  EXPECT_EQ(scene->lastFrameWork().steps, 2);
  EXPECT_NEAR(scene->accumulator(), 0.01, 1e-9);
}

TEST_F(NativeReplayScene, PausedScenesDoNotStep) {
  auto scene = makeScene();
  scene->setPlaying(false);
  scene->tick(0.05);
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::kInitialQ);
  scene->setPlaying(true);
  scene->tick(0.05);
  scene->reset();
  EXPECT_EQ(scene->rirura()->jointQ(), world::test::kInitialQ);
}

}  // namespace
}  // namespace yarvel::app::scene
