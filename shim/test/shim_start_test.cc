// Start-up of the shim; every scenario runs in its own process.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shim_api.h"

namespace yarvel::shim::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string executable() { return fs::read_symlink("/proc/self/exe").string(); }

int start(const std::string& resources, const char* pycache, const char* log, ErrorRecord& error) {
  return ShimApi::open().initialize(resources.c_str(), executable().c_str(), pycache, log,
                                    error.get());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A resources folder with the bundle's interpreter home but no packages.
std::string resources_without_bridge() {
  std::string dir = make_temp_dir();
  fs::create_directory_symlink(bundle_dir() + "/python", dir + "/python");
  fs::create_directory(dir + "/app_packages");
  return dir;
}

TEST(ShimStart, ExportsExactlyTheNineEntryPoints) {
  FILE* pipe = popen(("nm -D --defined-only " + shim_path()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) names.insert(name);
  }
  pclose(pipe);
  EXPECT_EQ(names,
            (std::set<std::string>{"yl_py_initialize", "yl_py_is_initialized", "yl_py_exec",
                                   "yl_py_call_json", "yl_py_call_bytes", "yl_py_resolve",
                                   "yl_py_release", "yl_py_call_fast", "yl_py_error_clear"}));
}

TEST(ShimStart, EveryCallBeforeStartFailsAsNotStarted) {
  json seen = in_child([] {
    const ShimApi& api = ShimApi::open();
    json out;
    out["started"] = api.is_initialized();
    ErrorRecord exec_error, json_error, bytes_error, resolve_error, fast_error;
    out["exec"] = {api.exec("x = 1", exec_error.get()), exec_error.to_json()};
    char* text = api.call_json("json", "dumps", "1", json_error.get());
    out["json"] = {text == nullptr, json_error.to_json()};
    void* data = reinterpret_cast<void*>(0x1);
    uint64_t size = 7;
    int status = api.call_bytes("json", "dumps", nullptr, &data, &size, bytes_error.get());
    out["bytes"] = {status, data == nullptr && size == 0, bytes_error.to_json()};
    out["resolve"] = {api.resolve("json", "dumps", resolve_error.get()) == nullptr,
                      resolve_error.to_json()};
    yl_py_value result{7, 0, 7, 7.0};
    out["fast"] = {api.call_fast(nullptr, nullptr, 17, &result, nullptr, 0, fast_error.get()),
                   result.tag, fast_error.to_json()};
    // A handle before start is ignored, not dereferenced.
    api.release(nullptr);
    api.release(reinterpret_cast<void*>(0x10));
    return out;
  });
  ASSERT_FALSE(seen.contains("crashed")) << seen;
  json not_started = {{"type", "PythonNotStarted"},
                      {"message", "Python is not initialized"},
                      {"traceback", "Python is not initialized"}};
  EXPECT_EQ(seen["started"], 0);
  EXPECT_EQ(seen["exec"], json({-1, not_started}));
  EXPECT_EQ(seen["json"], json({true, not_started}));
  EXPECT_EQ(seen["bytes"], json({-1, true, not_started}));
  EXPECT_EQ(seen["resolve"], json({true, not_started}));
  EXPECT_EQ(seen["fast"], json({-1, 7, not_started}));
}

TEST(ShimStart, SecondStartSucceedsAndLeavesTheRecordAlone) {
  json seen = in_child([] {
    ErrorRecord error;
    int first = start(bundle_dir(), nullptr, nullptr, error);
    error.record.type = strdup("Kept");
    error.record.message = strdup("kept message");
    error.record.traceback = strdup("kept traceback");
    char* type_before = error.record.type;
    int second = start(bundle_dir(), nullptr, nullptr, error);
    return json{{"first", first},
                {"second", second},
                {"started", ShimApi::open().is_initialized()},
                {"same", error.record.type == type_before},
                {"record", error.to_json()}};
  });
  EXPECT_EQ(seen["first"], 0) << seen;
  EXPECT_EQ(seen["second"], 0);
  EXPECT_EQ(seen["started"], 1);
  EXPECT_EQ(seen["same"], true);
  EXPECT_EQ(seen["record"]["message"], "kept message");
}

TEST(ShimStart, LogPathTeesOutputIntoANewLogFolder) {
  std::string dir = make_temp_dir();
  std::string log = dir + "/caches/python/python.log";
  json seen = in_child([&] {
    ErrorRecord error;
    int status = start(bundle_dir(), nullptr, log.c_str(), error);
    ErrorRecord exec_error;
    int ran = ShimApi::open().exec(
        "import sys\nprint('engine says hi')\nprint('[note] to stderr', file=sys.stderr)\n",
        exec_error.get());
    return json{{"status", status}, {"ran", ran}, {"error", error.to_json()}};
  });
  ASSERT_EQ(seen["status"], 0) << seen;
  ASSERT_EQ(seen["ran"], 0) << seen;
  std::string text = read_file(log);
  std::string banner = "[yarvel_bridge] Python 3.11";
  EXPECT_THAT(text, StartsWith(banner));
  std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_THAT(first_line, HasSubstr(" on linux; executable " + executable()));
  EXPECT_THAT(text, HasSubstr("engine says hi\n"));
  EXPECT_THAT(text, HasSubstr("[note] to stderr\n"));
}

TEST(ShimStart, WithoutLogPathTheStreamsStayTheProcesss) {
  json seen = in_child([] {
    ErrorRecord error;
    start(bundle_dir(), nullptr, nullptr, error);
    ShimApi::open().exec(
        "import sys\n"
        "def streams_untouched():\n"
        "    return [sys.stdout is sys.__stdout__, sys.stderr is sys.__stderr__]\n",
        error.get());
    char* text = ShimApi::open().call_json("__main__", "streams_untouched", nullptr, error.get());
    json out = json::parse(text ? text : "null");
    free(text);
    return out;
  });
  EXPECT_EQ(seen, json({true, true}));
}

TEST(ShimStart, BytecodeIsWrittenOnlyIntoAGivenCacheFolder) {
  for (bool with_cache : {true, false}) {
    std::string modules = make_temp_dir();
    std::ofstream(modules + "/cached_probe.py") << "VALUE = 3\n";
    std::string cache = make_temp_dir();
    json seen = in_child([&] {
      ErrorRecord error;
      start(bundle_dir(), with_cache ? cache.c_str() : nullptr, nullptr, error);
      std::string code = "import sys\nsys.path.insert(0, '" + modules + "')\nimport cached_probe\n";
      return json{{"ran", ShimApi::open().exec(code.c_str(), error.get())}};
    });
    ASSERT_EQ(seen["ran"], 0) << seen;
    bool any_in_cache = false;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
      any_in_cache |= entry.path().extension() == ".pyc";
    }
    EXPECT_EQ(any_in_cache, with_cache);
    EXPECT_FALSE(fs::exists(modules + "/__pycache__"));
  }
}

