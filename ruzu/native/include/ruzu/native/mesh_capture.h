// Registering the triangle meshes that captured kernels use, so a saved graph can rebuild them.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

struct APICState;

extern "C" {
// Copies the mesh's points, indices and velocities into regions of the capture and adds a mesh
// record, once per mesh; true also for a null state or identifier 0. False (with the error text
// set) when the identifier names no live mesh.
RZ_EXPORT bool rz_apic_register_mesh(APICState* state, uint64_t mesh_id);
// Whether the identifier names a live mesh.
RZ_EXPORT bool rz_apic_is_mesh(uint64_t mesh_id);
}
