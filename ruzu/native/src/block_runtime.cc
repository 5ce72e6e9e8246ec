#include "ruzu/native/block_runtime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal_check.h"
#include "ruzu/native/fiber.h"

namespace {

constexpr int32_t kMaxBlockDim = 1024;
constexpr int kLaneSetWords = kMaxBlockDim / 64;
constexpr uint64_t kLaneStackSize = 1048576;
constexpr const char* kSourceFile = "ruzu/native/cpu_block_runtime";

struct LaneSet {
  uint64_t epoch = 0;
  uint64_t words[kLaneSetWords] = {};

  void insert(int32_t lane) { words[lane / 64] |= uint64_t{1} << (lane % 64); }
  void erase(int32_t lane) { words[lane / 64] &= ~(uint64_t{1} << (lane % 64)); }
};

struct BlockContext;

struct LaneTask {
  BlockContext* block;
  int32_t lane;
  rz_cpu_lane_function function;
  void* user_data;
  uint64_t first;
  uint64_t second;
};

struct LaneRecord {
  rz_fiber* fiber = nullptr;
  LaneTask* task = nullptr;
  uint8_t idle = 1;
};

struct BlockContext {
  int32_t block_dim = 0;
  int32_t lane_count = 0;
  int32_t mask_words = 0;
  uint64_t open_barrier = 0;
  rz_fiber* launcher = nullptr;
  rz_fiber** lane_fibers = nullptr;
  uint64_t* barrier_counts = nullptr;
  uint8_t* finished = nullptr;
  LaneSet released;
  LaneSet arrived;
};

// Lowest lane in a ∪ b (b may be null) among the block's mask words, or -1.
int32_t first_lane(const BlockContext& block, const LaneSet& a, const LaneSet* b) {
  for (int32_t w = 0; w < block.mask_words; ++w) {
    const uint64_t word = a.words[w] | (b != nullptr ? b->words[w] : 0);
    if (word != 0) return w * 64 + __builtin_ctzll(word);
  }
  return -1;
}

// The thread's reusable lane fibers; released when the thread exits.
struct WorkerPool {
  std::vector<LaneRecord*> records;
  ~WorkerPool() {
    for (LaneRecord* record : records) {
      rz_fiber_destroy(record->fiber);
      delete record;
    }
  }
};

thread_local BlockContext* t_block = nullptr;
thread_local int32_t t_lane = 0;
thread_local const char* t_pending_error = nullptr;
thread_local WorkerPool t_worker_pool;

void lane_entry(void* argument) {
  auto* record = static_cast<LaneRecord*>(argument);
  while (record->task != nullptr) {
    const LaneTask task = *record->task;
    BlockContext* block = task.block;
    t_block = block;
    t_lane = task.lane;
    task.function(task.user_data, task.first, task.lane, task.second);
    block->finished[task.lane] = 1;
    block->released.erase(task.lane);
    block->arrived.erase(task.lane);
    record->idle = 1;
    const int32_t next = first_lane(*block, block->released, &block->arrived);
    rz_fiber_switch(next >= 0 ? block->lane_fibers[next] : block->launcher);
    // Switched to again only by a later block that handed this record a new task.
  }
}

// Grows the pool to n records; false (records already pooled stay) when memory runs out.
bool grow_pool(size_t n) {
  std::vector<LaneRecord*>& records = t_worker_pool.records;
  while (records.size() < n) {
    auto* record = new (std::nothrow) LaneRecord;
    if (record == nullptr) return false;
    record->fiber = rz_fiber_create(&lane_entry, record, kLaneStackSize);
    if (record->fiber == nullptr) {
      delete record;
      return false;
    }
    try {
      records.push_back(record);
    } catch (const std::bad_alloc&) {
      rz_fiber_destroy(record->fiber);
      delete record;
      return false;
    }
  }
  return true;
}

struct SchedulerState {
  rz_fiber** lane_fibers = nullptr;
  uint64_t* barrier_counts = nullptr;
  uint8_t* finished = nullptr;
  LaneTask* tasks = nullptr;

  explicit SchedulerState(int32_t n)
      : lane_fibers(new (std::nothrow) rz_fiber*[n]()),
        barrier_counts(new (std::nothrow) uint64_t[n]()),
        finished(new (std::nothrow) uint8_t[n]()),
        tasks(new (std::nothrow) LaneTask[n]()) {}
  ~SchedulerState() {
    delete[] lane_fibers;
    delete[] barrier_counts;
    delete[] finished;
    delete[] tasks;
  }
  bool complete() const {
    return lane_fibers != nullptr && barrier_counts != nullptr && finished != nullptr &&
           tasks != nullptr;
  }
};

int32_t fail_block(BlockContext* saved_block, int32_t saved_lane, const char* message) {
  t_block = saved_block;
  t_lane = saved_lane;
  t_pending_error = message;
  return 0;
}

}  // namespace

