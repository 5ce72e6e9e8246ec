// The panel in a real window: a session starts in it, shows its prompt, and what is typed
// through key events runs in the shell.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include "terminal/desktop_terminal_session.h"
#include "terminal/desktop_terminal_workspace.h"
#include "terminal/yarvel_terminal_view.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

const char* kHost = R"(
import QtQuick
import "qrc:/yarvel/terminal/qml"

Window {
    width: 900
    height: 600
    visible: true
    color: "black"
    DesktopTerminalPanel {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        availableHeight: 560
    }
}
)";

// Pixels bright enough to be text on the terminal's dark background.
int brightPixels(const QImage& image, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (qGray(image.pixel(x, y)) > 150) ++count;
    }
  }
  return count;
}

void typeText(QWindow* window, const char* text) {
  for (const char* character = text; *character != '\0'; ++character)
    QTest::keyClick(window, *character);
}

TEST(TerminalWindow, PanelShowsThePromptAndRunsWhatIsTyped) {
  test::TempFolder home;
  static test::TempFolder config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  test::application();
  TerminalSessionPlacement placement;
  placement.bundleFolder = YARVEL_BUNDLE_DIR;
  placement.shellHost = std::string(YARVEL_BUNDLE_DIR) + "/bin/YarvelShellHost";
  placement.home = home.path().string();
  placement.logRoot = (home.path() / "logs").string();
  placement.shell = "/bin/sh";
  auto& workspace = DesktopTerminalWorkspace::shared();
  workspace.setPlacement(placement);

  QQmlApplicationEngine engine;
  engine.loadData(kHost);
  ASSERT_EQ(engine.rootObjects().size(), 1);
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* toggle = window->findChild<QQuickItem*>("terminal.toggle");
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(
      window, Qt::LeftButton, Qt::NoModifier,
      toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
  ASSERT_TRUE(test::waitFor([&] { return workspace.session() != nullptr; }));
  DesktopTerminalSession* session = workspace.session();
  ASSERT_TRUE(test::waitFor([&] { return session->running(); }));
  YarvelTerminalView* view = session->terminalView();
  // The login profile's prompt: "# " for the superuser, "$ " otherwise.
  const QRegularExpression prompt("^[#$]", QRegularExpression::MultilineOption);
  ASSERT_TRUE(test::waitFor([&] { return view->screenText().contains(prompt); }))
      << view->screenText().toStdString();
  EXPECT_TRUE(test::waitFor([&] { return view->hasActiveFocus(); }));
  EXPECT_EQ(session->status(), "sh · Local");

  typeText(window, "echo hel''lo-from-keys");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(test::waitFor([&] { return view->screenText().contains("\nhello-from-keys"); }))
      << view->screenText().toStdString();

  // A drag selects the output line and Ctrl+Shift+C copies it without typing anything.
  const QStringList lines = view->screenText().split('\n');
  const int row = static_cast<int>(lines.indexOf("hello-from-keys"));
  ASSERT_GE(row, 0);
  const qreal rowHeight = view->height() / view->rows();
  const qreal columnWidth = view->width() / view->columns();
  const QPointF start = view->mapToScene(QPointF(1, (row + 0.5) * rowHeight));
  const QPointF end = view->mapToScene(QPointF(columnWidth * 15.2, (row + 0.5) * rowHeight));
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, start.toPoint());
  QTest::mouseMove(window, end.toPoint());
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, end.toPoint());
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello-from-keys");

  // Control-C reaches the shell through the container and interrupts the foreground job.
  typeText(window, "echo sleep''ing; sleep 100");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(test::waitFor([&] { return view->screenText().contains("\nsleeping"); }));
  QTest::qWait(200);
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
  typeText(window, "echo after''-interrupt");
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_TRUE(test::waitFor([&] { return view->screenText().contains("after-interrupt"); }))
      << view->screenText().toStdString();

  // The cells are drawn: the terminal's area holds text-coloured pixels.
  QTest::qWait(200);
  const QImage shot = window->grabWindow();
  const QRect area = view->mapRectToScene(QRectF(0, 0, view->width(), view->height())).toRect();
  EXPECT_GT(brightPixels(shot, area.intersected(shot.rect())), 100);
  if (const char* path = std::getenv("TERMINAL_WINDOW_SHOT")) shot.save(path);

  // With two sessions the header offers a menu of them, titled by the current one.
  auto* menu = window->findChild<QQuickItem*>("terminal.chooseSession");
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(menu->isVisible());
  DesktopTerminalSession* second = workspace.newSession();
  EXPECT_TRUE(test::waitFor([&] { return menu->isVisible(); }));
  EXPECT_EQ(menu->property("displayText").toString(), "Shell 2");
  EXPECT_EQ(menu->property("currentIndex").toInt(), 1);
  EXPECT_EQ(menu->property("count").toInt(), 2);
  EXPECT_TRUE(test::waitFor([&] { return second->running(); }));
  workspace.close(second);
  EXPECT_EQ(workspace.session(), session);
  workspace.close(session);
  EXPECT_FALSE(workspace.visible());
}

}  // namespace
}  // namespace yarvel::terminal
