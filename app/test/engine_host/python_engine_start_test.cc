// Interpreter start-up up to the shim: bundle checks, the remembered start failure, the
// bytecode cache and its stamp, and the environment set before the interpreter exists. The
// bundles here are folders made by the tests, with no loadable shim in them.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "app/engine_host/python_engine.h"
#include "app/engine_host/shim_loader.h"

namespace yarvel::app::engine_host {
namespace {

namespace fs = std::filesystem;

// Counts the interpreter host's log lines that begin with a text.
class PythonLog {
 public:
  // The pointer is set before the handler goes in, so the first message that reaches the handler
  // already finds its log. There is one static pointer, so only one PythonLog can collect at a
  // time.
  PythonLog() {
    current() = this;
    previous_ = qInstallMessageHandler(&PythonLog::handle);
  }
  ~PythonLog() {
    // Undone in the reverse order of the constructor: the old handler is back before the pointer
    // is cleared.
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  int count(const QString& prefix) {
    // Qt runs a message handler on whichever thread logs, so lines_ is read and written under the
    // mutex.
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const QString& line) {
      return line.startsWith(prefix);
    }));
  }

 private:
  static PythonLog*& current() {
    static PythonLog* log = nullptr;
    return log;
  }
  static void handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
    // Other categories, and messages with no live log, are dropped here; nothing is passed on to
    // the previous handler.
    if (PythonLog* log = current(); log && QLatin1String(context.category) == "yarvel.python") {
      std::lock_guard lock(log->mutex_);
      log->lines_.push_back(text);
    }
  }
  QtMessageHandler previous_ = nullptr;
  std::mutex mutex_;
  std::vector<QString> lines_;
};

// A bundle with every item the checks look for, and a shim that cannot be loaded.
struct StartBundle {
  // Declared before shim because members are initialised in declaration order and shim's path is
  // built from folder through root(). It is also destroyed last, after the loader that points into
  // it.
  QTemporaryDir folder;
  fs::path root() const { return folder.path().toStdString(); }
  fs::path bundle() const { return root() / "Yarvel"; }
  fs::path caches() const { return root() / "caches"; }
  ShimLoader shim{(root() / "Yarvel" / "lib" / "libYarvelPythonShim.so").string()};

  StartBundle() {
    fs::create_directories(bundle() / "python" / "lib");
    fs::create_directories(bundle() / "app_packages");
    fs::create_directories(bundle() / "lib");
    // The temporary stream creates an empty file, which is enough to be found. The shim's own file
    // is never created, so a start passes the bundle checks and then fails at loading.
    std::ofstream(bundle() / "lib" / "libpython3.11.so.1.0");
  }
  // Points the caches into the temporary folder, so a test can fill and inspect them. An absent
  // backend and an empty one are different inputs, and the environment test uses the empty one.
  std::shared_ptr<PythonEngine> engine(std::optional<std::string> backend = std::nullopt) {
    PythonEngine::Locations locations = PythonEngine::Locations::forBundle(bundle());
    locations.caches = caches();
    locations.physicsBackend = std::move(backend);
    return PythonEngine::create(locations, shim);
  }
};

// Turns the outcome of a start into text that can be compared. Only PythonEngineError is caught,
// so an exception outside that type ends the test as a failure.
std::string startError(PythonEngine& engine) {
  try {
    engine.start();
  } catch (const PythonEngineError& error) {
    return error.what();
  }
  return "started";
}

TEST(InterpreterStart, AnIncompleteBundleNamesTheMissingItemAtEveryAttempt) {
  for (const char* missing : {"python/lib", "app_packages", "lib/libpython3.11.so.1.0"}) {
    StartBundle bundle;
    // remove_all deletes a whole folder or a single file, so one call serves all three items.
    fs::remove_all(bundle.bundle() / missing);
    auto engine = bundle.engine();
    PythonLog log;
    const std::string expected =
        std::string("Python stack missing from the app bundle: ") + missing;
    EXPECT_EQ(startError(*engine), expected);
    EXPECT_EQ(startError(*engine), expected);
    // Two attempts give two log lines: the bundle is checked afresh each time, unlike a load
    // failure, which is stored and logged once.
    EXPECT_EQ(log.count("Python start failed: " + QString::fromStdString(expected)), 2);
  }
}

