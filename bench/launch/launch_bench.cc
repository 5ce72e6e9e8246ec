// Prints the cost of launching an empty kernel over 1 and 10,000 threads on cpu and metal:0;
// SAXPY over 10 M floats in GB/s beside memcpy moving the same number of bytes, serially and on
// the worker pool beside a memcpy on as many threads; a compute-bound kernel over 10 M items
// serially and on the pool; and around the pool's threshold, serial against pooled launches.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/best_of.h"
#include "ruzu/ruzu.h"

namespace {

void empty_kernel(rz::Tid) {}
void saxpy(rz::Tid t, float a, rz::kernel_array<float> x, rz::kernel_array<float> y) {
  y[t.i()] = a * x[t.i()] + y[t.i()];
}
// A dependent chain of 16 steps of multiply-adds per item: bound by arithmetic, not memory.
void iterate(rz::Tid t, rz::kernel_array<float> x, rz::kernel_array<float> out) {
  float v = x[t.i()];
  for (int k = 0; k < 16; ++k) v = v * (1.5f - 0.5f * v * v) + 1e-3f;
  out[t.i()] = v;
}

const rz::Kernel& kEmpty =
    rz::register_kernel<empty_kernel>("bench.launch", "empty", {}, {.race_free = true});
const rz::Kernel& kSaxpy =
    rz::register_kernel<saxpy>("bench.launch", "saxpy", {"a", "x", "y"}, {.race_free = true});
const rz::Kernel& kIterate =
    rz::register_kernel<iterate>("bench.launch", "iterate", {"x", "out"}, {.race_free = true});

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::best_of;
using bench::best_of_five;

// memcpy split over `threads` threads that poll for the next copy between copies, as the pool's
// workers do.
class ParallelCopy {
 public:
  ParallelCopy(int threads, char* to, const char* from, size_t bytes)
      : threads_(threads), to_(to), from_(from), bytes_(bytes) {
    for (int i = 1; i < threads_; ++i) {
      team_.emplace_back([this, i] {
        for (uint32_t seen = 0;; ++seen) {
          while (go_.load(std::memory_order_acquire) == seen) {
            if (stop_.load(std::memory_order_relaxed)) return;
            std::this_thread::yield();
          }
          copy_part(i);
          done_.fetch_add(1, std::memory_order_release);
        }
      });
    }
  }
  ~ParallelCopy() {
    stop_ = true;
    for (std::thread& t : team_) t.join();
  }
  void run() {
    done_.store(0, std::memory_order_relaxed);
    go_.fetch_add(1, std::memory_order_release);
    copy_part(0);
    while (done_.load(std::memory_order_acquire) < threads_ - 1) std::this_thread::yield();
  }

 private:
  void copy_part(int i) {
    const size_t part = (bytes_ + threads_ - 1) / threads_;
    const size_t begin = std::min(bytes_, part * i);
    const size_t end = std::min(bytes_, begin + part);
    std::memcpy(to_ + begin, from_ + begin, end - begin);
  }
  int threads_;
  char* to_;
  const char* from_;
  size_t bytes_;
  std::atomic<uint32_t> go_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> team_;
};

// The machine's load over the last minute: the pool's figures depend on the cores other
// processes leave free.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one_minute;
  file >> one_minute;
  return one_minute.empty() ? "unknown" : one_minute;
}

// User and system time of the whole process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs f with config::cpu_threads set to `threads`.
template <class F>
double with_threads(int32_t threads, F&& f) {
  const int32_t saved = rz::config::cpu_threads;
  rz::config::cpu_threads = threads;
  const double t = f();
  rz::config::cpu_threads = saved;
  return t;
}

}  // namespace

int main() {
  const int32_t cores = rz::machine_cores();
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
    const double t = with_threads(1, [&] {
      return best_of_five(5, [&] {
        rz::launch(kSaxpy, kItemCount, {2.0f, x, y}, {.device = &device});
      });
    });
    std::printf("  SAXPY on %-8s serially %6.2f GB/s (%.2fx memcpy time; target within 1.5x)\n",
                alias, traffic / t / 1e9, t / copy);
  }

  std::printf("Worker pool: %d cores, pool threshold %llu threads, load average %s\n", cores,
              static_cast<unsigned long long>(2 * rz::kMinThreadsPerCore), load_average().c_str());
  {
    const auto x = rz::full<float>({kItemCount}, 1.0f);
    auto y = rz::full<float>({kItemCount}, 2.0f);
    ParallelCopy team(cores, to.data(), from.data(), from.size());
    const double team_copy = best_of(10, 5, [&] { team.run(); });
    const double pooled = best_of(10, 5, [&] { rz::launch(kSaxpy, kItemCount, {2.0f, x, y}); });
    std::printf("  memcpy of %.0f MB on %d threads: %6.2f GB/s\n", from.size() / 1e6, cores,
                traffic / team_copy / 1e9);
    std::printf("  SAXPY on the pool:             %6.2f GB/s (%.2fx the threaded memcpy time)\n",
                traffic / pooled / 1e9, pooled / team_copy);
  }
  {
    const auto x = rz::full<float>({kItemCount}, 0.5f);
    const auto out = rz::zeros<float>({kItemCount});
    const auto run = [&] { rz::launch(kIterate, kItemCount, {x, out}); };
    const double serial = with_threads(1, [&] { return best_of(3, 1, run); });
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Clock::now();
    const double pooled = best_of(10, 1, run);
    const double cores_got = (process_cpu_seconds() - cpu_before) / seconds_since(wall_before);
    const double speedup = serial / pooled;
    std::printf(
        "  compute-bound kernel over %lld items: serial %7.1f ms, pool %6.1f ms: %.2fx on %d "
        "cores = %.2f x cores (target at least 0.6); the pooled runs got %.1f cores of CPU time\n",
        static_cast<long long>(kItemCount), serial * 1e3, pooled * 1e3, speedup, cores,
        speedup / cores, cores_got);
  }
  {
    // The empty body leaves nothing but the pool's own work: its cost per launch.
    const double serial = with_threads(
        1, [&] { return best_of_five(2000, [&] { rz::launch(kEmpty, 1'000'000, {}); }); });
    const double pooled = best_of_five(2000, [&] { rz::launch(kEmpty, 1'000'000, {}); });
    std::printf("  empty kernel over 1 M threads: serial %.2f us, pool %.2f us per launch\n",
                serial * 1e6, pooled * 1e6);
  }
  std::printf("  around the threshold (SAXPY, best of 5 batches of 200):\n");
  for (int64_t n : {int64_t{4096}, int64_t{8192}, int64_t{16384}, int64_t{65536}, int64_t{262144},
                    int64_t{1048576}}) {
    const auto x = rz::full<float>({n}, 1.0f);
    auto y = rz::full<float>({n}, 2.0f);
    const auto run = [&] { rz::launch(kSaxpy, n, {2.0f, x, y}); };
    const double serial = with_threads(1, [&] { return best_of_five(200, run); });
    const double pooled = best_of_five(200, run);
    std::printf("    %7lld threads: serial %8.2f us, pool %8.2f us (%.2fx)\n",
                static_cast<long long>(n), serial * 1e6, pooled * 1e6, serial / pooled);
  }
  return 0;
}
