// What a caller does with a loaded graph: read and write its named parameters, list its kernels
// and bind their CPU entry points, and destroy it. A null graph gives 0, null or false.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

struct APICGraph;

extern "C" {
RZ_EXPORT int32_t rz_apic_get_num_params(APICGraph* graph);
RZ_EXPORT const char* rz_apic_get_param_name(APICGraph* graph, int32_t index);
RZ_EXPORT uint64_t rz_apic_get_param_size(APICGraph* graph, const char* name);
RZ_EXPORT void* rz_apic_get_param_ptr(APICGraph* graph, const char* name);
// The size must equal the bound region's whole size.
RZ_EXPORT bool rz_apic_set_param(APICGraph* graph, const char* name, const void* source,
                                 uint64_t size);
RZ_EXPORT bool rz_apic_get_param(APICGraph* graph, const char* name, void* destination,
                                 uint64_t size);

RZ_EXPORT int32_t rz_apic_get_num_kernels(APICGraph* graph);
RZ_EXPORT const char* rz_apic_get_kernel_key(APICGraph* graph, int32_t index);
RZ_EXPORT const char* rz_apic_get_kernel_module_hash(APICGraph* graph, int32_t index);
RZ_EXPORT const char* rz_apic_get_kernel_forward_name(APICGraph* graph, int32_t index);
RZ_EXPORT const char* rz_apic_get_kernel_backward_name(APICGraph* graph, int32_t index);
RZ_EXPORT const char* rz_apic_get_kernel_module_binary_filename(APICGraph* graph, int32_t index);
// Binds (or rebinds) the entry points under (module hash, kernel key).
RZ_EXPORT void rz_apic_register_loaded_cpu_kernel(APICGraph* graph, const char* kernel_key,
                                                  const char* module_hash, void* forward,
                                                  void* backward);

RZ_EXPORT void rz_apic_destroy_graph(APICGraph* graph);
// No GPU graphs exist in this build.
RZ_EXPORT void* rz_apic_get_cuda_graph(APICGraph* graph);
RZ_EXPORT void* rz_apic_get_cuda_graph_exec(APICGraph* graph);
RZ_EXPORT bool rz_apic_launch(APICGraph* graph, void* stream);
}
