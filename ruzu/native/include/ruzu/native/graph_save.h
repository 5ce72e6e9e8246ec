// Writing a recorded capture as a .rzg file another process can load and replay.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruzu/native/export.h"

struct APICState;

namespace rz {

// Type of the first operation (branches included) that only makes sense in the recording
// process: BVH refit (17), BVH rebuild (18) or hash-grid update (19); 0 when there is none.
uint32_t apic_stream_first_nonserializable_op(const uint8_t* stream, size_t length, uint32_t count);
// How the front end names a BVH operation type (17, 18) in messages.
const char* apic_bvh_op_name(uint32_t type);

}  // namespace rz

extern "C" {
// target_arch 0 writes a CPU graph, a positive value a GPU graph of that architecture.
RZ_EXPORT bool rz_apic_state_save(APICState* state, const char* path, int32_t target_arch);
}