extern "C" {

int32_t rz_cpu_run_block(int32_t block_dim, int32_t lane_count, rz_cpu_lane_function function,
                         void* user_data, uint64_t first, uint64_t second) {
  rz::internal_check(lane_count >= 1 && lane_count <= block_dim && block_dim >= 1 &&
                         block_dim <= kMaxBlockDim && function != nullptr,
                     "Invalid Ruzu CPU block runtime dimensions", kSourceFile);
  BlockContext* const saved_block = t_block;
  const int32_t saved_lane = t_lane;

  if (lane_count == 1) {
    t_block = nullptr;
    t_lane = 0;
    function(user_data, first, 0, second);
    t_block = saved_block;
    t_lane = saved_lane;
    return 1;
  }

  BlockContext block;
  block.block_dim = block_dim;
  block.lane_count = lane_count;
  block.mask_words = (lane_count + 63) / 64;
  block.launcher = rz_fiber_active();
  if (block.launcher == nullptr) {
    return fail_block(saved_block, saved_lane,
                      "Ruzu failed to initialize the main CPU fiber context");
  }
  if (!grow_pool(static_cast<size_t>(lane_count))) {
    return fail_block(saved_block, saved_lane,
                      "Ruzu failed to allocate a reusable CPU block fiber with a 1 MiB usable "
                      "stack");
  }
  SchedulerState state(lane_count);
  if (!state.complete()) {
    return fail_block(saved_block, saved_lane, "Ruzu failed to allocate CPU block scheduler state");
  }
  block.lane_fibers = state.lane_fibers;
  block.barrier_counts = state.barrier_counts;
  block.finished = state.finished;

  std::vector<LaneRecord*>& pool = t_worker_pool.records;
  for (int32_t lane = 0; lane < lane_count; ++lane) block.arrived.insert(lane);
  for (int32_t lane = 0; lane < lane_count; ++lane) {
    rz::internal_check(pool[lane]->idle == 1, "A reusable CPU block fiber is already active",
                       kSourceFile);
    state.tasks[lane] = LaneTask{&block, lane, function, user_data, first, second};
    pool[lane]->task = &state.tasks[lane];
    pool[lane]->idle = 0;
    block.lane_fibers[lane] = pool[lane]->fiber;
  }

  t_block = &block;
  t_lane = 0;
  rz_fiber_switch(block.lane_fibers[0]);

  for (int32_t lane = 0; lane < lane_count; ++lane) {
    rz::internal_check(pool[lane]->idle == 1, "A reusable CPU block fiber did not complete",
                       kSourceFile);
  }
  t_block = saved_block;
  t_lane = saved_lane;
  return 1;
}

void rz_cpu_tile_sync(void) {
  BlockContext* block = t_block;
  if (block == nullptr) return;
  const int32_t lane = t_lane;
  const uint64_t k = ++block->barrier_counts[lane];
  if (k > block->open_barrier) {
    // The first lane at barrier k releases the lanes that arrived at the previous one.
    block->released = block->arrived;
    block->arrived = LaneSet{};
    block->arrived.epoch = k;
    block->open_barrier = k;
  }
  block->released.erase(lane);
  block->arrived.insert(lane);
  while (block->open_barrier <= k) {
    const int32_t next = first_lane(*block, block->released, nullptr);
    if (next < 0) return;
    rz_fiber_switch(block->lane_fibers[next]);
    t_block = block;
    t_lane = lane;
  }
}

int32_t rz_cpu_get_thread_idx(void) { return t_lane; }

int32_t rz_cpu_get_active_count(void) {
  const BlockContext* block = t_block;
  if (block == nullptr) return 1;
  int32_t active = 0;
  for (int32_t lane = 0; lane < block->lane_count; ++lane) active += block->finished[lane] == 0;
  return active;
}

int32_t rz_cpu_get_first_active_lane(void) {
  const BlockContext* block = t_block;
  if (block == nullptr) return 0;
  return first_lane(*block, block->released, &block->arrived);
}

const char* rz_take_cpu_block_error(void) {
  const char* error = t_pending_error;
  t_pending_error = nullptr;
  return error;
}

const rz_cpu_block_runtime_api* rz_cpu_block_runtime_get_api(void) {
  static constexpr rz_cpu_block_runtime_api kApi = {
      &rz_cpu_get_thread_idx, &rz_cpu_get_active_count, &rz_cpu_get_first_active_lane,
      &rz_cpu_tile_sync,      &rz_cpu_run_block,
  };
  return &kApi;
}

void _rz_assert(const char* message, const char* file, uint32_t line) {
  std::fflush(stdout);
  std::fprintf(stderr, "Assertion failed: '%s'\nAt '%s:%u'\n", message, file, line);
  std::fflush(stderr);
  std::raise(SIGTRAP);
  std::abort();
}
}
