#include "ruzu/native/alloc_tracker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

namespace rz {
namespace {

thread_local std::vector<std::string> t_scope_stack;

std::string kind_name(AllocKind kind, int32_t device) {
  switch (kind) {
    case AllocKind::cpu:
      return "cpu";
    case AllocKind::pinned:
      return "pinned";
    case AllocKind::cuda:
      return "cuda:" + std::to_string(device);
  }
  return "unknown";
}

// Statistics rows start with a 21-character label.
std::string row_label(AllocKind kind, int32_t device) {
  if (kind == AllocKind::cuda) {
    const std::string ordinal = std::to_string(device);
    return "    cuda:" + ordinal + std::string(12 - std::min<size_t>(ordinal.size(), 12), ' ');
  }
  return kind == AllocKind::cpu ? "    cpu              " : "    pinned           ";
}

struct LiveGroup {
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::vector<const AllocRecord*> records;
};

}  // namespace

std::string format_bytes(uint64_t n) {
  char text[64];
  if (n >= (1ull << 30)) {
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(n) / (1ull << 30));
  } else if (n >= (1ull << 20)) {
    std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(n) / (1ull << 20));
  } else if (n >= 1024) {
    std::snprintf(text, sizeof(text), "%.2f KB", static_cast<double>(n) / 1024);
  } else {
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(n));
  }
  return text;
}

size_t AllocTracker::ScopeKeyHash::operator()(const ScopeKey& key) const {
  size_t h = std::hash<std::string>()(key.scope);
  h ^= std::hash<int32_t>()(static_cast<int32_t>(key.kind)) + 0x9e3779b9 + (h << 6) + (h >> 2);
  h ^= std::hash<int32_t>()(key.device) + 0x9e3779b9 + (h << 6) + (h >> 2);
  return h;
}

KindStats& AllocTracker::stats_for(AllocKind kind, int32_t device) {
  if (kind == AllocKind::cuda) return cuda_stats_[device];
  return kind == AllocKind::pinned ? pinned_stats_ : cpu_stats_;
}

void AllocTracker::take_off_live(const AllocRecord& record) {
  current_bytes_ -= record.size;
  if (record.kind == AllocKind::cuda) {
    current_cuda_bytes_ -= record.size;
  } else if (record.kind == AllocKind::pinned) {
    current_pinned_bytes_ -= record.size;
  } else {
    current_cpu_bytes_ -= record.size;
  }
  stats_for(record.kind, record.device).current_bytes -= record.size;
}

void AllocTracker::record_alloc(const void* address, uint64_t size, AllocKind kind, int32_t device,
                                const char* tag) {
  if (address == nullptr) return;
  AllocRecord record;
  record.size = size;
  record.kind = kind;
  record.device = kind == AllocKind::cuda ? device : -1;
  record.tag = tag != nullptr ? tag : "(native)";
  record.scope = build_scope_path();

  std::lock_guard<std::mutex> lock(mutex_);
  auto previous = live_.find(address);
  if (previous != live_.end()) take_off_live(previous->second);

  record.sequence = alloc_count_++;
  alloc_bytes_ += size;
  current_bytes_ += size;
  peak_bytes_ = std::max(peak_bytes_, current_bytes_);
  if (kind == AllocKind::cuda) {
    current_cuda_bytes_ += size;
  } else if (kind == AllocKind::pinned) {
    current_pinned_bytes_ += size;
  } else {
    current_cpu_bytes_ += size;
  }
  KindStats& stats = stats_for(kind, record.device);
  stats.count += 1;
  stats.total_bytes += size;
  stats.current_bytes += size;
  stats.peak_bytes = std::max(stats.peak_bytes, stats.current_bytes);
  if (!record.scope.empty()) {
    auto& entry = scope_breakdown_[ScopeKey{record.scope, kind, record.device}];
    entry.first += 1;
    entry.second += size;
  }
  live_[address] = std::move(record);
}

void AllocTracker::record_free(const void* address) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = live_.find(address);
  if (found == live_.end()) return;
  take_off_live(found->second);
  live_.erase(found);
}

void AllocTracker::set_tag(const void* address, const char* tag) {
  if (address == nullptr || tag == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = live_.find(address);
  if (found != live_.end()) found->second.tag = tag;
}

void AllocTracker::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.clear();
  scope_breakdown_.clear();
  alloc_count_ = alloc_bytes_ = current_bytes_ = peak_bytes_ = 0;
  current_cpu_bytes_ = current_pinned_bytes_ = current_cuda_bytes_ = 0;
  cuda_stats_.clear();
  cpu_stats_ = KindStats{};
  pinned_stats_ = KindStats{};
}

void AllocTracker::push_scope(const char* name) { t_scope_stack.emplace_back(name ? name : ""); }

void AllocTracker::pop_scope() {
  if (!t_scope_stack.empty()) t_scope_stack.pop_back();
}

std::string AllocTracker::build_scope_path() {
  std::string path;
  for (size_t i = 0; i < t_scope_stack.size(); ++i) {
    if (i > 0) path += '/';
    path += t_scope_stack[i];
  }
  return path;
}

