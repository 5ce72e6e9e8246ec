// Loading a recorded graph (.rzg) from a file or from bytes in memory, with every check of its
// layout; only CPU graphs load in this build.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"
#include "ruzu/native/rzg_format.h"

struct APICGraph;

// One entry of an in-memory module list (module file name and its bytes).
struct APICModuleBytes {
  const char* filename;
  const void* data;
  uint64_t size;
};

namespace rz {

// Why a module cannot belong to a graph of that device (null when it can).
const char* apic_validate_module(const APICModule& module, bool cpu_graph);

}  // namespace rz

extern "C" {
// ".rzg" is appended to a path that does not end in it. Null on failure, with the error text set.
RZ_EXPORT APICGraph* rz_apic_load_graph(void* context, const char* path, int32_t device_type);
RZ_EXPORT APICGraph* rz_apic_load_graph_ex(void* context, const char* path, int32_t device_type);
RZ_EXPORT APICGraph* rz_apic_load_graph_from_bytes(void* context, const void* data, uint64_t length,
                                                   const APICModuleBytes* modules,
                                                   uint32_t module_count, int32_t device_type);
}
