// The studio window under Xvfb on the engine world. With an engine stand-in in this process: the
// default scene opens in the engine world on its floor with its arm moving, a second robot
// rebuilds the scene and both move, a failed add rolls back to the scene that was running, and
// the engine's cloth is drawn.
// With the bundle's engine in the embedded interpreter and the bundle's robot catalogue: the
// default scene's arm, in its model's colours on the floor, and a quadruped build and move on
// screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>

#include "app/engine_host/engine_thread.h"
#include "app/engine_host/python_engine.h"
#include "app/shell/studio_window.h"
#include "app/view/robot_reality_view.h"
#include "catalogue_robot.h"
#include "engine_stand_in.h"
#include "event_wait.h"
#include "scratch_home.h"
#include "window_items.h"

namespace yarvel::app::shell {
namespace {

using test::findItem;
using test::runFor;
using test::waitFor;

// The stand-in's robots are red boxes, lit: clearly red, little green or blue.
bool isRobot(QRgb px) {
  return qRed(px) > 110 && qRed(px) > 2 * qBlue(px) + 40 && qRed(px) > 2 * qGreen(px) + 40;
}

int robotPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += isRobot(image.pixel(x, y));
  }
  return count;
}

int changedRobotPixels(const QImage& a, const QImage& b) {
  int changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) changed += isRobot(a.pixel(x, y)) != isRobot(b.pixel(x, y));
  }
  return changed;
}

// The view's bottom corner shows the checker floor (dark blue-grey, not the light backdrop).
void expectFloorAtTheBottomCorner(StudioWindow& studio) {
  auto* view = findItem<view::RobotRealityView>(studio.window()->contentItem());
  ASSERT_NE(view, nullptr);
  const QPointF corner(5, view->height() - 5);
  const QRgb px = studio.window()->grabWindow().pixel(view->mapToScene(corner).toPoint());
  EXPECT_TRUE(qBlue(px) > qRed(px) && qRed(px) < 160)
      << "floor pixel " << qRed(px) << "," << qGreen(px) << "," << qBlue(px);
}

// The scene's configuration with the engine stand-in and the bundle's arm.
struct StandInConfig {
  StandInConfig() {
    config.libraryFolder = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
    config.supportFolder = support.path();
    config.engineAccess = [this]() -> std::optional<scene::EngineAccess> {
      return scene::EngineAccess{engine, &thread};
    };
    config.engineRobots = std::vector{test::catalogueRobot("yarvel_arm", "Yarvel Arm")};
  }
  std::shared_ptr<test::StandInEngine> engine = std::make_shared<test::StandInEngine>();
  engine_host::EngineThread thread;
  const QTemporaryDir support;
  scene::RobotScene::Config config;
};

TEST(StudioOnTheEngine, TheDefaultSceneOpensOnTheEngineAndAddedRobotsMoveOrRollBack) {
  StandInConfig standIn;
  const std::shared_ptr<test::StandInEngine>& engine = standIn.engine;
  StudioWindow studio(CommandLine{}, QStringList{"Yarvel"}, standIn.config);
  ASSERT_TRUE(studio.open());
  ASSERT_TRUE(waitFor([&] { return studio.window()->isExposed(); }, 10000));
  scene::RobotScene* scene = studio.playground()->screen()->scene();
  ASSERT_TRUE(waitFor([&] { return scene->engine() != nullptr; }, 10000))
      << scene->live()->statusText().toStdString();
  EXPECT_EQ(scene->world(), nullptr) << "the engine world, not the direct MuJoCo world";
  ASSERT_EQ(scene->builtRobots().size(), 1u) << "the default scene's arm";

  auto added = [&](const QString& robot, size_t built) {
    scene->addRobot(robot);
    return waitFor(
        [&] { return !scene->engineRebuilding() && scene->builtRobots().size() == built; }, 10000);
  };
  auto moving = [&](int* pixels) {
    runFor(300);
    const QImage first = studio.window()->grabWindow();
    runFor(300);
    const QImage second = studio.window()->grabWindow();
    *pixels = robotPixels(second);
    return changedRobotPixels(first, second);
  };

  expectFloorAtTheBottomCorner(studio);
  int one = 0;
  EXPECT_GT(moving(&one), 100) << "the robot's pixels move";
  EXPECT_GT(one, 1000) << "the robot is in the picture";

  ASSERT_TRUE(added("yarvel_arm", 2));
  int two = 0;
  EXPECT_GT(moving(&two), 100);
  EXPECT_GT(two, one * 3 / 2) << "both robots are drawn";

  world::RiruraEngineWorld* running = scene->engine();
  engine->refuse("Yarvel Arm 3");
  scene->addRobot("yarvel_arm");
  ASSERT_TRUE(waitFor([&] { return scene->lastAddError().has_value(); }, 10000));
  EXPECT_EQ(*scene->lastAddError(), "Couldn't add Yarvel Arm: The robot's joints don't fit.");
  EXPECT_EQ(scene->engine(), running);
  EXPECT_EQ(scene->robots().size(), 2u);
  int kept = 0;
  EXPECT_GT(moving(&kept), 100) << "the previous scene runs on";
  EXPECT_GT(kept, one * 3 / 2);
}

