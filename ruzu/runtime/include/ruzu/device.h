// Devices of the kernel runtime: the CPU ("cpu") and the Metal devices ("metal:0", ...).
// Devices are created once by the runtime (runtime.h) and live as long as the process; callers
// hold them by reference. Streams and events exist only on CUDA devices, which this build has
// none of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ruzu/allocator.h"

namespace rz {

class Device {
 public:
  // A CPU device when metal_ordinal is -1, else the Metal device of that ordinal.
  Device(std::string alias, int32_t metal_ordinal);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& alias() const { return alias_; }
  const std::string& name() const { return name_; }
  bool is_cpu() const { return metal_ordinal_ < 0; }
  bool is_metal() const { return metal_ordinal_ >= 0; }
  bool is_cuda() const { return false; }
  int32_t metal_ordinal() const { return metal_ordinal_; }
  // Native context: none for the CPU, ordinal + 1 for a Metal device.
  const void* context() const;
  bool has_context() const { return is_metal(); }
  // A graph capture of this device is under way (on the CPU: on the calling thread).
  bool is_capturing() const;
  // Host memory in bytes, for the CPU and for Metal devices alike (shared memory).
  uint64_t total_memory() const;
  uint64_t free_memory() const;
  int32_t sm_count() const { return sm_count_; }
  int32_t max_shared_memory_per_block() const { return max_shared_memory_; }

  Allocator& allocator(bool pinned = false);

  // Fills and tiles of device memory; on Metal errors become RuntimeError "Metal error on
  // device {device}: {runtime error text}".
  void memset(void* dst, int32_t value, size_t size_in_bytes) const;
  void memtile(void* dst, const void* pattern, size_t pattern_size, size_t count) const;
  // Waits for queued work; a no-op on the CPU.
  void synchronize() const;
  void metal_synchronize() const { synchronize(); }
  // Makes host memory usable by Metal launches: true when this call imported it anew.
  bool metal_import_host_memory(void* ptr, size_t size_in_bytes) const;
  void metal_release_host_memory(void* ptr, size_t size_in_bytes) const;
  bool owns_pointer(const void* ptr) const;

  bool operator==(const Device& other) const { return this == &other; }
  bool operator==(const std::string& alias) const { return alias_ == alias; }

  // Throws RuntimeError "Metal error on device {alias}: {native error text}".
  [[noreturn]] void raise_metal_error() const;

 private:
  std::string alias_;
  std::string name_;
  int32_t metal_ordinal_;
  int32_t sm_count_ = 1;
  int32_t max_shared_memory_ = 0;
  std::unique_ptr<Allocator> allocator_;
  std::unique_ptr<Allocator> pinned_allocator_;
};

// CUDA streams and events; constructing one on this build's devices refuses with
// RuntimeError "Device {device} is not a CUDA device".
class Stream {
 public:
  explicit Stream(const Device& device);
};

class Event {
 public:
  explicit Event(const Device& device);
};

}  // namespace rz
