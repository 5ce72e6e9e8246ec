// The native volume library: NanoVDB grid buffers registered as volumes. A volume's id is the
// address of the grid it reads (its own copy, or the caller's buffer read in place), so a grid
// address given in place of an id finds the volume made in place on it. Device memory of this
// build is host memory, so the device forms work like the host forms.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {

// Statuses of rz_volume_validate_host.
inline constexpr int32_t kVolumeValidationInvalid = 0;
inline constexpr int32_t kVolumeValidationSuccess = 1;
inline constexpr int32_t kVolumeValidationUnsupportedLayout = 2;

// Outcome flags a rebuildable build or a rebuild records in its status word.
inline constexpr uint32_t kVolumeRebuildSuccess = 0;
inline constexpr uint32_t kVolumeRebuildLeafCapacityExceeded = 1;
inline constexpr uint32_t kVolumeRebuildLowerCapacityExceeded = 2;
inline constexpr uint32_t kVolumeRebuildUpperCapacityExceeded = 4;
inline constexpr uint32_t kVolumeRebuildVoxelCapacityExceeded = 8;
inline constexpr uint32_t kVolumeRebuildInvalidInput = 16;

}  // namespace rz

extern "C" {
// A volume over `size` bytes at `buffer` (0: the size in the first grid's header), copied when
// `copy` is set and read in place otherwise. 0 when the buffer holds no NanoVDB grid.
RZ_EXPORT uint64_t rz_volume_create_host(void* buffer, uint64_t size, bool copy, bool owner);
RZ_EXPORT uint64_t rz_volume_create_device(void* context, void* buffer, uint64_t size, bool copy,
                                           bool owner);
RZ_EXPORT void rz_volume_destroy_host(uint64_t id);
RZ_EXPORT void rz_volume_destroy_device(uint64_t id);

// The buffer a live volume reads and its byte size; both stay untouched for an unknown id.
RZ_EXPORT void rz_volume_get_buffer_info(uint64_t id, void** buffer, uint64_t* size);
RZ_EXPORT void rz_volume_get_tile_and_voxel_count(uint64_t id, uint32_t* tile_count,
                                                  uint64_t* voxel_count);
// Rows of three int32 index-space coordinates: tile origins, respectively active voxels.
RZ_EXPORT void rz_volume_get_tiles_host(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_tiles_device(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_voxels_host(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_voxels_device(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_active_stats(uint64_t id, uint64_t* voxel_count, uint32_t* leaf_count,
                                          uint32_t* lower_count, uint32_t* upper_count);
RZ_EXPORT void rz_volume_get_voxel_size(uint64_t id, float* x, float* y, float* z);

// The grid's 256-byte name field, or null for an unknown id.
RZ_EXPORT const char* rz_volume_get_grid_info(uint64_t id, uint64_t* grid_size,
                                              uint32_t* grid_index, uint32_t* grid_count,
                                              float* translation, float* transform, char* type_str);
RZ_EXPORT uint64_t rz_volume_get_blind_data_count(uint64_t id);
// The array's 256-byte name field, or null when the grid has no such array.
RZ_EXPORT const char* rz_volume_get_blind_data_info(uint64_t id, uint32_t index, void** data,
                                                    uint64_t* value_count, uint32_t* value_size,
                                                    char* type_str);
// Builds from points: `count` rows of three int32 index coordinates, or float32 world positions
// (taken to the voxel whose cell holds them) when `world_space` is set; points whose `mask`
// entry is 0 are left out; `transform` (row-major 3x3) and `translation` map index to world
// space. With `rebuild` the grid's buffer is sized for the given capacities so that it can be
// rebuilt in place, and the outcome goes to a non-null `status` (the kVolumeRebuild* flags);
// points needing more than the capacities make no grid. Result 0 on failure.
//
// A value grid whose active tiles are the 8x8x8 tiles holding a point, every voxel at the
// background value at `value` (`value_size` bytes of the NanoVDB type `type`: int32, uint32,
// int64, float, double, Vec3f, Vec3d, Vec4f, Vec4d).
RZ_EXPORT uint64_t rz_volume_from_tiles_host(const void* points, int32_t count, const int32_t* mask,
                                             const float* transform, const float* translation,
                                             bool world_space, const void* value,
                                             uint32_t value_size, const char* type, bool rebuild,
                                             uint32_t max_tiles, uint32_t max_lower_nodes,
                                             uint32_t max_upper_nodes, uint32_t* status);
RZ_EXPORT uint64_t rz_volume_from_tiles_device(void* context, const void* points, int32_t count,
                                               const int32_t* mask, const float* transform,
                                               const float* translation, bool world_space,
                                               const void* value, uint32_t value_size,
                                               const char* type, bool rebuild, uint32_t max_tiles,
                                               uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                               uint32_t* status);
// An index grid (type Index) over the same tiles: voxel n of leaf L has index 512 L + n + 1.
RZ_EXPORT uint64_t rz_volume_index_from_tiles_host(const void* points, int32_t count,
                                                   const int32_t* mask, const float* transform,
                                                   const float* translation, bool world_space,
                                                   bool rebuild, uint32_t max_tiles,
                                                   uint32_t max_lower_nodes,
                                                   uint32_t max_upper_nodes, uint32_t* status);
RZ_EXPORT uint64_t rz_volume_index_from_tiles_device(
    void* context, const void* points, int32_t count, const int32_t* mask, const float* transform,
    const float* translation, bool world_space, bool rebuild, uint32_t max_tiles,
    uint32_t max_lower_nodes, uint32_t max_upper_nodes, uint32_t* status);
// An on-index grid (type OnIndex) whose active voxels are those holding a point, numbered from 1
// in leaf order.
RZ_EXPORT uint64_t rz_volume_from_active_voxels_host(
    const void* points, int32_t count, const int32_t* mask, const float* transform,
    const float* translation, bool world_space, bool rebuild, uint32_t max_active_voxels,
    uint32_t max_leaf_nodes, uint32_t max_lower_nodes, uint32_t max_upper_nodes, uint32_t* status);
RZ_EXPORT uint64_t rz_volume_from_active_voxels_device(
    void* context, const void* points, int32_t count, const int32_t* mask, const float* transform,
    const float* translation, bool world_space, bool rebuild, uint32_t max_active_voxels,
    uint32_t max_leaf_nodes, uint32_t max_lower_nodes, uint32_t max_upper_nodes, uint32_t* status);
// Replace the topology of a rebuildable volume in place, keeping its id; the grid is left as it
// was when the points need more than its capacities (flags in `status`) or the input does not
// fit the volume (kVolumeRebuildInvalidInput: unknown or non-rebuildable id, another grid type).
RZ_EXPORT void rz_volume_rebuild_from_tiles_host(uint64_t id, const void* points, int32_t count,
                                                 const int32_t* mask, const float* transform,
                                                 const float* translation, bool world_space,
                                                 const void* value, uint32_t value_size,
                                                 const char* type, uint32_t* status);
RZ_EXPORT void rz_volume_rebuild_from_tiles_device(uint64_t id, const void* points, int32_t count,
                                                   const int32_t* mask, const float* transform,
                                                   const float* translation, bool world_space,
                                                   const void* value, uint32_t value_size,
                                                   const char* type, uint32_t* status);
RZ_EXPORT void rz_volume_index_rebuild_from_tiles_host(uint64_t id, const void* points,
                                                       int32_t count, const int32_t* mask,
                                                       const float* transform,
                                                       const float* translation, bool world_space,
                                                       uint32_t* status);
RZ_EXPORT void rz_volume_index_rebuild_from_tiles_device(uint64_t id, const void* points,
                                                         int32_t count, const int32_t* mask,
                                                         const float* transform,
                                                         const float* translation, bool world_space,
                                                         uint32_t* status);
RZ_EXPORT void rz_volume_rebuild_from_active_voxels_host(uint64_t id, const void* points,
                                                         int32_t count, const int32_t* mask,
                                                         const float* transform,
                                                         const float* translation, bool world_space,
                                                         uint32_t* status);
RZ_EXPORT void rz_volume_rebuild_from_active_voxels_device(uint64_t id, const void* points,
                                                           int32_t count, const int32_t* mask,
                                                           const float* transform,
                                                           const float* translation,
                                                           bool world_space, uint32_t* status);
// Checks the grids lying back to back in `size` bytes; one of the statuses above.
RZ_EXPORT int32_t rz_volume_validate_host(const void* buffer, uint64_t size);
}