std::string AllocTracker::report(int32_t sort_mode, int32_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool chronological = sort_mode == 1;
  std::string out = "Allocation Tracking Report\n  Total allocations:\n";
  auto count_row = [&](AllocKind kind, int32_t device, const KindStats& stats) {
    out += row_label(kind, device) + std::to_string(stats.count) + " (" +
           format_bytes(stats.total_bytes) + ")\n";
  };
  for (const auto& [device, stats] : cuda_stats_) count_row(AllocKind::cuda, device, stats);
  if (cpu_stats_.count != 0) count_row(AllocKind::cpu, -1, cpu_stats_);
  if (pinned_stats_.count != 0) count_row(AllocKind::pinned, -1, pinned_stats_);

  out += "  Peak usage:\n";
  auto peak_row = [&](AllocKind kind, int32_t device, const KindStats& stats) {
    out += row_label(kind, device) + format_bytes(stats.peak_bytes) + "\n";
  };
  for (const auto& [device, stats] : cuda_stats_) peak_row(AllocKind::cuda, device, stats);
  if (cpu_stats_.count != 0) peak_row(AllocKind::cpu, -1, cpu_stats_);
  if (pinned_stats_.count != 0) peak_row(AllocKind::pinned, -1, pinned_stats_);

  // Live blocks grouped by (kind order cuda by device, cpu, pinned).
  std::map<int32_t, LiveGroup> live_cuda;
  LiveGroup live_cpu;
  LiveGroup live_pinned;
  for (const auto& [address, record] : live_) {
    LiveGroup& group = record.kind == AllocKind::cuda     ? live_cuda[record.device]
                       : record.kind == AllocKind::pinned ? live_pinned
                                                          : live_cpu;
    group.count += 1;
    group.bytes += record.size;
    group.records.push_back(&record);
  }
  out += "  Live allocations:\n";
  auto live_row = [&](AllocKind kind, int32_t device, const LiveGroup& group) {
    out += row_label(kind, device) + std::to_string(group.count) + " (" +
           format_bytes(group.bytes) + ")\n";
  };
  for (const auto& [device, group] : live_cuda) live_row(AllocKind::cuda, device, group);
  if (live_cpu.count != 0) live_row(AllocKind::cpu, -1, live_cpu);
  if (live_pinned.count != 0) live_row(AllocKind::pinned, -1, live_pinned);
  if (live_.empty()) out += "    (none)\n";

  std::map<std::string, std::vector<std::tuple<int32_t, int32_t, uint64_t, uint64_t>>> scopes;
  for (const auto& [key, entry] : scope_breakdown_) {
    scopes[key.scope].emplace_back(static_cast<int32_t>(key.kind), key.device, entry.first,
                                   entry.second);
  }
  if (scopes.size() >= 2) {
    out += "\n  Scope breakdown:\n";
    for (auto& [path, entries] : scopes) {
      std::sort(entries.begin(), entries.end());
      out += "    " + path + ":\n";
      for (const auto& [kind, device, count, bytes] : entries) {
        out += "      " + kind_name(static_cast<AllocKind>(kind), device) + ": " +
               std::to_string(count) + " allocs, " + format_bytes(bytes) + "\n";
      }
    }
  }

  const char* mode_word = chronological ? "chronological" : "by size (largest first)";
  auto listing = [&](const std::string& title, LiveGroup& group) {
    if (group.records.empty()) return;
    out += "\n  " + title + " " + mode_word + " (up to " + std::to_string(limit) + "):\n";
    std::sort(group.records.begin(), group.records.end(),
              [chronological](const AllocRecord* a, const AllocRecord* b) {
                if (!chronological && a->size != b->size) return a->size > b->size;
                return a->sequence < b->sequence;
              });
    const size_t shown = std::min<size_t>(group.records.size(), std::max(limit, 0));
    for (size_t i = 0; i < shown; ++i) {
      const AllocRecord& record = *group.records[i];
      out += "    " + format_bytes(record.size) + " : " + kind_name(record.kind, record.device) +
             " : " + record.tag + "\n";
    }
  };
  for (auto& [device, group] : live_cuda) {
    listing("Live cuda:" + std::to_string(device) + " allocations", group);
  }
  listing("Live cpu allocations", live_cpu);
  listing("Live pinned allocations", live_pinned);
  return out;
}

uint64_t AllocTracker::get_current_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_bytes_;
}

uint64_t AllocTracker::get_peak_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_bytes_;
}

uint64_t AllocTracker::get_total_alloc_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alloc_count_;
}

uint64_t AllocTracker::get_total_alloc_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alloc_bytes_;
}

int32_t AllocTracker::get_live_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(live_.size());
}

AllocTracker& alloc_tracker() {
  static AllocTracker tracker;
  return tracker;
}

}  // namespace rz

extern "C" {

void rz_alloc_tracker_enable(int32_t enabled) { rz::alloc_tracker().set_enabled(enabled != 0); }

int32_t rz_alloc_tracker_is_enabled() { return rz::alloc_tracker().is_enabled() ? 1 : 0; }

void rz_alloc_tracker_reset() { rz::alloc_tracker().reset(); }

void rz_alloc_tracker_set_tag(const void* address, const char* tag) {
  rz::alloc_tracker().set_tag(address, tag);
}

void rz_alloc_tracker_push_scope(const char* name) { rz::AllocTracker::push_scope(name); }

void rz_alloc_tracker_pop_scope() { rz::AllocTracker::pop_scope(); }

int64_t rz_alloc_tracker_report(char* buffer, uint64_t size, int32_t sort_mode, int32_t limit) {
  const std::string text = rz::alloc_tracker().report(sort_mode, limit);
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min<uint64_t>(size - 1, text.size());
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<int64_t>(text.size());
}

uint64_t rz_alloc_tracker_get_current_bytes() { return rz::alloc_tracker().get_current_bytes(); }

uint64_t rz_alloc_tracker_get_peak_bytes() { return rz::alloc_tracker().get_peak_bytes(); }

uint64_t rz_alloc_tracker_get_total_alloc_count() {
  return rz::alloc_tracker().get_total_alloc_count();
}

uint64_t rz_alloc_tracker_get_total_alloc_bytes() {
  return rz::alloc_tracker().get_total_alloc_bytes();
}

int32_t rz_alloc_tracker_get_live_count() { return rz::alloc_tracker().get_live_count(); }
}
