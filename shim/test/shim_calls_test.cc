// The shim's calls against one interpreter, started once for the whole program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shim_api.h"

namespace yarvel::shim::test {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Engine-side functions the calls reach through "__main__".
constexpr const char* kEngineFunctions = R"PY(
import os, pathlib, numpy as np

CALLS = []
VALUE = 42

def echo(arg=None):
    return arg

def no_argument(*args):
    return {"args": len(args)}

def record(*args):
    CALLS.append([type(a).__name__ for a in args])
    return None

def calls():
    return CALLS

def add(a, b):
    return a + b

def constant(value):
    return lambda *args: value

class Robot:
    @staticmethod
    def name():
        return "arm"

def raises():
    raise ValueError("x")

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def raises_unprintable():
    raise Unprintable()

def as_set():
    return {"set": {3}, "tuple": (1, 2), "path": pathlib.PurePosixPath("/tmp/a")}

def as_array():
    return {"a": np.array([0.5, 1.5]), "s": np.float32(2.0), "non_finite": float("nan")}

def unencodable():
    return {"o": object()}

def nested_text():
    return {"name": "é", "n": None, "b": True}

def strided():
    return np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2]

def strided_view():
    return memoryview(b"abcdef")[::2]

def a_dict():
    return {"k": 1}

def text():
    return "é"

def raw():
    return b"\x00\x01\x02"
)PY";

class ShimCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const ShimApi& api = ShimApi::open();
    ErrorRecord error;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(api.initialize(bundle_dir().c_str(), exe.c_str(), nullptr, nullptr, error.get()), 0)
        << error.to_json();
    ASSERT_EQ(api.exec(kEngineFunctions, error.get()), 0) << error.to_json();
  }

  const ShimApi& api = ShimApi::open();

  // The JSON text of a call, or the error record as JSON text after "!".
  std::string call_json(const char* function, const char* arg, const char* module = "__main__") {
    ErrorRecord error;
    char* text = api.call_json(module, function, arg, error.get());
    if (text == nullptr) return "!" + error.to_json().dump();
    std::string result = text;
    free(text);
    return result;
  }

  json failure(const char* function, const char* arg, const char* module = "__main__") {
    std::string text = call_json(function, arg, module);
    if (text.empty() || text[0] != '!') return {{"unexpected success", text}};
    return json::parse(text.substr(1));
  }

  void* resolve(const char* function) {
    ErrorRecord error;
    void* handle = api.resolve("__main__", function, error.get());
    EXPECT_NE(handle, nullptr) << error.to_json();
    return handle;
  }

  // A handle returning `python_value` whatever it is called with.
  void* returning(const std::string& python_value) {
    ErrorRecord error;
    std::string code = "_returning = constant(" + python_value + ")";
    EXPECT_EQ(api.exec(code.c_str(), error.get()), 0) << error.to_json();
    return resolve("_returning");
  }

  // The shim still works after a failure.
  void expect_usable() { EXPECT_EQ(call_json("echo", "[1]"), "[1]"); }
};

TEST_F(ShimCalls, ExecRunsInMainAndReportsFailures) {
  ErrorRecord error;
  EXPECT_EQ(api.exec("", error.get()), 0);
  EXPECT_EQ(api.exec("raise ValueError('x')", error.get()), -1);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_EQ(error.message(), "x");
  EXPECT_THAT(error.traceback(), EndsWith("\nValueError: x\n"));
  EXPECT_EQ(api.exec("defined_by_exec = 5", error.get()), 0);
  EXPECT_EQ(call_json("echo", "null"), "null");
  EXPECT_EQ(api.exec("assert defined_by_exec == 5", error.get()), 0);
}

