// Prints the wall time of one engine period (Engine::step(1): 20 ms of simulated time) for one
// quadruped and for ten, on the MuJoCo and the Featherstone solver, and how it splits between
// the solver's period (the simulation wrapper alone) and the engine's bookkeeping around it
// (governor, guards, telemetry rows, motion log). Target: under 2 ms per period for one robot on
// MuJoCo, ten times faster than real time.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine.h"
#include "ruzu/graph.h"
#include "ruzu/logger.h"
#include "scene_fixture/workshop.h"

namespace {

using yarvel::engine::core::Engine;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The solver's share of a period: the recorded graph where the engine replays one, else the
// wrapper's period.
void physics_period(Engine& e) {
  if (e.graph)
    rz::capture_launch(*e.graph);
  else
    e.sim->period();
}

void report(const std::string& solver, int robots) {
  Engine e(yarvel::engine::scene::fixture::kennel(solver, robots));
  for (int i = 0; i < 10; ++i) e.step(1);  // settle and warm the caches
  // Whole periods and solver periods alternate, so both see the same machine load.
  std::vector<double> period, physics;
  for (int i = 0; i < 50; ++i) {  // 2.2 s of simulated time in all
    auto start = Clock::now();
    e.step(1);
    period.push_back(seconds_since(start));
    start = Clock::now();
    physics_period(e);
    physics.push_back(seconds_since(start));
  }
  const double p = median(period), ph = std::min(median(physics), p), book = p - ph;
  // A world that blew up steps at another cost: say so beside its figures.
  bool finite = true;
  for (const rz::transformf& t : rz::array<rz::transformf>(e.sim->s0_arrays().body_q).numpy())
    for (unsigned k = 0; k < 7; ++k) finite = finite && std::isfinite(t[k]);
  std::printf("%-12s %2d robot%s  %8.3f ms per period  (%6.1fx real time)  physics %8.3f ms (%5.1f %%)"
              "  bookkeeping %7.3f ms (%5.1f %%)%s\n",
              solver.c_str(), robots, robots == 1 ? " " : "s", p * 1e3, 0.02 / p, ph * 1e3, 100.0 * ph / p,
              book * 1e3, 100.0 * book / p, finite ? "" : "  [state not finite: the world blew up]");
}

}  // namespace

int main() {
  rz::set_log_level(rz::LogLevel::WARNING);
  std::printf("one engine period = 20 ms simulated; target < 2 ms for one robot on MuJoCo\n");
  for (const char* solver : {"mujoco", "featherstone"})
    for (int robots : {1, 10}) report(solver, robots);
  return 0;
}
