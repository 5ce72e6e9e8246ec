#include "ruzu/device.h"

#include <sys/sysinfo.h>

#include "ruzu/errors.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/host_memory.h"

namespace rz {

Device::Device(std::string alias, int32_t metal_ordinal)
    : alias_(std::move(alias)), metal_ordinal_(metal_ordinal) {
  if (is_cpu()) {
    name_ = "CPU";
    allocator_ = std::make_unique<CpuDefaultAllocator>(*this, false);
    pinned_allocator_ = std::make_unique<CpuDefaultAllocator>(*this, true);
    return;
  }
  name_ = rz_metal_device_get_name(metal_ordinal);
  max_shared_memory_ = rz_metal_device_get_max_threadgroup_memory(metal_ordinal);
  const int32_t cores = rz_metal_device_get_core_count(metal_ordinal);
  sm_count_ = cores == 0 ? 8 : cores;
  allocator_ = std::make_unique<MetalDefaultAllocator>(*this);
}

const void* Device::context() const {
  return is_cpu() ? nullptr
                  : reinterpret_cast<const void*>(static_cast<uintptr_t>(metal_ordinal_) + 1);
}

bool Device::is_capturing() const {
  return is_cpu() ? rz_apic_get_recording_state() != nullptr : metal_is_capturing(metal_ordinal_);
}

uint64_t Device::total_memory() const {
  struct sysinfo info {};
  return sysinfo(&info) == 0 ? uint64_t{info.totalram} * info.mem_unit : 0;
}

uint64_t Device::free_memory() const {
  struct sysinfo info {};
  return sysinfo(&info) == 0 ? uint64_t{info.freeram} * info.mem_unit : 0;
}

Allocator& Device::allocator(bool pinned) {
  return pinned && pinned_allocator_ ? *pinned_allocator_ : *allocator_;
}

void Device::raise_metal_error() const {
  throw RuntimeError("Metal error on device " + alias_ + ": " + rz_get_error_string());
}

void Device::memset(void* dst, int32_t value, size_t size_in_bytes) const {
  if (is_cpu()) {
    rz_memset_host(dst, value, size_in_bytes);
  } else if (rz_metal_memset(metal_ordinal_, dst, value, size_in_bytes) != 0) {
    raise_metal_error();
  }
}

void Device::memtile(void* dst, const void* pattern, size_t pattern_size, size_t count) const {
  if (is_cpu()) {
    rz_memtile_host(dst, pattern, pattern_size, count);
  } else if (rz_metal_memtile(metal_ordinal_, dst, pattern, pattern_size, count) != 0) {
    raise_metal_error();
  }
}

void Device::synchronize() const {
  if (is_metal() && rz_metal_synchronize(metal_ordinal_) != 0) raise_metal_error();
}

bool Device::metal_import_host_memory(void* ptr, size_t size_in_bytes) const {
  const int32_t status = rz_metal_import_host_memory(metal_ordinal_, ptr, size_in_bytes);
  if (status == 0) raise_metal_error();
  return status == 2;
}

void Device::metal_release_host_memory(void* ptr, size_t size_in_bytes) const {
  rz_metal_release_host_memory(metal_ordinal_, ptr, size_in_bytes);
}

bool Device::owns_pointer(const void* ptr) const {
  return is_metal() && rz_metal_owns_pointer(metal_ordinal_, ptr) != 0;
}

Stream::Stream(const Device& device) {
  throw RuntimeError("Device " + device.alias() + " is not a CUDA device");
}

Event::Event(const Device& device) {
  throw RuntimeError("Device " + device.alias() + " is not a CUDA device");
}

}  // namespace rz