TEST(ShimStart, AnInterpreterStartedElsewhereIsRefused) {
  json seen = in_child([] {
    ShimApi::open();
    auto py_initialize = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "Py_Initialize"));
    if (py_initialize == nullptr) return json{{"exception", "no Py_Initialize"}};
    py_initialize();
    ErrorRecord error;
    int status = start(bundle_dir(), nullptr, nullptr, error);
    return json{{"status", status}, {"error", error.to_json()}};
  });
  EXPECT_EQ(seen["status"], -1) << seen;
  EXPECT_EQ(seen["error"]["type"], "PythonInitError");
  EXPECT_EQ(seen["error"]["message"], "Python was initialized outside PythonEngine");
}

TEST(ShimStart, AMissingBridgeFailsTheStartForGood) {
  std::string resources = resources_without_bridge();
  json seen = in_child([&] {
    const ShimApi& api = ShimApi::open();
    ErrorRecord first, exec_error, second;
    json out;
    out["first"] = start(resources, nullptr, nullptr, first);
    out["first_error"] = first.to_json();
    out["started"] = api.is_initialized();
    out["exec"] = {api.exec("x = 1", exec_error.get()), exec_error.type()};
    out["second"] = start(resources, nullptr, nullptr, second);
    out["second_error"] = second.to_json();
    return out;
  });
  EXPECT_EQ(seen["first"], -1) << seen;
  EXPECT_EQ(seen["first_error"]["type"], "ModuleNotFoundError");
  EXPECT_EQ(seen["first_error"]["message"], "No module named 'yarvel_bridge'");
  EXPECT_THAT(seen["first_error"]["traceback"].get<std::string>(),
              HasSubstr("ModuleNotFoundError: No module named 'yarvel_bridge'"));
  EXPECT_EQ(seen["started"], 0);
  EXPECT_EQ(seen["exec"], json({-1, "PythonNotStarted"}));
  EXPECT_EQ(seen["second"], -1);
  EXPECT_EQ(seen["second_error"]["message"], "Python was initialized outside PythonEngine");
}

TEST(ShimStart, ALogThatCannotBeOpenedFailsTheStart) {
  std::string dir = make_temp_dir();
  std::ofstream(dir + "/not_a_folder") << "x";
  std::string log = dir + "/not_a_folder/python.log";
  json seen = in_child([&] {
    ErrorRecord error;
    int status = start(bundle_dir(), nullptr, log.c_str(), error);
    return json{{"status", status},
                {"started", ShimApi::open().is_initialized()},
                {"error", error.to_json()}};
  });
  EXPECT_EQ(seen["status"], -1) << seen;
  EXPECT_EQ(seen["started"], 0);
  EXPECT_EQ(seen["error"]["type"], "FileExistsError");
}

TEST(ShimStart, AHomeWithoutStandardLibraryReportsTheFailedStep) {
  std::string resources = make_temp_dir();
  json seen = in_child([&] {
    ErrorRecord error;
    int status = start(resources, nullptr, nullptr, error);
    return json{{"status", status}, {"error", error.to_json()}};
  });
  EXPECT_EQ(seen["status"], -1) << seen;
  EXPECT_EQ(seen["error"]["type"], "PythonInitError");
  EXPECT_THAT(seen["error"]["message"].get<std::string>(), StartsWith("Python init failed: "));
  EXPECT_EQ(seen["error"]["traceback"], seen["error"]["message"]);
}

}  // namespace
}  // namespace yarvel::shim::test
