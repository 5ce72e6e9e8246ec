// Graph capture: the per-thread recording state (APICState), its memory regions and the
// registrations a capture needs to be replayed in process or saved.
//
// A capture records only the operations issued on the thread that began it. A state has no lock
// and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "ruzu/native/export.h"
#include "ruzu/native/rzg_format.h"

struct APICState;

namespace rz {

// A recorded address: region id (-1 for none) and byte offset inside the region.
struct APICRegionRef {
  int32_t region = -1;
  uint64_t offset = 0;
};

// Expresses [address, address + length) as a region of the state, growing or creating one, and
// snapshots host bytes the capture has not seen yet. A null state gives (-1, 0).
APICRegionRef apic_resolve_host_ptr(APICState* state, const void* address, uint64_t length);
// The same without taking a snapshot (memory the capture must not copy).
APICRegionRef apic_resolve_live_ptr(APICState* state, const void* address, uint64_t length);
// Registers every region the capture placed with the bytes its host memory holds now: the
// initial contents a saved graph starts from.
void apic_snapshot_regions(APICState* state);

// A memory region a capture placed: its id, base address, capacity in bytes and attribute (0
// until its contents were registered).
struct APICRegionView {
  uint32_t id = 0;
  uint64_t base = 0;
  uint64_t capacity = 0;
  uint32_t attribute = 0;
};
// What a capture has recorded so far, for its owner to read. Empty for a null state.
std::vector<APICRegionView> apic_regions(const APICState* state);
// The region holding `address` and the offset in it, without placing or growing one: region -1
// when no region holds it.
APICRegionRef apic_find_ptr(const APICState* state, const void* address);
std::vector<APICModule> apic_modules(const APICState* state);
std::vector<APICKernel> apic_kernels(const APICState* state);
std::vector<APICMeshRecord> apic_meshes(const APICState* state);
// Whether a capture is recording on the calling thread (a CPU or a GPU one).
bool apic_thread_is_recording();

}  // namespace rz

extern "C" {

RZ_EXPORT APICState* rz_apic_create_state(void);
RZ_EXPORT void rz_apic_destroy_state(APICState* state);
RZ_EXPORT void rz_apic_begin_recording(APICState* state, int32_t cpu);
RZ_EXPORT void rz_apic_end_recording(APICState* state);
// The calling thread's current capture: the CPU one, or the one alongside a GPU graph capture.
RZ_EXPORT APICState* rz_apic_get_recording_state(void);
RZ_EXPORT APICState* rz_apic_get_cuda_recording_state(void);
RZ_EXPORT uint32_t rz_apic_get_operation_count(APICState* state);

RZ_EXPORT uint32_t rz_apic_register_memory_region_by_ptr(APICState* state, const void* address,
                                                         uint64_t size);
RZ_EXPORT void rz_apic_register_memory_region(APICState* state, uint32_t region, uint64_t size,
                                              uint32_t attribute, const void* data);
RZ_EXPORT void rz_apic_register_module(APICState* state, const char* module_hash, const char* name,
                                       const char* binary_filename, int32_t target_arch);
RZ_EXPORT void rz_apic_register_cuda_module_artifacts(APICState* state, const char* module_hash,
                                                      const char* binary_digest,
                                                      const char* source_filename,
                                                      const char* source_digest,
                                                      uint8_t binary_kind, uint8_t fallback_reason,
                                                      const uint8_t* recipe);
RZ_EXPORT void rz_apic_register_kernel(APICState* state, const char* kernel_key,
                                       const char* module_hash, const char* forward_name,
                                       const char* backward_name, uint32_t attribute0,
                                       uint32_t attribute1, uint32_t attribute2);
RZ_EXPORT void rz_apic_register_binding(APICState* state, const char* name, uint32_t region);
RZ_EXPORT void rz_apic_register_ptr_location(APICState* state, uint32_t region, uint64_t offset,
                                             uint64_t stride, uint64_t count);
RZ_EXPORT void rz_apic_register_cpu_kernel(APICState* state, const char* kernel_key,
                                           const char* module_hash, void* forward, void* backward);
}
