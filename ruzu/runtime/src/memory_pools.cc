/*
 * Validates memory pool, peer access and allocator requests on devices, then forwards them to the
 * native CUDA entries or to the Device object. Pool settings and statistics first pass a shared
 * check that throws for a device without pools. The switches are more lenient: turning a feature
 * off where it cannot exist is accepted quietly, while turning it on there throws. Most native
 * setters signal failure by returning 0, which becomes a RuntimeFailure carrying the device alias.
 */
#include "ruzu/memory_pools.h"

#include "ruzu/errors.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/runtime.h"
#include "ruzu/stream.h"

namespace rz {

namespace {

// Drops the const from the context pointer so that it can be handed to the native peer access
// calls.
void* native_context(const Device& device) { return const_cast<void*>(device.context()); }

// A CUDA device with memory pools, for the pool queries and settings.
void require_mempool(const Device& device) {
  if (!device.is_cuda()) throw InvalidValue("Memory pools are only supported on CUDA devices");
  if (!device.is_mempool_supported()) {
    throw RuntimeFailure("Device " + device.alias() + " does not support memory pools");
  }
}

}  // namespace

bool is_mempool_supported(const Device& device) { return device.is_mempool_supported(); }

bool is_mempool_enabled(const Device& device) { return device.is_mempool_enabled(); }

void set_mempool_enabled(const Device& device, bool enable) {
  if (!device.is_cuda()) {
    // Disabling is a no-op here, so callers can switch pools off on any device without testing its
    // kind first.
    if (enable) throw InvalidValue("Memory pools are only supported on CUDA devices");
    return;
  }
  if (enable && !device.is_mempool_supported()) {
    throw RuntimeFailure("Device " + device.alias() + " does not support memory pools");
  }
  // The device is only touched when the state really changes, so repeating a call with the same
  // value does nothing.
  if (device.is_mempool_enabled() != enable) const_cast<Device&>(device).use_mempool(enable);
}

void set_mempool_release_threshold(const Device& device, uint64_t threshold) {
  require_mempool(device);
  if (rz_cuda_device_set_mempool_release_threshold(device.ordinal(), threshold) == 0) {
    throw RuntimeFailure("Failed to set memory pool release threshold for device " +
                         device.alias());
  }
}

uint64_t get_mempool_release_threshold(const Device& device) {
  // A non-CUDA device raises InvalidValue and a CUDA device without pools raises RuntimeFailure,
  // both before the native query runs.
  require_mempool(device);
  return rz_cuda_device_get_mempool_release_threshold(device.ordinal());
}

uint64_t get_mempool_used_mem_current(const Device& device) {
  require_mempool(device);
  return rz_cuda_device_get_mempool_used_mem_current(device.ordinal());
}

uint64_t get_mempool_used_mem_high(const Device& device) {
  require_mempool(device);
  return rz_cuda_device_get_mempool_used_mem_high(device.ordinal());
}

bool is_peer_access_enabled(const Device& target_device, const Device& peer_device) {
  // Queries answer false for non-CUDA devices instead of throwing, unlike an attempt to enable
  // access.
  if (!target_device.is_cuda() || !peer_device.is_cuda()) return false;
  return rz_cuda_is_peer_access_enabled(native_context(target_device),
                                        native_context(peer_device)) != 0;
}

// The direction matters: peer_device gains or loses access to memory on target_device, not the
// other way round. Enabling both directions takes two calls.
void set_peer_access_enabled(const Device& target_device, const Device& peer_device, bool enable) {
  if (!target_device.is_cuda() || !peer_device.is_cuda()) {
    if (enable) throw InvalidValue("Peer access is only supported between CUDA devices");
    return;
  }
  if (!is_peer_access_supported(target_device, peer_device)) {
    if (enable) {
      throw RuntimeFailure("Device " + peer_device.alias() + " cannot access device " +
                           target_device.alias());
    }
    return;
  }
  if (rz_cuda_set_peer_access_enabled(native_context(target_device), native_context(peer_device),
                                      enable ? 1 : 0) == 0) {
    throw RuntimeFailure(std::string("Failed to ") + (enable ? "enable" : "disable") +
                         " peer access from device " + peer_device.alias() + " to device " +
                         target_device.alias());
  }
}

// Only the target needs pool support, since it is the target's pool that the peer would reach; the
// peer's own pool support is not asked.
bool is_mempool_access_supported(const Device& target_device, const Device& peer_device) {
  return target_device.is_cuda() && peer_device.is_cuda() && target_device.is_mempool_supported() &&
         is_peer_access_supported(target_device, peer_device);
}

bool is_mempool_access_enabled(const Device& target_device, const Device& peer_device) {
  if (!target_device.is_cuda() || !peer_device.is_cuda()) return false;
  return rz_cuda_is_mempool_access_enabled(target_device.ordinal(), peer_device.ordinal()) != 0;
}

Allocator& get_device_allocator(const Device& device) {
  return const_cast<Device&>(device).allocator();
}

void set_device_allocator(const Device& device, std::shared_ptr<Allocator> allocator) {
  if (!device.is_cuda())
    throw RuntimeFailure("Custom allocators are only supported on CUDA devices");
  const_cast<Device&>(device).use_custom_allocator(std::move(allocator));
}

void set_cuda_allocator(std::shared_ptr<Allocator> allocator) {
  const std::vector<const Device*>& devices = runtime().cuda_devices();
  // An empty device list is an error, because the loop below would otherwise do nothing and the
  // caller would believe the allocator was in place.
  if (devices.empty()) throw RuntimeFailure("set_cuda_allocator: no CUDA devices available");
  // The shared_ptr is copied for each device, so a single allocator object serves them all and has
  // to cope with requests for any of them.
  for (const Device* d : devices) set_device_allocator(*d, allocator);
}

}  // namespace rz
