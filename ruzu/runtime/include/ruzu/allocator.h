// Memory allocators of devices. The CPU allocators hand out aligned host blocks (plain or
// pinned); the Metal allocator hands out shared-storage buffers the host can address; the CUDA
// allocators serve CUDA devices, which this build's native library has none of. Every allocate
// tags a tracked allocation with its call site (see set_alloc_tag_source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

class Device;

class Allocator {
 public:
  virtual ~Allocator() = default;
  // Never null for a byte count above 0; throws RuntimeFailure "Failed to allocate ..." instead.
  virtual void* allocate(size_t size_in_bytes) = 0;
  virtual void deallocate(void* ptr, size_t size_in_bytes) = 0;
};

// Each constructor throws InvalidValue "<Name> requires a <kind> device, got '<device>'" for a
// device of another kind.
class CpuDefaultAllocator final : public Allocator {
 public:
  explicit CpuDefaultAllocator(const Device& device);
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

class CpuPinnedAllocator final : public Allocator {
 public:
  explicit CpuPinnedAllocator(const Device& device);
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

// Allocates shared-storage Metal buffers; the returned pointers are host-accessible (unified
// memory).
class MetalDefaultAllocator final : public Allocator {
 public:
  explicit MetalDefaultAllocator(const Device& device);
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

class CudaDefaultAllocator final : public Allocator {
 public:
  explicit CudaDefaultAllocator(const Device& device);
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

// Stream-ordered allocations from the device's memory pool; RuntimeFailure when the device has no
// memory pools.
class CudaMempoolAllocator final : public Allocator {
 public:
  explicit CudaMempoolAllocator(const Device& device);
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;

 private:
  const Device& device_;
};

// Managed memory of the CUDA device whose context is current at allocation.
class CudaManagedAllocator final : public Allocator {
 public:
  void* allocate(size_t size_in_bytes) override;
  void deallocate(void* ptr, size_t size_in_bytes) override;
};

// The call-site tag of the allocation being made, or "" for none. The Python module installs
// one that names the user's Python frame; without one, tracked allocations keep the native
// tracker's own tag.
using AllocTagSource = std::function<std::string()>;
void set_alloc_tag_source(AllocTagSource source);

// Tags `ptr` with the current call site when allocation tracking is on; never throws, and asks
// for no tag while tracking is off.
void set_alloc_tag_if_tracking(const void* ptr);

// "array[<dtype>]", "array[<dtype>, <n>]" for one dimension, "array[<dtype>, (<a>, <b>, ...)]"
// otherwise.
std::string array_alloc_description(std::string_view dtype,
                                    const std::optional<std::vector<int64_t>>& shape);
// "<description> : <file base name>:<line> : <function>()", without the description when it is
// empty.
std::string format_alloc_tag(std::string_view description, std::string_view file, int64_t line,
                             std::string_view function);

}  // namespace rz
