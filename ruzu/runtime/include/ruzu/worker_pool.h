// The worker pool of CPU launches: the threads of a kernel registered race-free run in ranges
// across the machine's cores, the launching thread taking ranges too. Every thread writes only
// its own elements, so the result is the serial run's, bit for bit. Launches too small to pay for
// waking the pool, launches from inside a pooled range, and a launch while another thread holds
// the pool run serially on the calling thread.
#pragma once

#include <cstdint>

namespace rz {

namespace config {
// Threads a race-free CPU launch may run on, the launching thread included (1: the calling thread
// only). Starts at machine_cores(); read at every launch.
extern int32_t cpu_threads;
}  // namespace config

// Cores this process may run on (its CPU affinity), at least 1.
int32_t machine_cores();

// Largest config::cpu_threads the pool honours; more counts as this many.
inline constexpr int32_t kMaxCpuThreads = 1024;

// Fewest threads of a launch per pool participant: below twice this a launch runs serially.
inline constexpr uint64_t kMinThreadsPerCore = 4096;

// Launches that ran split across the pool since the process started.
uint64_t pooled_launches();

namespace detail {

using RangeFunction = void (*)(void* context, uint64_t begin, uint64_t end);

// Runs `run(context, begin, end)` over ranges covering [0, count) exactly once, each range
// starting at a multiple of `grain` (the block size, so blocks stay whole). Each item counts as
// `weight` light threads when the launch is sized against kMinThreadsPerCore and the shortest
// range. Rethrows the first exception of a range after every participant stopped; the other
// ranges may not all have run.
void run_ranges(uint64_t count, uint64_t grain, RangeFunction run, void* context,
                uint64_t weight = 1);

}  // namespace detail

}  // namespace rz
