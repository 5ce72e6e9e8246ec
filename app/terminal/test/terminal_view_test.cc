#include <gtest/gtest.h>

#include <QClipboard>
#include <QKeyEvent>
#include <QQuickWindow>

#include "terminal/terminal_shortcut_encoder.h"
#include "terminal/yarvel_terminal_container_view.h"
#include "terminal/yarvel_terminal_view.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

// An engine's host that keeps what the engine sends.
struct RecordingHost : TerminalEngineDelegate {
  std::string sent;
  void send(std::string_view bytes) override { sent.append(bytes); }
};

// Records what the view hands to its session.
struct RecordingDelegate : QObject, TerminalViewDelegate {
  // Bytes from separate calls are joined here, so a test that checks one step clears it first.
  QByteArray sent;
  QList<QByteArray> copies;
  int bells = 0;
  QList<std::pair<int, int>> sizes;
  void sizeChanged(int columns, int rows) override { sizes.append({columns, rows}); }
  void send(const QByteArray& bytes) override { sent += bytes; }
  void requestOpenLink(const QString&) override {}
  void bell() override { ++bells; }
  void clipboardCopy(const QByteArray& bytes) override { copies.append(bytes); }
};

class TerminalViewTest : public ::testing::Test {
 protected:
  TerminalViewTest()
      : application_(test::application()), view_(std::nullopt, TerminalOptions{20, 4, 100}) {
    // The same object is passed twice, as it is both a QObject and the delegate.
    view_.setDelegate(&delegate_, &delegate_);
  }
  // Bytes from the host are parsed on the feeding thread; their effects reach the delegate
  // through the event loop when fed from elsewhere, at once on the GUI thread.
  void host(const char* bytes) { view_.feed(QByteArray(bytes)); }

  // Members are built in the order they are declared, so the application object exists before the
  // view, which is a Qt Quick item.
  QGuiApplication& application_;
  YarvelTerminalView view_;
  RecordingDelegate delegate_;
};

TEST(TerminalShortcutEncoder, EncodesByTheKittyProtocolForTheFlagsGiven) {
  struct Case {
    const char* key;
    uint32_t modifiers;
    uint32_t flags;
    std::string expected;
  };
  // The number after the semicolon is 1 plus the modifier bits: Control is 4 and gives 5, Super is
  // 8 and gives 9, Control with Shift is 4 + 1 and gives 6. Flags 3 add a release event, marked
  // :3, after the press. Flag 2 alone does not ask for the new key codes, so Control-C stays the
  // plain byte 03.
  const Case cases[] = {
      {"c", kittyControl, 1, "\x1b[99;5u"},
      {"c", kittyControl, 3, "\x1b[99;5u\x1b[99;5:3u"},
      {"c", kittySuper, 1, "\x1b[99;9u"},
      {"z", kittyControl, 8, "\x1b[122;5u"},
      {"a", kittyControl | kittyShift, 1, "\x1b[97;6u"},
      {"c", kittyControl, 2, "\x03"},
  };
  TerminalShortcutEncoder encoder;
  for (const auto& c : cases) {
    EXPECT_EQ(encoder.encode(c.key, c.modifiers, c.flags), c.expected)
        << c.key << " modifiers " << c.modifiers << " flags " << c.flags;
  }
}

TEST(TerminalEngine, TracksKittyKeyboardFlagsAcrossChunks) {
  RecordingHost host;
  TerminalEngine engine(&host, 10, 3, 10, qRgb(255, 255, 255), qRgb(0, 0, 0));
  // The sequence is cut after its introducer, so the engine has to keep its state from one feed to
  // the next.
  engine.feed("\x1b[");
  engine.feed(">1u");
  EXPECT_EQ(engine.kittyKeyboardFlags(), 1u);
  // Mode 2 adds bits, so 1 becomes 1 | 4 = 5. Mode 3 in the next feed removes them, so 5 without 1
  // leaves 4, which the query then reports.
  engine.feed("\x1b[=4;2u");
  EXPECT_EQ(engine.kittyKeyboardFlags(), 5u);
  engine.feed("\x1b[=1;3u\x1b[?u");
  EXPECT_EQ(engine.kittyKeyboardFlags(), 4u);
  EXPECT_EQ(host.sent, "\x1b[?4u");
  engine.feed("\x1b[<u");
  EXPECT_EQ(engine.kittyKeyboardFlags(), 0u);
  // Popping more entries than were pushed must end at 0 and not run below the stack.
  engine.feed("\x1b[<5u");
  EXPECT_EQ(engine.kittyKeyboardFlags(), 0u);
  // The sequences leave nothing on the screen.
  EXPECT_EQ(engine.screenText(), "\n\n");
}

