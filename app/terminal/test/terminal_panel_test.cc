#include <gtest/gtest.h>

#include <QSignalSpy>

#include "terminal/desktop_terminal_session.h"
#include "terminal/desktop_terminal_workspace.h"
#include "terminal/terminal_panel_model.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

class TerminalPanelTest : public ::testing::Test {
 protected:
  TerminalPanelTest() {
    test::application();
    TerminalSessionPlacement placement;
    placement.bundleFolder = YARVEL_BUNDLE_DIR;
    placement.shellHost = std::string(YARVEL_BUNDLE_DIR) + "/bin/YarvelShellHost";
    placement.home = home_.path().string();
    placement.logRoot = (home_.path() / "logs").string();
    workspace_.setPlacement(placement);
  }

  std::vector<qint64> numbers() const {
    std::vector<qint64> list;
    for (const auto* session : workspace_.sessions()) list.push_back(session->number());
    return list;
  }

  test::TempFolder home_;
  DesktopTerminalWorkspace workspace_;
  DesktopTerminalPanelModel panel_{&workspace_};
};

TEST_F(TerminalPanelTest, SessionsAreNumberedAndTheMenuNamesThem) {
  workspace_.toggle();
  EXPECT_TRUE(workspace_.visible());
  EXPECT_EQ(workspace_.session()->number(), 1);
  EXPECT_FALSE(panel_.showsSessionMenu());
  EXPECT_FALSE(panel_.pasteEnabled());
  workspace_.newSession();
  EXPECT_TRUE(panel_.showsSessionMenu());
  EXPECT_EQ(panel_.sessionMenuTitle(), "Shell 2");
  EXPECT_EQ(panel_.sessionTitles(), (QStringList{"Shell 1", "Shell 2"}));
  // Hiding keeps the sessions and the current one.
  workspace_.toggle();
  EXPECT_FALSE(workspace_.visible());
  EXPECT_FALSE(panel_.showsContent());
  workspace_.toggle();
  EXPECT_EQ(workspace_.session()->number(), 2);
  EXPECT_EQ(workspace_.sessions().size(), 2);
}

TEST_F(TerminalPanelTest, ClosingChoosesTheNextCurrentSession) {
  for (int index = 0; index < 3; ++index) workspace_.newSession();
  auto* first = workspace_.sessions()[0];
  auto* second = workspace_.sessions()[1];
  auto* third = workspace_.sessions()[2];
  workspace_.chooseSession(second);
  workspace_.close(second);
  EXPECT_TRUE(second->hasEnded());
  EXPECT_EQ(workspace_.session(), third);
  workspace_.close(third);
  EXPECT_EQ(workspace_.session(), first);
  workspace_.newSession();
  workspace_.close(first);
  EXPECT_EQ(workspace_.session()->number(), 4);
  // A session that is not in the list changes nothing.
  workspace_.close(first);
  workspace_.close(nullptr);
  EXPECT_EQ(numbers(), (std::vector<qint64>{4}));
  EXPECT_TRUE(workspace_.visible());
  workspace_.close(workspace_.session());
  EXPECT_FALSE(workspace_.visible());
  EXPECT_EQ(workspace_.session(), nullptr);
  workspace_.toggle();
  EXPECT_EQ(workspace_.session()->number(), 5);
}

TEST_F(TerminalPanelTest, CurrentSessionChangesAreAnnouncedByTheWorkspace) {
  auto* first = workspace_.newSession();
  auto* second = workspace_.newSession();
  QSignalSpy changes(&workspace_, &DesktopTerminalWorkspace::changed);
  first->paste();  // not running: its status changes, but it is not current
  EXPECT_EQ(changes.count(), 0);
  second->paste();
  EXPECT_EQ(changes.count(), 1);
  EXPECT_FALSE(workspace_.allSessionsEnded());
  panel_.setConfirmClose(true);
  panel_.endSession();
  EXPECT_FALSE(panel_.confirmClose());
  EXPECT_EQ(workspace_.session(), first);
}

TEST_F(TerminalPanelTest, HeightsFollowDragsAndAdjustments) {
  struct Case {
    qreal available;
    std::vector<qreal> drags;
    qreal height;
  };
  const Case cases[] = {
      {600, {-100, -500}, 522},
      {600, {300, 2000}, 120},
      {150, {-300}, 72},
      {150, {300}, 72},
  };
  for (const auto& c : cases) {
    DesktopTerminalPanelModel panel(&workspace_);
    panel.setAvailableHeight(c.available);
    for (qreal drag : c.drags) panel.dragChanged(drag);
    EXPECT_TRUE(panel.dragging());
    panel.dragEnded();
    EXPECT_EQ(panel.height(), c.height) << c.available << " " << c.drags.back();
  }
  DesktopTerminalPanelModel panel(&workspace_);
  panel.setAvailableHeight(150);
  EXPECT_EQ(panel.contentHeight(), 72);
  EXPECT_EQ(panel.height(), 280);
  panel.setAvailableHeight(1000);
  EXPECT_EQ(panel.resizeValue(), "280 points high");
  panel.increment();
  EXPECT_EQ(panel.height(), 320);
  panel.dragChanged(170);
  panel.dragEnded();
  EXPECT_EQ(panel.height(), 150);
  panel.decrement();
  EXPECT_EQ(panel.height(), 120);
}

TEST_F(TerminalPanelTest, HandleBrightensWhileHoveredOrDragged) {
  EXPECT_EQ(panel_.handleOpacity(), 0.55);
  panel_.setResizeHovered(true);
  EXPECT_EQ(panel_.handleOpacity(), 0.8);
  panel_.setResizeHovered(false);
  panel_.setAvailableHeight(600);
  panel_.dragChanged(-10);
  EXPECT_EQ(panel_.handleRowOpacity(), 0.08);
  panel_.dragEnded();
  EXPECT_EQ(panel_.handleRowOpacity(), 0.03);
}

}  // namespace
}  // namespace yarvel::terminal
