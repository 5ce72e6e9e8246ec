#include "ruzu/native/replay_interface.h"

#include <cstdio>

#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/static_kernels.h"

namespace rz {

NativeReplayHandle* nr_load_with_kernels(const char* path, char* error, int32_t error_size,
                                         std::span<const CompiledKernelEntry> kernels) {
  const size_t buffer_size = error_size > 0 ? static_cast<size_t>(error_size) : 0;
  APICGraph* graph = rz_apic_load_graph(nullptr, path, rzg::kDeviceCpu);
  if (graph == nullptr) {
    if (error != nullptr)
      std::snprintf(error, buffer_size, "load failed: %s", rz_get_error_string());
    return nullptr;
  }
  auto* handle = new NativeReplayHandle{graph, rz_apic_get_num_kernels(graph), 0};
  for (int32_t i = 0; i < handle->kernel_count; ++i) {
    const CompiledKernelEntry* entry =
        find_compiled_kernel(kernels, rz_apic_get_kernel_forward_name(graph, i));
    if (entry == nullptr) continue;
    // A backward entry is bound when the program has it; only backward launches need it.
    const char* backward_name = rz_apic_get_kernel_backward_name(graph, i);
    const CompiledKernelEntry* backward = backward_name != nullptr && *backward_name != '\0'
                                              ? find_compiled_kernel(kernels, backward_name)
                                              : nullptr;
    rz_apic_register_loaded_cpu_kernel(graph, rz_apic_get_kernel_key(graph, i),
                                       rz_apic_get_kernel_module_hash(graph, i), entry->address,
                                       backward != nullptr ? backward->address : nullptr);
    ++handle->kernels_registered;
  }
  if (error != nullptr && handle->kernels_registered != handle->kernel_count) {
    std::snprintf(error, buffer_size, "only %d of %d kernels compiled in",
                  handle->kernels_registered, handle->kernel_count);
  }
  return handle;
}

}  // namespace rz

extern "C" {

NativeReplayHandle* nr_load(const char* path, char* error, int32_t error_size) {
  const std::vector<rz::CompiledKernelEntry> kernels = rz::static_entries();
  return rz::nr_load_with_kernels(path, error, error_size, kernels);
}

void nr_destroy(NativeReplayHandle* handle) {
  if (handle == nullptr) return;
  rz_apic_destroy_graph(handle->graph);
  delete handle;
}

int32_t nr_kernel_count(NativeReplayHandle* handle) {
  return handle != nullptr ? handle->kernel_count : 0;
}

int32_t nr_kernels_registered(NativeReplayHandle* handle) {
  return handle != nullptr ? handle->kernels_registered : 0;
}

int32_t nr_step(NativeReplayHandle* handle) {
  if (handle == nullptr || handle->kernels_registered != handle->kernel_count) return 0;
  return rz_apic_cpu_replay_graph(handle->graph) ? 1 : 0;
}

int32_t nr_set_param(NativeReplayHandle* handle, const char* name, const void* source,
                     uint64_t size) {
  return handle != nullptr && rz_apic_set_param(handle->graph, name, source, size) ? 1 : 0;
}

int32_t nr_get_param(NativeReplayHandle* handle, const char* name, void* destination,
                     uint64_t size) {
  return handle != nullptr && rz_apic_get_param(handle->graph, name, destination, size) ? 1 : 0;
}

const char* nr_last_error(void) { return rz_get_error_string(); }
}
