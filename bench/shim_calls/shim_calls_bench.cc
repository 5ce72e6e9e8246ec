// Prints the round-trip time of the shim's three call kinds, each beside a direct call of the
// same compiled function from inside the interpreter.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "yarvel/python_shim.h"

namespace {

struct Shim {
  decltype(&yl_py_initialize) initialize;
  decltype(&yl_py_exec) exec;
  decltype(&yl_py_call_json) call_json;
  decltype(&yl_py_call_bytes) call_bytes;
  decltype(&yl_py_resolve) resolve;
  decltype(&yl_py_call_fast) call_fast;
};

[[noreturn]] void die(const char* what, const yl_py_error& error) {
  fprintf(stderr, "%s: %s\n%s\n", what, error.type ? error.type : "",
          error.traceback ? error.traceback : "");
  exit(1);
}

Shim open_shim() {
  std::string path = std::string(YARVEL_BUNDLE_DIR) + "/lib/libYarvelPythonShim.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    exit(1);
  }
  auto entry = [library](const char* name) { return dlsym(library, name); };
  return Shim{reinterpret_cast<decltype(&yl_py_initialize)>(entry("yl_py_initialize")),
              reinterpret_cast<decltype(&yl_py_exec)>(entry("yl_py_exec")),
              reinterpret_cast<decltype(&yl_py_call_json)>(entry("yl_py_call_json")),
              reinterpret_cast<decltype(&yl_py_call_bytes)>(entry("yl_py_call_bytes")),
              reinterpret_cast<decltype(&yl_py_resolve)>(entry("yl_py_resolve")),
              reinterpret_cast<decltype(&yl_py_call_fast)>(entry("yl_py_call_fast"))};
}

// Seconds per call of `body`: the best of five batches of about 0.1 s each, as timeit reports
// the direct calls, so a busy machine's stalls do not count against either side.
template <typename Body>
double seconds_per_call(Body&& body) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 100; ++i) body();
  double best = 1e9;
  for (int batch = 0; batch < 5; ++batch) {
    long calls = 0;
    auto start = clock::now();
    double elapsed = 0.0;
    while (elapsed < 0.1) {
      for (int i = 0; i < 100; ++i) body();
      calls += 100;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    }
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

// A JSON object of about 1 KB, shaped like an engine command.
std::string kilobyte_object() {
  std::string text = R"({"op": "set_targets", "robot": "arm", "targets": [)";
  for (int i = 0; text.size() < 1000; ++i) {
    text += (i ? ", " : "") + std::to_string(0.001 * i + 0.123456);
  }
  return text + "]}";
}

// Seconds per call of a statement timed with timeit inside the interpreter.
double inside_interpreter(const Shim& shim, const char* statement) {
  std::string code = std::string("_t = timeit.Timer(") + statement +
                     ", globals=globals())\n"
                     "_n, _s = _t.autorange()\n"
                     "_best = min(_t.repeat(5, _n)) / _n\n";
  yl_py_error error{};
  if (shim.exec(code.c_str(), &error) != 0) die("timeit", error);
  char* text = shim.call_json("__main__", "best", nullptr, &error);
  if (text == nullptr) die("best", error);
  double seconds = atof(text);
  free(text);
  return seconds;
}

void report(const char* what, double through_shim, double direct, const char* target) {
  printf("%-38s %10.3f us   direct in interpreter %10.3f us   (target %s)\n", what,
         through_shim * 1e6, direct * 1e6, target);
}

}  // namespace

int main() {
  Shim shim = open_shim();
  yl_py_error error{};
  std::string exe = "bench_shim_calls";
  if (shim.initialize(YARVEL_BUNDLE_DIR, exe.c_str(), nullptr, nullptr, &error) != 0) {
    die("start", error);
  }
  std::string setup = std::string("import json, sys, timeit\nsys.path.insert(0, '") +
                      BENCH_MODULES_DIR +
                      "')\n"
                      "from yarvel_shim_bench import add, echo, blob\n"
                      "def best():\n    return _best\n";
  if (shim.exec(setup.c_str(), &error) != 0) die("setup", error);

  void* add = shim.resolve("yarvel_shim_bench", "add", &error);
  if (add == nullptr) die("resolve", error);
  yl_py_value args[2] = {{YL_PY_INTEGER, 0, 40, 0.0}, {YL_PY_INTEGER, 0, 2, 0.0}};
  yl_py_value result{};
  double fast =
      seconds_per_call([&] { shim.call_fast(add, args, 2, &result, nullptr, 0, &error); });
  report("fast call, 2 integers in, 1 out", fast, inside_interpreter(shim, "'add(40, 2)'"),
         "1.5 us");

  std::string object = kilobyte_object();
  std::string assign = "_payload_text = '" + object + "'\n_payload = json.loads(_payload_text)\n";
  if (shim.exec(assign.c_str(), &error) != 0) die("payload", error);
  double json_call = seconds_per_call(
      [&] { free(shim.call_json("yarvel_shim_bench", "echo", object.c_str(), &error)); });
  report("JSON call, 1 KB object in and out", json_call,
         inside_interpreter(shim, "'echo(_payload)'"), "30 us");
  double round_trip = inside_interpreter(shim, "'json.dumps(echo(json.loads(_payload_text)))'");
  printf("%-38s %10.3f us   (the interpreter's own json.loads + json.dumps of it)\n",
         "JSON round trip inside interpreter", round_trip * 1e6);
  printf("%-38s %10.3f us\n", "shim and bridge over that round trip",
         (json_call - round_trip) * 1e6);

  constexpr size_t kMiB = 1 << 20;
  double bytes_call = seconds_per_call([&] {
    void* data = nullptr;
    uint64_t size = 0;
    shim.call_bytes("yarvel_shim_bench", "blob", nullptr, &data, &size, &error);
    free(data);
  });
  std::vector<char> source(kMiB, 1), destination(kMiB);
  double copy = seconds_per_call([&] {
    memcpy(destination.data(), source.data(), kMiB);
    asm volatile("" : : "r"(destination.data()) : "memory");
  });
  report("bytes call, 1 MiB result", bytes_call, inside_interpreter(shim, "'blob()'"),
         "3x a plain copy");
  printf("%-38s %10.3f us   bytes call / plain copy %.2fx\n", "plain 1 MiB copy", copy * 1e6,
         bytes_call / copy);
  return 0;
}
