/*
 * Puts CPU, Metal and CUDA devices behind one class that picks the native call by device kind.
 * Construction reads the device's properties and creates its allocator, while the CUDA context and
 * stream are fetched on first use and cached. CUDA fills and synchronisation go through context(),
 * so the first of them may acquire the primary context. Metal fills and synchronisation return a
 * status, which becomes an exception carrying the native error text. ContextGuard makes a CUDA
 * device's context current for a scope and undoes that at its end.
 */
#include "ruzu/device.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/stream.h"

namespace rz {

// A negative ordinal selects the CPU and is stored as -1; zero or above selects that Metal device.
// A Metal device gets no pinned allocator here.
Device::Device(std::string alias, int32_t metal_ordinal)
    : kind_(metal_ordinal < 0 ? Kind::cpu : Kind::metal),
      alias_(std::move(alias)),
      metal_ordinal_(metal_ordinal < 0 ? -1 : metal_ordinal) {
  if (is_cpu()) {
    name_ = "CPU";
    allocator_ = std::make_unique<CpuDefaultAllocator>(*this);
    pinned_allocator_ = std::make_unique<CpuPinnedAllocator>(*this);
    return;
  }
  name_ = rz_metal_device_get_name(metal_ordinal);
  max_shared_memory_ = rz_metal_device_get_max_threadgroup_memory(metal_ordinal);
  const int32_t cores = rz_metal_device_get_core_count(metal_ordinal);
  // A reported core count of zero is replaced by 8, so the count is not left at zero.
  sm_count_ = cores == 0 ? 8 : cores;
  allocator_ = std::make_unique<MetalDefaultAllocator>(*this);
}

Device::~Device() = default;

std::unique_ptr<Device> Device::cuda(std::string alias, int32_t ordinal, bool is_primary,
                                     void* context) {
  // Only a primary device may come without a context, because context() can acquire that one later
  // from the ordinal.
  if (!is_primary && context == nullptr) {
    throw RuntimeFailure(
        "A non-primary CUDA device requires a valid context, got context=None for device "
        "ordinal " +
        std::to_string(ordinal));
  }
  // The range check comes before the property queries below, which all take the ordinal.
  if (ordinal < 0 || ordinal >= rz_cuda_device_get_count()) {
    throw RuntimeFailure("Invalid device ordinal (" + std::to_string(ordinal) + ")'");
  }
  std::unique_ptr<Device> d(new Device(std::move(alias)));
  d->kind_ = Kind::cuda;
  d->ordinal_ = ordinal;
  d->is_primary_ = is_primary;
  d->cuda_context_ = context;
  d->name_ = rz_cuda_device_get_name(ordinal);
  d->arch_ = rz_cuda_device_get_arch(ordinal);
  d->sm_count_ = rz_cuda_device_get_sm_count(ordinal);
  d->max_shared_memory_ = rz_cuda_device_get_max_shared_memory(ordinal);
  d->is_uva_ = rz_cuda_device_is_uva(ordinal) > 0;
  d->is_mempool_supported_ = rz_cuda_device_is_mempool_supported(ordinal) > 0;
  d->is_managed_memory_supported_ = rz_cuda_device_get_managed_memory_supported(ordinal) > 0;
  d->cpu_memory_from_gpu_ = rz_cuda_device_get_pageable_memory_access(ordinal) > 0;
  d->gpu_memory_from_cpu_ = rz_cuda_device_get_direct_managed_mem_access_from_host(ordinal) > 0;
  d->cpu_gpu_atomics_ = rz_cuda_device_get_host_native_atomic_supported(ordinal) > 0;
  const int32_t ipc = rz_cuda_device_is_ipc_supported(ordinal);
  // Three states are kept: a negative answer becomes nullopt for unknown, zero becomes false and a
  // positive value true.
  d->is_ipc_supported_ = ipc < 0 ? std::nullopt : std::optional<bool>(ipc > 0);
  char pci[32];
  // Fixed-width uppercase hex: domain 0, bus 59 and device 0 give 00000000:3B:00.
  std::snprintf(pci, sizeof pci, "%08X:%02X:%02X", rz_cuda_device_get_pci_domain_id(ordinal),
                rz_cuda_device_get_pci_bus_id(ordinal), rz_cuda_device_get_pci_device_id(ordinal));
  d->pci_bus_id_ = pci;
  // Creates the allocator according to the support flag read above, so it must follow that query.
  d->use_mempool(d->is_mempool_supported_);
  return d;
}

// Acquires a primary CUDA context on the first call and caches it. If that fails it throws with
// the cache still null, so a later call tries again.
const void* Device::context() const {
  switch (kind_) {
    case Kind::cpu:
      return nullptr;
    case Kind::metal:
      // Metal has no context pointer here, so the ordinal plus one serves as an opaque token:
      // device 0 gives 1, which stays distinct from the CPU's null. It must not be dereferenced.
      return reinterpret_cast<const void*>(static_cast<uintptr_t>(metal_ordinal_) + 1);
    case Kind::cuda:
      break;
  }
  if (cuda_context_ == nullptr && is_primary_) {
    cuda_context_ = rz_cuda_device_get_primary_context(ordinal_);
    if (cuda_context_ == nullptr) {
      throw RuntimeFailure("Failed to acquire primary context for device " + alias_);
    }
  }
  return cuda_context_;
}

bool Device::is_capturing() const {
  switch (kind_) {
    case Kind::cpu:
      return rz_apic_get_recording_state() != nullptr;
    case Kind::metal:
      return metal_is_capturing(metal_ordinal_);
    case Kind::cuda:
      break;
  }
  // For CUDA the current stream answers, and this call may create its wrapper.
  return stream()->is_capturing();
}

uint64_t Device::total_memory() const {
  if (is_cuda()) {
    size_t free_bytes = 0, total_bytes = 0;
    rz_cuda_device_get_memory_info(ordinal_, &free_bytes, &total_bytes);
    return total_bytes;
  }
  struct sysinfo info {};
  // sysinfo counts in units of mem_unit bytes. Widening before the multiplication keeps the
  // product in 64 bits: 4194304 units of 4096 bytes give 16 GiB. Metal devices also report system
  // memory, and a failed call gives 0.
  return sysinfo(&info) == 0 ? uint64_t{info.totalram} * info.mem_unit : 0;
}

uint64_t Device::free_memory() const {
  if (is_cuda()) {
    size_t free_bytes = 0, total_bytes = 0;
    rz_cuda_device_get_memory_info(ordinal_, &free_bytes, &total_bytes);
    return free_bytes;
  }
  struct sysinfo info {};
  return sysinfo(&info) == 0 ? uint64_t{info.freeram} * info.mem_unit : 0;
}

// A pinned request goes to the pinned allocator even when a custom one is set. Without a pinned
// allocator it falls through to the custom one, then to the built-in one.
Allocator& Device::allocator(bool pinned) {
  if (pinned && pinned_allocator_) return *pinned_allocator_;
  return custom_allocator_ ? *custom_allocator_ : *allocator_;
}

// Replaces only the built-in allocator, so a custom one that is set still takes precedence in
// allocator().
void Device::use_mempool(bool enabled) {
  is_mempool_enabled_ = enabled;
  if (enabled) {
    allocator_ = std::make_unique<CudaMempoolAllocator>(*this);
  } else {
    allocator_ = std::make_unique<CudaDefaultAllocator>(*this);
  }
}

// Passing null removes the custom allocator and brings the built-in one back into use.
void Device::use_custom_allocator(std::shared_ptr<Allocator> allocator) {
  custom_allocator_ = std::move(allocator);
}

// Wraps the context's native stream on first use and keeps the wrapper. A CPU device throws and a
// Metal device returns null, so callers that may hold a Metal device must test the result.
std::shared_ptr<Stream> Device::stream() const {
  if (is_cpu()) raise_not_cuda();
  if (is_metal()) return nullptr;
  if (!stream_) {
    void* handle = rz_cuda_context_get_stream(const_cast<void*>(context()));
    stream_ = std::make_shared<Stream>(*this, handle);
  }
  return stream_;
}

void Device::set_stream(std::shared_ptr<Stream> stream, bool sync) {
  if (!is_cuda()) raise_not_cuda();
  // Devices are compared by address, so a stream made for another Device object is refused even if
  // both describe the same hardware. The stream must not be null.
  if (&stream->device() != this) {
    throw RuntimeFailure("Stream from device " + stream->device().alias() +
                         " cannot be used on device " + alias_);
  }
  // The native side switches first, while stream_ still holds its reference to the old stream; the
  // member is replaced only afterwards.
  rz_cuda_context_set_stream(const_cast<void*>(context()), stream->cuda_stream(), sync ? 1 : 0);
  stream_ = std::move(stream);
}

void Device::raise_metal_error() const {
  throw RuntimeFailure("Metal error on device " + alias_ + ": " + rz_get_error_string());
}

void Device::raise_not_cuda() const {
  throw RuntimeFailure("Device " + alias_ + " is not a CUDA device");
}

void Device::memset(void* dst, int32_t value, size_t size_in_bytes) const {
  if (is_cpu()) {
    rz_memset_host(dst, value, size_in_bytes);
  } else if (is_cuda()) {
    rz_memset_device(const_cast<void*>(context()), dst, value, size_in_bytes);
  } else if (rz_metal_memset(metal_ordinal_, dst, value, size_in_bytes) != 0) {
    raise_metal_error();
  }
}

void Device::memtile(void* dst, const void* pattern, size_t pattern_size, size_t count) const {
  if (is_cpu()) {
    rz_memtile_host(dst, pattern, pattern_size, count);
  } else if (is_cuda()) {
    rz_memtile_device(const_cast<void*>(context()), dst, pattern, pattern_size, count);
  } else if (rz_metal_memtile(metal_ordinal_, dst, pattern, pattern_size, count) != 0) {
    raise_metal_error();
  }
}

void Device::synchronize() const {
  if (is_cuda()) {
    rz_cuda_context_synchronize(const_cast<void*>(context()));
  } else if (is_metal() && rz_metal_synchronize(metal_ordinal_) != 0) {
    raise_metal_error();
  }
}

// Here a status of 0 means failure, unlike the fill calls where 0 means success. A status of 2
// returns true and other nonzero values return false.
bool Device::metal_import_host_memory(void* ptr, size_t size_in_bytes) const {
  const int32_t status = rz_metal_import_host_memory(metal_ordinal_, ptr, size_in_bytes);
  if (status == 0) raise_metal_error();
  return status == 2;
}

void Device::metal_release_host_memory(void* ptr, size_t size_in_bytes) const {
  rz_metal_release_host_memory(metal_ordinal_, ptr, size_in_bytes);
}

bool Device::metal_record_host_call(void* fn, std::span<const uint64_t> args) const {
  if (!is_metal()) throw RuntimeFailure("Device " + alias_ + " is not a Metal device");
  // At least one word, so the native side always gets a valid block.
  std::vector<uint64_t> words(std::max<size_t>(args.size(), 1), 0);
  std::copy(args.begin(), args.end(), words.begin());
  // The count is the real number of arguments, so an empty list passes a block of one zero word
  // with a count of 0.
  return rz_metal_capture_host_call(metal_ordinal_, fn, words.data(),
                                    static_cast<int32_t>(args.size())) != 0;
}

// CPU and CUDA devices answer false without a native call.
bool Device::owns_pointer(const void* ptr) const {
  return is_metal() && rz_metal_owns_pointer(metal_ordinal_, ptr) != 0;
}

// For a CUDA device this pushes its context. For other kinds it only remembers the current
// context, so that work inside the scope may change it, and it skips even that when the driver is
// not initialised.
ContextGuard::ContextGuard(const Device& device) {
  if (device.is_cuda()) {
    context_ = device.context();
    rz_cuda_context_push_current(const_cast<void*>(context_));
    pushed_ = true;
  } else if (rz_cuda_driver_is_initialized() != 0) {
    saved_ = rz_cuda_context_get_current();
  }
}

ContextGuard::~ContextGuard() {
  // At most one branch applies: a pushed context is popped, while a remembered one is set again.
  // If there was no current context to remember, nothing is restored.
  if (pushed_) {
    rz_cuda_context_pop_current();
  } else if (saved_ != nullptr) {
    rz_cuda_context_set_current(saved_);
  }
}

}  // namespace rz
