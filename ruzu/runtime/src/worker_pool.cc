#include "ruzu/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rz {

int32_t machine_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

int32_t config::cpu_threads = machine_cores();

namespace {

// Ranges per participant: enough for a participant that starts late or is preempted to leave
// its share to the others; a range is never so short that claiming it costs more than it runs.
constexpr uint64_t kRangesPerParticipant = 16;
constexpr uint64_t kMinRange = 1024;
// Rounds a worker polls for the next launch before it sleeps (some 100 to 250 us here): kernels
// of one step follow each other within microseconds, and waking a sleeper costs the launcher a
// system call.
constexpr int kSpinRounds = 4000;
constexpr int kRoundsPerYield = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Set on a thread while it runs ranges of a pooled launch: a launch from there runs serially.
thread_local bool t_in_pool = false;

// A launch is a job: the launcher opens it, takes ranges itself, closes it, and waits only for
// the workers that joined it while it was open. A worker that wakes late (the machine is busy)
// finds the job closed and delays nobody.
class Pool {
 public:
  // False when the pool is held by another launch (or could not start a worker at all).
  bool run(uint64_t count, uint64_t grain, uint64_t min_range, uint32_t participants,
           detail::RangeFunction fn, void* context) {
    std::unique_lock<std::mutex> use(use_, std::try_to_lock);
    if (!use.owns_lock()) return false;
    participants = std::min<uint32_t>(participants, grow(participants - 1) + 1);
    if (participants < 2) return false;
    run_ = fn;
    context_ = context;
    count_ = count;
    const uint64_t share = std::max(min_range, (count + participants * kRangesPerParticipant - 1) /
                                                   (participants * kRangesPerParticipant));
    range_ = (share + grain - 1) / grain * grain;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    helpers_.store(participants - 1, std::memory_order_relaxed);
    const uint32_t next_generation = generation(job_.load(std::memory_order_relaxed)) + 1;
    job_.store(uint64_t{next_generation} << 32 | kOpen, std::memory_order_release);
    // seq_cst: pairs with a sleeping worker's count (Dekker).
    announced_.store(next_generation);
    // Sleepers count themselves before each wait; woken ones that the busy machine has not run
    // yet are not woken again.
    if (sleepers_.exchange(0) > 0) {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      sleep_cv_.notify_all();
    }
    launches_.fetch_add(1, std::memory_order_relaxed);
    work();
    if ((job_.fetch_and(~kOpen) & kJoinedMask) != 0) wait_for_joined();
    if (failed_.load(std::memory_order_relaxed)) {
      std::exception_ptr error = std::move(error_);
      error_ = nullptr;
      std::rethrow_exception(error);
    }
    return true;
  }