TEST_F(ShimCalls, JsonCallsEncodeAsTheStandardEncoderDoes) {
  struct Case {
    const char* function;
    const char* arg;
    const char* expected;
  };
  const Case cases[] = {
      {"echo", R"({"b": [1, 2.5, "x"], "a": {}})", R"({"b": [1, 2.5, "x"], "a": {}})"},
      {"echo", R"({"z":1,"a":2})", R"({"z": 1, "a": 2})"},
      {"nested_text", nullptr, R"({"name": "\u00e9", "n": null, "b": true})"},
      {"no_argument", nullptr, R"({"args": 0})"},
      {"echo", nullptr, "null"},
      {"as_set", nullptr, R"({"set": [3], "tuple": [1, 2], "path": "/tmp/a"})"},
      {"as_array", nullptr, R"({"a": [0.5, 1.5], "s": 2.0, "non_finite": NaN})"},
      {"Robot.name", nullptr, R"("arm")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_json(c.function, c.arg), c.expected) << c.function;
  }
}

TEST_F(ShimCalls, JsonCallFailuresGiveTheRecordAndLeaveTheShimUsable) {
  struct Case {
    const char* module;
    const char* function;
    const char* arg;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"__main__", "echo", "{not json", "JSONDecodeError",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"no_such_module", "f", nullptr, "ModuleNotFoundError", "No module named 'no_such_module'"},
      {"__main__", "missing", nullptr, "AttributeError",
       "module '__main__' has no attribute 'missing'"},
      {"__main__", "VALUE", nullptr, "TypeError", "__main__.VALUE is not callable"},
      {"__main__", "unencodable", nullptr, "TypeError", "object is not JSON serializable"},
      {"__main__", "raises", nullptr, "ValueError", "x"},
      {"__main__", "raises_unprintable", nullptr, "Unprintable", "<unprintable>"},
      {"__main__", "echo\xff", nullptr, "UnicodeDecodeError",
       "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte"},
  };
  for (const Case& c : cases) {
    json error = failure(c.function, c.arg, c.module);
    EXPECT_EQ(error["type"], c.type) << c.function;
    EXPECT_EQ(error["message"], c.message) << c.function;
    expect_usable();
  }
  json raised = failure("raises", nullptr);
  EXPECT_THAT(raised["traceback"].get<std::string>(), HasSubstr("in raises"));
  EXPECT_THAT(raised["traceback"].get<std::string>(), EndsWith("ValueError: x\n"));
}

TEST_F(ShimCalls, ANullRecordDropsTheFailureButConsumesIt) {
  EXPECT_EQ(api.exec("raise KeyError('k')", nullptr), -1);
  EXPECT_EQ(api.call_json("__main__", "raises", nullptr, nullptr), nullptr);
  void* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(api.call_bytes("__main__", "a_dict", nullptr, &data, &size, nullptr), -1);
  EXPECT_EQ(api.resolve("__main__", "missing", nullptr), nullptr);
  yl_py_value result{};
  EXPECT_EQ(api.call_fast(nullptr, nullptr, 17, &result, nullptr, 0, nullptr), -1);
  expect_usable();
  ErrorRecord error;
  EXPECT_EQ(api.exec("import sys\nassert sys.exc_info() == (None, None, None)", error.get()), 0)
      << error.to_json();
}

TEST_F(ShimCalls, AFailureReplacesTheRecordAndASuccessLeavesIt) {
  ErrorRecord error;
  error.record.type = strdup("Old");
  error.record.message = strdup("old message");
  error.record.traceback = strdup("old traceback");
  char* text = api.call_json("__main__", "echo", "7", error.get());
  ASSERT_NE(text, nullptr);
  free(text);
  EXPECT_EQ(error.message(), "old message");
  EXPECT_EQ(api.call_json("__main__", "raises", nullptr, error.get()), nullptr);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_EQ(error.message(), "x");
  api.error_clear(error.get());
  EXPECT_EQ(error.record.type, nullptr);
  EXPECT_EQ(error.record.message, nullptr);
  EXPECT_EQ(error.record.traceback, nullptr);
  api.error_clear(nullptr);
}