TEST(TerminalEngine, KeepsScrollbackAndRestoresItWhenTheScreenGrows) {
  RecordingHost host;
  TerminalEngine engine(&host, 12, 4, 5, qRgb(255, 255, 255), qRgb(0, 0, 0));
  for (int index = 1; index <= 10; ++index) engine.feed("line " + std::to_string(index) + "\r\n");
  EXPECT_EQ(engine.scrollbackCount(), 5);
  EXPECT_EQ(engine.text({0, 0}, {0, 12}), "line 3");
  const auto oldest = engine.line(0);
  // A line has a cell for each of the 12 columns although the text fills six; the cells past its
  // end carry the default colours.
  ASSERT_EQ(oldest.size(), 12u);
  EXPECT_TRUE(oldest[11].defaultBackground);
  EXPECT_EQ(oldest[11].foreground, qRgb(255, 255, 255));
  EXPECT_EQ(engine.screenText(), "line 8\nline 9\nline 10\n");
  engine.resize(12, 6);
  EXPECT_EQ(engine.scrollbackCount(), 3);
  EXPECT_EQ(engine.screenText(), "line 6\nline 7\nline 8\nline 9\nline 10\n");
}

TEST(TerminalEngine, StylesReachTheCells) {
  RecordingHost host;
  TerminalEngine engine(&host, 10, 2, 0, qRgb(240, 240, 240), qRgb(23, 23, 26));
  // Sets bold, italic, underline, red text and the background 1,2,3 for the A, and resets all of
  // it before the B. The three bytes at the end are one character that takes two cells, starting
  // at cell 2.
  engine.feed("\x1b[1;3;4;31;48;2;1;2;3mA\x1b[0mB\xe6\xbc\xa2");
  const auto cells = engine.line(0);
  EXPECT_TRUE(cells[0].bold && cells[0].italic && cells[0].underline);
  // The exact shade of red depends on the palette, so only a strong red with little green is
  // required.
  EXPECT_EQ(qRed(cells[0].foreground) > 100 && qGreen(cells[0].foreground) < 100, true);
  EXPECT_EQ(cells[0].background, qRgb(1, 2, 3));
  EXPECT_FALSE(cells[0].defaultBackground);
  EXPECT_FALSE(cells[1].bold);
  EXPECT_EQ(cells[1].foreground, qRgb(240, 240, 240));
  EXPECT_TRUE(cells[1].defaultBackground);
  EXPECT_EQ(cells[2].width, 2);
  EXPECT_EQ(engine.screenText(), QString::fromUtf8("AB\xe6\xbc\xa2\n"));
}

TEST_F(TerminalViewTest, ClipboardEscapeAndBellReachTheDelegate) {
  // The first 07 ends the clipboard sequence and the second is a real bell, so one bell is
  // expected and not two.
  host("\x1b]52;c;aGVsbG8=\x07\x07");
  EXPECT_EQ(delegate_.copies, QList<QByteArray>{"hello"});
  EXPECT_EQ(delegate_.bells, 1);
  // An answer to a query goes back to the host.
  host("\x1b[6n");
  // Positions count from 1, and neither the clipboard sequence nor the bell moved the cursor from
  // the top left.
  EXPECT_EQ(delegate_.sent, "\x1b[1;1R");
}

TEST_F(TerminalViewTest, KeysAreEncodedForTheShell) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    QByteArray expected;
  };
  // Backspace must send 7F although Qt gives the key the text 08, and Alt puts an escape in front
  // of the letter.
  const Case cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a", "a"},
      {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
      {Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
      {Qt::Key_Backspace, Qt::NoModifier, "\x08", "\x7f"},
      {Qt::Key_X, Qt::AltModifier, "x", "\x1bx"},
      {Qt::Key_BracketLeft, Qt::ControlModifier, "\x1b", "\x1b"},
  };
  for (const auto& c : cases) {
    delegate_.sent.clear();
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.text);
    QCoreApplication::sendEvent(&view_, &press);
    EXPECT_EQ(delegate_.sent, c.expected) << c.key;
  }
  // Control with a letter is left to the container.
  delegate_.sent.clear();
  QKeyEvent control(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "\x03");
  QCoreApplication::sendEvent(&view_, &control);
  // An event left unaccepted can travel on to the parent item, which is how the container gets its
  // turn.
  EXPECT_FALSE(control.isAccepted());
  EXPECT_TRUE(delegate_.sent.isEmpty());
}