TEST(InterpreterStart, AFailedStartIsRememberedAndRaisedAgainWithoutASecondAttempt) {
  StartBundle bundle;
  auto engine = bundle.engine();
  PythonLog log;
  const std::string first = startError(*engine);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind("Python failed to start: ", 0), 0u) << first;
  EXPECT_NE(first.find("libYarvelPythonShim.so"), std::string::npos) << first;
  try {
    // The call has to report the stored start failure under its own kind, with the same text as
    // the first attempt and the loader's error type as its cause.
    engine->callSync("yarvel_engine", "versions");
    ADD_FAILURE() << "an engine call ran without an interpreter";
  } catch (const PythonEngineError& error) {
    EXPECT_EQ(error.kind(), PythonEngineError::Kind::startupFailed);
    EXPECT_EQ(error.cause()->type(), "PythonLoadError");
    EXPECT_EQ(error.what(), first);
  }
  // Still one line after a start and an engine call, which shows that the second failure came from
  // memory.
  EXPECT_EQ(log.count("Python start failed:"), 1);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InterpreterStart, TheBytecodeCacheBelongsToOneBundleLocation) {
  StartBundle bundle;
  const fs::path cache = bundle.caches() / "python" / "pycache";
  const fs::path stamp = bundle.caches() / "python" / "pycache.bundle";

  fs::create_directories(cache);
  std::ofstream(cache / "old.pyc") << "x";
  // The stamp holds the path of the bundle that filled the cache. Here it names another place, so
  // old.pyc must go.
  std::ofstream(stamp) << "/elsewhere/Yarvel";
  auto moved = bundle.engine();
  // The start fails at the shim, yet the cache has been prepared by then, so its effects can be
  // checked without an interpreter. The returned text is not needed.
  startError(*moved);
  EXPECT_FALSE(fs::exists(cache / "old.pyc"));
  EXPECT_TRUE(fs::is_directory(cache));
  // The stamp is rewritten as the bare path with no line end, since readText returns the file
  // unchanged.
  EXPECT_EQ(readText(stamp), bundle.bundle().string());
  EXPECT_FALSE(moved->usesBundledBytecode());

  std::ofstream(cache / "kept.pyc") << "x";
  // The stamp now matches this bundle, so a second engine must leave kept.pyc alone.
  auto same = bundle.engine();
  startError(*same);
  EXPECT_TRUE(fs::exists(cache / "kept.pyc"));

  // An empty marker file says that the bundle brings its own bytecode. The separate cache and its
  // stamp are then both removed.
  std::ofstream(bundle.bundle() / "python" / ".yarvel-bytecode");
  auto bundled = bundle.engine();
  startError(*bundled);
  EXPECT_TRUE(bundled->usesBundledBytecode());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(stamp));
}

// A variable and the value it gets ahead of a start; no value means that it is unset, which
// differs from an empty text.
struct Variable {
  const char* name;
  std::optional<std::string> before;
};

// Copies the text at once, because a later setenv or unsetenv may invalidate the pointer that
// getenv returned.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void setOrClear(const Variable& v) {
  if (v.before) {
    // The final 1 lets setenv replace a value that is already there.
    setenv(v.name, v.before->c_str(), 1);
  } else {
    unsetenv(v.name);
  }
}

