// CUDA memory pools, peer access between CUDA devices and custom device allocators. Only CUDA
// devices have them: on the CPU and Metal devices the queries answer false and the setters
// refuse to enable (disabling there is accepted silently).
#pragma once

#include <cstdint>
#include <memory>

#include "ruzu/device.h"

namespace rz {

bool is_mempool_supported(const Device& device);
bool is_mempool_enabled(const Device& device);
// InvalidValue "Memory pools are only supported on CUDA devices" when enabling elsewhere;
// RuntimeFailure "Device {device} does not support memory pools" on a CUDA device without them.
void set_mempool_enabled(const Device& device, bool enable);

// Each: InvalidValue "Memory pools are only supported on CUDA devices" off CUDA, RuntimeFailure
// "Device {device} does not support memory pools" without pools.
void set_mempool_release_threshold(const Device& device, uint64_t threshold);
uint64_t get_mempool_release_threshold(const Device& device);
uint64_t get_mempool_used_mem_current(const Device& device);
uint64_t get_mempool_used_mem_high(const Device& device);

bool is_peer_access_enabled(const Device& target_device, const Device& peer_device);
// Gives `peer_device` direct access to the memory of `target_device`, or takes it away.
void set_peer_access_enabled(const Device& target_device, const Device& peer_device, bool enable);
bool is_mempool_access_supported(const Device& target_device, const Device& peer_device);
bool is_mempool_access_enabled(const Device& target_device, const Device& peer_device);

// The allocator new arrays of `device` come from.
Allocator& get_device_allocator(const Device& device);
// RuntimeFailure "Custom allocators are only supported on CUDA devices" elsewhere; none restores
// the device's own allocator.
void set_device_allocator(const Device& device, std::shared_ptr<Allocator> allocator);
// Sets the allocator of every CUDA device; RuntimeFailure "set_cuda_allocator: no CUDA devices
// available" when there is none.
void set_cuda_allocator(std::shared_ptr<Allocator> allocator);

}  // namespace rz
