#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "ruzu/native/device_entries.h"
#include "ruzu/native/error.h"

namespace {

constexpr int64_t kNoResult = INT64_MIN;

// Calls an entry point with value-initialised (zero / null) arguments and widens its answer.
template <typename R, typename... A>
int64_t answer(R (*entry)(A...)) {
  if constexpr (std::is_void_v<R>) {
    entry(A{}...);
    return kNoResult;
  } else if constexpr (std::is_pointer_v<R>) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(entry(A{}...)));
  } else {
    return static_cast<int64_t>(entry(A{}...));
  }
}

TEST(DeviceEntriesTest, EveryEntryGivesItsFixedAnswer) {
  rz::set_error_output_enabled(false);
  rz::set_error_string("before");
  for (int64_t result :
       {answer(rz_alloc_device), answer(rz_alloc_device_default), answer(rz_alloc_device_async),
        answer(rz_alloc_device_managed), answer(rz_memcpy_h2d), answer(rz_memcpy_d2h),
        answer(rz_memcpy_d2d), answer(rz_memcpy_p2p), answer(rz_memcpy_batch),
        answer(rz_memset_device), answer(rz_array_copy_device), answer(rz_array_scan_int_device),
        answer(rz_array_scan_int64_device), answer(rz_array_scan_float_device),
        answer(rz_array_scan_double_device), answer(rz_cuda_driver_version),
        answer(rz_cuda_toolkit_version), answer(rz_cuda_driver_is_initialized),
        answer(rz_nvrtc_supported_arch_count), answer(rz_nvrtc_version),
        answer(rz_cuda_device_get_count), answer(rz_cuda_device_get_arch),
        answer(rz_cuda_device_is_uva), answer(rz_cuda_device_get_primary_context),
        answer(rz_cuda_device_get_name), answer(rz_cuda_device_get_mempool_used_mem_high),
        answer(rz_cuda_context_get_current), answer(rz_cuda_context_create),
        answer(rz_cuda_context_is_primary), answer(rz_cuda_set_peer_access_enabled),
        answer(rz_cuda_ipc_open_mem_handle), answer(rz_cuda_stream_create),
        answer(rz_cuda_stream_is_capturing), answer(rz_cuda_event_create),
        answer(rz_cuda_event_query), answer(rz_cuda_graph_begin_capture),
        answer(rz_cuda_graph_launch), answer(rz_cuda_graph_insert_memcpy),
        answer(rz_cuda_graph_insert_empty_node), answer(rz_cuda_compile_program),
        answer(rz_cuda_load_module), answer(rz_cuda_launch_kernel),
        answer(rz_cuda_get_max_shared_memory), answer(rz_cuda_graphics_map),
        answer(rz_cuda_graphics_register_gl_buffer), answer(rz_cuda_timing_get_result_count)}) {
    EXPECT_EQ(result, 0);
  }
  for (int64_t result :
       {answer(rz_cuda_device_get_pci_domain_id), answer(rz_cuda_device_get_pci_bus_id),
        answer(rz_cuda_device_get_pci_device_id), answer(rz_cuda_context_get_device_ordinal),
        answer(rz_cuda_graph_node_depends_on), answer(rz_cuda_graph_alloc_query),
        answer(rz_cuda_get_kernel_static_shared_memory)}) {
    EXPECT_EQ(result, -1);
  }
  for (int64_t result :
       {answer(rz_cuda_context_synchronize), answer(rz_cuda_profiler_start),
        answer(rz_cuda_profiler_stop), answer(rz_cuda_stream_synchronize),
        answer(rz_cuda_event_synchronize), answer(rz_cuda_get_max_cluster_dim)}) {
    EXPECT_EQ(result, 1);
  }
  EXPECT_STREQ(rz_libmathdx_version(), "");
  EXPECT_EQ(rz_cuda_event_elapsed_time(nullptr, nullptr), 0.0f);
  EXPECT_STREQ(rz::get_error_string(), "before");
  rz::set_error_output_enabled(true);
}

TEST(DeviceEntriesTest, OutputArgumentsAreLeftAlone) {
  char uuid[16];
  std::memset(uuid, 0x5A, sizeof(uuid));
  rz_cuda_device_get_uuid(0, uuid);
  size_t free_mem = 11, total_mem = 22;
  rz_cuda_device_get_memory_info(0, &free_mem, &total_mem);
  int32_t archs[2] = {7, 8};
  rz_nvrtc_supported_archs(archs);
  void* graph = &free_mem;
  rz_cuda_graph_end_capture(nullptr, nullptr, &graph);
  EXPECT_EQ(uuid[15], 0x5A);
  EXPECT_EQ(free_mem, 11u);
  EXPECT_EQ(total_mem, 22u);
  EXPECT_EQ(archs[1], 8);
  EXPECT_EQ(graph, &free_mem);
}

}  // namespace