TEST(InterpreterStart, TheEnvironmentKeepsUserValuesOnlyWhereAllowed) {
  StartBundle bundle;
  const Variable preset[] = {{"NO_COLOR", "0"},
                             {"RIRURA_CACHE_PATH", "/user/rirura"},
                             {"RZ_METAL_REQUIRE_PRECOMPILED", "7"},
                             {"YARVEL_STEEL_REQUIRE_PRECOMPILED", std::nullopt},
                             {"YARVEL_PHYSICS_BACKEND", "cpu"},
                             {"RZ_METAL_LIBRARY_PATH", std::nullopt},
                             {"YARVEL_COPIES_MAC", "0"}};
  for (const Variable& v : preset) setOrClear(v);
  auto engine = bundle.engine(std::string());
  startError(*engine);
  EXPECT_EQ(variable("NO_COLOR"), "0");
  // The cache path is replaced even though the user set one, while the preset 7 two checks below
  // survives. The unset requirement gets 0, as this bundle has no precompiled kernels yet.
  EXPECT_EQ(variable("RIRURA_CACHE_PATH"), (bundle.caches() / "rirura").string());
  EXPECT_TRUE(fs::is_directory(bundle.caches() / "rirura"));
  EXPECT_EQ(variable("RZ_METAL_REQUIRE_PRECOMPILED"), "7");
  EXPECT_EQ(variable("YARVEL_STEEL_REQUIRE_PRECOMPILED"), "0");
  EXPECT_EQ(variable("RZ_METAL_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(variable("YARVEL_PHYSICS_BACKEND"), "cpu");  // an empty setting leaves it alone
  EXPECT_EQ(variable("YARVEL_COPIES_MAC"), "1");
  EXPECT_TRUE(fs::is_directory(bundle.caches() / "python"));

  fs::create_directories(bundle.bundle() / "ruzu-metallib");
  // With this file in the bundle both requirements become 1, even over the preset 7, and the
  // library path points at its folder.
  std::ofstream(bundle.bundle() / "ruzu-metallib" / "bridge-kernels.json") << "{}";
  auto precompiled = bundle.engine(std::string("dirud-udezi"));
  startError(*precompiled);
  EXPECT_EQ(variable("RZ_METAL_REQUIRE_PRECOMPILED"), "1");
  EXPECT_EQ(variable("YARVEL_STEEL_REQUIRE_PRECOMPILED"), "1");
  EXPECT_EQ(variable("RZ_METAL_LIBRARY_PATH"), (bundle.bundle() / "ruzu-metallib").string());
  EXPECT_EQ(variable("YARVEL_PHYSICS_BACKEND"), "dirud-udezi");
  // Sets the presets again, which also unsets the two that began without a value.
  for (const Variable& v : preset) setOrClear(v);
}

TEST(InterpreterErrors, ARecordBecomesAnErrorAndIsCleared) {
  struct Case {
    const char* type;
    const char* message;
    const char* traceback;
    const char* expectedType;
    const char* expectedTraceback;
  };
  // A null type becomes PythonError, and a null traceback is built from type and message. With
  // neither message nor traceback, ValueError yields "ValueError: " with nothing after the space.
  const Case cases[] = {
      {"KeyError", "'x'", "Traceback ...", "KeyError", "Traceback ..."},
      {nullptr, "lost", nullptr, "PythonError", "PythonError: lost"},
      {"ValueError", nullptr, nullptr, "ValueError", "ValueError: "},
  };
  for (const Case& c : cases) {
    // The strings are heap copies because fromRecord takes the record over and leaves its pointers
    // null.
    yl_py_error record{c.type ? strdup(c.type) : nullptr, c.message ? strdup(c.message) : nullptr,
                       c.traceback ? strdup(c.traceback) : nullptr};
    const PythonError error = PythonError::fromRecord(record);
    EXPECT_EQ(error.type(), c.expectedType);
    EXPECT_EQ(error.traceback(), c.expectedTraceback);
    EXPECT_EQ(std::string(error.what()),
              std::string(c.expectedType) + ": " + (c.message ? c.message : ""));
    EXPECT_EQ(record.type, nullptr);
    EXPECT_EQ(record.message, nullptr);
  }
}

TEST(InterpreterStart, ShutdownBeforeAnyStartStillClosesTheThread) {
  StartBundle bundle;
  auto engine = bundle.engine();
  PythonLog log;
  engine->shutdown();
  engine->shutdown();
  EXPECT_EQ(log.count("Engine shutdown complete; native worker is quiescent"), 2);
  // Shutdown may be repeated, but it is final: the thread is closed, so a later start fails with
  // the thread's error and not a start-up one.
  EXPECT_THROW(engine->start(), EngineThreadError);
}

}  // namespace
}  // namespace yarvel::app::engine_host