// The stand-in's cloth is green; it rises from the floor to hang in front of the arm.
TEST(StudioOnTheEngine, TheEnginesClothIsDrawn) {
  StandInConfig standIn;
  standIn.engine->withCloth();
  StudioWindow studio(CommandLine{}, QStringList{"Yarvel"}, standIn.config);
  ASSERT_TRUE(studio.open());
  ASSERT_TRUE(waitFor([&] { return studio.window()->isExposed(); }, 10000));
  scene::RobotScene* scene = studio.playground()->screen()->scene();
  ASSERT_TRUE(waitFor([&] { return scene->engine() != nullptr; }, 10000));
  const auto green = [&] {
    const QImage shot = studio.window()->grabWindow();
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb px = shot.pixel(x, y);
        count += qGreen(px) > 80 && qGreen(px) > qRed(px) + 40 && qGreen(px) > qBlue(px) + 40;
      }
    }
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return green() > 500; }, 5000)) << green();
}

int changedPixels(const QImage& a, const QImage& b) {
  int changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      changed += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                     std::abs(qBlue(p) - qBlue(q)) >
                 60;
    }
  }
  return changed;
}

// Pixels that differ between two grabs, over the whole window.
int movedPixels(StudioWindow& studio) {
  runFor(100);
  const QImage first = studio.window()->grabWindow();
  runFor(400);
  return changedPixels(first, studio.window()->grabWindow());
}

// The arms stand on the floor (not sunk below it) in their model's material colours: the orange
// shell shows, and the entities carry the shell's orange and the fingers' blue.
void expectArmsOnTheFloorInTheirColours(StudioWindow& studio, const scene::RobotScene& scene) {
  expectFloorAtTheBottomCorner(studio);
  const QImage shot = studio.window()->grabWindow();
  int shell = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb px = shot.pixel(x, y);
      shell += qRed(px) > 150 && qGreen(px) > 50 && qGreen(px) < qRed(px) - 60 && qBlue(px) < 80;
    }
  }
  EXPECT_GT(shell, 1000) << "the orange shell shows above the floor";
  std::vector<QColor> colours;
  for (const auto& [body, entities] : scene.engineBodies()) {
    for (scene::SceneEntity* entity : entities) colours.push_back(entity->baseColor());
  }
  for (const QColor& wanted :
       {QColor::fromRgbF(0.93f, 0.42f, 0.1f), QColor::fromRgbF(0.16f, 0.55f, 0.86f)}) {
    EXPECT_TRUE(std::any_of(colours.begin(), colours.end(), [&](const QColor& c) {
      return std::abs(c.redF() - wanted.redF()) + std::abs(c.greenF() - wanted.greenF()) +
                 std::abs(c.blueF() - wanted.blueF()) <
             0.01f;
    })) << wanted.name().toStdString();
  }
}

TEST(StudioOnTheEngine, TheBundledEngineOpensTheDefaultSceneAndAQuadrupedThatMoveOnScreen) {
  if (QDir(QStringLiteral(YARVEL_BUNDLE_DIR "/app_packages"))
          .entryList({QStringLiteral("yarvel_engine*.so")})
          .isEmpty()) {
    GTEST_SKIP() << "this build has no engine module";
  }
  scene::RobotScene::Config config;
  config.libraryFolder = QStringLiteral(YARVEL_BUNDLE_DIR "/RobotLibrary");
  const QTemporaryDir support;
  config.supportFolder = support.path();
  // The catalogue the bundle ships, as the studio reads it there.
  config.engineRobots = engine_host::EngineRobotSpec::load(
      *engine_host::EngineRobotSpec::bundledURL(YARVEL_BUNDLE_DIR));
  StudioWindow studio(CommandLine{}, QStringList{"Yarvel"}, config);
  ASSERT_TRUE(studio.open());
  scene::RobotScene* scene = studio.playground()->screen()->scene();
  ASSERT_TRUE(waitFor([&] { return scene->engine() != nullptr; }, 120000))
      << scene->engineStatusText().toStdString() << scene->live()->statusText().toStdString();
  // The default scene's arm, or the robots an earlier scene of this process carried.
  const size_t opened = scene->builtRobots().size();
  ASSERT_GE(opened, 1u);
  EXPECT_FALSE(scene->engineBodies().empty());
  EXPECT_EQ(scene->world(), nullptr) << "the engine world, not the direct MuJoCo world";
  EXPECT_GT(movedPixels(studio), 200) << "the scene moves as the engine steps it";
  expectArmsOnTheFloorInTheirColours(studio, *scene);

  scene->addRobot("Unitree Go1");
  ASSERT_TRUE(waitFor(
      [&] { return !scene->engineRebuilding() && scene->builtRobots().size() == opened + 1; },
      120000))
      << scene->engineStatusText().toStdString() << scene->lastAddErrorText().toStdString();
  EXPECT_EQ(scene->builtRobots().back().robot, "Unitree Go1");
  EXPECT_GT(movedPixels(studio), 200) << "the scene with the quadruped moves";
}

}  // namespace
}  // namespace yarvel::app::shell

int main(int argc, char** argv) {
  const yarvel::app::test::ScratchHome home;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QGuiApplication application(argc, argv);
  yarvel::app::engine_host::PythonEngine::useSharedLocations(
      yarvel::app::engine_host::PythonEngine::Locations::forBundle(YARVEL_BUNDLE_DIR));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
