#include "ruzu/native/device_entries.h"

// Arguments are left unnamed: none of them is read.
extern "C" {

void* rz_alloc_device(void*, size_t) { return nullptr; }
void* rz_alloc_device_default(void*, size_t) { return nullptr; }
void* rz_alloc_device_async(void*, size_t) { return nullptr; }
void* rz_alloc_device_managed(void*, size_t) { return nullptr; }
void rz_free_device(void*, void*) {}
void rz_free_device_default(void*, void*) {}
void rz_free_device_async(void*, void*) {}
bool rz_memcpy_h2d(void*, void*, const void*, size_t, void*) { return false; }
bool rz_memcpy_d2h(void*, void*, const void*, size_t, void*) { return false; }
bool rz_memcpy_d2d(void*, void*, const void*, size_t, void*) { return false; }
bool rz_memcpy_p2p(void*, void*, void*, const void*, size_t, void*) { return false; }
bool rz_memcpy_batch(void*, void**, void**, const size_t*, size_t, void*) { return false; }
bool rz_memset_device(void*, void*, int32_t, size_t) { return false; }
bool rz_array_copy_device(void*, void*, void*, int32_t, int32_t, int32_t) { return false; }
void rz_memtile_device(void*, void*, const void*, size_t, size_t) {}
void rz_array_fill_device(void*, void*, int32_t, const void*, int32_t) {}
int32_t rz_array_scan_int_device(uint64_t, uint64_t, int32_t, bool) { return 0; }
int32_t rz_array_scan_int64_device(uint64_t, uint64_t, int32_t, bool) { return 0; }
int32_t rz_array_scan_float_device(uint64_t, uint64_t, int32_t, bool) { return 0; }
int32_t rz_array_scan_double_device(uint64_t, uint64_t, int32_t, bool) { return 0; }
int32_t rz_cuda_driver_version() { return 0; }
int32_t rz_cuda_toolkit_version() { return 0; }
int32_t rz_cuda_driver_is_initialized() { return 0; }
int32_t rz_nvrtc_supported_arch_count() { return 0; }
int32_t rz_nvrtc_version() { return 0; }
void rz_nvrtc_supported_archs(int32_t*) {}
const char* rz_libmathdx_version() { return ""; }
int32_t rz_cuda_device_get_count() { return 0; }
int32_t rz_cuda_device_get_arch(int32_t) { return 0; }
int32_t rz_cuda_device_get_sm_count(int32_t) { return 0; }
int32_t rz_cuda_device_get_max_shared_memory(int32_t) { return 0; }
int32_t rz_cuda_device_is_uva(int32_t) { return 0; }
int32_t rz_cuda_device_get_pageable_memory_access(int32_t) { return 0; }
int32_t rz_cuda_device_get_direct_managed_mem_access_from_host(int32_t) { return 0; }
int32_t rz_cuda_device_get_host_native_atomic_supported(int32_t) { return 0; }
int32_t rz_cuda_device_get_managed_memory_supported(int32_t) { return 0; }
int32_t rz_cuda_device_get_concurrent_managed_access_supported(int32_t) { return 0; }
int32_t rz_cuda_pointer_get_memory_kind(const void*) { return 0; }
int32_t rz_cuda_device_is_mempool_supported(int32_t) { return 0; }
int32_t rz_cuda_device_is_ipc_supported(int32_t) { return 0; }
int32_t rz_cuda_device_set_mempool_release_threshold(int32_t, uint64_t) { return 0; }
void* rz_cuda_device_get_primary_context(int32_t) { return nullptr; }
const char* rz_cuda_device_get_name(int32_t) { return nullptr; }
uint64_t rz_cuda_device_get_mempool_release_threshold(int32_t) { return 0; }
uint64_t rz_cuda_device_get_mempool_used_mem_current(int32_t) { return 0; }
uint64_t rz_cuda_device_get_mempool_used_mem_high(int32_t) { return 0; }
uint64_t rz_cuda_device_get_graph_mem_current(int32_t) { return 0; }
int32_t rz_cuda_device_get_pci_domain_id(int32_t) { return -1; }
int32_t rz_cuda_device_get_pci_bus_id(int32_t) { return -1; }
int32_t rz_cuda_device_get_pci_device_id(int32_t) { return -1; }
void rz_cuda_device_get_uuid(int32_t, char*) {}
void rz_cuda_device_graph_mem_trim(int32_t) {}
void rz_cuda_device_get_memory_info(int32_t, size_t*, size_t*) {}
void* rz_cuda_context_get_current() { return nullptr; }
void* rz_cuda_context_create(int32_t, int32_t) { return nullptr; }
uint64_t rz_cuda_context_check(void*) { return 0; }
void* rz_cuda_context_get_stream(void*) { return nullptr; }
void rz_cuda_context_set_current(void*) {}
void rz_cuda_context_push_current(void*) {}
void rz_cuda_context_pop_current() {}
void rz_cuda_context_destroy(void*) {}
void rz_cuda_context_set_stream(void*, void*, int32_t) {}
void rz_cuda_set_context_restore_policy(int32_t) {}
int32_t rz_cuda_context_synchronize(void*) { return 1; }
int32_t rz_cuda_profiler_start() { return 1; }
int32_t rz_cuda_profiler_stop() { return 1; }
int32_t rz_cuda_context_get_device_ordinal(void*) { return -1; }
int32_t rz_cuda_context_is_primary(void*) { return 0; }
int32_t rz_cuda_get_context_restore_policy() { return 0; }
int32_t rz_cuda_is_peer_access_supported(int32_t, int32_t) { return 0; }
int32_t rz_cuda_is_peer_access_enabled(void*, void*) { return 0; }
int32_t rz_cuda_set_peer_access_enabled(void*, void*, int32_t) { return 0; }
int32_t rz_cuda_is_mempool_access_enabled(int32_t, int32_t) { return 0; }
int32_t rz_cuda_set_mempool_access_enabled(int32_t, int32_t, int32_t) { return 0; }
void rz_cuda_ipc_get_mem_handle(void*, char*) {}
void rz_cuda_ipc_close_mem_handle(void*) {}
void rz_cuda_ipc_get_event_handle(void*, void*, char*) {}
void* rz_cuda_ipc_open_mem_handle(void*, char*) { return nullptr; }
void* rz_cuda_ipc_open_event_handle(void*, char*) { return nullptr; }
void* rz_cuda_stream_create(void*, int32_t) { return nullptr; }
void* rz_cuda_stream_get_current() { return nullptr; }
uint64_t rz_cuda_stream_get_capture_id(void*) { return 0; }
void rz_cuda_stream_destroy(void*, void*) {}
void rz_cuda_stream_register(void*, void*) {}
void rz_cuda_stream_unregister(void*, void*) {}
void rz_cuda_stream_wait_event(void*, void*) {}
void rz_cuda_stream_wait_stream(void*, void*, void*) {}
void rz_cuda_thread_exchange_capture_mode(int32_t*) {}
int32_t rz_cuda_stream_query(void*) { return 0; }
int32_t rz_cuda_stream_is_capturing(void*) { return 0; }
int32_t rz_cuda_stream_is_blocking(void*) { return 0; }
int32_t rz_cuda_stream_get_priority(void*) { return 0; }
int32_t rz_cuda_stream_synchronize(void*) { return 1; }
void* rz_cuda_event_create(void*, uint32_t) { return nullptr; }
void rz_cuda_event_destroy(void*) {}
void rz_cuda_event_record(void*, void*, int32_t) {}
int32_t rz_cuda_event_query(void*) { return 0; }
int32_t rz_cuda_event_synchronize(void*) { return 1; }
float rz_cuda_event_elapsed_time(void*, void*) { return 0.0f; }
int32_t rz_cuda_graph_begin_capture(void*, void*, int32_t) { return 0; }
int32_t rz_cuda_graph_end_capture(void*, void*, void**) { return 0; }
int32_t rz_cuda_graph_create_exec(void*, void*, void*, void**) { return 0; }
int32_t rz_cuda_graph_launch(void*, void*) { return 0; }
int32_t rz_cuda_graph_destroy(void*, void*) { return 0; }
int32_t rz_cuda_graph_exec_destroy(void*, void*) { return 0; }
int32_t rz_capture_debug_dot_print(void*, const char*, uint32_t) { return 0; }
int32_t rz_cuda_graph_insert_if_else(void*, void*, int32_t*, void**, void**) { return 0; }
int32_t rz_cuda_graph_insert_while(void*, void*, int32_t*, void**, uint64_t*) { return 0; }
int32_t rz_cuda_graph_set_condition(void*, void*, int32_t*, uint64_t) { return 0; }
int32_t rz_cuda_graph_pause_capture(void*, void*, void**) { return 0; }
int32_t rz_cuda_graph_resume_capture(void*, void*, void*) { return 0; }
int32_t rz_cuda_graph_insert_child_graph(void*, void*, void*) { return 0; }
int32_t rz_cuda_graph_check_conditional_body(void*) { return 0; }
int32_t rz_cuda_graph_insert_memcpy_batch(void*, void*, void**, void**, const size_t*, size_t) {
  return 0;
}
int32_t rz_cuda_graph_update_memcpy(void*, void*, void*, const void*, size_t) { return 0; }
int32_t rz_cuda_graph_update_memcpy_batch(void*, void**, void**, void**, const size_t*, size_t) {
  return 0;
}
void* rz_cuda_graph_insert_memcpy(void*, void*, void*, const void*, size_t, int32_t) {
  return nullptr;
}
void* rz_cuda_graph_insert_alloc_node(void*, void*, size_t, void**) { return nullptr; }
void* rz_cuda_graph_insert_free_node(void*, void*, void*) { return nullptr; }
void* rz_cuda_graph_insert_empty_node(void*, void*) { return nullptr; }
int32_t rz_cuda_graph_node_depends_on(void*, void*) { return -1; }
int32_t rz_cuda_graph_alloc_query(void*, void*) { return -1; }
uint64_t rz_cuda_compile_program(const char*, const char*, int32_t, const char*, int32_t,
                                 const char**, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                 const char*) {
  return 0;
}
void* rz_cuda_load_module(void*, const char*, int32_t) { return nullptr; }
void* rz_cuda_get_kernel(void*, void*, const char*) { return nullptr; }
uint64_t rz_cuda_launch_kernel(void*, void*, size_t, int32_t, int32_t, int32_t, void**, void*) {
  return 0;
}
void rz_cuda_unload_module(void*, void*) {}
int32_t rz_cuda_get_suggested_block_size(void*, int32_t*) { return 0; }
int32_t rz_cuda_get_max_shared_memory(void*) { return 0; }
int32_t rz_cuda_configure_kernel_shared_memory(void*, int32_t) { return 0; }
int32_t rz_cuda_get_kernel_properties(void*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
int32_t rz_cuda_set_kernel_cluster_attrs(void*, int32_t, int32_t, int32_t) { return 0; }
int32_t rz_cuda_get_kernel_static_shared_memory(void*) { return -1; }
int32_t rz_cuda_get_max_cluster_dim(void*) { return 1; }
int32_t rz_cuda_graphics_map(void*, void*) { return 0; }
void rz_cuda_graphics_unmap(void*, void*) {}
void rz_cuda_graphics_device_ptr_and_size(void*, void*, uint64_t*, size_t*) {}
void rz_cuda_graphics_unregister_resource(void*, void*) {}
void* rz_cuda_graphics_register_gl_buffer(void*, uint32_t, uint32_t) { return nullptr; }
void* rz_cuda_graphics_register_gl_image(void*, uint32_t, uint32_t, uint32_t) { return nullptr; }
void* rz_cuda_graphics_sub_resource_get_mapped_array(void*, void*, uint32_t, uint32_t) {
  return nullptr;
}
void rz_cuda_timing_begin(int32_t) {}
void rz_cuda_timing_end(void*, int32_t) {}
int32_t rz_cuda_timing_get_result_count() { return 0; }
}
