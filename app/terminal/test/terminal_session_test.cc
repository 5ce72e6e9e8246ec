/*
 * These tests drive a DesktopTerminalSession from the outside: they lay out its view, type into
 * it, and read the screen text, the status line and the event log. The fixture gives each test its
 * own home and log folder, and a test that needs another shell or host changes placement_ before
 * it makes the session. Laying the view out at a real size starts the shell, so nearly every test
 * does that first and then waits for an answered command. Waiting runs the Qt event loop, through
 * which output and exit reports arrive. The event log is read after close(), because its reader
 * waits for the closing event.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QSettings>
#include <QSignalSpy>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "terminal/desktop_terminal_log.h"
#include "terminal/desktop_terminal_paste.h"
#include "terminal/desktop_terminal_session.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

namespace fs = std::filesystem;

const std::string kShellHost = std::string(YARVEL_BUNDLE_DIR) + "/bin/YarvelShellHost";

// A pasteboard whose contents a test sets by hand. URLs and images answer empty, so a payload can
// come only from itemList or stringList, and the constant change count makes the contents look
// unchanged throughout.
struct FixedPasteboard : TerminalPasteboard {
  std::vector<PasteboardItem> itemList;
  QStringList stringList;
  int64_t changeCount() const override { return 1; }
  std::vector<PasteboardItem> items() const override { return itemList; }
  std::vector<QUrl> urls() const override { return {}; }
  bool hasImages() const override { return false; }
  std::vector<QImage> images() const override { return {}; }
  QStringList strings() const override { return stringList; }
};

class TerminalSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Settings stay out of the user's folders.
    static test::TempFolder config;
    // Set before the application object and the first QSettings exist, so that both find this
    // folder. The folder is static and so outlives every test of the suite.
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // An interactive POSIX shell runs the file that ENV names, which could change the prompt or
    // print text the tests do not expect.
    unsetenv("ENV");
    test::application();
  }

  void SetUp() override {
    // All tests in the process share one settings store, so a choice saved by an earlier test is
    // removed to bring back the default.
    QSettings().remove(DesktopTerminalSession::kKeepLogsKey);
    placement_.bundleFolder = YARVEL_BUNDLE_DIR;
    placement_.shellHost = kShellHost;
    placement_.home = home_.path().string();
    placement_.logRoot = (home_.path() / "logs").string();
    placement_.shell = "/bin/sh";
  }

  // The session gets placement_ as it stands at this moment; later changes to the fixture's copy
  // are meant for the next session.
  std::unique_ptr<DesktopTerminalSession> makeSession() {
    return std::make_unique<DesktopTerminalSession>(1, placement_);
  }

  // Lays the view out at a size that gives a grid of about 70 by 12.
  static void layOut(DesktopTerminalSession& session, qreal width = 600, qreal height = 240) {
    // Resizing the view is also what starts the shell, the first time both sides are above zero.
    session.terminalView()->setSize(QSizeF(width, height));
  }

  // Waits up to 10 seconds with the event loop running, since shell output reaches the view only
  // while events are handled.
  static bool screenShows(DesktopTerminalSession& session, const QString& text) {
    return test::waitFor([&] { return session.terminalView()->screenText().contains(text); });
  }

  // The login profile sets its own prompt, so readiness is an answered command.
  static bool shellReady(DesktopTerminalSession& session) {
    // The terminal echoes typed keys, so the screen shows re''ady at once. The shell drops the
    // empty quotes, and plain "ready" can therefore come only from the command having run. Other
    // commands below split their words for the same reason.
    type(session, "echo re''ady\r");
    return screenShows(session, "ready");
  }

  static void type(DesktopTerminalSession& session, const char* text) {
    session.terminalView()->sendInput(QByteArray(text));
  }

  // The log writes on its own queue; its last event "session_closed" marks a complete file.
  static std::vector<nlohmann::json> events(const DesktopTerminalSession& session) {
    const fs::path file = session.log()->directory() / "events.jsonl";
    // The result of the wait is not checked: without a close() before it, this takes the full 10
    // seconds and then reads whatever is there.
    test::waitFor([&] { return test::readFile(file).find("session_closed") != std::string::npos; });
    std::vector<nlohmann::json> list;
    std::stringstream lines(test::readFile(session.log()->directory() / "events.jsonl"));
    // Each line is one JSON object; parse throws on a line that is cut short, which fails the
    // test.
    for (std::string line; std::getline(lines, line);) list.push_back(nlohmann::json::parse(line));
    return list;
  }

  static std::vector<std::string> eventNames(const DesktopTerminalSession& session) {
    std::vector<std::string> names;
    for (const auto& event : events(session)) names.push_back(event["event"]);
    return names;
  }

  test::TempFolder home_;
  TerminalSessionPlacement placement_;
};

TEST_F(TerminalSessionTest, StartsAtFirstNonEmptyLayoutWithTheViewsGrid) {
  auto session = makeSession();
  EXPECT_EQ(session->status(), "Starting shell…");
  // One side is zero in each of these two layouts, and neither may start a shell.
  layOut(*session, 0, 300);
  layOut(*session, 500, 0);
  EXPECT_FALSE(session->running());
  EXPECT_EQ(session->child(), 0);
  // Keys typed before the spawn go nowhere.
  type(*session, "echo early\r");
  layOut(*session);
  ASSERT_TRUE(session->running());
  const pid_t child = session->child();
  EXPECT_GT(child, 0);
  EXPECT_EQ(session->status(), "sh · Local");
  const int columns = session->terminalView()->columns();
  const int rows = session->terminalView()->rows();
  // The view is about 70 columns wide, so a shell started with the customary 80 columns instead of
  // the view's own grid would be noticed here.
  EXPECT_NE(columns, 80);
  ASSERT_TRUE(shellReady(*session));
  type(*session, "stty size; echo \"$TERM $TERM_PROGRAM $COLORTERM $SHELL\"\r");
  // stty size prints rows before columns, hence the order of the arguments.
  EXPECT_TRUE(screenShows(*session, QStringLiteral("%1 %2").arg(rows).arg(columns)));
  EXPECT_TRUE(screenShows(*session, "xterm-256color Yarvel truecolor /bin/sh"));
  EXPECT_FALSE(session->terminalView()->screenText().contains("early"));
  // A later layout starts nothing new.
  layOut(*session, 601, 241);
  EXPECT_EQ(session->child(), child);
  session->close();
}

TEST_F(TerminalSessionTest, ResizeReachesTheShell) {
  auto session = makeSession();
  layOut(*session);
  ASSERT_TRUE(shellReady(*session));
  layOut(*session, 900, 400);
  // Read after the second layout, so the shell must report the new grid and not the one it started
  // with.
  const int columns = session->terminalView()->columns();
  const int rows = session->terminalView()->rows();
  type(*session, "stty size\r");
  EXPECT_TRUE(screenShows(*session, QStringLiteral("%1 %2").arg(rows).arg(columns)));
  session->close();
}

TEST_F(TerminalSessionTest, ShellExitEndsTheSessionWithItsStatus) {
  auto session = makeSession();
  QSignalSpy exited(session.get(), &DesktopTerminalSession::exited);
  layOut(*session);
  ASSERT_TRUE(shellReady(*session));
  type(*session, "echo out''put; exit 3\r");
  ASSERT_TRUE(test::waitFor([&] { return exited.count() == 1; }));
  EXPECT_EQ(exited.at(0).at(0).toInt(), 3);
  EXPECT_EQ(session->status(), "Shell ended (3) · Start a new session to continue");
  EXPECT_TRUE(session->hasEnded());
  EXPECT_FALSE(session->running());
  // Checked without waiting: what the shell printed just before it exited must already be on the
  // screen when exited is emitted.
  EXPECT_TRUE(session->terminalView()->screenText().contains("output"));
  // Paste and keys after the end go nowhere.
  session->paste();
  EXPECT_EQ(session->status(),
            "The terminal is starting. Try Paste again when the shell is ready.");
  // The second close() must do nothing; the count of session_closed below would otherwise be 2.
  session->close();
  session->close();
  const auto names = eventNames(*session);
  const std::vector<std::string> expectedStart = {"session_created", "renderer_ready",
                                                  "shell_started"};
  // An assertion rather than an expectation, because the next line takes an iterator three places
  // past the start.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), expectedStart);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session_closed"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "io_ready"), 1);
  // The paste made after the exit is still logged, but with shell_running false, which tells it
  // apart from a paste into a live shell.
  for (const auto& event : events(*session)) {
    if (event["event"] == "shell_ended") {
      EXPECT_EQ(event["exit_status"], 3);
    }
    if (event["event"] == "paste_requested") {
      EXPECT_EQ(event["shell_running"], false);
    }
  }
  // Output is kept by default.
  EXPECT_NE(test::readFile(session->log()->directory() / "output.ansi").find("output"),
            std::string::npos);
}

// Threads that bear the program's own name: the main thread and any thread started without a
// name of its own (the terminal's queues and its reaper name theirs).
int unnamedThreads() {
  const std::string own = test::readFile("/proc/self/comm");
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // A thread that ends during the walk leaves an empty read, which does not equal the program's
    // name and so is not counted.
    if (test::readFile(task.path() / "comm") == own) ++count;
  }
  return count;
}

// Gone from the process table: reaped, not left a zombie (a zombie still answers signal 0).
bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Running, not a zombie.
bool alive(pid_t pid) {
  // In /proc stat the state letter follows the command name in parentheses, so a zombie reads like
  // "123 (sh) Z". The file is gone, and the text empty, once the process has been reaped.
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

TEST_F(TerminalSessionTest, ReleasedSessionsLeaveNoWaitingThreadAndTheirShellsAreStillReaped) {
  // A shell that outlives the hang-up of its terminal, as a shell with a nohup job does.
  const fs::path shell = home_.path() / "stays.sh";
  // An ignored signal stays ignored across exec, so the sleep that replaces the script, under the
  // same pid, survives the hang-up too. The trap comes before the echo, so "staying" on the screen
  // proves that it is in force.
  std::ofstream(shell) << "#!/bin/sh\ntrap '' HUP\necho stay''ing\nexec sleep 60\n";
  fs::permissions(shell, fs::perms::owner_all);
  placement_.shell = shell.string();
  // Counted before any session exists, so that threads already running in the process are not
  // blamed on the sessions.
  const int before = unnamedThreads();
  std::vector<pid_t> shells;
  {
    std::vector<std::unique_ptr<DesktopTerminalSession>> sessions;
    for (int i = 0; i < 3; ++i) {
      sessions.push_back(makeSession());
      layOut(*sessions.back());
      ASSERT_TRUE(sessions.back()->running());
      shells.push_back(sessions.back()->child());
    }
    // Released only once each shell ignores the hang-up.
    for (auto& session : sessions) ASSERT_TRUE(screenShows(*session, "staying"));
  }
  for (pid_t shell : shells) EXPECT_TRUE(alive(shell)) << "a released session leaves its shell";
  // Threads of other work name themselves as they start or end soon: give them a moment.
  EXPECT_TRUE(test::waitFor([&] { return unnamedThreads() <= before; }, 3000))
      << "no thread waits on behalf of a released session";
  // SIGKILL cannot be ignored. The sessions are already destroyed here, so the reaping checked
  // next has to work without them.
  for (pid_t shell : shells) kill(shell, SIGKILL);
  for (pid_t shell : shells) EXPECT_TRUE(test::waitFor([&] { return reaped(shell); })) << shell;
}

// Sessions released at every moment around their shell's end: before the exit is seen, while
// its report is on the way, after it arrived. Built with AddressSanitizer this finds a report
// that reaches a freed session; in any build every shell must end up reaped.
TEST_F(TerminalSessionTest, SessionsReleasedAsTheirShellsEndLeaveEveryShellReaped) {
  // A shell that exits at once, so its end falls close to the release of the session.
  placement_.shell = "/bin/false";
  std::vector<pid_t> shells;
  for (int rounds = 0; rounds < 12; ++rounds) {
    auto session = makeSession();
    layOut(*session);
    ASSERT_TRUE(session->running());
    shells.push_back(session->child());
    // Round 0 releases the session straight after its start, and round 11 after eleven turns of
    // the event loop with at least 22 ms of sleep. The session is destroyed at the end of each
    // round, which sweeps the release across the shell's exit and its report.
    for (int i = 0; i < rounds; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (pid_t shell : shells) EXPECT_TRUE(test::waitFor([&] { return reaped(shell); })) << shell;
}

TEST_F(TerminalSessionTest, CloseHangsUpTheForegroundJobAndTheShell) {
  auto session = makeSession();
  QSignalSpy exited(session.get(), &DesktopTerminalSession::exited);
  layOut(*session);
  ASSERT_TRUE(shellReady(*session));
  const fs::path pidFile = home_.path() / "job.pid";
  // The inner sh writes its own pid and then becomes the sleep through exec, so the file holds the
  // pid of the foreground job itself.
  const std::string command = "sh -c 'echo $$ > " + pidFile.string() + "; exec sleep 1000'\r";
  type(*session, command.c_str());
  // The file exists, empty, before echo has written to it. More than one byte means at least a
  // digit and the line end.
  ASSERT_TRUE(test::waitFor([&] { return test::readFile(pidFile).size() > 1; }));
  const pid_t job = std::stoi(test::readFile(pidFile));
  session->close();
  // running() turns false within close(), while the exit report comes later through the event loop
  // and is waited for below.
  EXPECT_FALSE(session->running());
  EXPECT_TRUE(session->terminalView()->displayShutDown());
  // A zombie counts as gone here: the job is a child of the shell and not of this program, so its
  // reaping is up to another process.
  auto gone = [](pid_t pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(test::waitFor([&] { return gone(job); }));
  ASSERT_TRUE(test::waitFor([&] { return exited.count() == 1; }));
  // Ended by the hang-up signal: no exit code.
  EXPECT_EQ(session->status(), "Shell ended (0) · Start a new session to continue");
}

TEST_F(TerminalSessionTest, MissingShellHostFailsToStart) {
  placement_.shellHost = (home_.path() / "missing" / "YarvelShellHost").string();
  auto session = makeSession();
  layOut(*session);
  // Checked straight after the layout with no wait, because a host that cannot be started fails
  // within the layout call itself.
  EXPECT_EQ(session->status(), "Cannot start shell: No such file or directory");
  EXPECT_TRUE(session->hasEnded());
  EXPECT_FALSE(session->running());
  EXPECT_TRUE(session->terminalView()->screenText().contains(
      "Cannot start shell: No such file or directory"));
  session->paste();
  EXPECT_EQ(session->status(),
            "The terminal is starting. Try Paste again when the shell is ready.");
  session->close();
  const auto names = eventNames(*session);
  // The failed start logs shell_failed in place of shell_started, and the paste goes no further
  // than paste_requested.
  EXPECT_EQ(names, (std::vector<std::string>{"session_created", "renderer_ready", "shell_failed",
                                             "paste_requested", "session_closed"}));
}

TEST_F(TerminalSessionTest, ShellHostRefusalEndsWithItsCode) {
  placement_.shell = "/no/such/shell";
  auto session = makeSession();
  QSignalSpy exited(session.get(), &DesktopTerminalSession::exited);
  layOut(*session);
  // The host itself starts here and then refuses the shell, so the failure arrives as an ordinary
  // exit with code 126 and not as a start error.
  ASSERT_TRUE(test::waitFor([&] { return exited.count() == 1; }));
  EXPECT_EQ(session->status(), "Shell ended (126) · Start a new session to continue");
  EXPECT_TRUE(screenShows(*session, "Yarvel terminal shell"));
  session->close();
}

TEST_F(TerminalSessionTest, PastesReachTheShellAsTheirPayloads) {
  auto session = makeSession();
  layOut(*session, 900, 300);
  ASSERT_TRUE(shellReady(*session));
  // Each case types the prefix, pastes the board after it and presses Enter, so the shell runs the
  // payload as arguments of the prefix.
  struct Case {
    const char* prefix;
    FixedPasteboard board;
    QString shown;
    std::string kind;
  };
  FixedPasteboard text;
  text.stringList = {"pasted text"};
  FixedPasteboard file;
  // The space and the apostrophe would break an unquoted path into pieces or open a quote; the
  // brackets close around the whole path only if it is pasted as one shell word.
  file.itemList = {{{"public.file-url", QUrl::fromLocalFile("/tmp/it's here.txt")}}};
  FixedPasteboard image;
  QImage picture(2, 2, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  image.itemList = {{{"public.png", png}}};
  // printf repeats its format for each argument. The text is pasted unquoted, so "pasted text"
  // becomes two words and prints <pasted> and <text> on separate lines, while the file path prints
  // one bracketed line.
  const std::vector<Case> cases = {
      {"printf '<%s>\\n' ", text, "<pasted>", "text"},
      {"test -s ", image, "image saved", "image"},
      {"printf '[%s]\\n' ", file, "[/tmp/it's here.txt]", "files"},
  };
  for (const auto& c : cases) {
    type(*session, c.prefix);
    session->paste(c.board);
    // An image is pasted as the path of a file, and test -s succeeds only if that file exists and
    // is not empty. The quoted space keeps the typed line from matching "image saved".
    type(*session, c.kind == "image" ? " && echo image' 'saved\r" : "\r");
    EXPECT_TRUE(screenShows(*session, c.shown)) << c.kind;
  }
  FixedPasteboard empty;
  session->paste(empty);
  EXPECT_EQ(session->status(), "Copy text, an image, a link, or a file, then choose Paste.");
  session->close();
  std::vector<std::string> kinds;
  for (const auto& event : events(*session)) {
    if (event["event"] == "paste_read") {
      kinds.push_back(event["kind"]);
      EXPECT_TRUE(event["elapsed_ms"].is_number_integer());
    }
  }
  // Three kinds for four pastes: the empty pasteboard is logged as paste_unsupported and has no
  // paste_read event.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "image", "files"}));
  const auto names = eventNames(*session);
  EXPECT_EQ(std::count(names.begin(), names.end(), "paste_delivered"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "paste_unsupported"), 1);
}

TEST_F(TerminalSessionTest, KeepOutputLogSwitchIsStoredAndStopsCapture) {
  auto first = makeSession();
  EXPECT_TRUE(first->keepOutputLog());
  first->setKeepOutputLog(false);
  EXPECT_EQ(QSettings().value(DesktopTerminalSession::kKeepLogsKey).toBool(), false);
  // Made while the first session is still open, so it can learn of the choice only from what was
  // stored.
  auto second = makeSession();
  EXPECT_FALSE(second->keepOutputLog());
  layOut(*second);
  ASSERT_TRUE(shellReady(*second));
  second->close();
  first->close();
  // Holding the log keeps it usable after close(), and the folder path is copied out before the
  // sessions and this reference are let go. The file is looked for only after that, so that a late
  // write would still be found.
  std::shared_ptr<DesktopTerminalLog> log = second->log();
  const fs::path directory = log->directory();
  second.reset();
  first.reset();
  log.reset();
  EXPECT_FALSE(fs::exists(directory / "output.ansi"));
}

TEST_F(TerminalSessionTest, UnusableLogFolderLeavesAWorkingSessionWithoutALog) {
  // An ordinary file takes the place of a parent folder, so creating the log folder beneath it
  // fails whatever the user's permissions are.
  std::ofstream(home_.path() / "blocked");
  placement_.logRoot = (home_.path() / "blocked" / "Terminal").string();
  auto session = makeSession();
  EXPECT_FALSE(session->hasLog());
  EXPECT_EQ(session->logStatus(), "Could not create the terminal log.");
  layOut(*session);
  EXPECT_TRUE(shellReady(*session));
  // With no log to show, the call must leave the first message standing.
  session->showLogs();
  EXPECT_EQ(session->logStatus(), "Could not create the terminal log.");
  session->close();
}

// Stands in for the desktop's URL openers.
class OpenedLinks : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;
  // QDesktopServices calls the handler by its method name, so open has to be invokable through the
  // meta-object.
  Q_INVOKABLE void open(const QUrl& url) { opened.append(url); }
};

TEST_F(TerminalSessionTest, OnlyWebAndMailLinksOpen) {
  OpenedLinks links;
  // The refused schemes get a handler too, so that a link let through by mistake is recorded here
  // and does not start a program on the desktop.
  for (const char* scheme : {"http", "https", "mailto", "file", "ssh"}) {
    QDesktopServices::setUrlHandler(scheme, &links, "open");
  }
  auto session = makeSession();
  for (const char* link : {"HTTPS://example.com/a", "mailto:ada@example.com", "file:///etc/passwd",
                           "ssh://host", "not a url at all", "http://example.org"}) {
    session->requestOpenLink(link);
  }
  EXPECT_EQ(links.opened,
            (QList<QUrl>{QUrl("https://example.com/a"), QUrl("mailto:ada@example.com"),
                         QUrl("http://example.org")}));
  // The handlers apply to the whole process, so they are removed before links goes out of scope.
  for (const char* scheme : {"http", "https", "mailto", "file", "ssh"}) {
    QDesktopServices::unsetUrlHandler(scheme);
  }
}

TEST_F(TerminalSessionTest, ClosingBeforeTheShellStartedOnlyShutsTheDisplay) {
  auto session = makeSession();
  session->close();
  EXPECT_TRUE(session->hasEnded());
  EXPECT_TRUE(session->terminalView()->displayShutDown());
  // A layout after close() must not start a shell: the child stays 0 and the status keeps its
  // first text.
  layOut(*session);
  EXPECT_EQ(session->child(), 0);
  EXPECT_EQ(session->status(), "Starting shell…");
  EXPECT_EQ(eventNames(*session),
            (std::vector<std::string>{"session_created", "renderer_ready", "session_closed"}));
}

TEST_F(TerminalSessionTest, ClipboardCopyAcceptsOnlyUtf8) {
  auto session = makeSession();
  session->clipboardCopy("copied ✓");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied ✓");
  // The bytes FF and FE occur nowhere in valid UTF-8, so this copy is refused and the earlier text
  // stays on the clipboard.
  session->clipboardCopy(QByteArray("\xff\xfe"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied ✓");
}

TEST_F(TerminalSessionTest, HostileOutputNeverStallsTheView) {
  auto session = makeSession();
  layOut(*session);
  ASSERT_TRUE(shellReady(*session));
  const fs::path script = home_.path() / "hostile.sh";
  // Feeds random bytes, then one line of 200000 characters, then 40000 rounds of escape sequences
  // that each end by opening a device control string. The last printf first sends the string
  // terminator, without which the text after it would be swallowed as string data; it then leaves
  // the alternate screen and resets the terminal.
  std::ofstream(script)
      << "head -c 300000 /dev/urandom\n"
         "awk 'BEGIN { for (i = 0; i < 200000; i++) printf \"x\" }'\n"
         "awk 'BEGIN { for (i = 0; i < 40000; i++) printf "
         "\"\\033[31;1m\\033[2J\\033[?1049h\\033]0;t\\007\\033[999;999H\\033P\" }'\n"
         "printf '\\033\\\\\\033[0m\\033[?1049l\\033c'\n"
         "echo hostile''done\n";
  const std::string command = "sh " + script.string() + "\r";
  type(*session, command.c_str());
  // Allows 60 seconds instead of the usual 10, given the amount of output to parse.
  EXPECT_TRUE(test::waitFor(
      [&] { return session->terminalView()->screenText().contains("hostiledone"); }, 60000))
      << session->terminalView()->screenText().toStdString();
  // Answers to queries among the random bytes arrive as typed input: discard that line first.
  type(*session, "\x03");
  // Runs the event loop for a moment so that the interrupt reaches the shell before the next
  // command is typed.
  QTest::qWait(300);
  type(*session, "echo still''alive\r");
  EXPECT_TRUE(screenShows(*session, "stillalive"))
      << session->terminalView()->screenText().toStdString();
  session->close();
}

}  // namespace
}  // namespace yarvel::terminal

#include "terminal_session_test.moc"
