#include "ruzu/native/graph_params.h"

#include <cstdio>
#include <cstring>

#include "apic_state.h"

namespace {

// The bound region's memory when the name is bound, the region has memory and its size is
// `size`; reports why not on standard error when `report` is set.
uint8_t* apic_lookup_param_region(APICGraph* graph, const char* name, uint64_t size) {
  if (graph == nullptr || name == nullptr) return nullptr;
  auto binding = graph->bindings.find(name);
  if (binding == graph->bindings.end()) {
    std::fprintf(stderr, "Ruzu APIC error: unknown parameter: %s\n", name);
    return nullptr;
  }
  auto region = graph->regions.find(binding->second);
  if (region == graph->regions.end() || region->second.memory == nullptr) {
    std::fprintf(stderr, "Ruzu APIC error: parameter region not found: %s\n", name);
    return nullptr;
  }
  if (region->second.size != size) {
    std::fprintf(stderr,
                 "Ruzu APIC error: size mismatch for parameter %s: expected %llu, got %llu\n", name,
                 static_cast<unsigned long long>(region->second.size),
                 static_cast<unsigned long long>(size));
    return nullptr;
  }
  return region->second.memory;
}

const APICMemory* bound_region(APICGraph* graph, const char* name) {
  if (graph == nullptr || name == nullptr) return nullptr;
  auto binding = graph->bindings.find(name);
  if (binding == graph->bindings.end()) return nullptr;
  auto region = graph->regions.find(binding->second);
  return region == graph->regions.end() ? nullptr : &region->second;
}

const APICKernel* kernel_at(APICGraph* graph, int32_t index) {
  if (graph == nullptr || index < 0 || static_cast<size_t>(index) >= graph->kernels.size()) {
    return nullptr;
  }
  return &graph->kernels.records()[static_cast<size_t>(index)];
}

}  // namespace

extern "C" {

int32_t rz_apic_get_num_params(APICGraph* graph) {
  return graph != nullptr ? static_cast<int32_t>(graph->binding_names.size()) : 0;
}

const char* rz_apic_get_param_name(APICGraph* graph, int32_t index) {
  if (graph == nullptr || index < 0 || static_cast<size_t>(index) >= graph->binding_names.size()) {
    return nullptr;
  }
  return graph->binding_names[static_cast<size_t>(index)].c_str();
}

uint64_t rz_apic_get_param_size(APICGraph* graph, const char* name) {
  const APICMemory* region = bound_region(graph, name);
  return region != nullptr ? region->size : 0;
}

void* rz_apic_get_param_ptr(APICGraph* graph, const char* name) {
  const APICMemory* region = bound_region(graph, name);
  return region != nullptr ? region->memory : nullptr;
}

bool rz_apic_set_param(APICGraph* graph, const char* name, const void* source, uint64_t size) {
  if (source == nullptr) return false;
  uint8_t* memory = apic_lookup_param_region(graph, name, size);
  if (memory == nullptr || graph->device_type != rz::rzg::kDeviceCpu) return false;
  if (size > 0) std::memcpy(memory, source, size);
  return true;
}

bool rz_apic_get_param(APICGraph* graph, const char* name, void* destination, uint64_t size) {
  if (destination == nullptr) return false;
  const uint8_t* memory = apic_lookup_param_region(graph, name, size);
  if (memory == nullptr || graph->device_type != rz::rzg::kDeviceCpu) return false;
  if (size > 0) std::memcpy(destination, memory, size);
  return true;
}

int32_t rz_apic_get_num_kernels(APICGraph* graph) {
  return graph != nullptr ? static_cast<int32_t>(graph->kernels.size()) : 0;
}

const char* rz_apic_get_kernel_key(APICGraph* graph, int32_t index) {
  const APICKernel* kernel = kernel_at(graph, index);
  return kernel != nullptr ? kernel->key.c_str() : nullptr;
}

const char* rz_apic_get_kernel_module_hash(APICGraph* graph, int32_t index) {
  const APICKernel* kernel = kernel_at(graph, index);
  return kernel != nullptr ? kernel->module_hash.c_str() : nullptr;
}

const char* rz_apic_get_kernel_forward_name(APICGraph* graph, int32_t index) {
  const APICKernel* kernel = kernel_at(graph, index);
  return kernel != nullptr ? kernel->forward_name.c_str() : nullptr;
}

const char* rz_apic_get_kernel_backward_name(APICGraph* graph, int32_t index) {
  const APICKernel* kernel = kernel_at(graph, index);
  return kernel != nullptr ? kernel->backward_name.c_str() : nullptr;
}

const char* rz_apic_get_kernel_module_binary_filename(APICGraph* graph, int32_t index) {
  const APICKernel* kernel = kernel_at(graph, index);
  if (kernel == nullptr) return nullptr;
  const APICModule* module = graph->modules.find(kernel->module_hash);
  return module != nullptr ? module->binary_filename.c_str() : nullptr;
}

void rz_apic_register_loaded_cpu_kernel(APICGraph* graph, const char* kernel_key,
                                        const char* module_hash, void* forward, void* backward) {
  if (graph == nullptr || kernel_key == nullptr) return;
  graph->cpu_kernels[rz::rzg::apic_kernel_map_key(module_hash != nullptr ? module_hash : "",
                                                  kernel_key)] = {forward, backward};
}

void rz_apic_destroy_graph(APICGraph* graph) { delete graph; }

void* rz_apic_get_cuda_graph(APICGraph*) { return nullptr; }

void* rz_apic_get_cuda_graph_exec(APICGraph*) { return nullptr; }

bool rz_apic_launch(APICGraph*, void*) { return false; }
}
