// Optional process-wide bookkeeping of the runtime's memory blocks: live blocks by kind, tag
// and scope, totals and peaks, and a plain-text report. All state is guarded by one mutex;
// the enabled flag is atomic so the allocator can test it without locking. Scope stacks are
// per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ruzu/native/export.h"

namespace rz {

enum class AllocKind : int32_t { cpu = 0, pinned = 1, cuda = 2 };

struct AllocRecord {
  uint64_t size = 0;
  uint64_t sequence = 0;
  AllocKind kind = AllocKind::cpu;
  int32_t device = -1;
  std::string tag;
  std::string scope;
};

struct KindStats {
  uint64_t count = 0;
  uint64_t total_bytes = 0;
  uint64_t current_bytes = 0;
  uint64_t peak_bytes = 0;
};

// "%.2f GB" / "MB" / "KB" above each power of 1024, else "%llu B".
std::string format_bytes(uint64_t n);

class AllocTracker {
 public:
  struct ScopeKey {
    std::string scope;
    AllocKind kind;
    int32_t device;
    bool operator==(const ScopeKey&) const = default;
  };
  struct ScopeKeyHash {
    size_t operator()(const ScopeKey& key) const;
  };

  bool is_enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  void record_alloc(const void* address, uint64_t size, AllocKind kind, int32_t device,
                    const char* tag);
  void record_free(const void* address);
  void set_tag(const void* address, const char* tag);
  void reset();

  static void push_scope(const char* name);
  static void pop_scope();
  static std::string build_scope_path();

  // sort_mode 1 lists live blocks chronologically, anything else by size.
  std::string report(int32_t sort_mode, int32_t limit);

  uint64_t get_current_bytes();
  uint64_t get_peak_bytes();
  uint64_t get_total_alloc_count();
  uint64_t get_total_alloc_bytes();
  int32_t get_live_count();

 private:
  KindStats& stats_for(AllocKind kind, int32_t device);
  void take_off_live(const AllocRecord& record);

  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::unordered_map<const void*, AllocRecord> live_;
  uint64_t alloc_count_ = 0;
  uint64_t alloc_bytes_ = 0;
  uint64_t current_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  uint64_t current_cpu_bytes_ = 0;
  uint64_t current_pinned_bytes_ = 0;
  uint64_t current_cuda_bytes_ = 0;
  std::map<int32_t, KindStats> cuda_stats_;
  KindStats cpu_stats_;
  KindStats pinned_stats_;
  std::unordered_map<ScopeKey, std::pair<uint64_t, uint64_t>, ScopeKeyHash> scope_breakdown_;
};

// The one tracker of the process.
AllocTracker& alloc_tracker();

}  // namespace rz

extern "C" {
RZ_EXPORT void rz_alloc_tracker_enable(int32_t enabled);
RZ_EXPORT int32_t rz_alloc_tracker_is_enabled();
RZ_EXPORT void rz_alloc_tracker_reset();
RZ_EXPORT void rz_alloc_tracker_set_tag(const void* address, const char* tag);
RZ_EXPORT void rz_alloc_tracker_push_scope(const char* name);
RZ_EXPORT void rz_alloc_tracker_pop_scope();
// Copies at most size - 1 bytes of the report and a NUL into buffer; returns the full length.
RZ_EXPORT int64_t rz_alloc_tracker_report(char* buffer, uint64_t size, int32_t sort_mode,
                                          int32_t limit);
RZ_EXPORT uint64_t rz_alloc_tracker_get_current_bytes();
RZ_EXPORT uint64_t rz_alloc_tracker_get_peak_bytes();
RZ_EXPORT uint64_t rz_alloc_tracker_get_total_alloc_count();
RZ_EXPORT uint64_t rz_alloc_tracker_get_total_alloc_bytes();
RZ_EXPORT int32_t rz_alloc_tracker_get_live_count();
}
