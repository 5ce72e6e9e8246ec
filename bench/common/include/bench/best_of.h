// Timing of the benchmarks: the best of several batches (five unless said), so one slow batch on
// a shared machine does not count.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

// Seconds per call: `calls` calls of `f` per batch, the fastest of `batches` batches.
template <class F>
double best_of(int batches, int calls, F&& f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int batch = 0; batch < batches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

template <class F>
double best_of_five(int calls, F&& f) {
  return best_of(5, calls, f);
}

}  // namespace bench
