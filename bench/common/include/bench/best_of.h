// Timing of the benchmarks: the best (five batches unless said) or the median of several batches,
// so one slow batch on a shared machine does not count.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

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

// Seconds per call: `calls` calls of `f` per batch, the median of `batches` batches.
template <class F>
double median_of(int batches, int calls, F&& f) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> seconds;
  for (int batch = 0; batch < batches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace bench
