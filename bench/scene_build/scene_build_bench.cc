// Prints the time from a placed scene to its finalised model, phase by phase (median of several
// builds): the workshop scene (two robots, a table, five objects, a conveyor) and ten robots,
// on both solvers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "rirura/solvers/mujoco/custom_attributes.h"
#include "scene/populate.h"
#include "scene_fixture/workshop.h"

namespace {

using yarvel::engine::scene::Json;
using Phases = std::vector<std::pair<std::string, double>>;

Phases build_once(const Json& spec) {
  Phases phases;
  rirura::ModelBuilder b;
  rirura::mujoco::register_custom_attributes(b);
  yarvel::engine::scene::populate_scene(b, spec, yarvel::engine::scene::SceneServices{}, &phases);
  const auto start = std::chrono::steady_clock::now();
  const rirura::Model model = b.finalize();
  phases.push_back({"finalize", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
  return phases;
}

void report(const char* name, const Json& spec) {
  constexpr int kRuns = 9;
  std::map<std::string, std::vector<double>> samples;
  std::vector<std::string> order;
  std::vector<double> totals;
  for (int i = 0; i < kRuns; ++i) {
    double total = 0.0;
    for (const auto& [phase, seconds] : build_once(spec)) {
      if (!samples.count(phase)) order.push_back(phase);
      samples[phase].push_back(seconds);
      total += seconds;
    }
    totals.push_back(total);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%s (median of %d builds)\n", name, kRuns);
  for (const std::string& phase : order) std::printf("  %-16s %9.3f ms\n", phase.c_str(), 1e3 * median(samples[phase]));
  std::printf("  %-16s %9.3f ms\n", "total", 1e3 * median(totals));
}

}  // namespace

int main() {
  namespace fx = yarvel::engine::scene::fixture;
  for (const char* solver : {"featherstone", "mujoco"}) {
    report((std::string("workshop scene, ") + solver).c_str(), fx::workshop(solver));
    report((std::string("ten robots, ") + solver).c_str(), fx::kennel(solver, 10));
  }
}
