// Devices of the kernel runtime: the CPU ("cpu"), the Metal devices ("metal:0", ...) and CUDA
// devices ("cuda:0", ...) when the native library has CUDA (this build's has none, so every CUDA
// path ends in its "not a CUDA device" or "not available" answer). Devices are created by the
// runtime (runtime.h) and live as long as the process; callers hold them by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ruzu/allocator.h"

namespace rz {

class Stream;
class Runtime;

class Device {
 public:
  // A CPU device when metal_ordinal is -1, else the Metal device of that ordinal.
  Device(std::string alias, int32_t metal_ordinal);
  // A CUDA device: the primary context of `ordinal`, or the given non-primary context. Throws
  // RuntimeFailure for a non-primary device without context and for an ordinal the native library
  // does not count.
  static std::unique_ptr<Device> cuda(std::string alias, int32_t ordinal, bool is_primary,
                                      void* context);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  const std::string& alias() const { return alias_; }
  const std::string& name() const { return name_; }
  bool is_cpu() const { return kind_ == Kind::cpu; }
  bool is_metal() const { return kind_ == Kind::metal; }
  bool is_cuda() const { return kind_ == Kind::cuda; }
  // The Metal ordinal, -1 unless a Metal device.
  int32_t metal_ordinal() const { return metal_ordinal_; }
  // The CUDA ordinal, -1 unless a CUDA device.
  int32_t ordinal() const { return ordinal_; }
  bool is_primary() const { return is_primary_; }
  int32_t arch() const { return arch_; }
  bool is_uva() const { return is_uva_; }
  bool is_mempool_supported() const { return is_mempool_supported_; }
  bool is_mempool_enabled() const { return is_mempool_enabled_; }
  bool is_managed_memory_supported() const { return is_managed_memory_supported_; }
  bool is_cpu_memory_access_from_gpu_supported() const { return cpu_memory_from_gpu_; }
  bool is_gpu_memory_access_from_cpu_supported() const { return gpu_memory_from_cpu_; }
  bool is_cpu_gpu_atomic_supported() const { return cpu_gpu_atomics_; }
  // False for the CPU and Metal devices; for a CUDA device none when the driver cannot tell.
  std::optional<bool> is_ipc_supported() const { return is_ipc_supported_; }
  // "DDDDDDDD:BB:DD" in upper-case hexadecimal; empty unless a CUDA device.
  const std::string& pci_bus_id() const { return pci_bus_id_; }

  // Native context: none for the CPU, ordinal + 1 for a Metal device, the CUDA context (the
  // primary one acquired on first use; RuntimeFailure "Failed to acquire primary context for device
  // {device}" when that fails).
  const void* context() const;
  bool has_context() const { return !is_cpu(); }
  // A graph capture of this device is under way (on the CPU: on the calling thread).
  bool is_capturing() const;
  // Host memory in bytes, for the CPU and for Metal devices alike (shared memory).
  uint64_t total_memory() const;
  uint64_t free_memory() const;
  int32_t sm_count() const { return sm_count_; }
  int32_t max_shared_memory_per_block() const { return max_shared_memory_; }

  Allocator& allocator(bool pinned = false);
  // Memory pools and custom allocators of CUDA devices (memory_pools.h checks the requests).
  void use_mempool(bool enabled);
  void use_custom_allocator(std::shared_ptr<Allocator> allocator);

  // The current stream: none for a Metal device (which has no stream object); RuntimeFailure
  // "Device {device} is not a CUDA device" for the CPU.
  std::shared_ptr<Stream> stream() const;
  // Makes `stream` current. RuntimeFailure unless this is a CUDA device and the stream's own.
  void set_stream(std::shared_ptr<Stream> stream, bool sync = false);

  // Fills and tiles of device memory; on Metal errors become RuntimeFailure "Metal error on
  // device {device}: {runtime error text}".
  void memset(void* dst, int32_t value, size_t size_in_bytes) const;
  void memtile(void* dst, const void* pattern, size_t pattern_size, size_t count) const;
  // Waits for queued work; a no-op on the CPU.
  void synchronize() const;
  void metal_synchronize() const { synchronize(); }
  // Makes host memory usable by Metal launches: true when this call imported it anew.
  bool metal_import_host_memory(void* ptr, size_t size_in_bytes) const;
  void metal_release_host_memory(void* ptr, size_t size_in_bytes) const;
  // Records a call of `fn(words)` into the graph being captured on this Metal device: true when
  // recorded, false outside a capture. The words are copied. RuntimeFailure "Device {device} is not
  // a Metal device" on other devices.
  bool metal_record_host_call(void* fn, std::span<const uint64_t> args) const;
  bool owns_pointer(const void* ptr) const;

  bool operator==(const Device& other) const { return this == &other; }
  bool operator==(const std::string& alias) const { return alias_ == alias; }

  // Throws RuntimeFailure "Metal error on device {alias}: {native error text}".
  [[noreturn]] void raise_metal_error() const;
  // Throws RuntimeFailure "Device {alias} is not a CUDA device".
  [[noreturn]] void raise_not_cuda() const;

 private:
  enum class Kind { cpu, metal, cuda };
  friend class Runtime;  // renames devices
  explicit Device(std::string alias) : alias_(std::move(alias)) {}

  Kind kind_ = Kind::cpu;
  std::string alias_;
  std::string name_;
  int32_t metal_ordinal_ = -1;
  int32_t ordinal_ = -1;
  bool is_primary_ = false;
  int32_t arch_ = 0;
  bool is_uva_ = false;
  bool is_mempool_supported_ = false;
  bool is_mempool_enabled_ = false;
  bool is_managed_memory_supported_ = false;
  bool cpu_memory_from_gpu_ = false;
  bool gpu_memory_from_cpu_ = false;
  bool cpu_gpu_atomics_ = false;
  std::optional<bool> is_ipc_supported_ = false;
  std::string pci_bus_id_;
  mutable void* cuda_context_ = nullptr;
  mutable std::shared_ptr<Stream> stream_;
  int32_t sm_count_ = 1;
  int32_t max_shared_memory_ = 0;
  std::unique_ptr<Allocator> allocator_;
  std::unique_ptr<Allocator> pinned_allocator_;
  std::shared_ptr<Allocator> custom_allocator_;
};

// Makes a CUDA device's context current for the guard's lifetime; does nothing on other
// devices.
class ContextGuard {
 public:
  explicit ContextGuard(const Device& device);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  const void* context_ = nullptr;
  void* saved_ = nullptr;
  bool pushed_ = false;
};

}  // namespace rz
