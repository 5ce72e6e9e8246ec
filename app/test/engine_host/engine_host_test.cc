// The engine host over the process's interpreter host, in a bundle made by the test whose
// engine module is a small stand-in written here: a failed start, its retry, the ready bridge,
// and quitting the application while an engine call runs.
#include "app/engine_host/engine_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <thread>

#include "app/engine_host/python_engine.h"
#include "app/engine_host/python_function.h"
#include "app/shell/app_notifier.h"

namespace yarvel::app::engine_host {
namespace {

namespace fs = std::filesystem;

// Written out as yarvel_engine.py. The journal path is read when the module is imported, so the
// variable must be set by then. Each note opens and closes the file, so its text can be read as
// soon as the call ends. The mesh function returns its own argument as JSON bytes, which lets a
// test see what crossed into Python.
constexpr const char* kEngineModule = R"(import json, os, time
_journal = os.environ["YARVEL_TEST_JOURNAL"]
def _note(text):
    with open(_journal, "a") as journal:
        journal.write(text + "\n")
def step(periods, engine_id):
    return None
def reset(engine_id):
    return None
def mesh(arg):
    return json.dumps(arg).encode()
def slow(seconds):
    time.sleep(seconds)
    _note("slow call done")
    return "done"
def set_app_active(flag):
    _note("set_app_active " + str(flag))
    return {"ok": True, "active": bool(flag)}
)";

// The build's bundle with app_packages replaced by links to its items and the stand-in engine.
struct TestBundle {
  QTemporaryDir folder;
  fs::path root() const { return folder.path().toStdString(); }
  fs::path bundle() const { return root() / "Yarvel"; }
  fs::path journal() const { return root() / "journal.txt"; }

  // Leaves app_packages out, so the first start has something to fail on; addPackages supplies it
  // later. The journal variable is set here because Python copies the environment when os is first
  // imported, and a later setenv would not be seen.
  TestBundle() {
    const fs::path real = YARVEL_BUNDLE_DIR;
    fs::create_directories(bundle());
    fs::create_directory_symlink(real / "python", bundle() / "python");
    fs::create_directory_symlink(real / "lib", bundle() / "lib");
    setenv("YARVEL_TEST_JOURNAL", journal().c_str(), 1);
  }
  // Links the items one by one instead of the whole folder, so a file can be added without
  // touching the build's bundle.
  void addPackages() const {
    const fs::path real = fs::path(YARVEL_BUNDLE_DIR) / "app_packages";
    const fs::path packages = bundle() / "app_packages";
    fs::create_directories(packages);
    for (const auto& item : fs::directory_iterator(real)) {
      // Skips every name that begins with yarvel_engine. Were the real yarvel_engine.py linked,
      // the write below would go through the link and overwrite it.
      if (item.path().filename().string().rfind("yarvel_engine", 0) == 0) continue;
      fs::create_symlink(item.path(), packages / item.path().filename());
    }
    std::ofstream(packages / "yarvel_engine.py") << kEngineModule;
  }
  // A journal that was never written reads as an empty string.
  std::string journalText() const {
    std::ifstream in(journal());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// One bundle serves both tests, because the interpreter started from it lives as long as the
// process.
TestBundle& testBundle() {
  static TestBundle bundle;
  return bundle;
}

// The slots capture this, so they must end with the object. They hang on context, whose
// destruction disconnects them.
struct Notifications {
  int hostChanges = 0;
  int willShutdown = 0;
  Notifications() {
    auto& notifier = shell::AppNotifier::shared();
    QObject::connect(&notifier, &shell::AppNotifier::engineHostDidChange, &context,
                     [this] { ++hostChanges; });
    // A direct connection counts during the emission itself. A queued one could wait for an event
    // loop that has already ended.
    QObject::connect(
        &notifier, &shell::AppNotifier::pythonEngineWillShutdown, &context,
        [this] { ++willShutdown; }, Qt::DirectConnection);
  }
  QObject context;
};

TEST(EngineHost, AFailedStartKeepsItsErrorUntilARetrySucceeds) {
  TestBundle& bundle = testBundle();
  PythonEngine::Locations locations = PythonEngine::Locations::forBundle(bundle.bundle());
  locations.caches = bundle.root() / "caches";
  PythonEngine::useSharedLocations(locations);
  Notifications seen;

  // The count follows the host's states: 1 when the start begins, 2 when it fails, 3 when the
  // retry begins and 4 when the bridge is ready.
  EngineHost::start();
  EngineHost::start();  // a start is running: nothing more
  EXPECT_EQ(seen.hostChanges, 1);
  // Waiting this way keeps the event loop running, so the result of the start can be delivered to
  // this thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.hostChanges == 2; }, 10000));
  EXPECT_FALSE(EngineHost::bridge());
  ASSERT_TRUE(EngineHost::startupError());
  EXPECT_EQ(*EngineHost::startupError(),
            "Python stack missing from the app bundle: app_packages\n"
            "PythonEngineError.bundleIncomplete(\"app_packages\")");

  bundle.addPackages();
  EngineHost::start();
  EXPECT_EQ(seen.hostChanges, 3);
  EXPECT_FALSE(EngineHost::startupError());  // cleared as the retry begins
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.hostChanges == 4; }, 30000));
  ASSERT_TRUE(EngineHost::bridge()) << EngineHost::startupError().value_or("").toStdString();
  EXPECT_FALSE(EngineHost::startupError());

  EngineHost::start();
  // Gives a wrongly posted notification the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.hostChanges, 4);

  const auto bridge = EngineHost::bridge();
  const PythonBytes mesh = bridge->meshData(3, 7);
  // Both numbers reach Python as one list in this order; the space after the comma is Python's own
  // JSON style.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mesh.data()), mesh.size()), "[3, 7]");
  EXPECT_EQ(bridge->py().callOnEngineThread(bridge->stepFn(), {1, 7}), PythonValue::none());
}

// Must run after the test above, which starts the engine, and must stay last, since the
// interpreter cannot be called afterwards.
TEST(EngineHost, QuittingWhileAnEngineCallRunsDrainsTheThreadAndEndsCleanly) {
  ASSERT_TRUE(EngineHost::bridge());
  PythonEngine& py = PythonEngine::shared();
  Notifications seen;
  // A Python reference kept on purpose beyond the shutdown, to see what letting go of it does
  // then.
  auto heldPastShutdown = py.function("yarvel_engine", "step");
  std::string answer;
  // The call blocks its thread, so it gets one of its own while the main thread runs the event
  // loop. It sleeps for 0.3 s and the quit comes after 0.1 s, in the middle of it.
  std::thread caller([&] { answer = py.callSync("yarvel_engine", "slow", "0.3"); });
  // Quit once the call is surely running on the engine thread.
  QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  caller.join();

  EXPECT_EQ(answer, R"("done")");
  EXPECT_EQ(seen.willShutdown, 1);
  // The order shows that shutdown waits for the running call and then tells the engine it is
  // inactive.
  EXPECT_EQ(testBundle().journalText(), "slow call done\nset_app_active False\n");
  EXPECT_THROW(py.callSync("yarvel_engine", "slow", "0"), EngineThreadError);
  EXPECT_NO_THROW(heldPastShutdown.reset());  // its release is refused, and nothing else happens
}

}  // namespace
}  // namespace yarvel::app::engine_host

// The application object has to exist before the tests run, since they wait on its event loop and
// one of them quits it.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