  uint64_t launches() const { return launches_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kOpen = uint64_t{1} << 31;
  static constexpr uint64_t kJoinedMask = kOpen - 1;

  static uint32_t generation(uint64_t job) { return static_cast<uint32_t>(job >> 32); }

  // Starts workers until `wanted` run; returns how many run.
  uint32_t grow(uint32_t wanted) {
    while (workers_ < wanted) {
      const uint32_t seen = announced_.load(std::memory_order_relaxed);
      const uint32_t index = workers_;
      try {
        std::thread([this, index, seen] { worker(index, seen); }).detach();
      } catch (const std::system_error&) {
        break;  // the machine refuses more threads: run on those there are
      }
      ++workers_;
    }
    return std::min(workers_, wanted);
  }

  void work() {
    t_in_pool = true;
    for (;;) {
      const uint64_t begin = next_.fetch_add(range_, std::memory_order_relaxed);
      if (begin >= count_) break;
      const uint64_t end = std::min(begin + range_, count_);
      try {
        run_(context_, begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!failed_.exchange(true)) error_ = std::current_exception();
        next_.store(count_, std::memory_order_relaxed);
        break;
      }
    }
    t_in_pool = false;
  }

  void wait_for_joined() {
    for (int round = 0; round < kSpinRounds; ++round) {
      if ((job_.load(std::memory_order_acquire) & kJoinedMask) == 0) return;
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(done_mutex_);
    launcher_waits_.store(true);
    done_cv_.wait(lock, [this] { return (job_.load() & kJoinedMask) == 0; });
    launcher_waits_.store(false);
  }

  // Joins the open job of generation `seen`; false when it is closed or gone.
  bool join(uint32_t seen) {
    uint64_t job = job_.load(std::memory_order_acquire);
    while (generation(job) == seen && (job & kOpen) != 0) {
      if (job_.compare_exchange_weak(job, job + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  void leave() {
    const uint64_t job = job_.fetch_sub(1, std::memory_order_release) - 1;
    if ((job & (kJoinedMask | kOpen)) == 0 && launcher_waits_.load()) {
      std::lock_guard<std::mutex> lock(done_mutex_);
      done_cv_.notify_one();
    }
  }

  void worker(uint32_t index, uint32_t seen) {
    for (;;) {
      uint32_t current = announced_.load(std::memory_order_acquire);
      for (int round = 1; round <= kSpinRounds && current == seen; ++round) {
        // Now and then the core goes to whatever else wants it: the machine may be shared.
        if (round % kRoundsPerYield == 0) {
          std::this_thread::yield();
        } else {
          cpu_relax();
        }
        current = announced_.load(std::memory_order_acquire);
      }
      if (current == seen) {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        for (;;) {
          sleepers_.fetch_add(1);  // before the check: pairs with the launcher's exchange
          if ((current = announced_.load()) != seen) break;
          sleep_cv_.wait(lock);
        }
      }
      seen = current;
      // Workers beyond the launch's helpers stay out; the others join unless it closed.
      if (index >= helpers_.load(std::memory_order_relaxed) || !join(seen)) continue;
      work();
      leave();
    }
  }

  std::mutex use_;  // one launch at a time
  uint32_t workers_ = 0;
  detail::RangeFunction run_ = nullptr;
  void* context_ = nullptr;
  uint64_t count_ = 0;
  uint64_t range_ = 1;
  // Generation (high 32 bits), open flag (bit 31) and the number of workers in the job.
  alignas(64) std::atomic<uint64_t> job_{0};
  // The generation of the latest job, which idle workers watch (apart from the joins' line).
  alignas(64) std::atomic<uint32_t> announced_{0};
  alignas(64) std::atomic<uint64_t> next_{0};
  alignas(64) std::atomic<uint32_t> helpers_{0};
  std::atomic<int32_t> sleepers_{0};
  std::atomic<bool> launcher_waits_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> launches_{0};
  std::exception_ptr error_;
  std::mutex error_mutex_;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
};

// Lives for the process: its detached workers may still sleep in it while the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

uint64_t pooled_launches() { return pool().launches(); }

namespace detail {

void run_ranges(uint64_t count, uint64_t grain, RangeFunction run, void* context, uint64_t weight) {
  if (grain == 0) grain = 1;
  weight = std::clamp<uint64_t>(weight, 1, kMinRange);
  const int32_t threads = std::clamp(config::cpu_threads, 1, kMaxCpuThreads);
  const uint64_t blocks = (count + grain - 1) / grain;
  const uint64_t work = count > UINT64_MAX / weight ? UINT64_MAX : count * weight;
  const uint64_t participants =
      std::min({static_cast<uint64_t>(threads), work / kMinThreadsPerCore, blocks});
  const uint64_t min_range = (kMinRange + weight - 1) / weight;
  if (participants >= 2 && !t_in_pool &&
      pool().run(count, grain, min_range, static_cast<uint32_t>(participants), run, context)) {
    return;
  }
  if (count > 0) run(context, 0, count);
}

}  // namespace detail

}  // namespace rz
