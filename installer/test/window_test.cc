// The installer window under Xvfb, the model's rules, the reopen, and the updater program end to
// end with a stand-in application.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "installer/installer_lifecycle.h"
#include "installer/installer_model.h"
#include "installer/installer_view.h"
#include "installer/relaunch.h"
#include "installer/update_handoff.h"

using namespace installer_test;
using namespace yarvel::installer;
using nlohmann::json;

namespace {

// Exercises the installer from three sides: its widgets under simulated clicks, its model driven
// directly, and the built programs run as child processes. gtest builds a new fixture for each
// test, so the temporary home starts fresh. Update tests first call prepareUpdate, then exchange
// JSON files with the updater through one session folder and poll its status. The close guard is
// shared by the whole process, so a test that changes it has to put it back.
class Window : public ReleaseSuite {
 protected:
  // The models are given no destination, so HOME is what sends the install into the temporary
  // folder, where the tests look for the bundle.
  void SetUp() override { ::setenv("HOME", root_.path.c_str(), 1); }
  // The environment belongs to the whole process, so a value left set would reach later tests.
  // TearDown runs even after a failed ASSERT.
  void TearDown() override { ::unsetenv("UV_STANDIN_SLEEP"); }

  template <class T>
  T* find(QWidget* window, const char* name) {
    return window->findChild<T*>(name);
  }