TEST_F(ShimCalls, BytesCallsReturnTheResultsBuffer) {
  struct Case {
    const char* function;
    std::vector<unsigned char> expected;
  };
  std::vector<unsigned char> strided_bytes;
  for (float value : {0.f, 2.f, 4.f, 6.f, 8.f, 10.f}) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    strided_bytes.insert(strided_bytes.end(), bytes, bytes + sizeof value);
  }
  const Case cases[] = {
      {"echo", {}},
      {"text", {0xc3, 0xa9}},
      {"raw", {0, 1, 2}},
      {"strided", strided_bytes},
  };
  for (const Case& c : cases) {
    void* data = reinterpret_cast<void*>(0x1);
    uint64_t size = 99;
    ErrorRecord error;
    ASSERT_EQ(api.call_bytes("__main__", c.function, nullptr, &data, &size, error.get()), 0)
        << error.to_json();
    ASSERT_EQ(size, c.expected.size()) << c.function;
    if (c.expected.empty()) {
      EXPECT_EQ(data, nullptr);
    } else {
      EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(data),
                                           static_cast<unsigned char*>(data) + size),
                c.expected)
          << c.function;
    }
    free(data);
  }
}

TEST_F(ShimCalls, BytesCallFailures) {
  struct Case {
    const char* function;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"a_dict", "TypeError", "cannot return dict as bytes"},
      {"strided_view", "BufferError", "memoryview: underlying buffer is not C-contiguous"},
      {"missing", "AttributeError", "module '__main__' has no attribute 'missing'"},
  };
  for (const Case& c : cases) {
    void* data = nullptr;
    uint64_t size = 0;
    ErrorRecord error;
    EXPECT_EQ(api.call_bytes("__main__", c.function, nullptr, &data, &size, error.get()), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(error.type(), c.type) << c.function;
    EXPECT_EQ(error.message(), c.message) << c.function;
    expect_usable();
  }
}

TEST_F(ShimCalls, FastCallClassifiesResults) {
  struct Case {
    const char* python_value;
    int tag;
    int64_t integer;
    double real;
  };
  const Case cases[] = {
      {"None", YL_PY_NONE, 0, 0.0},
      {"True", YL_PY_BOOLEAN, 1, 0.0},
      {"False", YL_PY_BOOLEAN, 0, 0.0},
      {"-7", YL_PY_INTEGER, -7, -7.0},
      {"2**63 - 1", YL_PY_INTEGER, INT64_MAX, 9223372036854775807.0},
      {"2**63", YL_PY_REAL, 0, 9223372036854775808.0},
      {"2.5", YL_PY_REAL, 0, 2.5},
      {"np.float64(0.25)", YL_PY_REAL, 0, 0.25},
      {"[1, 2]", YL_PY_OBJECT, 0, 0.0},
  };
  for (const Case& c : cases) {
    void* handle = returning(c.python_value);
    yl_py_value result{9, 9, 9, 9.0};
    ErrorRecord error;
    ASSERT_EQ(api.call_fast(handle, nullptr, 0, &result, nullptr, 0, error.get()), 0)
        << c.python_value << error.to_json();
    EXPECT_EQ(result.tag, c.tag) << c.python_value;
    EXPECT_EQ(result.reserved, 0) << c.python_value;
    EXPECT_EQ(result.integer, c.integer) << c.python_value;
    EXPECT_EQ(result.real, c.real) << c.python_value;
    api.release(handle);
  }
}

TEST_F(ShimCalls, FastCallPassesTaggedArguments) {
  void* add = resolve("add");
  yl_py_value args[2] = {{YL_PY_INTEGER, 0, 40, 0.0}, {YL_PY_INTEGER, 0, 2, 0.0}};
  yl_py_value result{};
  ErrorRecord error;
  ASSERT_EQ(api.call_fast(add, args, 2, &result, nullptr, 0, error.get()), 0) << error.to_json();
  EXPECT_EQ(result.tag, YL_PY_INTEGER);
  EXPECT_EQ(result.integer, 42);
  EXPECT_EQ(result.real, 42.0);
  api.release(add);

  void* record = resolve("record");
  yl_py_value mixed[4] = {{YL_PY_INTEGER, 0, 1, 0.0},
                          {YL_PY_REAL, 0, 0, 1.5},
                          {YL_PY_BOOLEAN, 0, 2, 0.0},
                          {YL_PY_BUFFER, 0, 3, 3.0}};
  ASSERT_EQ(api.call_fast(record, mixed, 4, nullptr, nullptr, 0, error.get()), 0);
  ASSERT_EQ(api.call_fast(record, nullptr, 0, nullptr, nullptr, 0, error.get()), 0);
  yl_py_value too_many[17] = {};
  EXPECT_EQ(api.call_fast(record, too_many, 17, &result, nullptr, 0, error.get()), -1);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_EQ(error.message(), "callOnEngineThread supports at most 16 arguments");
  EXPECT_EQ(api.call_fast(record, too_many, -1, &result, nullptr, 0, error.get()), -1);
  ASSERT_EQ(api.call_fast(record, too_many, 16, nullptr, nullptr, 0, error.get()), 0);
  api.release(record);
  json calls = json::parse(call_json("calls", nullptr));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], json({"int", "float", "bool", "NoneType"}));
  EXPECT_EQ(calls[1], json::array());
  EXPECT_EQ(calls[2].size(), 16u);
}

