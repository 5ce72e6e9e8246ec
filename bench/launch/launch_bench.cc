// Prints the cost of launching an empty kernel over 1 and 10,000 threads on cpu and metal:0, and
// SAXPY over 10 M floats in GB/s beside memcpy moving the same number of bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/best_of.h"
#include "ruzu/ruzu.h"

namespace {

void empty_kernel(rz::Tid) {}
void saxpy(rz::Tid t, float a, rz::kernel_array<float> x, rz::kernel_array<float> y) {
  y[t.i()] = a * x[t.i()] + y[t.i()];
}

const rz::Kernel& kEmpty = rz::register_kernel<empty_kernel>("bench.launch", "empty", {});
const rz::Kernel& kSaxpy = rz::register_kernel<saxpy>("bench.launch", "saxpy", {"a", "x", "y"});

using bench::best_of_five;

}  // namespace

int main() {
  std::printf("Empty kernel launch (best of 5 batches):\n");
  for (const char* alias : {"cpu", "metal:0"}) {
    const rz::Device& device = rz::get_device(alias);
    for (int64_t threads : {int64_t{1}, int64_t{10000}}) {
      const double t =
          best_of_five(20000, [&] { rz::launch(kEmpty, threads, {}, {.device = &device}); });
      std::printf("  %-8s %6lld threads: %7.3f us per launch (target < 2 us)\n", alias,
                  static_cast<long long>(threads), t * 1e6);
    }
  }

  constexpr int64_t kItemCount = 10'000'000;
  const double traffic = 12.0 * kItemCount;  // read x and y, write y
  std::printf("SAXPY over %lld floats (%.0f MB moved per call):\n",
              static_cast<long long>(kItemCount), traffic / 1e6);
  std::vector<char> from(static_cast<size_t>(traffic / 2), 1);
  std::vector<char> to(from.size(), 0);
  const double copy = best_of_five(5, [&] { std::memcpy(to.data(), from.data(), from.size()); });
  std::printf("  memcpy of %.0f MB:        %6.2f GB/s\n", from.size() / 1e6, traffic / copy / 1e9);
  for (const char* alias : {"cpu", "metal:0"}) {
    const rz::Device& device = rz::get_device(alias);
    const auto x = rz::full<float>({kItemCount}, 1.0f, &device);
    auto y = rz::full<float>({kItemCount}, 2.0f, &device);
    const double t = best_of_five(5, [&] {
      rz::launch(kSaxpy, kItemCount, {2.0f, x, y}, {.device = &device});
    });
    std::printf("  SAXPY on %-8s         %6.2f GB/s (%.2fx memcpy time; target within 1.5x)\n",
                alias, traffic / t / 1e9, t / copy);
  }
  return 0;
}