TEST_F(TerminalViewTest, PasteActionRunsTheHookOnly) {
  // With no hook set this must simply do nothing. The two pastes counted below are the second call
  // and the shortcut.
  view_.pasteAction();
  int pastes = 0;
  view_.pasteInput = [&] { ++pastes; };
  view_.pasteAction();
  QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  QCoreApplication::sendEvent(&view_, &shortcut);
  EXPECT_EQ(pastes, 2);
  EXPECT_TRUE(delegate_.sent.isEmpty());
}

TEST_F(TerminalViewTest, PasteIsBracketedWhenTheProgramAskedForIt) {
  view_.paste("ls");
  EXPECT_EQ(delegate_.sent, "ls");
  delegate_.sent.clear();
  // Switches bracketed paste on; from then on the text is wrapped in the 200~ and 201~ markers,
  // which let the program tell a paste from typing.
  host("\x1b[?2004h");
  view_.paste("ls");
  EXPECT_EQ(delegate_.sent, "\x1b[200~ls\x1b[201~");
}

TEST_F(TerminalViewTest, WindowHooksRunOnJoiningOnlyAndLayoutAlways) {
  int attached = 0;
  int layouts = 0;
  view_.attachedToWindow = [&] { ++attached; };
  view_.laidOut = [&] { ++layouts; };
  EXPECT_FALSE(view_.installedPointerFocus());
  {
    QQuickWindow window;
    view_.setParentItem(window.contentItem());
    EXPECT_TRUE(view_.installedPointerFocus());
    EXPECT_EQ(attached, 1);
    // Leaving a window also changes the view's window, but must not count as joining one.
    view_.setParentItem(nullptr);
    EXPECT_EQ(attached, 1);
  }
  view_.setSize(QSizeF(300, 200));
  view_.layoutSubviews();
  EXPECT_EQ(layouts, 2);
  // There were two layouts but only one size report, because the second layout did not change the
  // grid.
  ASSERT_EQ(delegate_.sizes.size(), 1);
  EXPECT_EQ(delegate_.sizes[0], std::make_pair(view_.columns(), view_.rows()));
}

TEST_F(TerminalViewTest, ContainerShortcutsFollowTheProgramsKeyboardMode) {
  YarvelTerminalContainerView container;
  container.setTerminal(&view_);
  struct Case {
    const char* setup;
    QString letter;
    QByteArray expected;
  };
  // The letter's place in the alphabet is the byte sent: c is 3 and z is 26, hex 1a. Capitals,
  // digits and an empty string send nothing. The order matters for the last two cases, where one
  // turns the keyboard mode on and the next pops it again.
  const Case cases[] = {
      {"", "c", "\x03"},
      {"", "a", "\x01"},
      {"", "z", "\x1a"},
      {"", "A", ""},
      {"", "", ""},
      {"", "1", ""},
      {"\x1b[>1u", "c", "\x1b[99;5u"},
      {"\x1b[<u", "c", "\x03"},
  };
  for (const auto& c : cases) {
    host(c.setup);
    delegate_.sent.clear();
    container.sendControlKey(c.letter);
    EXPECT_EQ(delegate_.sent, c.expected) << c.letter.toStdString();
  }
  // The view belongs to the fixture and outlives the container, so the two are parted first.
  container.setTerminal(nullptr);
}

TEST_F(TerminalViewTest, CopyShortcutCopiesTheSelectionOrSendsTheKittyKey) {
  YarvelTerminalContainerView container;
  container.setTerminal(&view_);
  QGuiApplication::clipboard()->setText("before");
  host("visible text");
  // With no selection and no keyboard mode set, copying neither sends a key nor touches the
  // clipboard.
  container.copyTerminalText();
  EXPECT_TRUE(delegate_.sent.isEmpty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  host("\x1b[>1u");
  container.copyTerminalText();
  EXPECT_EQ(delegate_.sent, "\x1b[99;9u");
  delegate_.sent.clear();
  // The keyboard mode is still on here, so this shows that a selection takes precedence over
  // sending the key.
  container.selectTerminalText();
  container.copyTerminalText();
  EXPECT_TRUE(delegate_.sent.isEmpty());
  // The selection covers all four rows, so the three empty ones add three line ends.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "visible text\n\n\n");
  container.setTerminal(nullptr);
}

}  // namespace
}  // namespace yarvel::terminal
