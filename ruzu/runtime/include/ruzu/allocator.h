// Memory allocators of devices. The CPU allocator hands out aligned host blocks (pinned on
// request); the Metal allocator hands out shared-storage buffers the host can address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rz {

class Device;

class Allocator {
 public:
  virtual ~Allocator() = default;
  // Never null for a byte count above 0; throws RuntimeError "Failed to allocate ..." instead.
  virtual void* allocate(size_t size_in_bytes) = 0;
  virtual void deallocate(void* ptr, size_t size_in_bytes) = 0;
};

class CpuDefaultAllocator final : public Allocator {
 public:
  explicit CpuDefaultAllocator(const Device& device, bool pinned)
      : device_(device), pinned_(pinned) {}
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
  bool pinned_;
};

// Allocates shared-storage Metal buffers; the returned pointers are host-accessible (unified
// memory).
class MetalDefaultAllocator final : public Allocator {
 public:
  explicit MetalDefaultAllocator(const Device& device) : device_(device) {}
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

}  // namespace rz