  // The caller owns the running child: it has to stop the process and reap it with waitpid.
  struct PreparedUpdate {
    std::string app, session;
    pid_t application;
  };
  // Version 1 installed, its program running, and its request to update to version 2 written.
  PreparedUpdate prepareUpdate() {
    RunResult installed = runProgram({v1_->program, "--install", "--destination-root", root_.path});
    EXPECT_EQ(installed.status, 0) << installed.err;
    std::string app = root_ / "Applications/Yarvel.app";
    std::string session = root_ / ("Library/Caches/Yarvel/Updates/" + std::string(64, 'c'));
    for (std::string folder : {root_ / "Library/Caches/Yarvel/Updates", session}) {
      inst::createDirectories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    std::string exe = app + "/bin/Yarvel";
    pid_t application = ::fork();
    if (application == 0) {
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    std::optional<UpdateProcessIdentity> identity;
    // Just after fork the child still runs the test's own image, so an early identity can name the
    // wrong executable. Polling until it names the installed one takes at most 200 waits of 5 ms,
    // about one second.
    for (int i = 0; i < 200 && !(identity && identity->executable == exe); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      identity = updateProcessIdentity(application);
    }
    UpdateRequest q{1, std::string(64, 'c'), UpdateEnvironment::system().now(), app, application,
                    identity->startSeconds, identity->startMicroseconds, "1", "2", "2026.2"};
    writeFile(session + "/request.json", q.encode(), 0600);
    return {app, session, application};
  }
  std::string state(const std::string& session) {
    // An empty string means no status has been written yet, which lets callers poll before the
    // updater has got that far.
    if (!inst::itemExists(session + "/status.json")) return "";
    return json::parse(inst::readFile(session + "/status.json"))["state"];
  }

  TempDir root_;
};

TEST_F(Window, ClickInstallAndSeeTheOutcome) {
  ::setenv("UV_STANDIN_SLEEP", "1", 1);
  auto* model = new InstallerModel(std::nullopt, std::nullopt, v1_->resources);
  std::unique_ptr<QWidget> window(makeInstallerWindow(model));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->size(), QSize(620, 430));
  EXPECT_EQ(window->windowTitle(), "Orvane + Isaac Lab Installer");
  auto* primary = find<QPushButton>(window.get(), "primary");
  EXPECT_EQ(primary->text(), "Install");
  EXPECT_EQ(find<QLabel>(window.get(), "phase")->text(), "Install Orvane and prepare Isaac Lab for training.");
  QTest::mouseClick(primary, Qt::LeftButton);
  EXPECT_TRUE(model->running());
  EXPECT_FALSE(primary->isEnabled());
  // The close guard refuses while the run is active and says why.
  QTRY_VERIFY(find<QPushButton>(window.get(), "showLog")->isVisible());
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(find<QLabel>(window.get(), "phase")->text(),
            "Installation is still running. Wait for it to finish before closing the installer.");
  model->install();  // ignored while running

  QTRY_VERIFY_WITH_TIMEOUT(model->finished(), 30000);
  EXPECT_EQ(find<QLabel>(window.get(), "title")->text(), "Orvane + Isaac Lab are ready");
  EXPECT_EQ(find<QLabel>(window.get(), "symbol")->property("symbolName").toString(), "checkmark.circle.fill");
  EXPECT_FALSE(primary->isVisible());
  EXPECT_TRUE(find<QPushButton>(window.get(), "done")->isVisible());
  EXPECT_TRUE(find<QPushButton>(window.get(), "openYarvel")->isVisible());
  EXPECT_EQ(model->result()->status, "installed");
  EXPECT_TRUE(inst::isDirectory(root_ / "Applications/Yarvel.app"));
  // Return is "Done" now, which closes the window.
  window->activateWindow();
  // Without a window manager the window may never become active; the key press is then skipped and
  // the window closed directly.
  if (QTest::qWaitForWindowActive(window.get())) {
    QTest::keyClick(window.get(), Qt::Key_Return);
    QTRY_VERIFY(!window->isVisible());
  } else {
    EXPECT_TRUE(window->close());
  }
}

TEST_F(Window, FailedRunOffersRetry) {
  ::setenv("UV_STANDIN_FAIL", "sync", 1);
  InstallerModel model(std::nullopt, std::nullopt, v1_->resources);
  model.install();
  QTRY_VERIFY_WITH_TIMEOUT(!model.running(), 30000);
  ::unsetenv("UV_STANDIN_FAIL");
  ASSERT_TRUE(model.error());
  EXPECT_EQ(model.error()->rfind("A setup step failed (3).", 0), 0u);
  EXPECT_EQ(model.phase(), "Installation needs attention.");
  EXPECT_EQ(model.primaryLabel(), "Retry");
  EXPECT_TRUE(model.primaryEnabled());
  // A failed run has to release the close guard too, or the user could not leave the window.
  EXPECT_TRUE(InstallerLifecycle::shared().canClose());
}

TEST_F(Window, InvalidUpdateArgumentsNeverStart) {
  InstallerModel model(std::nullopt, std::string("The update request arguments are invalid."), v1_->resources);
  EXPECT_TRUE(model.isUpdate());
  EXPECT_EQ(model.phase(), "The update could not start.");
  EXPECT_EQ(model.title(), "Update Orvane + Isaac Lab");
  EXPECT_EQ(model.primaryLabel(), "Retry");
  // The label stays "Retry" but the button is off, since there is no valid request to run again.
  EXPECT_FALSE(model.primaryEnabled());
  model.startRequestedUpdate();
  model.install();
  EXPECT_FALSE(model.running());
  EXPECT_FALSE(model.automaticallyStarted());
}

TEST_F(Window, ApplicationCancelsWhileTheUpdaterWaits) {
  auto [app, session, application] = prepareUpdate();
  InstallerModel model(UpdateArguments{app, application, session + "/request.json"}, std::nullopt, v2_->resources);
  EXPECT_EQ(model.phase(), "Checking Orvane's update request…");
  model.startRequestedUpdate();
  model.startRequestedUpdate();  // once per model
  EXPECT_TRUE(model.running());
  // The application is still alive, so the updater holds at "ready" and the test can cancel before
  // the bundle is replaced.
  QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(state(session)), QString("ready"), 20000);
  EXPECT_EQ(model.phase(), "Waiting for Orvane to finish closing…");
  writeFile(session + "/cancel.json", json{{"schema", 1}, {"nonce", std::string(64, 'c')}, {"state", "cancelled"}}.dump(), 0600);
  QTRY_VERIFY_WITH_TIMEOUT(!model.running(), 20000);
  EXPECT_EQ(*model.error(), "The update was cancelled. Your app and projects were left unchanged.");
  EXPECT_EQ(model.phase(), "The update needs attention. Your saved projects remain in your Yarvel folder.");
  EXPECT_EQ(state(session), "cancelled");
  EXPECT_EQ(json::parse(inst::readFile(app + "/Info.json"))["CFBundleVersion"], "1");
  ::kill(application, SIGTERM);
  ::waitpid(application, nullptr, 0);
}

TEST(CloseGuard, AttachesOnceAndGuardsOnlyWhileRunning) {
  auto& lifecycle = InstallerLifecycle::shared();
  QWidget window;
  lifecycle.attach(&window);
  lifecycle.attach(&window);
  // The guard is the window's only direct child, so a count of 1 shows that the second attach
  // added nothing.
  EXPECT_EQ(window.findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
  int refused = 0;
  lifecycle.running = true;
  lifecycle.blockedClose = [&] { ++refused; };
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(lifecycle.canClose());
  // One refusal comes from close() and one from canClose(), so canClose() also calls blockedClose
  // rather than just answering.
  EXPECT_EQ(refused, 2);
  lifecycle.running = false;
  // The callback captures a local by reference and the shared lifecycle outlives this test, so it
  // must be cleared here.
  lifecycle.blockedClose = nullptr;
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(lifecycle.attached(&window));
}

TEST(TerminalCommand, QuotesTheToolkitPath) {
  InstallResult r;
  r.sdk_path = "/home/o'neil/tk";
  r.cli_path = "/home/o'neil/.local/bin/isaaclab";
  std::string command = InstallerModel::terminalCommand(r);
  // Inside single quotes a quote is written as close, escaped quote, reopen, so o'neil becomes
  // o'\''neil. PATH gets the folder of cli_path, not the program itself.
  EXPECT_EQ(command.rfind("cd '/home/o'\\''neil/tk'; export PATH='/home/o'\\''neil/.local/bin':\"$PATH\"; clear; ", 0), 0u);
  // With -n the shell parses without executing, so unbalanced quoting fails while nothing is run.
  RunResult shell = runProgram({"/bin/sh", "-n", "-c", command});
  EXPECT_EQ(shell.status, 0);
}

TEST(Relaunch, ResponseRules) {
  using D = UpdateRelaunchDisposition;
  struct Case {
    bool opened, running;
    std::optional<std::string> error;
    bool timedOut;
    D expected;
  };
  // A timeout gives pending even after a successful open, and an error counts as a rejection only
  // if the application is not running: "busy" with running true stays pending, "refused" with
  // running false is rejected and keeps its text.
  std::vector<Case> cases = {
      {true, true, std::nullopt, false, {D::opened, ""}},
      {false, true, std::string("busy"), false, {D::pending, ""}},
      {false, false, std::nullopt, false, {D::pending, ""}},
      {true, true, std::nullopt, true, {D::pending, ""}},
      {false, false, std::string("refused"), false, {D::rejected, "refused"}},
  };
  for (const auto& c : cases) {
    UpdateRelaunchResponse response;
    response.record(c.opened, c.running, c.error);
    EXPECT_EQ(response.disposition(c.timedOut), c.expected);
  }
  UpdateRelaunchResponse empty;
  EXPECT_EQ(empty.disposition(false), (D{D::pending, ""}));
}

// The reopened application was started by the updater, so the test holds no pid for it and finds
// it by its executable link in /proc.
void killApplication(const std::string& app) {
  std::string exe = applicationExecutable(app);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A process can exit during the scan or deny access to its link; the error_code overload then
    // gives an empty path instead of throwing.
    if (std::filesystem::read_symlink(entry.path() / "exe", error).string() == exe) ::kill(std::stoi(name), SIGTERM);
  }
}

// The application asks for the update, the updater reports "ready", the application quits, the
// updater installs, reopens the application and quits itself.
TEST_F(Window, UpdaterProgramEndToEnd) {
  auto [app, session, application] = prepareUpdate();
  pid_t updater = ::fork();
  if (updater == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string pid = std::to_string(application), request = session + "/request.json";
    ::execl(v2_->program.c_str(), v2_->program.c_str(), "--update-app", app.c_str(), "--parent-pid", pid.c_str(),
            "--request", request.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && state(session) != "ready"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(state(session), "ready");
  ::kill(application, SIGTERM);  // the application quits
  ::waitpid(application, nullptr, 0);
  // -1 does not decode as a normal exit, so a waitpid that never fills it in cannot pass the check
  // below.
  int status = -1;
  ::waitpid(updater, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  json final = json::parse(inst::readFile(session + "/status.json"));
  EXPECT_EQ(final["state"], "installed");
  EXPECT_FALSE(final.contains("message"));
  EXPECT_EQ(json::parse(inst::readFile(app + "/Info.json"))["CFBundleVersion"], "2");
  EXPECT_TRUE(applicationIsRunning(app));  // reopened
  killApplication(app);
}

}  // namespace

// Widgets need a QApplication, so it is built before the tests run and outlives them. Qt takes out
// its own arguments first, then gtest does the same.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
