// The GPU entry points of the interface. This runtime is built for the CPU only: every one of
// them exists so the front end can bind the whole interface by name, touches none of its
// arguments, prints nothing, sets no error text and returns a fixed answer that makes the
// front end see no such device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruzu/native/export.h"

extern "C" {
// Device memory.
RZ_EXPORT void* rz_alloc_device(void* context, size_t size);
RZ_EXPORT void* rz_alloc_device_default(void* context, size_t size);
RZ_EXPORT void* rz_alloc_device_async(void* context, size_t size);
RZ_EXPORT void* rz_alloc_device_managed(void* context, size_t size);
RZ_EXPORT void rz_free_device(void* context, void* ptr);
RZ_EXPORT void rz_free_device_default(void* context, void* ptr);
RZ_EXPORT void rz_free_device_async(void* context, void* ptr);

// Copies and fills.
RZ_EXPORT bool rz_memcpy_h2d(void* context, void* dst, const void* src, size_t n, void* stream);
RZ_EXPORT bool rz_memcpy_d2h(void* context, void* dst, const void* src, size_t n, void* stream);
RZ_EXPORT bool rz_memcpy_d2d(void* context, void* dst, const void* src, size_t n, void* stream);
RZ_EXPORT bool rz_memcpy_p2p(void* dst_context, void* dst, void* src_context, const void* src,
                             size_t n, void* stream);
RZ_EXPORT bool rz_memcpy_batch(void* context, void** dsts, void** srcs, const size_t* sizes,
                               size_t count, void* stream);
RZ_EXPORT bool rz_memset_device(void* context, void* dst, int32_t value, size_t n);
RZ_EXPORT bool rz_array_copy_device(void* context, void* dst, void* src, int32_t dst_type,
                                    int32_t src_type, int32_t elem_size);
RZ_EXPORT void rz_memtile_device(void* context, void* dst, const void* value, size_t size,
                                 size_t count);
RZ_EXPORT void rz_array_fill_device(void* context, void* array, int32_t array_type,
                                    const void* value, int32_t value_size);

// Device scans.
RZ_EXPORT int32_t rz_array_scan_int_device(uint64_t in, uint64_t out, int32_t n, bool inclusive);
RZ_EXPORT int32_t rz_array_scan_int64_device(uint64_t in, uint64_t out, int32_t n, bool inclusive);
RZ_EXPORT int32_t rz_array_scan_float_device(uint64_t in, uint64_t out, int32_t n, bool inclusive);
RZ_EXPORT int32_t rz_array_scan_double_device(uint64_t in, uint64_t out, int32_t n, bool inclusive);

// Driver and compiler.
RZ_EXPORT int32_t rz_cuda_driver_version();
RZ_EXPORT int32_t rz_cuda_toolkit_version();
RZ_EXPORT int32_t rz_cuda_driver_is_initialized();
RZ_EXPORT int32_t rz_nvrtc_supported_arch_count();
RZ_EXPORT int32_t rz_nvrtc_version();
RZ_EXPORT void rz_nvrtc_supported_archs(int32_t* archs);
RZ_EXPORT const char* rz_libmathdx_version();

// Device properties.
RZ_EXPORT int32_t rz_cuda_device_get_count();
RZ_EXPORT int32_t rz_cuda_device_get_arch(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_sm_count(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_max_shared_memory(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_is_uva(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_pageable_memory_access(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_direct_managed_mem_access_from_host(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_host_native_atomic_supported(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_managed_memory_supported(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_concurrent_managed_access_supported(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_pointer_get_memory_kind(const void* ptr);
RZ_EXPORT int32_t rz_cuda_device_is_mempool_supported(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_is_ipc_supported(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_set_mempool_release_threshold(int32_t ordinal, uint64_t threshold);
RZ_EXPORT void* rz_cuda_device_get_primary_context(int32_t ordinal);
RZ_EXPORT const char* rz_cuda_device_get_name(int32_t ordinal);
RZ_EXPORT uint64_t rz_cuda_device_get_mempool_release_threshold(int32_t ordinal);
RZ_EXPORT uint64_t rz_cuda_device_get_mempool_used_mem_current(int32_t ordinal);
RZ_EXPORT uint64_t rz_cuda_device_get_mempool_used_mem_high(int32_t ordinal);
RZ_EXPORT uint64_t rz_cuda_device_get_graph_mem_current(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_pci_domain_id(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_pci_bus_id(int32_t ordinal);
RZ_EXPORT int32_t rz_cuda_device_get_pci_device_id(int32_t ordinal);
RZ_EXPORT void rz_cuda_device_get_uuid(int32_t ordinal, char* uuid);
RZ_EXPORT void rz_cuda_device_graph_mem_trim(int32_t ordinal);
RZ_EXPORT void rz_cuda_device_get_memory_info(int32_t ordinal, size_t* free_mem, size_t* total_mem);

// Contexts.
RZ_EXPORT void* rz_cuda_context_get_current();
RZ_EXPORT void* rz_cuda_context_create(int32_t ordinal, int32_t primary);
RZ_EXPORT uint64_t rz_cuda_context_check(void* context);
RZ_EXPORT void* rz_cuda_context_get_stream(void* context);
RZ_EXPORT void rz_cuda_context_set_current(void* context);
RZ_EXPORT void rz_cuda_context_push_current(void* context);
RZ_EXPORT void rz_cuda_context_pop_current();
RZ_EXPORT void rz_cuda_context_destroy(void* context);
RZ_EXPORT void rz_cuda_context_set_stream(void* context, void* stream, int32_t sync);
RZ_EXPORT void rz_cuda_set_context_restore_policy(int32_t always_restore);
RZ_EXPORT int32_t rz_cuda_context_synchronize(void* context);
RZ_EXPORT int32_t rz_cuda_profiler_start();
RZ_EXPORT int32_t rz_cuda_profiler_stop();
RZ_EXPORT int32_t rz_cuda_context_get_device_ordinal(void* context);
RZ_EXPORT int32_t rz_cuda_context_is_primary(void* context);
RZ_EXPORT int32_t rz_cuda_get_context_restore_policy();

// Peer and pool access.
RZ_EXPORT int32_t rz_cuda_is_peer_access_supported(int32_t target_ordinal, int32_t peer_ordinal);
RZ_EXPORT int32_t rz_cuda_is_peer_access_enabled(void* target_context, void* peer_context);
RZ_EXPORT int32_t rz_cuda_set_peer_access_enabled(void* target_context, void* peer_context,
                                                  int32_t enable);
RZ_EXPORT int32_t rz_cuda_is_mempool_access_enabled(int32_t target_ordinal, int32_t peer_ordinal);
RZ_EXPORT int32_t rz_cuda_set_mempool_access_enabled(int32_t target_ordinal, int32_t peer_ordinal,
                                                     int32_t enable);

// Inter-process handles.
RZ_EXPORT void rz_cuda_ipc_get_mem_handle(void* ptr, char* out_handle);
RZ_EXPORT void rz_cuda_ipc_close_mem_handle(void* ptr);
RZ_EXPORT void rz_cuda_ipc_get_event_handle(void* context, void* event, char* out_handle);
RZ_EXPORT void* rz_cuda_ipc_open_mem_handle(void* context, char* handle);
RZ_EXPORT void* rz_cuda_ipc_open_event_handle(void* context, char* handle);

// Streams.
RZ_EXPORT void* rz_cuda_stream_create(void* context, int32_t priority);
RZ_EXPORT void* rz_cuda_stream_get_current();
RZ_EXPORT uint64_t rz_cuda_stream_get_capture_id(void* stream);
RZ_EXPORT void rz_cuda_stream_destroy(void* context, void* stream);
RZ_EXPORT void rz_cuda_stream_register(void* context, void* stream);
RZ_EXPORT void rz_cuda_stream_unregister(void* context, void* stream);
RZ_EXPORT void rz_cuda_stream_wait_event(void* stream, void* event);
RZ_EXPORT void rz_cuda_stream_wait_stream(void* stream, void* other_stream, void* event);
RZ_EXPORT void rz_cuda_thread_exchange_capture_mode(int32_t* mode);
RZ_EXPORT int32_t rz_cuda_stream_query(void* stream);
RZ_EXPORT int32_t rz_cuda_stream_is_capturing(void* stream);
RZ_EXPORT int32_t rz_cuda_stream_is_blocking(void* stream);
RZ_EXPORT int32_t rz_cuda_stream_get_priority(void* stream);
RZ_EXPORT int32_t rz_cuda_stream_synchronize(void* stream);

// Events.
RZ_EXPORT void* rz_cuda_event_create(void* context, uint32_t flags);
RZ_EXPORT void rz_cuda_event_destroy(void* event);
RZ_EXPORT void rz_cuda_event_record(void* event, void* stream, int32_t timing);
RZ_EXPORT int32_t rz_cuda_event_query(void* event);
RZ_EXPORT int32_t rz_cuda_event_synchronize(void* event);
RZ_EXPORT float rz_cuda_event_elapsed_time(void* start_event, void* end_event);

// Graphs.
RZ_EXPORT int32_t rz_cuda_graph_begin_capture(void* context, void* stream, int32_t external);
RZ_EXPORT int32_t rz_cuda_graph_end_capture(void* context, void* stream, void** graph_ret);
RZ_EXPORT int32_t rz_cuda_graph_create_exec(void* context, void* stream, void* graph,
                                            void** exec_ret);
RZ_EXPORT int32_t rz_cuda_graph_launch(void* exec, void* stream);
RZ_EXPORT int32_t rz_cuda_graph_destroy(void* context, void* graph);
RZ_EXPORT int32_t rz_cuda_graph_exec_destroy(void* context, void* exec);
RZ_EXPORT int32_t rz_capture_debug_dot_print(void* graph, const char* path, uint32_t flags);
RZ_EXPORT int32_t rz_cuda_graph_insert_if_else(void* context, void* stream, int32_t* condition,
                                               void** if_graph_ret, void** else_graph_ret);
RZ_EXPORT int32_t rz_cuda_graph_insert_while(void* context, void* stream, int32_t* condition,
                                             void** body_graph_ret, uint64_t* handle_ret);
RZ_EXPORT int32_t rz_cuda_graph_set_condition(void* context, void* stream, int32_t* condition,
                                              uint64_t handle);
RZ_EXPORT int32_t rz_cuda_graph_pause_capture(void* context, void* stream, void** graph_ret);
RZ_EXPORT int32_t rz_cuda_graph_resume_capture(void* context, void* stream, void* graph);
RZ_EXPORT int32_t rz_cuda_graph_insert_child_graph(void* context, void* stream, void* child);
RZ_EXPORT int32_t rz_cuda_graph_check_conditional_body(void* body_graph);
RZ_EXPORT int32_t rz_cuda_graph_insert_memcpy_batch(void* context, void* stream, void** dsts,
                                                    void** srcs, const size_t* sizes, size_t count);
RZ_EXPORT int32_t rz_cuda_graph_update_memcpy(void* exec, void* node, void* dst, const void* src,
                                              size_t size);
RZ_EXPORT int32_t rz_cuda_graph_update_memcpy_batch(void* exec, void** nodes, void** dsts,
                                                    void** srcs, const size_t* sizes, size_t count);
RZ_EXPORT void* rz_cuda_graph_insert_memcpy(void* context, void* stream, void* dst, const void* src,
                                            size_t size, int32_t kind);
RZ_EXPORT void* rz_cuda_graph_insert_alloc_node(void* context, void* stream, size_t size,
                                                void** ptr_ret);
RZ_EXPORT void* rz_cuda_graph_insert_free_node(void* context, void* stream, void* ptr);
RZ_EXPORT void* rz_cuda_graph_insert_empty_node(void* context, void* stream);
RZ_EXPORT int32_t rz_cuda_graph_node_depends_on(void* node, void* dependency);
RZ_EXPORT int32_t rz_cuda_graph_alloc_query(void* graph, void* ptr);

// Modules and kernels.
RZ_EXPORT uint64_t rz_cuda_compile_program(const char* source, const char* program_name,
                                           int32_t arch, const char* include_dir,
                                           int32_t num_options, const char** options, int32_t debug,
                                           int32_t verbose, int32_t verify_fp, int32_t fast_math,
                                           int32_t fuse_fp, int32_t lineinfo,
                                           const char* output_path);
RZ_EXPORT void* rz_cuda_load_module(void* context, const char* path, int32_t arch);
RZ_EXPORT void* rz_cuda_get_kernel(void* context, void* module, const char* name);
RZ_EXPORT uint64_t rz_cuda_launch_kernel(void* context, void* kernel, size_t dim,
                                         int32_t max_blocks, int32_t block_dim,
                                         int32_t shared_memory_bytes, void** args, void* stream);
RZ_EXPORT void rz_cuda_unload_module(void* context, void* module);
RZ_EXPORT int32_t rz_cuda_get_suggested_block_size(void* kernel, int32_t* block_size);
RZ_EXPORT int32_t rz_cuda_get_max_shared_memory(void* context);
RZ_EXPORT int32_t rz_cuda_configure_kernel_shared_memory(void* kernel, int32_t size);
RZ_EXPORT int32_t rz_cuda_get_kernel_properties(void* kernel, int32_t* registers,
                                                int32_t* local_bytes, int32_t* shared_bytes,
                                                int32_t* max_threads);
RZ_EXPORT int32_t rz_cuda_set_kernel_cluster_attrs(void* kernel, int32_t x, int32_t y, int32_t z);
RZ_EXPORT int32_t rz_cuda_get_kernel_static_shared_memory(void* kernel);
RZ_EXPORT int32_t rz_cuda_get_max_cluster_dim(void* context);

// Graphics interoperation.
RZ_EXPORT int32_t rz_cuda_graphics_map(void* context, void* resource);
RZ_EXPORT void rz_cuda_graphics_unmap(void* context, void* resource);
RZ_EXPORT void rz_cuda_graphics_device_ptr_and_size(void* context, void* resource, uint64_t* ptr,
                                                    size_t* size);
RZ_EXPORT void rz_cuda_graphics_unregister_resource(void* context, void* resource);
RZ_EXPORT void* rz_cuda_graphics_register_gl_buffer(void* context, uint32_t gl_buffer,
                                                    uint32_t flags);
RZ_EXPORT void* rz_cuda_graphics_register_gl_image(void* context, uint32_t gl_image,
                                                   uint32_t target, uint32_t flags);
RZ_EXPORT void* rz_cuda_graphics_sub_resource_get_mapped_array(void* context, void* resource,
                                                               uint32_t index, uint32_t level);

// Timing.
RZ_EXPORT void rz_cuda_timing_begin(int32_t flags);
RZ_EXPORT void rz_cuda_timing_end(void* results, int32_t size);
RZ_EXPORT int32_t rz_cuda_timing_get_result_count();
}
