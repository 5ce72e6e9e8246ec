// Prints the native runtime's speed figures, each beside a plain baseline measured in the same
// run: radix sort against std::stable_sort and memcpy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ruzu/native/scan_sort.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double best_seconds(int repeats, F&& run) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void bench_radix_sort() {
  const int n = 10'000'000;
  std::mt19937 rng(1);
  std::vector<uint32_t> source_keys(n);
  for (auto& k : source_keys) k = rng();
  std::vector<uint32_t> keys(2 * n), values(2 * n);

  auto reset = [&] {
    std::memcpy(keys.data(), source_keys.data(), sizeof(uint32_t) * n);
    for (int i = 0; i < n; ++i) values[i] = static_cast<uint32_t>(i);
  };
  double radix = 1e30;
  for (int r = 0; r < 3; ++r) {
    reset();
    radix = std::min(radix, best_seconds(1, [&] {
                       rz_radix_sort_pairs_uint_host(reinterpret_cast<uint64_t>(keys.data()),
                                                     reinterpret_cast<uint64_t>(values.data()), n,
                                                     0, 32, 4);
                     }));
  }
  if (!std::is_sorted(keys.begin(), keys.begin() + n)) std::printf("radix sort: NOT SORTED\n");

  std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
  double stable = 1e30;
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < n; ++i) pairs[i] = {source_keys[i], static_cast<uint32_t>(i)};
    stable = std::min(stable, best_seconds(1, [&] {
                        std::stable_sort(pairs.begin(), pairs.end(),
                                         [](auto& a, auto& b) { return a.first < b.first; });
                      }));
  }

  // The sort reads and writes keys and values once per pass (two 16-bit passes) plus one
  // counting read of the keys; memcpy of the same buffers is the machine's limit.
  std::vector<uint32_t> copy_keys(n), copy_values(n);
  const double copy = best_seconds(5, [&] {
    std::memcpy(copy_keys.data(), keys.data(), sizeof(uint32_t) * n);
    std::memcpy(copy_values.data(), values.data(), sizeof(uint32_t) * n);
  });
  const double bytes = 2.0 * sizeof(uint32_t) * n;
  const double passes = 2.0;
  std::printf("radix sort, 10 M uint32 key/value pairs\n");
  std::printf("  rz_radix_sort_pairs_uint_host  %8.1f ms\n", radix * 1e3);
  std::printf("  std::stable_sort               %8.1f ms   speed-up %.1fx (target >= 5x)\n",
              stable * 1e3, stable / radix);
  std::printf("  sort throughput                %8.2f GB/s (pairs moved per pass x %d passes)\n",
              bytes * passes / radix / 1e9, static_cast<int>(passes));
  std::printf("  memcpy of the same buffers     %8.2f GB/s\n", bytes / copy / 1e9);
}

}  // namespace

int main() {
  bench_radix_sort();
  return 0;
}
