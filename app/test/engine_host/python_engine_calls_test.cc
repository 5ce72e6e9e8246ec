// Engine calls through the real shim on the engine thread, against small functions these tests
// define in the interpreter: JSON, bytes, code, the fast call and its values, error records,
// and the engine bridge over them. One interpreter serves the whole program.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <limits>

#include "app/engine_host/python_engine.h"
#include "app/engine_host/python_rirura_bridge.h"
#include "app/engine_host/shim_loader.h"

namespace yarvel::app::engine_host {
namespace {

namespace fs = std::filesystem;

// Small Python functions are defined in __main__, and the tests call them through PythonEngine to
// see what crosses the border in either direction. JSON, bytes and code calls can be made from the
// test thread, and the fast call takes a function looked up beforehand. Python failures come back
// as PythonError. Since the tests share one interpreter, whatever one of them defines stays there
// for the next. The last test puts a fake engine module in place and drives PythonRiruraBridge
// over it.
constexpr const char* kFunctions = R"(
import sys, json, types
last_args = None
def echo(*args):
    return {"args": list(args)}
def record(*args):
    global last_args
    last_args = [None if a is None else type(a).__name__ for a in args]
    return len(args)
def recorded():
    return last_args
def answer(kind):
    return {"none": None, "true": True, "int": 7, "big": 2 ** 70, "real": 0.25,
            "bytes": b"abc", "text": "text"}[kind]
def answer_none(): return answer("none")
def answer_true(): return answer("true")
def answer_int(): return answer("int")
def answer_big(): return answer("big")
def answer_real(): return answer("real")
def answer_bytes(): return answer("bytes")
def answer_text(): return answer("text")
def refcount(name):
    return sys.getrefcount(globals()[name])
def empty_bytes():
    return b""
def mesh_bytes():
    return b"0123"
def missing_engine():
    raise KeyError("engine 9 is not registered")
)";

// Fixture that hands the shared engine to each test. The engine is made on first use by a static
// initializer, so later tests get the same interpreter with the functions already defined.
struct Interpreter : ::testing::Test {
  static std::shared_ptr<PythonEngine>& engine() {
    static std::shared_ptr<PythonEngine> shared = [] {
      // Static, like the shim below, so that it outlives this lambda. Both are fully built before
      // the shared pointer is, so they are destroyed after it at exit.
      static QTemporaryDir caches;
      PythonEngine::Locations locations = PythonEngine::Locations::forBundle(YARVEL_BUNDLE_DIR);
      locations.caches = caches.path().toStdString();
      static ShimLoader shim(ShimLoader::libraryIn(locations.frameworks));
      auto made = PythonEngine::create(locations, shim);
      // Runs once, before any test can look up one of these functions.
      made->exec(kFunctions);
      return made;
    }();
    return shared;
  }
  PythonEngine& py = *engine();
};

TEST_F(Interpreter, JsonCallsPassNoArgumentOrOneDecodedArgument) {
  EXPECT_EQ(py.callSync("__main__", "echo"), R"({"args": []})");
  // The JSON text is one argument even when it is an array: echo gets a single list, not two
  // numbers. Without JSON, as in the call above, it gets no arguments at all.
  EXPECT_EQ(py.callSync("__main__", "echo", "[3, 1]"), R"({"args": [[3, 1]]})");
  // The asynchronous form returns a future, and result() waits for it.
  EXPECT_EQ(py.call("__main__", "echo", "{\"a\": 1}").result(), R"({"args": [{"a": 1}]})");
}

TEST_F(Interpreter, EngineErrorsArriveAsTheirTypeMessageAndTraceback) {
  try {
    py.callSync("__main__", "missing_engine");
    ADD_FAILURE() << "the call did not fail";
  } catch (const PythonError& error) {
    EXPECT_EQ(error.type(), "KeyError");
    // The inner quotes come from Python, where the text of a KeyError is the repr of its key.
    EXPECT_EQ(error.message(), "'engine 9 is not registered'");
    EXPECT_NE(error.traceback().find("missing_engine"), std::string::npos) << error.traceback();
    EXPECT_STREQ(error.what(), "KeyError: 'engine 9 is not registered'");
  }
  try {
    py.exec("1 / 0");
    ADD_FAILURE() << "the code did not fail";
  } catch (const PythonError& error) {
    EXPECT_EQ(error.type(), "ZeroDivisionError");
    EXPECT_EQ(error.message(), "division by zero");
  }
  // A missing name fails at the lookup, before there is anything to call.
  EXPECT_THROW(py.function("__main__", "no_such_function"), PythonError);
}

TEST_F(Interpreter, CodeRunsInTheMainNamespaceAndStaysThere) {
  // A later call by name finds this function because code and calls share the __main__ namespace.
  py.exec("def defined_later():\n    return 'from exec'\n");
  EXPECT_EQ(py.callSync("__main__", "defined_later"), R"("from exec")");
}

TEST_F(Interpreter, BytesCallsAdoptTheBufferAndEmptyResultsAreEmpty) {
  EXPECT_TRUE(py.callDataSync("__main__", "empty_bytes").empty());
  const PythonBytes bytes = py.callDataSync("__main__", "mesh_bytes");
  ASSERT_EQ(bytes.size(), 4u);
  // The string is built from pointer and size, so nothing depends on a terminator after the bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "0123");
}

TEST_F(Interpreter, FastCallArgumentsCrossAsScalarsOrNone) {
  auto record = py.function("__main__", "record");
  // Numbers and booleans cross with their own type. Buffer, none and object values all arrive as
  // None, yet they keep their place, so the function still counts 6 arguments.
  const PythonValue count = py.callOnEngineThread(
      *record, {3, 2.5, true, PythonValue::buffer(8), PythonValue::none(), PythonValue::object()});
  EXPECT_EQ(count, PythonValue(6));
  EXPECT_EQ(py.callSync("__main__", "recorded"), R"(["int", "float", "bool", null, null, null])");

  // Sixteen arguments is the highest count allowed; one more is refused with a ValueError, in the
  // same error class as failures raised in Python.
  const std::vector<PythonValue> sixteen(16, PythonValue(1));
  EXPECT_EQ(py.callOnEngineThread(*record, sixteen), PythonValue(16));
  std::vector<PythonValue> seventeen(17, PythonValue(1));
  try {
    py.callOnEngineThread(*record, seventeen);
    ADD_FAILURE() << "17 arguments were accepted";
  } catch (const PythonError& error) {
    EXPECT_EQ(error.type(), "ValueError");
    EXPECT_EQ(error.message(), "callOnEngineThread supports at most 16 arguments");
  }
}

TEST_F(Interpreter, FastCallResultsKeepTheirKind) {
  struct Case {
    const char* function;
    PythonValue expected;
  };
  // 2 ** 70 does not fit in 64 bits and arrives as a real, exact here because it is a power of
  // two. Bytes and text report just their kind: b"abc" equals buffer(0), and a string is a plain
  // object.
  const Case cases[] = {
      {"answer_none", PythonValue::none()},   {"answer_true", PythonValue(true)},
      {"answer_int", PythonValue(7)},         {"answer_big", PythonValue(1180591620717411303424.0)},
      {"answer_real", PythonValue(0.25)},     {"answer_bytes", PythonValue::buffer(0)},
      {"answer_text", PythonValue::object()},
  };
  for (const Case& c : cases) {
    auto function = py.function("__main__", c.function);
    EXPECT_EQ(py.callOnEngineThread(*function, {}), c.expected) << c.function;
  }
}

TEST_F(Interpreter, CallsFromInsideAnEngineJobRunInline) {
  // The outer job already holds the engine thread, so the inner call would wait forever if it were
  // queued.
  const std::string text = py.thread().sync([&] { return py.callSync("__main__", "echo", "1"); });
  EXPECT_EQ(text, R"({"args": [1]})");
}

TEST_F(Interpreter, DroppingAFunctionGivesItsReferenceBackOnTheEngineThread) {
  // getrefcount also counts its own temporary reference, so the absolute number means little and
  // the test compares differences.
  const auto count = [&] { return std::stoi(py.callSync("__main__", "refcount", R"("echo")")); };
  const int before = count();
  // The handle owns one Python reference, which keeps the function alive for as long as the handle
  // exists.
  auto echo = py.function("__main__", "echo");
  EXPECT_EQ(count(), before + 1);
  echo.reset();
  EXPECT_EQ(count(), before);  // the release job ran before this later call
}

// Placing the module in sys.modules makes a lookup by name find it without a file. It has step and
// mesh but no reset at first. step records its arguments, and mesh returns its argument as JSON
// bytes, so the tests can read back what the bridge sent.
constexpr const char* kFakeEngine = R"(
import sys, types, json
fake = types.ModuleType("yarvel_engine")
fake.steps = []
def step(periods, engine_id):
    fake.steps.append([periods, engine_id])
def mesh(arg):
    return json.dumps(arg).encode()
fake.step = step
fake.mesh = mesh
fake.stepped = lambda: fake.steps
sys.modules["yarvel_engine"] = fake
)";

