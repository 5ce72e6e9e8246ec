// Prints the cost of one engine call through the interpreter host: the fast call that steps the
// simulation, made from the main thread (queued and waited for) and from the engine thread
// (inline), and the JSON call. The function reached is a trivial interpreter function, so the
// figures are the host's own overhead plus the shim's.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/engine_host/python_engine.h"
#include "app/engine_host/shim_loader.h"
#include "bench/best_of.h"

namespace {

using yarvel::app::engine_host::PythonEngine;
using yarvel::app::engine_host::PythonValue;
using yarvel::app::engine_host::ShimLoader;

// Median over rounds of the mean microseconds per call.
double microseconds(int calls, const std::function<void()>& call) {
  return 1e6 * bench::median_of(7, calls, call);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QTemporaryDir caches;
  PythonEngine::Locations locations = PythonEngine::Locations::forBundle(YARVEL_BUNDLE_DIR);
  locations.caches = caches.path().toStdString();
  ShimLoader shim(ShimLoader::libraryIn(locations.frameworks));
  auto py = PythonEngine::create(locations, shim);
  py->exec(
      "def step(periods, engine_id):\n    return None\n"
      "def info(arg):\n    return {'engine_id': arg}\n");
  const auto step = py->function("__main__", "step");
  const std::vector<PythonValue> args{1, 7};

  constexpr int kCalls = 20000;
  const double crossThread = microseconds(kCalls, [&] { py->callOnEngineThread(*step, args); });
  const double inline_ = py->thread().sync(
      [&] { return microseconds(kCalls, [&] { py->callOnEngineThread(*step, args); }); });
  const double json = microseconds(kCalls / 4, [&] { py->callSync("__main__", "info", "7"); });
  const double emptyJob = microseconds(kCalls, [&] { py->thread().sync([] {}); });

  std::printf("engine host calls (trivial interpreter function, median of 7 rounds)\n");
  std::printf("  fast step call from the main thread : %8.2f us/call\n", crossThread);
  std::printf("  fast step call on the engine thread : %8.2f us/call\n", inline_);
  std::printf("  empty waited job (thread hand-off)  : %8.2f us/call\n", emptyJob);
  std::printf("  JSON call from the main thread      : %8.2f us/call\n", json);
  py->shutdown();
  return 0;
}
