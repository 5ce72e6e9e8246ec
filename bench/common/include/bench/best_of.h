// Timing of the benchmarks: the best of five batches, so one slow batch on a shared machine does
// not count.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

// Seconds per call: `calls` calls of `f` per batch, the fastest of five batches.
template <class F>
double best_of_five(int calls, F&& f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int batch = 0; batch < 5; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

}  // namespace bench