TEST_F(Interpreter, TheBridgeResolvesStepAndResetOnceAndFetchesMeshes) {
  py.exec(kFakeEngine);
  try {
    // The constructor looks up its functions at once, so the missing reset fails here and not at
    // the first use.
    PythonRiruraBridge withoutReset(py);
    ADD_FAILURE() << "a bridge was made over an engine without reset";
  } catch (const PythonError& error) {
    EXPECT_EQ(error.type(), "AttributeError");
  }
  // Adds the missing function to the same module object; sys is known here from the code that ran
  // earlier in __main__.
  py.exec("sys.modules['yarvel_engine'].reset = lambda engine_id: None");
  const PythonRiruraBridge bridge(py);
  EXPECT_EQ(bridge.stepFn().name(), "step");
  EXPECT_EQ(bridge.resetFn().module(), "yarvel_engine");
  // The order is periods, then engine id: two periods for engine 7, which the module records as
  // [2, 7].
  EXPECT_EQ(py.callOnEngineThread(bridge.stepFn(), {2, 7}), PythonValue::none());
  EXPECT_EQ(py.callOnEngineThread(bridge.resetFn(), {7}), PythonValue::none());
  EXPECT_EQ(py.callSync("yarvel_engine", "stepped"), "[[2, 7]]");
  // Both numbers travel as one JSON list, so mesh receives [0, 12] as its single argument.
  const PythonBytes mesh = bridge.meshData(0, 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mesh.data()), mesh.size()), "[0, 12]");
  // A second bridge over the same module must not disturb the functions held by the first, which
  // is still called afterwards.
  const PythonRiruraBridge second(py);
  EXPECT_EQ(py.callOnEngineThread(bridge.stepFn(), {1, 7}), PythonValue::none());
}

}  // namespace
}  // namespace yarvel::app::engine_host
