#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/scene/scene_lighting.h"
#include "app/shell/app_delegate.h"
#include "app/shell/app_notifier.h"
#include "app/shell/command_line.h"
#include "app/shell/isaac_lab_invitation.h"
#include "app/shell/studio_window.h"
#include "app/shell/url_route.h"
#include "app/view/playground_view_model.h"
#include "app/view/toast_center.h"
#include "fixtures_path.h"

namespace yarvel::app::shell {
namespace {

TEST(UrlRoute, SchemeHostAndPathRules) {
  struct Case {
    const char* url;
    UrlRouteResult result;
  };
  const Case cases[] = {
      {"yarvel://playground", UrlRouteResult::mcpReconnect},
      {"YARVEL://PLAYGROUND/", UrlRouteResult::mcpReconnect},
      {"yarvel://Playground", UrlRouteResult::mcpReconnect},
      {"yarvel://playground/x", UrlRouteResult::ignored},
      {"yarvel:playground", UrlRouteResult::ignored},
      {"other://playground", UrlRouteResult::ignored},
      {"yarvel://account/complete", UrlRouteResult::account},
      {"yarvel://account/Complete", UrlRouteResult::ignored},
  };
  for (const auto& c : cases) {
    QSignalSpy reconnect(&AppNotifier::shared(), &AppNotifier::mcpReconnectRequested);
    EXPECT_EQ(route(QUrl(c.url)), c.result) << c.url;
    EXPECT_EQ(reconnect.count(), c.result == UrlRouteResult::mcpReconnect ? 1 : 0) << c.url;
  }
}

TEST(Invitations, OnlyAPortAndA64HexTokenQualify) {
  const QString token(64, 'a');
  struct Case {
    QString url;
    bool qualifies;
  };
  const Case cases[] = {
      {"yarvel://isaaclab/8765/" + token, true},
      {"YARVEL://IsaacLab/1/" + token, true},
      {"yarvel://isaaclab/0/" + token, false},
      {"yarvel://isaaclab/65536/" + token, false},
      {"yarvel://isaaclab/8765/" + QString(64, 'A'), false},
      {"yarvel://isaaclab/8765/" + QString(63, 'a'), false},
      {"yarvel://isaaclab/8765", false},
      {"yarvel://playground/8765/" + token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsaacLabInvitation::fromURL(QUrl(c.url)).has_value(), c.qualifies)
        << c.url.toStdString();
  }
}

TEST(Invitations, AnInvitationNeverReachesTheRouteAndLoadsOnce) {
  StudioWindow studio(CommandLine{}, {"Yarvel"});
  auto& toasts = view::ToastCenter::shared();
  QSignalSpy reconnect(&AppNotifier::shared(), &AppNotifier::mcpReconnectRequested);
  const QUrl invitation("yarvel://isaaclab/8765/" + QString(64, 'b'));
  const int before = toasts.generation();
  studio.openURL(invitation);
  ASSERT_TRUE(studio.invitation().has_value());
  EXPECT_EQ(studio.invitation()->port, 8765);
  EXPECT_EQ(toasts.text(),
            "Couldn’t load the Isaac Lab environment. Run playback again from Isaac Lab.");
  EXPECT_EQ(toasts.generation(), before + 1);
  studio.openURL(invitation);
  EXPECT_EQ(toasts.generation(), before + 1) << "the same invitation starts no second load";
  studio.openURL(QUrl("yarvel://playground"));
  EXPECT_EQ(reconnect.count(), 1);
  EXPECT_TRUE(studio.invitation().has_value()) << "the invitation keeps its value";
}

TEST(CommandLineParse, OptionsUrlsAndLaunchSettings) {
  const auto line =
      CommandLine::parse({"Yarvel", "-YarvelNoIntro", "--scene", "arm.xml", "--screenshot",
                          "out.png", "--screenshot-after", "1.5", "yarvel://playground"});
  EXPECT_EQ(line.sceneFile, "arm.xml");
  EXPECT_EQ(line.screenshotFile, "out.png");
  EXPECT_DOUBLE_EQ(line.screenshotAfterSeconds, 1.5);
  ASSERT_EQ(line.urls.size(), 1);
  EXPECT_EQ(line.urls[0].host(), "playground");
}

TEST(CommandLineParse, MistakesAreRefusedWithASentence) {
  EXPECT_THROW(CommandLine::parse({"Yarvel", "--scene"}), CommandLineError);
  EXPECT_THROW(CommandLine::parse({"Yarvel", "--screenshot-after", "-1"}), CommandLineError);
  EXPECT_THROW(CommandLine::parse({"Yarvel", "--screenshot-after", "soon"}), CommandLineError);
  EXPECT_THROW(CommandLine::parse({"Yarvel", "--bogus"}), CommandLineError);
}

TEST(PlayScreen, IntroAndIsaacLabLaunchArguments) {
  struct Case {
    QStringList arguments;
    bool introShown;
    bool showIntro;
  };
  const Case cases[] = {{{}, false, true},
                        {{"-YarvelNoIntro"}, false, false},
                        {{"-YarvelIsaacLabPlayback"}, false, false},
                        {{}, true, false}};
  for (const auto& c : cases) {
    view::RobotSceneViewModel::introShown = c.introShown;
    view::RobotSceneViewModel screen(scene::RobotSetup::defaultScene(), {}, c.arguments);
    EXPECT_EQ(screen.showIntro(), c.showIntro) << c.arguments.join(" ").toStdString();
  }
  view::RobotSceneViewModel::introShown = false;
}

// The screen model owns the scene and loads it when the screen appears; no 3D view is needed.
TEST(PlayScreen, AppearingLoadsTheSceneOnce) {
  scene::RobotScene::Config config;
  config.libraryFolder = QStringLiteral("/nonexistent/library");
  view::RobotSceneViewModel screen(
      scene::RobotSetup::initial(QString::fromStdString(test::fixture("hold.xml"))), {},
      {"Yarvel"}, config);
  EXPECT_EQ(screen.scene()->world(), nullptr) << "nothing loads before the screen appears";
  screen.activateScene();
  const world::MuJoCoWorld* world = screen.scene()->world();
  ASSERT_NE(world, nullptr) << screen.scene()->live()->statusText().toStdString();
  screen.disappear();
  screen.activateScene();
  EXPECT_EQ(screen.scene()->world(), world) << "a second appearance keeps the loaded world";
  screen.disappear();
}

TEST(PlayScreen, ChangingTheSelectionMakesANewScreenAndScene) {
  view::PlaygroundViewModel playground(scene::RobotSetup::defaultScene(), {});
  QSignalSpy changed(&playground, &view::PlaygroundViewModel::screenChanged);
  view::RobotSceneViewModel* first = playground.screen();
  playground.setSelection(scene::RobotSetup::defaultScene());
  EXPECT_EQ(changed.count(), 0);
  playground.carryProps = {"crate"};
  playground.setSelection(scene::RobotSetup::menagerie("Other", "other", "home"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_NE(playground.screen(), first);
  EXPECT_FALSE(playground.screen()->scene()->freshDesktopLaunch()) << "carried props";
}

TEST(WindowMaintenance, FirstCleanUpAfterThreeSeconds) {
  auto maintenance = std::make_unique<WindowMaintenance>();
  QTest::qWait(WindowMaintenance::kFirstCleanupMs - 500);
  EXPECT_EQ(maintenance->cleanupsRun(), 0);
  QTest::qWait(800);
  EXPECT_EQ(maintenance->cleanupsRun(), 1);
}

TEST(Lighting, PresetRigAndSunDirection) {
  scene::SceneLighting lighting;
  EXPECT_EQ(lighting.rig().sunIntensity, 2600);
  EXPECT_EQ(lighting.rig().sunPosition, QVector3D(1.5f, 3.0f, 2.0f));
  lighting.azimuth = 90;
  lighting.elevation = 0;
  EXPECT_NEAR((lighting.rig().sunPosition - QVector3D(1, 0, 0)).length(), 0, 1e-6);
  lighting = {};
  lighting.elevation = 90;
  // The azimuth comes from the preset's direction; straight up whatever it is.
  EXPECT_NEAR(lighting.rig().sunPosition.y(), 1.0f, 1e-6);
}

}  // namespace
}  // namespace yarvel::app::shell
