// Prints the cost of one period of 200 small kernel launches: issued live through rz::launch and
// through prebuilt rz::Launch commands, replayed from the captured graph, and replayed from the
// saved graph through nr_load/nr_step. Target: with launch-bound kernels (one item each), replay
// at least 3x cheaper per period than live.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/best_of.h"
#include "bench/temp_folder.h"
#include "ruzu/native/replay_interface.h"
#include "ruzu/ruzu.h"

namespace {

void integrate(rz::Tid t, float dt, rz::kernel_array<rz::vec3f> v, rz::kernel_array<rz::vec3f> x) {
  x[t.i()] += v[t.i()] * dt;
}
void damp(rz::Tid t, float k, rz::kernel_array<rz::vec3f> v) { v[t.i()] *= k; }

const rz::Kernel& kIntegrate = rz::register_kernel<integrate>(
    "bench.capture", "integrate", {"dt", "v", "x"}, {.access = {{"x", rz::ArgAccess::READ_WRITE}}});
const rz::Kernel& kDamp = rz::register_kernel<damp>("bench.capture", "damp", {"k", "v"},
                                                    {.access = {{"v", rz::ArgAccess::READ_WRITE}}});

constexpr int kLaunchesPerPeriod = 200;

using bench::best_of_five;

// Prints the figures of one period over `items` work items per launch.
bool measure(int64_t items) {
  const int64_t kItems = items;
  auto x = rz::zeros<rz::vec3f>({kItems});
  auto v = rz::full<rz::vec3f>({kItems}, rz::vec3f(1.0f, 0.5f, -0.25f));
  auto period = [&] {
    for (int i = 0; i < kLaunchesPerPeriod / 2; ++i) {
      rz::launch(kIntegrate, kItems, {0.001f, v, x});
      rz::launch(kDamp, kItems, {0.999f, v});
    }
  };
  std::vector<std::unique_ptr<rz::Launch>> commands;
  for (int i = 0; i < kLaunchesPerPeriod / 2; ++i) {
    commands.push_back(std::make_unique<rz::Launch>(kIntegrate, rz::LaunchDim{kItems},
                                                    std::vector<rz::Arg>{0.001f, v, x}));
    commands.push_back(std::make_unique<rz::Launch>(kDamp, rz::LaunchDim{kItems},
                                                    std::vector<rz::Arg>{0.999f, v}));
  }
  rz::capture_begin(rz::get_device("cpu"), true);
  period();
  const std::shared_ptr<rz::Graph> graph = rz::capture_end(rz::get_device("cpu"));
  const bench::TempFolder folder;
  const std::string path = (folder / ("capture_" + std::to_string(items))).string();
  graph->save(path, {{"x", x}, {"v", v}});
  NativeReplayHandle* native = nr_load((path + ".rzg").c_str(), nullptr, 0);
  if (native == nullptr || nr_kernels_registered(native) != nr_kernel_count(native)) {
    std::printf("the saved graph did not load with every kernel bound\n");
    return false;
  }

  constexpr int kPeriods = 500;
  const double live = best_of_five(kPeriods, period);
  const double prebuilt = best_of_five(kPeriods, [&] {
    for (const auto& command : commands) command->launch();
  });
  const double replay = best_of_five(kPeriods, [&] { rz::capture_launch(*graph); });
  const double native_replay = best_of_five(kPeriods, [&] { nr_step(native); });
  std::printf("One period of %d launches over %lld items (best of 5 batches of %d periods):\n",
              kLaunchesPerPeriod, static_cast<long long>(kItems), kPeriods);
  std::printf("  live rz::launch:           %8.2f us per period\n", live * 1e6);
  std::printf("  live prebuilt rz::Launch:  %8.2f us per period\n", prebuilt * 1e6);
  std::printf("  captured graph replay:     %8.2f us per period (%.1fx cheaper than live%s)\n",
              replay * 1e6, live / replay,
              items == 1 ? "; target >= 3x" : "; the kernels' own work dominates");
  std::printf("  saved graph, nr_step:      %8.2f us per period (%.1fx cheaper than live)\n",
              native_replay * 1e6, live / native_replay);
  nr_destroy(native);
  return true;
}

}  // namespace

int main() {
  // One item per launch: the cost is the launch itself; 256: a small scene's arrays.
  for (int64_t items : {int64_t{1}, int64_t{256}}) {
    if (!measure(items)) return 1;
  }
  return 0;
}
