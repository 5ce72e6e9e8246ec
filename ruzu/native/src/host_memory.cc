#include "ruzu/native/host_memory.h"

#include <cstdlib>
#include <cstring>

#include "ruzu/native/alloc_tracker.h"

namespace {

void* allocate_tracked(uint64_t size, const char* tag) {
  void* block = nullptr;
  if (posix_memalign(&block, rz::kHostAlignment, size) != 0) return nullptr;
  rz::AllocTracker& tracker = rz::alloc_tracker();
  if (block != nullptr && tracker.is_enabled()) {
    tracker.record_alloc(block, size, rz::AllocKind::cpu, -1, tag);
  }
  return block;
}

void free_tracked(void* block) {
  rz::AllocTracker& tracker = rz::alloc_tracker();
  if (block != nullptr && tracker.is_enabled()) tracker.record_free(block);
  std::free(block);
}

template <typename Word>
bool fill_words(void* dst, const void* value, uint64_t count) {
  if (reinterpret_cast<uintptr_t>(dst) % alignof(Word) != 0 ||
      reinterpret_cast<uintptr_t>(value) % alignof(Word) != 0) {
    return false;
  }
  const Word word = *static_cast<const Word*>(value);
  Word* out = static_cast<Word*>(dst);
  for (uint64_t i = 0; i < count; ++i) out[i] = word;
  return true;
}

void tile_now(void* dst, const void* value, uint64_t size, uint64_t count) {
  if (size == 8 && fill_words<uint64_t>(dst, value, count)) return;
  if (size == 4 && fill_words<uint32_t>(dst, value, count)) return;
  if (size == 2 && fill_words<uint16_t>(dst, value, count)) return;
  if (size == 1) {
    std::memset(dst, *static_cast<const uint8_t*>(value), count);
    return;
  }
  auto* out = static_cast<uint8_t*>(dst);
  for (uint64_t i = 0; i < count; ++i) std::memcpy(out + i * size, value, size);
}

}  // namespace

extern "C" {

void* rz_alloc_host(uint64_t size, const char* tag) { return allocate_tracked(size, tag); }

void rz_free_host(void* block) { free_tracked(block); }

// Pinned memory is ordinary host memory in a CPU-only build.
void* rz_alloc_pinned(uint64_t size, const char* tag) { return allocate_tracked(size, tag); }

void rz_free_pinned(void* block) { free_tracked(block); }

bool rz_memcpy_h2h(void* dst, const void* src, uint64_t n) {
  if (n > 0) std::memcpy(dst, src, n);
  return true;
}

bool rz_memset_host(void* dst, int32_t value, uint64_t n) {
  if (n > 0) std::memset(dst, value & 0xFF, n);
  return true;
}

void rz_memtile_host(void* dst, const void* value, uint64_t size, uint64_t count) {
  if (size == 0 || count == 0) return;
  tile_now(dst, value, size, count);
}

void rz_cpu_launch_kernel(void* kernel, const void* bounds, void* args, void* adj_args,
                          const APICLaunchInfo* /*info*/) {
  if (kernel == nullptr) return;
  void* launch_bounds = const_cast<void*>(bounds);
  if (adj_args != nullptr) {
    reinterpret_cast<rz_cpu_backward_kernel>(kernel)(launch_bounds, args, adj_args);
  } else {
    reinterpret_cast<rz_cpu_forward_kernel>(kernel)(launch_bounds, args);
  }
}
}