TEST_F(ShimCalls, FastCallCopiesBufferResultsIntoTheDestination) {
  void* five = returning("b'12345'");
  unsigned char destination[8] = {};
  yl_py_value result{};
  ErrorRecord error;
  ASSERT_EQ(api.call_fast(five, nullptr, 0, &result, destination, 5, error.get()), 0);
  EXPECT_EQ(result.tag, YL_PY_BUFFER);
  EXPECT_EQ(result.integer, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(destination), 5), "12345");

  yl_py_value untouched{7, 0, 7, 7.0};
  EXPECT_EQ(api.call_fast(five, nullptr, 0, &untouched, destination, 4, error.get()), -1);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_EQ(error.message(), "result has 5 bytes, destination buffer holds 4");
  EXPECT_EQ(untouched.tag, 7);

  ASSERT_EQ(api.call_fast(five, nullptr, 0, &result, nullptr, 0, error.get()), 0);
  EXPECT_EQ(result.tag, YL_PY_BUFFER);
  EXPECT_EQ(result.integer, 0);
  api.release(five);

  void* strided = returning("strided()");
  EXPECT_EQ(api.call_fast(strided, nullptr, 0, &result, destination, 64, error.get()), -1);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_EQ(error.message(), "ndarray is not C-contiguous");
  api.release(strided);
}

TEST_F(ShimCalls, FastCallFailures) {
  ErrorRecord error;
  yl_py_value untouched{7, 0, 7, 7.0};
  void* huge = returning("10**400");
  EXPECT_EQ(api.call_fast(huge, nullptr, 0, &untouched, nullptr, 0, error.get()), -1);
  EXPECT_EQ(error.type(), "OverflowError");
  EXPECT_EQ(untouched.tag, 7);
  api.release(huge);

  void* raises = resolve("raises");
  EXPECT_EQ(api.call_fast(raises, nullptr, 0, &untouched, nullptr, 0, error.get()), -1);
  EXPECT_EQ(error.type(), "ValueError");
  EXPECT_THAT(error.traceback(), HasSubstr("in raises"));
  api.release(raises);
  api.release(nullptr);
  EXPECT_EQ(api.call_fast(nullptr, nullptr, 0, &untouched, nullptr, 0, error.get()), -1);
  EXPECT_EQ(error.message(), "fast call without a function handle");
  expect_usable();
}

TEST_F(ShimCalls, ResolveFailures) {
  struct Case {
    const char* module;
    const char* function;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"no_such_module", "f", "ModuleNotFoundError", "No module named 'no_such_module'"},
      {"__main__", "Robot.missing", "AttributeError",
       "type object 'Robot' has no attribute 'missing'"},
      {"__main__", "VALUE", "TypeError", "__main__.VALUE is not callable"},
  };
  for (const Case& c : cases) {
    ErrorRecord error;
    EXPECT_EQ(api.resolve(c.module, c.function, error.get()), nullptr);
    EXPECT_EQ(error.type(), c.type) << c.function;
    EXPECT_EQ(error.message(), c.message) << c.function;
  }
  expect_usable();
}

}  // namespace
}  // namespace yarvel::shim::test
