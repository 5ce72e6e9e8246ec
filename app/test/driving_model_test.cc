/*
 * Presses and releases keys on a driving model and checks the command that reaches a walking robot
 * scene. The vector holds forward, sideways and turning parts, in that order. Each test with a
 * robot loads its own scene and hands it to the model through setScene before any key. Without a
 * scene the model still takes keys but commands nothing.
 */
#include "app/view/driving_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/shell/user_defaults.h"

namespace yarvel::app::view {
namespace {

using scene::RobotScene;
using scene::RobotSetup;

class Driving : public ::testing::Test {
 protected:
  // The Go1 of the bundle's library, walking by its policy.
  std::unique_ptr<RobotScene> go1() {
    RobotScene::Config config;
    config.libraryFolder = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
    config.defaults = &defaults;
    auto scene = std::make_unique<RobotScene>(
        RobotSetup::riruraPolicy("Go1", "go1_scene", "go1_rirura", QStringLiteral("walk")),
        QStringList{}, false, false, RobotScene::StartupPolicy::automatic, config);
    scene->load();
    return scene;
  }
  // Declared before defaults because the settings file lies in this folder: it has to exist first
  // and be removed last. The scene's config holds the address of defaults, so a scene must not
  // outlive the fixture.
  QTemporaryDir folder;
  shell::UserDefaults defaults{folder.filePath("settings.ini")};
};

TEST_F(Driving, HeldKeysMakeTheCommand) {
  auto scene = go1();
  ASSERT_NE(scene->policy(), nullptr) << scene->live()->statusText().toStdString();
  DrivingModel model;
  model.setScene(scene.get());
  EXPECT_TRUE(model.canDrive());
  EXPECT_TRUE(model.canReset());
  // The sideways part has half the size of the other two. D with E shows the parts are
  // independent: D gives -0.5 sideways and E gives -1 turning, together (0, -0.5, -1).
  const struct {
    std::vector<int> keys;
    QVector3D command;
  } cases[] = {
      {{Qt::Key_W}, {1, 0, 0}},
      {{Qt::Key_Up, Qt::Key_W}, {1, 0, 0}},  // one axis drives no faster with two keys
      {{Qt::Key_W, Qt::Key_S}, {0, 0, 0}},   // opposite keys cancel
      {{Qt::Key_Down}, {-1, 0, 0}},
      {{Qt::Key_A}, {0, 0.5f, 0}},
      {{Qt::Key_D, Qt::Key_E}, {0, -0.5f, -1}},
      {{Qt::Key_Q}, {0, 0, 1}},
      {{Qt::Key_Left, Qt::Key_W}, {1, 0, 1}},
      {{Qt::Key_Right}, {0, 0, -1}},
  };
  for (const auto& c : cases) {
    for (int key : c.keys) EXPECT_TRUE(model.keyPressed(key));
    EXPECT_EQ(model.command(), c.command) << c.keys.front();
    // The scene has to receive what the model reports, since the robot follows the scene's copy
    // and not the model's.
    const auto& sent = scene->drivingCommand();
    EXPECT_EQ(QVector3D(sent[0], sent[1], sent[2]), c.command);
    for (int key : c.keys) model.keyReleased(key);
    // A key left held here would leak into the next case, which assumes nothing is down.
    EXPECT_EQ(model.command(), QVector3D()) << "driving stops with the last key";
  }
  // False tells the caller that the key does not belong to driving.
  EXPECT_FALSE(model.keyPressed(Qt::Key_X));
  EXPECT_FALSE(model.keyReleased(Qt::Key_X));
}

TEST_F(Driving, AutoRepeatsChangeNothingAndLostFocusLetsGo) {
  auto scene = go1();
  DrivingModel model;
  model.setScene(scene.get());
  QSignalSpy changes(&model, &DrivingModel::commandChanged);
  model.keyPressed(Qt::Key_W);
  model.keyPressed(Qt::Key_W, /*autoRepeat=*/true);
  // A held key can arrive as repeated release and press pairs. If this release counted, the robot
  // would stutter while the key is down, and the change count below would exceed 1.
  model.keyReleased(Qt::Key_W, /*autoRepeat=*/true);
  EXPECT_EQ(model.command(), QVector3D(1, 0, 0));
  EXPECT_EQ(changes.count(), 1);
  model.keyPressed(Qt::Key_Q);
  model.releaseAll();
  EXPECT_EQ(model.command(), QVector3D());
  // A key released after focus came back finds nothing held.
  model.keyReleased(Qt::Key_W);
  EXPECT_EQ(model.command(), QVector3D());
}

TEST_F(Driving, TheResetKeyPutsTheWalkingRobotBack) {
  auto scene = go1();
  DrivingModel model;
  model.setScene(scene.get());
  mjData* d = scene->world()->data();
  // Stepping moves the time away from its start, so a reset that restored the whole world would
  // fail the time check below.
  for (int k = 0; k < 100; ++k) scene->world()->step();
  d->qpos[0] = 2.0;
  const double time = d->time;
  EXPECT_TRUE(model.keyPressed(Qt::Key_R));
  EXPECT_TRUE(model.keyReleased(Qt::Key_R));
  EXPECT_EQ(d->qpos[0], 0.0);
  EXPECT_EQ(scene->policy()->counter(), 0);
  EXPECT_EQ(d->time, time) << "only the robot goes back";
  d->qpos[0] = 2.0;
  // A held R must not keep throwing the robot back, so the repeat leaves the position at 2. An
  // explicit reset then still works.
  model.keyPressed(Qt::Key_R, /*autoRepeat=*/true);
  EXPECT_EQ(d->qpos[0], 2.0);
  model.reset();
  EXPECT_EQ(d->qpos[0], 0.0);
}

TEST(DrivingWithoutAScene, NothingHappens) {
  DrivingModel model;
  EXPECT_FALSE(model.canDrive());
  EXPECT_FALSE(model.canReset());
  // The key is still recognised without a scene, but the command stays zero.
  EXPECT_TRUE(model.keyPressed(Qt::Key_W));
  EXPECT_EQ(model.command(), QVector3D());
  model.reset();
}

}  // namespace
}  // namespace yarvel::app::view
